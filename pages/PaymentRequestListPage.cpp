#include "pages/PaymentRequestListPage.h"

#include "lib/NullSafe.h"
#include "pages/PaymentRequestStatus.h"

namespace korvel::pages {
using namespace korvel::session;

using namespace korvel::lib;

using namespace web;

namespace {
const char* kRequestsSQL =
    "SELECT `Process_Type`,`User_Id`,`Parameters_0`,`Parameters_1`,`Parameters_2`,`Status`,"
    "`Last_Status_Info`,`Request_DateTime`,`Company`,`Id` FROM *database*.`process` WHERE "
    "`User_Id`='*userid*' and `Company`='*company*' and `Process_Type`='TrPayReq' ; ";
}

PaymentRequestListPage::PaymentRequestListPage() : KorvelPage("frmTreasuryPaymentsRequestList") {
    IWCGJQMHeader = Add<PageHeader>("IWCGJQMHeader");
    IWCGJQMHeader->Caption = "Solicitudes";
    IWCGJQMHeader->LeftButton = {
        true,   true,  "Regresar",
        "back", false, [this] { IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick(); }};
    IWCGJQMHeader->RightButton = {
        true,      true,  "Refrescar",
        "refresh", false, [this] { IWCGJQMHeaderJQMPageHeaderOptionsRightButtonEventsVClick(); }};
    listRequests = Add<ListView>("listRequests");
    listRequests->Tag = 98;
    IWCGJQMLabel1 = Add<Label>("IWCGJQMLabel1", ".");
    btnRequestNew = Add<Button>("btnRequestNew", "Agregar nueva solicitud");
    btnRequestNew->Icon = "plus";
    btnRequestNew->Inline = btnRequestNew->Mini = true;
    btnRequestNew->OnClick = [this] { btnRequestNewJQMButtonOptionsEventsVClick(); };
    IWCGJQMFooter = Add<PageFooter>("IWCGJQMFooter");
    Header = IWCGJQMHeader;
    Content = {listRequests, IWCGJQMLabel1, btnRequestNew};
    Footer = IWCGJQMFooter;
}

void PaymentRequestListPage::OnCreate() {
    if (LeaveUnlessLoggedIn()) return;
    TranslationStep();
}

void PaymentRequestListPage::OnShow() {
    if (LeaveUnlessLoggedIn()) return;
    IWCGJQMFooter->Caption = CompanyFooter();
    RequestsList();
}

void PaymentRequestListPage::RequestsList() {
    auto* session = CurrentSession();
    session->Db->OpenDataset(*session->RequestsDataset, kRequestsSQL);
    auto& q = *session->RequestsDataset;
    const auto words = StatusMarkerTexts(session->LanguageCode);
    listRequests->Items.clear();
    requestIds_.clear();
    for (q.First(); !q.Eof(); q.Next()) {
        const int64_t status = NoNull(q.FieldByName("Status")).AsInteger();
        const PaymentRequestStatus look = RequestStatusLook(status);
        std::string line;
        if (look.Known) {
            line = "<p><span style=\"color: " + look.Color + ";\">" + look.Marker + "</span></p>";
        } else {
            // A status without a word of its own shows its number.
            line = "<p><span style=\"color: #666666;\">" + std::to_string(status) + "</span></p>";
        }
        line = ReplaceMarkers(line, words);
        ListItem item;
        item.Header = HtmlEscape(NoNull_String(q.FieldByName("Parameters_1")).AsString());
        item.Description = line;
        const std::string text = "Id:" + NoNull_String(q.FieldByName("Id")).AsString();
        item.Text = HtmlEscape(text);
        item.Theme = RequestListTheme(status);
        item.OnClick = [this](int index) { ListViewItemVClick(index); };
        listRequests->Items.push_back(std::move(item));
        requestIds_.push_back(text);
    }
}

void PaymentRequestListPage::IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick() {
    Close();
}

void PaymentRequestListPage::IWCGJQMHeaderJQMPageHeaderOptionsRightButtonEventsVClick() {
    RequestsList();
}

void PaymentRequestListPage::btnRequestNewJQMButtonOptionsEventsVClick() {
    CurrentSession()->CurrentRecord = "Create";
    GoTo("TreasuryPaymentsRequest.html");
}

void PaymentRequestListPage::ListViewItemVClick(int index) {
    const std::string& text = requestIds_.at(static_cast<size_t>(index));
    CurrentSession()->CurrentRecord = text.size() > 3 ? text.substr(3, 10) : "";
    GoTo("TreasuryPaymentsRequest.html");
}

} // namespace korvel::pages
