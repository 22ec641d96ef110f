#pragma once
#include "pages/KorvelPage.h"
#include "pages/PaymentRequestStore.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel::pages {

// Payment request list ("TreasuryPaymentsRequestList.html"): the user's requests newest first,
// a part at a time, with a search and status filters that the page keeps while it is open.
class PaymentRequestListPage : public KorvelPage {
  public:
    PaymentRequestListPage();
    void OnCreate() override;
    void OnShow() override;
    void OnDrawn() override;
    void OnRedraw() override;

    web::PageHeader* IWCGJQMHeader;
    web::Button* btnRequestNew;
    web::Edit* ediSearch;
    web::Button* btnSearch;
    web::Container* divFilters;
    web::Button* btnFilterDraft;
    web::Button* btnFilterSent;
    web::Button* btnFilterApproved;
    web::Button* btnFilterRejected;
    web::Button* btnFilterAll;
    web::ListView* listRequests;
    web::Label* lblNoRequests;
    web::Button* btnMore;
    web::Label* IWCGJQMLabel1;
    web::PageFooter* IWCGJQMFooter;

  private:
    void OnBackTapped();
    void OnRefreshTapped();
    void OnNewRequestTapped();
    void OnFilterTapped(RequestFilter filter);
    void OnMoreTapped();
    void OnRequestTapped(int index);
    // Names the record in the session and opens a request page of its own for it.
    void OpenRequest(const std::string& record);

    // The newest part under the search and filter as the page shows them now.
    void LoadNewestBatch();
    // What the browser showed, drawn again: as many items as it had, from the newest.
    void LoadShown();
    // The newest count items, and whether more follow.
    void LoadNewest(size_t count);
    // The rows to draw next, numbered from first; the ids of the items shown so far stay.
    void Take(std::vector<PaymentRequestRow> rows, int first, bool more);
    void ShowFilters();
    void WriteItems(std::string& html) const;
    void SayWhenEmpty();
    size_t BatchSize() const;

    RequestListQuery query_;
    std::vector<std::string> requestIds_; // the id of every item the browser shows, by number
    std::optional<ListKey> last_;         // the last of them
    bool more_ = false;                   // more requests may follow the last
    std::vector<PaymentRequestRow> rows_; // the items to draw; they go once drawn
    bool drawn_ = false;
    // Texts of the page's language, read once: status words (escaped), "yesterday", date format.
    std::vector<std::pair<std::string, std::string>> statusWords_;
    std::string yesterday_, dateFormat_;
    // Said before a status that has no word (read by screen readers), and what an empty list says.
    std::string statusName_, noRequestsText_;
};

} // namespace korvel::pages
