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

    void IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick();
    void IWCGJQMHeaderJQMPageHeaderOptionsRightButtonEventsVClick();
    void btnCompanyAddJQMButtonOptionsEventsVClick();
    void ListViewItemVClick(int index);
    void CompaniesList();

  private:
    // The plain texts behind each list item (the item shows them escaped).
    struct CompanyRow {
        std::string Heading, Text;
    };
    std::vector<CompanyRow> companyRows_;
};

} // namespace korvel::pages
