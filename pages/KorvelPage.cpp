/*
 * Implements what every page shares: the login guard, and translation from the session's language
 * file, with "***" writing the base section instead. It also provides catalogue messages with
 * fallbacks, status badges whose text colour is chosen by contrast, the language select box, and a
 * plausibility check for e-mail addresses.
 */
#include "pages/KorvelPage.h"

#include "i18n/PageTranslation.h"
#include "lib/IniFile.h"

#include <Poco/String.h>

#include <cmath>
#include <cstdlib>

namespace korvel::pages {
using namespace korvel::session;

using namespace korvel::lib;
using namespace korvel::i18n;

bool KorvelPage::LeaveUnlessLoggedIn() {
    if (User()->LoggedIn) return false;
    // Closed, the page beneath shows again; with none, the main page, which leads to the login.
    Close();
    return true;
}

void KorvelPage::GenerateWhenAsked() {
    if (User()->LanguageCode == "***") WriteBaseSection(*this, false, BaseFile());
}

void KorvelPage::TranslateToSessionLanguage() {
    GenerateWhenAsked();
    TranslateFromFile(*this, LanguageFile(User()->LanguageCode));
}

std::string KorvelPage::Message(const std::string& code, const std::string& key) const {
    return CatalogueMessage(User()->DataFolder(), code, Name(), key);
}

std::string KorvelPage::MessageOr(const std::string& key, const std::string& fallback) const {
    std::string text = Message(User()->LanguageCode, key);
    // For example, a session in "en" with no Msg001 reads the Spanish text, and if that is empty
    // too the caller's fallback is returned.
    if (text.empty()) text = Message("sp", key);
    return text.empty() ? fallback : text;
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

std::string KorvelPage::CompanyFooter() const {
    return "<span class=\"k-company\">" + web::HtmlEscape(User()->CompanyName) + "</span>";
}

namespace {
// Relative luminance of a "#rrggbb" colour (WCAG 2.1); black for anything else.
double Luminance(const std::string& color) {
    // Anything not shaped "#rrggbb" counts as black, so its badge gets white text.
    if (color.size() != 7 || color[0] != '#') return 0;
    double sum = 0;
    const double weights[] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
        // Each hex pair becomes a channel scaled to 0..1 and then linearised. For #808080 each c
        // is about 0.502 and its linear value about 0.216, so L is about 0.216.
        const double c = std::strtol(color.substr(1 + 2 * i, 2).c_str(), nullptr, 16) / 255.0;
        sum += weights[i] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return sum;
}
} // namespace

std::string KorvelPage::StatusBadge(const std::string& color, const std::string& wordHtml,
                                    const std::string& tag) {
    // Contrast with black is (L + 0.05) / 0.05, with white 1.05 / (L + 0.05): black wins above
    // the luminance where both are equal.
    const std::string text = Luminance(color) > 0.179 ? "#000000" : "#ffffff";
    const std::string word = tag.empty() ? wordHtml : "<" + tag + ">" + wordHtml + "</" + tag + ">";
    return "<span class=\"k-status\" style=\"background-color: " + color + "; color: " + text + ";\">" +
           word + "</span>";
}

web::SelectBox* KorvelPage::AddLanguageSelect() {
    auto* s = Add<web::SelectBox>("selectLanguage");
    s->ListCaption = "Idioma / Language";
    s->Items = {{"Español / Spanish", "sp"}, {"English / Ingles", "en"}};
    return s;
}

void KorvelPage::FollowSessionLanguage(web::SelectBox* select) {
    // A visitor who chose no language yet reads the Spanish file, not the design's texts.
    const std::string code = User()->LanguageCode.empty() ? "sp" : User()->LanguageCode;
    if (code == "***") {
        WriteBaseSection(*this, false, BaseFile());
    } else if (code == "en" || code == "sp") {
        select->SelectedIndex = code == "en" ? 1 : 0;
        TranslateFromFile(*this, LanguageFile(code));
    }
}

void KorvelPage::KeepUpWithSessionLanguage(web::SelectBox* select) {
    const std::string code = User()->LanguageCode;
    // Nothing is redone when the select already shows the session's language, so showing a page
    // again does not translate it twice.
    if ((code == "en" || code == "sp") && select->SelectedValue() != code) FollowSessionLanguage(select);
}

void KorvelPage::SwitchToChosenLanguage(web::SelectBox* select) {
    const std::string value = select->SelectedValue();
    TranslateFromFile(*this, LanguageFile(value));
    // Translated first, then stored, so pages shown later follow the new choice through
    // KeepUpWithSessionLanguage.
    User()->LanguageCode = value;
}

std::string Stripped(const web::Edit* edit) {
    return TrimBlanks(edit->Text);
}

bool PlausibleEmail(const std::string& address) {
    const auto at = address.find('@');
    // An @ at position 0 means there is no name before it; a second @ after the first is refused
    // too.
    if (address.size() > 254 || at == 0 || at == std::string::npos ||
        address.find('@', at + 1) != std::string::npos)
        return false;
    for (const unsigned char c : address)
        if (c <= ' ' || c == 0x7f || c == ',' || c == ';' || c == '<' || c == '>' || c == '"') return false;
    const std::string domain = address.substr(at + 1);
    // Because the domain must contain a dot, it is never empty when its front and back are read
    // below.
    if (domain.find('.') == std::string::npos) return false;
    // No empty label: neither a dot at an end nor two dots together.
    return domain.front() != '.' && domain.back() != '.' && domain.find("..") == std::string::npos &&
           domain.front() != '-';
}

} // namespace korvel::pages
