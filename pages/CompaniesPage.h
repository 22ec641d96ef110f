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
    // Files shared to the app, and where they may go: a new request of the chosen company, the
    // draft that is open, or nowhere. Without a chosen company, tapping one opens its new request.
    web::Label* lblShared;
    web::ListView* listShared;
    web::Label* lblSharedChooseCompany;
    web::Button* btnSharedNewRequest;
    web::Button* btnSharedOpenDraft;
    web::Button* btnSharedDrop;

  private:
    void ShowSharedFiles();
    // A new draft of the chosen company, which attaches the shared files when it is shown.
    void OpenNewRequestWithSharedFiles();
    void OnSharedOpenDraftTapped();
    void OnSharedDropTapped();
    void OnCloseTapped();
    void OnRefreshTapped();
    void OnAddCompanyTapped();
    void OnCompanyTapped(int index);
    void LoadCompanies();
    void SayWhenNoCompanies();

    // The plain texts behind each list item (the item shows them escaped).
    struct ListedCompany {
        std::string Heading, Text;
    };
    std::vector<ListedCompany> listed_;
    std::string listedFor_; // the user id whose companies are listed
};

} // namespace korvel::pages
