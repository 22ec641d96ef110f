#pragma once
#include "pages/KorvelPage.h"

namespace korvel::pages {

// Companies page: the main page.
class CompaniesPage : public KorvelPage {
  public:
    CompaniesPage();
    void OnCreate() override;
    void OnShow() override;

    web::PageHeader* IWCGJQMHeader;
    web::Edit* ediFind;
    web::ListView* listCompanies;
    web::Label* IWCGJQMLabel1;
    web::Button* btnCompanyAdd;
    web::PageFooter* IWCGJQMFooter;

  private:
    void OnCloseTapped();
    void OnRefreshTapped();
    void OnAddCompanyTapped();
    void OnCompanyTapped(int index);
    void LoadCompanies();

    // The plain texts behind each list item (the item shows them escaped).
    struct ListedCompany {
        std::string Heading, Text;
    };
    std::vector<ListedCompany> listed_;
    std::string listedFor_; // the user id whose companies are listed
};

} // namespace korvel::pages
