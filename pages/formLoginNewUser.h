/*
 * Declares the new account page: a language selector, six edit fields and a create button, with
 * handlers for the selector's change, that button and the header's left button.
 */
#pragma once
#include "KorvelForm.h"

// New account page ("LoginNewUser.html").
class TfrmLoginNewUser : public TKorvelForm {
  public:
    TfrmLoginNewUser();
    void IWAppFormCreate() override;

    web::PageHeader* headerMain;
    web::SelectBox* selectLanguage;
    web::Edit *ediUser, *ediEmail, *ediEmailConfirm, *ediFullName, *ediPassword, *ediPasswordConfirm;
    web::Button* btnCreateAccount;
    web::PageFooter* footerMain;

    void selectLanguageIWCGJQMSelectBoxList0EventsChange();
    void btnCreateAccountQMButtonOptionsEventsVClick();
    void headerMainJQMPageHeaderOptionsLeftButtonEventsVClick();
};
