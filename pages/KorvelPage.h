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
    // The header's "Regresar" button with the back icon (mini unless told otherwise), as
    // every page that leads back shows it; its text is translated with the page's.
    static web::HeaderButton BackButton(web::Handler onTap, bool mini = true) {
        return {.Visible = true,
                .Caption = "Regresar",
                .Icon = "back",
                .Mini = mini,
                .OnClick = std::move(onTap)};
    }
    // The user session of the session that opened the page.
    session::UserSession* User() const { return session::UserSessionOf(Session()); }
    std::string AppFolder() const { return User()->AppFolder(); }
    std::string LanguageFile(const std::string& code) const {
        return User()->DataFolder() + "Vantora_Language_" + code + ".ini";
    }
    std::string BaseFile() const { return User()->StateFolder() + "Vantora_Language_Base.ini"; }
    // Writes the page's base section in generation mode ("***").
    void GenerateWhenAsked();
    // Generation when asked, then translation from the session's language.
    void TranslateToSessionLanguage();
    // The catalogue's text of this page for that language and key; "" when there is none.
    std::string Message(const std::string& code, const std::string& key) const;
    // The catalogue's text of this page in the session's language; a session without a
    // catalogue of its own reads the Spanish one, and the fallback stands in when that fails.
    std::string MessageOr(const std::string& key, const std::string& fallback) const;
    // The status marker words with their escaped catalogue texts (Msg002 to Msg005 of this
    // page), read once for a whole list or header.
    std::vector<std::pair<std::string, std::string>> StatusMarkerTexts(const std::string& code) const;
    static std::string ReplaceMarkers(std::string text,
                                      const std::vector<std::pair<std::string, std::string>>& markers);
    // The footer's company name, escaped, in a readable size; long names wrap.
    std::string CompanyFooter() const;
    // A status word as a badge in the status's colour, its text dark or light, whichever
    // reads better on it; wordHtml is already escaped, wrapped in tag when one is named.
    static std::string StatusBadge(const std::string& color, const std::string& wordHtml,
                                   const std::string& tag = "");
    // A language select box with the two offered languages.
    web::SelectBox* AddLanguageSelect();
    // Creation of a page whose select box follows the session's language: generation
    // mode writes the base section only; "en" and "sp" select and translate; any other
    // code keeps the design texts.
    void FollowSessionLanguage(web::SelectBox* select);
    // Shown again after a language was chosen on another page: that language, here too.
    void KeepUpWithSessionLanguage(web::SelectBox* select);
    // Another language chosen: translate, and keep the choice in the session.
    void SwitchToChosenLanguage(web::SelectBox* select);
};

// Text of an edit without blanks at its ends.
std::string Stripped(const web::Edit* edit);

// An e-mail address that can be one: a name, one "@", and a domain of dotted labels, with no
// blank or control character; checked before the backend is asked to write to it.
bool PlausibleEmail(const std::string& address);

} // namespace korvel::pages
