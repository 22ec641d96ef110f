/*
 * Declares the password recovery page. Its controls are public members created by the constructor,
 * and its handlers stay private, wired to them as callbacks.
 */
#pragma once
#include "pages/KorvelPage.h"

namespace korvel::pages {

// Password recovery page ("LoginRecoverPassword.html").
class PasswordRecoveryPage : public KorvelPage {
  public:
    PasswordRecoveryPage();
    void OnCreate() override;
    void OnShow() override;

    web::PageHeader* headerMain;
    web::SelectBox* selectLanguage;
    web::Label* lblIntro;
    web::Edit* ediEmail;
    web::Button* btnPasswordRecover;
    web::PageFooter* footerMain;

  private:
    void OnLanguageChanged();
    void OnRecoverPasswordTapped();
    void OnBackTapped();
};

} // namespace korvel::pages
