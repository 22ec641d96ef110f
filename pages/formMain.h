#pragma once
#include "KorvelForm.h"

// Companies page: the main page.
class TfrmMain : public TKorvelForm {
  public:
    TfrmMain();
    void IWAppFormCreate() override;
    void IWAppFormShow() override;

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
    struct TCompanyRow {
        std::string Heading, Text;
    };
    std::vector<TCompanyRow> FCompanyRows;
};
