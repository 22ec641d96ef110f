#include "KorvelForm.h"

#include "WQB.INIs.h"
#include "WQB.IWLanguage.h"

void TKorvelForm::GenerateWhenAsked() {
    if (UserSession()->LanguageCode == "***") CreateLanguageFile(*this, false, BaseFile());
}

void TKorvelForm::TranslationStep() {
    GenerateWhenAsked();
    ChangeLanguageFromFile(*this, LanguageFile(UserSession()->LanguageCode));
}

std::string TKorvelForm::Msg(const std::string& code, const std::string& key) const {
    return CatalogueMessage(AppFolder(), code, Name(), key);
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

std::string Stripped(const web::Edit* edit) {
    return TrimBlanks(edit->Text);
}

std::string ReplaceText(const std::string& s, const std::string& from, const std::string& to) {
    std::string out;
    size_t pos = 0;
    while (true) {
        auto hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    return out;
}
