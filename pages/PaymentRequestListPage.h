#pragma once
#include "pages/KorvelPage.h"

namespace korvel::pages {

// Payment request list ("TreasuryPaymentsRequestList.html").
class PaymentRequestListPage : public KorvelPage {
  public:
    PaymentRequestListPage();
    void OnCreate() override;
    void OnShow() override;
    void OnDrawn() override;
    void OnRedraw() override;

    web::PageHeader* IWCGJQMHeader;
    web::ListView* listRequests;
    web::Label* IWCGJQMLabel1;
    web::Button* btnRequestNew;
    web::PageFooter* IWCGJQMFooter;

  private:
    void OnBackTapped();
    void OnRefreshTapped();
    void OnNewRequestTapped();
    void OnRequestTapped(int index);
    // Names the record in the session and opens a request page of its own for it.
    void OpenRequest(const std::string& record);
    void LoadRequests();

    std::vector<std::string> requestIds_; // "Id:" + Id of each item, as shown
};

} // namespace korvel::pages
