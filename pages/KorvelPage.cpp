#include "pages/KorvelPage.h"

#include "i18n/PageTranslation.h"
#include "lib/IniFile.h"

#include <Poco/String.h>

namespace korvel::pages {
using namespace korvel::session;

using namespace korvel::lib;
using namespace korvel::i18n;

bool KorvelPage::LeaveUnlessLoggedIn() {
    if (CurrentSession()->LoggedIn) return false;
    // Closed, the page beneath shows again; with none, the main page, which leads to the login.
    Close();
    return true;
}

void KorvelPage::GenerateWhenAsked() {
    if (CurrentSession()->LanguageCode == "***") WriteBaseSection(*this, false, BaseFile());
}

void KorvelPage::TranslateToSessionLanguage() {
    GenerateWhenAsked();
    TranslateFromFile(*this, LanguageFile(CurrentSession()->LanguageCode));
}

std::string KorvelPage::Message(const std::string& code, const std::string& key) const {
    return CatalogueMessage(AppFolder(), code, Name(), key);
}

std::vector<std::pair<std::string, std::string>>
KorvelPage::StatusMarkerTexts(const std::string& code) const {
    return {{"*Borrador*", web::HtmlEscape(Message(code, "Msg002"))},
            {"*Enviado*", web::HtmlEscape(Message(code, "Msg003"))},
            {"*Aprobado*", web::HtmlEscape(Message(code, "Msg004"))},
            {"*Rechazado*", web::HtmlEscape(Message(code, "Msg005"))}};
}

std::string KorvelPage::ReplaceMarkers(std::string text,
                                       const std::vector<std::pair<std::string, std::string>>& markers) {
    for (const auto& [marker, value] : markers)
        text = Poco::replace(text, marker, value);
    return text;
}

std::string KorvelPage::CompanyFooter() {
    return "<font style=\"font-size:10px\">" + web::HtmlEscape(CurrentSession()->CompanyName) + "</font>";
}

web::SelectBox* KorvelPage::AddLanguageSelect() {
    auto* s = Add<web::SelectBox>("selectLanguage");
    s->ListCaption = "Idioma / Language";
    s->Items = {{"Español / Spanish", "sp"}, {"English / Ingles", "en"}};
    return s;
}

void KorvelPage::FollowSessionLanguage(web::SelectBox* select) {
    const std::string code = CurrentSession()->LanguageCode;
    if (code == "***") {
        WriteBaseSection(*this, false, BaseFile());
    } else if (code == "en" || code == "sp") {
        select->SelectedIndex = code == "en" ? 1 : 0;
        TranslateFromFile(*this, LanguageFile(code));
    }
}

void KorvelPage::SwitchToChosenLanguage(web::SelectBox* select) {
    const std::string value = select->SelectedValue();
    TranslateFromFile(*this, LanguageFile(value));
    CurrentSession()->LanguageCode = value;
}

std::string Stripped(const web::Edit* edit) {
    return TrimBlanks(edit->Text);
}

} // namespace korvel::pages
