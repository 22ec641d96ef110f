/*
 * Declares the payment request list page: its list, a new-request button and two header buttons,
 * the handlers for each, and FRequestIds kept per list item.
 */
#pragma once
#include "KorvelForm.h"

// Payment request list ("TreasuryPaymentsRequestList.html").
class TfrmTreasuryPaymentsRequestList : public TKorvelForm {
  public:
    TfrmTreasuryPaymentsRequestList();
    void IWAppFormCreate() override;
    void IWAppFormShow() override;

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
    std::vector<std::string> FRequestIds; // "Id:" + Id of each item, as shown
};
