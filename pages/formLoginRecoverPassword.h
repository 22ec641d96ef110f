/*
 * Declares the password recovery page: a language selector, an intro label, an e-mail field and a
 * recover button, with handlers for the selector, the button and the header's left button.
 */
#pragma once
#include "KorvelForm.h"

// Password recovery page ("LoginRecoverPassword.html").
class TfrmLoginRecoverPassword : public TKorvelForm {
  public:
    TfrmLoginRecoverPassword();
    void IWAppFormCreate() override;

    web::PageHeader* headerMain;
    web::SelectBox* selectLanguage;
    web::Label* lblIntro;
    web::Edit* ediEmail;
    web::Button* btnPasswordRecover;
    web::PageFooter* footerMain;

    void selectLanguageIWCGJQMSelectBoxList0EventsChange();
    void btnPasswordRecoverJQMButtonOptionsEventsVClick();
    void headerMainJQMPageHeaderOptionsLeftButtonEventsVClick();
};
