/*
 * Helpers shared by TKorvelForm pages: the login guard, catalogue messages read from the
 * application folder, and status marker replacement. They also cover the company footer, a
 * two-language select box, and language handling where the code "***" writes the base language
 * file.
 */
#include "KorvelForm.h"

#include "WQB.INIs.h"
#include "WQB.IWLanguage.h"

bool TKorvelForm::LeaveUnlessLoggedIn() {
    if (UserSession()->LoggedIn) return false;
    // Closed, the page beneath shows again; with none, the main page, which leads to the login.
    Close();
    return true;
}

void TKorvelForm::GenerateWhenAsked() {
    if (UserSession()->LanguageCode == "***") CreateLanguageFile(*this, false, BaseFile());
}

void TKorvelForm::TranslationStep() {
    GenerateWhenAsked();
    // In generation mode the base file is written first, and a translation from the "***" language
    // file is still attempted.
    ChangeLanguageFromFile(*this, LanguageFile(UserSession()->LanguageCode));
}

std::string TKorvelForm::Msg(const std::string& code, const std::string& key) const {
    return CatalogueMessage(AppFolder(), code, Name(), key);
}

std::vector<std::pair<std::string, std::string>>
TKorvelForm::StatusMarkerTexts(const std::string& code) const {
    // Each marker maps to its catalogue text escaped for HTML, so the result can go straight into
    // markup.
    return {{"*Borrador*", web::HtmlEscape(Msg(code, "Msg002"))},
            {"*Enviado*", web::HtmlEscape(Msg(code, "Msg003"))},
            {"*Aprobado*", web::HtmlEscape(Msg(code, "Msg004"))},
            {"*Rechazado*", web::HtmlEscape(Msg(code, "Msg005"))}};
}

std::string TKorvelForm::ReplaceMarkers(std::string text,
                                        const std::vector<std::pair<std::string, std::string>>& markers) {
    for (const auto& [marker, value] : markers)
        text = ReplaceAll(text, marker, value);
    return text;
}

std::string TKorvelForm::CompanyFooter() {
    return "<font style=\"font-size:10px\">" + web::HtmlEscape(UserSession()->CompanyName) + "</font>";
}

web::SelectBox* TKorvelForm::AddLanguageSelect() {
    auto* s = Add<web::SelectBox>("selectLanguage");
    s->ListCaption = "Idioma / Language";
    s->Items = {{"Español / Spanish", "sp"}, {"English / Ingles", "en"}};
    return s;
}

void TKorvelForm::CreateWithLanguageSelect(web::SelectBox* select) {
    const std::string code = UserSession()->LanguageCode;
    if (code == "***") {
        CreateLanguageFile(*this, false, BaseFile());
    } else if (code == "en" || code == "sp") {
        // Index 1 is English and 0 is Spanish, matching the order AddLanguageSelect gives the
        // items. Any other code changes neither the selection nor the texts.
        select->SelectedIndex = code == "en" ? 1 : 0;
        ChangeLanguageFromFile(*this, LanguageFile(code));
    }
}

void TKorvelForm::LanguageChosen(web::SelectBox* select) {
    const std::string value = select->SelectedValue();
    // The page is translated before the code is stored, and the stored code is what later pages
    // follow.
    ChangeLanguageFromFile(*this, LanguageFile(value));
    UserSession()->LanguageCode = value;
}

std::string Stripped(const web::Edit* edit) {
    return TrimBlanks(edit->Text);
}
