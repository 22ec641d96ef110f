#pragma once
// What every page of the application shares: the session's folder and language,
// generation and translation at creation, and catalogue lookups.
#include "session/UserSession.h"
#include "web/Page.h"

#include <string>
#include <utility>
#include <vector>

namespace korvel::pages {

class KorvelPage : public web::Page {
  public:
    using web::Page::Page;

  protected:
    // A page that needs a logged-in user and is opened without one closes itself, so
    // the browser lands on the page beneath or the main page (which leads to the login); true when it did.
    // Called first in create and show handlers, before any SQL or backend call.
    bool LeaveUnlessLoggedIn();
    static std::string AppFolder() { return session::CurrentSession()->AppFolder(); }
    static std::string LanguageFile(const std::string& code) {
        return AppFolder() + "Vantora_Language_" + code + ".ini";
    }
    static std::string BaseFile() { return AppFolder() + "Vantora_Language_Base.ini"; }
    // Writes the page's base section in generation mode ("***").
    void GenerateWhenAsked();
    // Generation when asked, then translation from the session's language.
    void TranslateToSessionLanguage();
    // The catalogue's text of this page for that language and key; "" when there is none.
    std::string Message(const std::string& code, const std::string& key) const;
    // The status marker words with their escaped catalogue texts (Msg002 to Msg005 of this
    // page), read once for a whole list or header.
    std::vector<std::pair<std::string, std::string>> StatusMarkerTexts(const std::string& code) const;
    static std::string ReplaceMarkers(std::string text,
                                      const std::vector<std::pair<std::string, std::string>>& markers);
    // "<font style=...>" + company + "</font>", the company escaped.
    static std::string CompanyFooter();
    // A language select box with the two offered languages.
    web::SelectBox* AddLanguageSelect();
    // Creation of a page whose select box follows the session's language: generation
    // mode writes the base section only; "en" and "sp" select and translate; any other
    // code keeps the design texts.
    void FollowSessionLanguage(web::SelectBox* select);
    // Another language chosen: translate, and keep the choice in the session.
    void SwitchToChosenLanguage(web::SelectBox* select);
};

// Text of an edit without blanks at its ends.
std::string Stripped(const web::Edit* edit);

} // namespace korvel::pages
