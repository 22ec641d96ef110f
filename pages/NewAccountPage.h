/*
 * Declares the account creation page. Its controls are public members created by the constructor,
 * and its handlers are private, reached only through the callbacks the constructor sets.
 */
#pragma once
#include "pages/KorvelPage.h"

namespace korvel::pages {

// New account page ("LoginNewUser.html").
class NewAccountPage : public KorvelPage {
  public:
    NewAccountPage();
    void OnCreate() override;
    void OnShow() override;

    web::PageHeader* headerMain;
    web::SelectBox* selectLanguage;
    web::Edit *ediUser, *ediEmail, *ediEmailConfirm, *ediFullName, *ediPassword, *ediPasswordConfirm;
    web::Button* btnCreateAccount;
    web::PageFooter* footerMain;

  private:
    void OnLanguageChanged();
    void OnCreateAccountTapped();
    void OnBackTapped();
};

} // namespace korvel::pages
