#include "pages/PaymentRequestListPage.h"
#include "pages/PageAddresses.h"

#include "pages/PaymentRequestPage.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/String.h>

#include <algorithm>

namespace korvel::pages {
using namespace korvel::session;

using namespace web;

namespace {
// Bytes an item takes besides its description, for the list's buffer.
constexpr size_t kItemBytes = 420;
} // namespace

PaymentRequestListPage::PaymentRequestListPage() : KorvelPage("frmTreasuryPaymentsRequestList") {
    IWCGJQMHeader = Add<PageHeader>("IWCGJQMHeader");
    IWCGJQMHeader->Caption = "Solicitudes";
    IWCGJQMHeader->LeftButton = BackButton([this] { OnBackTapped(); }, false);
    IWCGJQMHeader->RightButton = {
        .Visible = true,
        .Caption = "Refrescar",
        .Icon = "refresh",
        .OnClick = [this] { OnRefreshTapped(); },
    };
    // Above the list, so that a long list never hides it.
    btnRequestNew = Add<Button>("btnRequestNew", "Agregar nueva solicitud");
    btnRequestNew->Icon = "plus";
    btnRequestNew->Inline = btnRequestNew->Mini = true;
    btnRequestNew->OnClick = [this] { OnNewRequestTapped(); };
    ediSearch = Add<Edit>("ediSearch", "Buscar (descripción o Id)");
    ediSearch->MaxLength = 100;
    ediSearch->AutoComplete = false;
    btnSearch = Add<Button>("btnSearch", "Buscar");
    btnSearch->Icon = "search";
    btnSearch->Inline = btnSearch->Mini = true;
    btnSearch->Default = true;
    btnSearch->OnClick = [this] { OnFilterTapped(query_.Filter); };
    divFilters = Add<Container>("divFilters", "TIWCGJQMRegion", "Estatus");
    const struct {
        Button** Chip;
        const char *Name, *Caption;
        RequestFilter Filter;
    } filters[] = {
        {&btnFilterDraft, "btnFilterDraft", "Borrador", RequestFilter::Draft},
        {&btnFilterSent, "btnFilterSent", "Enviado", RequestFilter::Sent},
        {&btnFilterApproved, "btnFilterApproved", "Aprobado", RequestFilter::Approved},
        {&btnFilterRejected, "btnFilterRejected", "Rechazado", RequestFilter::Rejected},
        {&btnFilterAll, "btnFilterAll", "Todos", RequestFilter::All},
    };
    for (const auto& f : filters) {
        const RequestFilter filter = f.Filter;
        Button* b = *f.Chip = Add<Button>(f.Name, f.Caption);
        b->Inline = b->Mini = b->Toggle = true;
        b->OnClick = [this, filter] { OnFilterTapped(filter); };
        divFilters->Children.push_back(b);
    }
    listRequests = Add<ListView>("listRequests");
    listRequests->Tag = 98;
    listRequests->WriteItems = [this](std::string& html) { WriteItems(html); };
    listRequests->OnItemTapped = [this](int index) { OnRequestTapped(index); };
    lblNoRequests = Add<Label>("lblNoRequests", "No hay solicitudes que mostrar.");
    btnMore = Add<Button>("btnMore", "Ver más");
    btnMore->Icon = "arrow-d";
    btnMore->OnClick = [this] { OnMoreTapped(); };
    IWCGJQMLabel1 = Add<Label>("IWCGJQMLabel1", ".");
    IWCGJQMFooter = Add<PageFooter>("IWCGJQMFooter");
    Header = IWCGJQMHeader;
    Content = {btnRequestNew, ediSearch,     btnSearch, divFilters,
               listRequests,  lblNoRequests, btnMore,   IWCGJQMLabel1};
    Footer = IWCGJQMFooter;
    ShowFilters();
}

void PaymentRequestListPage::OnCreate() {
    if (LeaveUnlessLoggedIn()) return;
    TranslateToSessionLanguage();
    const std::string code = User()->LanguageCode;
    statusWords_ = StatusMarkerTexts(code);
    yesterday_ = MessageOr("Msg006", "ayer");
    dateFormat_ = MessageOr("Msg007", "%d/%m/%Y");
    statusName_ = MessageOr("Msg010", "Estatus");
    noRequestsText_ = lblNoRequests->Text;
    // The page script marks the items whose status changed since this phone last showed them.
    listRequests->DataAttributes = {{"kseen", "requests"},
                                    {"kupdated", MessageOr("Msg008", "Actualizado")},
                                    {"kupdatedcount", MessageOr("Msg009", "%1 actualizadas")},
                                    {"kmore", "k_" + btnMore->Name()}};
}

void PaymentRequestListPage::OnShow() {
    if (LeaveUnlessLoggedIn()) return;
    IWCGJQMFooter->Caption = CompanyFooter();
    LoadShown();
}

size_t PaymentRequestListPage::BatchSize() const {
    return static_cast<size_t>(std::max(1, User()->ListPageSize()));
}

void PaymentRequestListPage::LoadNewestBatch() {
    LoadNewest(BatchSize());
}

void PaymentRequestListPage::LoadShown() {
    // As many items as the browser had, from the newest: requests added meanwhile come first
    // and push the last ones below Ver más. Reading down to the last item shown instead made
    // the list longer by each request the user added and came back from, however little of
    // it the user had ever scrolled through.
    LoadNewest(std::max(requestIds_.size(), BatchSize()));
}

void PaymentRequestListPage::LoadNewest(size_t count) {
    // One row beyond the part tells whether more follow.
    std::vector<PaymentRequestRow> rows =
        PaymentRequestStore(*User()).List(query_, std::nullopt, std::nullopt, count + 1);
    const bool more = rows.size() > count;
    if (more) rows.resize(count);
    requestIds_.clear();
    Take(std::move(rows), 0, more);
}

void PaymentRequestListPage::Take(std::vector<PaymentRequestRow> rows, int first, bool more) {
    for (const auto& row : rows)
        requestIds_.push_back(row.Id);
    if (!rows.empty()) last_ = ListKey{rows.back().Date, rows.back().Id};
    if (requestIds_.empty()) last_.reset();
    more_ = more;
    rows_ = std::move(rows);
    drawn_ = false;
    listRequests->FirstIndex = first;
    listRequests->ExpectedBytes = 0;
    for (const auto& row : rows_)
        listRequests->ExpectedBytes += kItemBytes + row.Description.size() + row.Description.size() / 8;
    btnMore->Visible = more_;
    lblNoRequests->Visible = requestIds_.empty();
    if (lblNoRequests->Visible) SayWhenEmpty();
}

void PaymentRequestListPage::SayWhenEmpty() {
    if (noRequestsText_.empty()) return; // not created yet: the label keeps its own text
    // With no search nor filter the user has none yet; otherwise the search found none.
    const bool everything = query_.Filter == RequestFilter::All && query_.Search.empty();
    const std::string hint =
        everything
            ? Poco::replace(HtmlEscape(MessageOr("Msg011", "Toca «%1» para crear tu primera solicitud.")),
                            std::string("%1"), HtmlEscape(btnRequestNew->Caption))
            : Poco::replace(HtmlEscape(MessageOr("Msg012", "Prueba con otra búsqueda o toca «%1» para "
                                                           "verlas todas.")),
                            std::string("%1"), HtmlEscape(btnFilterAll->Caption));
    lblNoRequests->Text = "<p>" + noRequestsText_ + "</p><p class=\"k-empty-hint\">" + hint + "</p>";
}

void PaymentRequestListPage::WriteItems(std::string& html) const {
    // Every status's theme and badge are made once for the part.
    std::vector<std::pair<RequestStatus, std::pair<std::string, std::string>>> looks;
    auto lookOf = [&](RequestStatus status) -> const std::pair<std::string, std::string>& {
        for (const auto& [s, look] : looks)
            if (s == status) return look;
        const RequestStatusLook look = LookOf(status);
        std::string word = look.Known ? look.Marker : StatusNumber(status);
        for (const auto& [marker, text] : statusWords_)
            if (word == marker) word = text;
        // A status without a word keeps its number, read out as "Estatus 9".
        if (!look.Known) word = "<span class=\"k-sr-only\">" + HtmlEscape(statusName_) + " </span>" + word;
        looks.push_back(
            {status,
             {ListThemeOf(status), "<p>" + StatusBadge(look.Known ? look.Color : "#666666", word) + "</p>"}});
        return looks.back().second;
    };
    const Poco::LocalDateTime now;
    const Poco::DateTime today(now.year(), now.month(), now.day());
    const Poco::DateTime yesterday = today - Poco::Timespan(1, 0, 0, 0, 0);
    int index = listRequests->FirstIndex;
    for (const PaymentRequestRow& row : rows_) {
        const auto& [theme, badge] = lookOf(row.Status);
        html += "<li data-theme=\"";
        html += theme;
        html += "\" data-kid=\"";
        AppendHtmlEscaped(html, row.Id);
        html += "\" data-kstatus=\"";
        html += StatusNumber(row.Status);
        html += "\">";
        listRequests->AppendTapLink(html, index++);
        if (!row.Description.empty()) {
            html += "<h2>";
            AppendHtmlEscaped(html, row.Description);
            html += "</h2>";
        }
        if (row.Date) {
            const Poco::DateTime& d = *row.Date;
            html += "<p class=\"ui-li-aside\"><time datetime=\"";
            html += Poco::DateTimeFormatter::format(d, "%Y-%m-%dT%H:%M");
            html += "\">";
            const Poco::DateTime day(d.year(), d.month(), d.day());
            if (day == today)
                html += Poco::DateTimeFormatter::format(d, "%H:%M");
            else if (day == yesterday)
                AppendHtmlEscaped(html, yesterday_);
            else
                AppendHtmlEscaped(html, Poco::DateTimeFormatter::format(d, dateFormat_));
            html += "</time></p>";
        }
        html += "<p class=\"k-item-text\">Id:";
        AppendHtmlEscaped(html, row.Id);
        html += "</p><div class=\"k-item-desc\">";
        html += badge;
        html += "</div></a></li>";
    }
}

void PaymentRequestListPage::ShowFilters() {
    const std::pair<Button*, RequestFilter> chips[] = {{btnFilterDraft, RequestFilter::Draft},
                                                       {btnFilterSent, RequestFilter::Sent},
                                                       {btnFilterApproved, RequestFilter::Approved},
                                                       {btnFilterRejected, RequestFilter::Rejected},
                                                       {btnFilterAll, RequestFilter::All}};
    for (const auto& [chip, filter] : chips) {
        chip->Pressed = filter == query_.Filter;
        chip->Theme = chip->Pressed ? "b" : "";
    }
}

void PaymentRequestListPage::OnDrawn() {
    // The list can be long: its rows go once drawn; taps need only the ids.
    std::vector<PaymentRequestRow>().swap(rows_);
    drawn_ = true;
}

void PaymentRequestListPage::OnRedraw() {
    if (!User()->LoggedIn) return;
    // A part just fetched is still to be drawn; anything else is what the browser showed.
    if (drawn_) LoadShown();
}

void PaymentRequestListPage::OnBackTapped() {
    Close();
}

void PaymentRequestListPage::OnRefreshTapped() {
    // The newest part, under the search the field shows now.
    OnFilterTapped(query_.Filter);
}

void PaymentRequestListPage::OnNewRequestTapped() {
    OpenRequest(kNewRequestRecord);
}

void PaymentRequestListPage::OnFilterTapped(RequestFilter filter) {
    // The search is what the field shows when any filter is tapped.
    query_.Search = Stripped(ediSearch);
    query_.Filter = filter;
    ShowFilters();
    LoadNewestBatch();
}

void PaymentRequestListPage::OnMoreTapped() {
    if (!last_) return LoadNewestBatch();
    const size_t size = BatchSize();
    std::vector<PaymentRequestRow> rows =
        PaymentRequestStore(*User()).List(query_, last_, std::nullopt, size + 1);
    const bool more = rows.size() > size;
    if (more) rows.resize(size);
    Take(std::move(rows), static_cast<int>(requestIds_.size()), more);
}

void PaymentRequestListPage::OnRequestTapped(int index) {
    if (index < 0 || static_cast<size_t>(index) >= requestIds_.size()) return;
    OpenRequest(requestIds_[static_cast<size_t>(index)]);
}

void PaymentRequestListPage::OpenRequest(const std::string& record) {
    User()->CurrentRecord = record;
    // A request page serves the record it was created for; one still open shows another.
    GoToNew(kPaymentRequestPage);
}

} // namespace korvel::pages
