/*
 * Declares the page that links a company by tax id and activation code; its two tap handlers stay
 * private and are wired to the buttons in the constructor.
 */
#pragma once
#include "pages/KorvelPage.h"

namespace korvel::pages {

// Company activation page ("LoginCompanyAdd.html").
class CompanyActivationPage : public KorvelPage {
  public:
    CompanyActivationPage();
    void OnCreate() override;

    web::PageHeader* IWCGJQMHeader;
    web::Edit* ediTaxId;
    web::Edit* ediActivationCode;
    web::Button* btnAddCompany;
    web::PageFooter* IWCGJQMFooter;

  private:
    void OnAddCompanyTapped();
    void OnBackTapped();
};

} // namespace korvel::pages
