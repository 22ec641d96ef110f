#pragma once
#include "pages/KorvelPage.h"

namespace korvel::pages {

// Payment request list ("TreasuryPaymentsRequestList.html").
class PaymentRequestListPage : public KorvelPage {
  public:
    PaymentRequestListPage();
    void OnCreate() override;
    void OnShow() override;

    web::PageHeader* IWCGJQMHeader;
    web::ListView* listRequests;
    web::Label* IWCGJQMLabel1;
    web::Button* btnRequestNew;
    web::PageFooter* IWCGJQMFooter;

    void IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick();
    void IWCGJQMHeaderJQMPageHeaderOptionsRightButtonEventsVClick();
    void btnRequestNewJQMButtonOptionsEventsVClick();
    void ListViewItemVClick(int index);
    void RequestsList();

  private:
    std::vector<std::string> requestIds_; // "Id:" + Id of each item, as shown
};

} // namespace korvel::pages
