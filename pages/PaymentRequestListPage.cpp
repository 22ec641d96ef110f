#include "pages/PaymentRequestListPage.h"

#include "pages/PaymentRequestPage.h"
#include "pages/PaymentRequestStore.h"

namespace korvel::pages {
using namespace korvel::session;

using namespace web;

PaymentRequestListPage::PaymentRequestListPage() : KorvelPage("frmTreasuryPaymentsRequestList") {
    IWCGJQMHeader = Add<PageHeader>("IWCGJQMHeader");
    IWCGJQMHeader->Caption = "Solicitudes";
    IWCGJQMHeader->LeftButton = {
        .Visible = true,
        .Caption = "Regresar",
        .Icon = "back",
        .OnClick = [this] { OnBackTapped(); },
    };
    IWCGJQMHeader->RightButton = {
        .Visible = true,
        .Caption = "Refrescar",
        .Icon = "refresh",
        .OnClick = [this] { OnRefreshTapped(); },
    };
    listRequests = Add<ListView>("listRequests");
    listRequests->Tag = 98;
    IWCGJQMLabel1 = Add<Label>("IWCGJQMLabel1", ".");
    btnRequestNew = Add<Button>("btnRequestNew", "Agregar nueva solicitud");
    btnRequestNew->Icon = "plus";
    btnRequestNew->Inline = btnRequestNew->Mini = true;
    btnRequestNew->OnClick = [this] { OnNewRequestTapped(); };
    IWCGJQMFooter = Add<PageFooter>("IWCGJQMFooter");
    Header = IWCGJQMHeader;
    Content = {listRequests, IWCGJQMLabel1, btnRequestNew};
    Footer = IWCGJQMFooter;
}

void PaymentRequestListPage::OnCreate() {
    if (LeaveUnlessLoggedIn()) return;
    TranslateToSessionLanguage();
}

void PaymentRequestListPage::OnShow() {
    if (LeaveUnlessLoggedIn()) return;
    IWCGJQMFooter->Caption = CompanyFooter();
    LoadRequests();
}

void PaymentRequestListPage::LoadRequests() {
    auto* session = CurrentSession();
    const std::vector<PaymentRequestRow> rows = PaymentRequestStore(*session).ListOwn();
    const auto words = StatusMarkerTexts(session->LanguageCode);
    listRequests->Clear();
    requestIds_.clear();
    for (const PaymentRequestRow& row : rows) {
        const RequestStatusLook look = LookOf(row.Status);
        // A status without a word of its own shows its number.
        const std::string line =
            ReplaceMarkers("<p>" +
                               StatusBadge(look.Known ? look.Color : "#666666",
                                           look.Known ? look.Marker : StatusNumber(row.Status)) +
                               "</p>",
                           words);
        ListItem item;
        item.Header = HtmlEscape(row.Description);
        item.Description = line;
        const std::string text = "Id:" + row.Id;
        item.Text = HtmlEscape(text);
        item.Theme = ListThemeOf(row.Status);
        item.OnClick = [this](int index) { OnRequestTapped(index); };
        listRequests->Items.push_back(std::move(item));
        requestIds_.push_back(text);
    }
}

void PaymentRequestListPage::OnDrawn() {
    // The list can be long: its texts go once drawn; taps need only the ids.
    listRequests->ReleaseTexts();
}

void PaymentRequestListPage::OnRedraw() {
    if (!CurrentSession()->LoggedIn) return;
    LoadRequests();
}

void PaymentRequestListPage::OnBackTapped() {
    Close();
}

void PaymentRequestListPage::OnRefreshTapped() {
    LoadRequests();
}

void PaymentRequestListPage::OnNewRequestTapped() {
    OpenRequest(kNewRequestRecord);
}

void PaymentRequestListPage::OnRequestTapped(int index) {
    const std::string& text = requestIds_.at(static_cast<size_t>(index));
    OpenRequest(text.size() > 3 ? text.substr(3, 10) : "");
}

void PaymentRequestListPage::OpenRequest(const std::string& record) {
    CurrentSession()->CurrentRecord = record;
    // A request page serves the record it was created for; one still open shows another.
    GoToNew("TreasuryPaymentsRequest.html");
}

} // namespace korvel::pages
