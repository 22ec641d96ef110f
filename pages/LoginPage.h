#pragma once
#include "pages/KorvelPage.h"

namespace korvel::pages {

// Login page ("LoginUser.html").
class LoginPage : public KorvelPage {
  public:
    LoginPage();
    void OnCreate() override;
    void OnShow() override;

    web::PageHeader* headerMain;
    web::SelectBox* selectLanguage;
    web::Label* lblIcon;
    web::Edit* ediUser;
    web::Edit* ediPassword;
    web::Button* btnLogin;
    web::Button* btnRecoverPassword;
    web::Button* btnCreateAccount;
    web::PageFooter* IWCGJQMPageFooter1;

  private:
    void OnLanguageChanged();
    void OnLoginTapped();
    void OnRecoverPasswordTapped();
    void OnCreateAccountTapped();
    // Goes on where the user's expired session was; false when it cannot (the company is no
    // longer the user's), and then nothing was changed.
    bool ResumeJourney(const session::UserSession::Journey& journey, const std::string& password);
};

} // namespace korvel::pages
