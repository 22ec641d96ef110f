/*
 * Declares the company activation page: the controls its constructor creates, and the handlers for
 * the add button and the header's left button.
 */
#pragma once
#include "KorvelForm.h"

// Company activation page ("LoginCompanyAdd.html").
class TfrmLoginCompanyAdd : public TKorvelForm {
  public:
    TfrmLoginCompanyAdd();
    void IWAppFormCreate() override;

    web::PageHeader* IWCGJQMHeader;
    web::Edit* ediTaxId;
    web::Edit* ediActivationCode;
    web::Button* btnAddCompany;
    web::PageFooter* IWCGJQMFooter;

    void IWCGJQMButton2JQMButtonOptionsEventsVClick();
    void IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick();
};
