/*
 * Builds the companies page: the user's companies as a tappable list, and above it a block for
 * files shared to the app, with buttons that send them to a new or open payment request.
 * LoadCompanies fills listCompanies and listed_ in one loop, so an item's index is also its index
 * in listed_, and it records in listedFor_ whose list it is. Tapping a company asks for a user
 * token for that entity and company, then goes on to the processes page or to a new request
 * carrying the shared files.
 */
#include "pages/CompaniesPage.h"
#include "pages/PageAddresses.h"

#include "lib/Passwords.h"
#include "lib/TextCipher.h"
#include "pages/CompanyStore.h"
#include "pages/PaymentRequestPage.h"

#include <Poco/String.h>

namespace korvel::pages {

using namespace korvel::session;
using namespace korvel::api;

using namespace korvel::lib;

using namespace web;

CompaniesPage::CompaniesPage() : KorvelPage("frmMain") {
    IWCGJQMHeader = Add<PageHeader>("IWCGJQMHeader");
    IWCGJQMHeader->Caption = "Empresas";
    IWCGJQMHeader->LeftButton = {
        .Visible = true,
        .Caption = "Cerrar",
        .Icon = "delete",
        .OnClick = [this] { OnCloseTapped(); },
    };
    IWCGJQMHeader->RightButton = {
        .Visible = true,
        .Caption = "Refresh",
        .Icon = "refresh",
        .OnClick = [this] { OnRefreshTapped(); },
    };
    ediFind = Add<Edit>("ediFind", "Buscar");
    ediFind->Visible = false;
    listCompanies = Add<ListView>("listCompanies");
    listCompanies->Tag = 98;
    IWCGJQMLabel1 = Add<Label>("IWCGJQMLabel1", ".");
    btnCompanyAdd = Add<Button>("btnCompanyAdd", "Agregar empresa");
    btnCompanyAdd->Icon = "plus";
    btnCompanyAdd->Inline = btnCompanyAdd->Mini = true;
    btnCompanyAdd->OnClick = [this] { OnAddCompanyTapped(); };
    IWCGJQMFooter = Add<PageFooter>("IWCGJQMFooter");
    lblShared = Add<Label>("lblShared", "Archivos compartidos con Korvel:");
    listShared = Add<ListView>("listShared");
    listShared->Tag = 98; // file names: nothing to translate
    lblSharedChooseCompany =
        Add<Label>("lblSharedChooseCompany", "Elija la empresa de la solicitud a la que se adjuntan.");
    btnSharedNewRequest = Add<Button>("btnSharedNewRequest", "Adjuntar a una solicitud nueva");
    btnSharedNewRequest->Icon = "plus";
    btnSharedNewRequest->OnClick = [this] { OpenNewRequestWithSharedFiles(); };
    btnSharedOpenDraft = Add<Button>("btnSharedOpenDraft", "Adjuntar a la solicitud abierta");
    btnSharedOpenDraft->Icon = "arrow-r";
    btnSharedOpenDraft->OnClick = [this] { OnSharedOpenDraftTapped(); };
    btnSharedDrop = Add<Button>("btnSharedDrop", "Descartar los archivos");
    btnSharedDrop->Icon = "delete";
    btnSharedDrop->Mini = true;
    btnSharedDrop->OnClick = [this] { OnSharedDropTapped(); };
    Header = IWCGJQMHeader;
    Content = {lblShared,     listShared, lblSharedChooseCompany, btnSharedNewRequest, btnSharedOpenDraft,
               btnSharedDrop, ediFind,    listCompanies,          IWCGJQMLabel1,       btnCompanyAdd};
    Footer = IWCGJQMFooter;
}

void CompaniesPage::OnCreate() {
    User()->EnsureServerToken();
}

void CompaniesPage::OnShow() {
    // Without a login nothing else is built, and the login page is shown instead.
    if (!User()->LoggedIn) return GoTo(kLoginPage);
    // Runs before the early return below, so the shared-files buttons follow the current files and
    // open draft even when the company list is kept.
    ShowSharedFiles();
    // The list belongs to the user it was built for: after a login as someone else (the
    // browser's Back to the login page) it is built again.
    if (!listCompanies->Items.empty() && listedFor_ == User()->Db->Scope().UserId()) return;
    LoadCompanies();
    TranslateToSessionLanguage();
    SayWhenNoCompanies();
}

void CompaniesPage::SayWhenNoCompanies() {
    // In the words of the button it names, once the page has its language.
    listCompanies->EmptyHtml =
        "<p>" + HtmlEscape(MessageOr("Msg001", "Aún no tienes empresas.")) +
        "</p><p class=\"k-empty-hint\">" +
        Poco::replace(
            HtmlEscape(MessageOr("Msg002", "Toca «%1» y escribe el RFC y la clave de alta que te dio "
                                           "tu empresa.")),
            std::string("%1"), HtmlEscape(btnCompanyAdd->Caption)) +
        "</p>";
}

void CompaniesPage::LoadCompanies() {
    const std::string userId = User()->Db->Scope().UserId();
    // The rows are read before the list is cleared, so a query that throws leaves the previous
    // items and listed_ in place.
    const std::vector<CompanyRow> rows = CompanyStore(*User()).ListOwn();
    std::vector<ListedCompany> listed;
    listCompanies->Items.clear();
    for (const CompanyRow& row : rows) {
        // Heading becomes the session's company name when the item is tapped, and Text carries the
        // ids that OnCompanyTapped cuts apart.
        const ListedCompany company{row.TaxId + "-" + row.Name, "Id:" + row.EntityId + "-" + row.CompanyId};
        ListItem item;
        // The name is read first, the tax id quietly beside it (the style sheet sets them).
        item.Header = "<span class=\"k-company-tax\">" + HtmlEscape(row.TaxId) +
                      "</span><span class=\"k-company-sep\">-</span><span class=\"k-company-name\">" +
                      HtmlEscape(row.Name) + "</span>";
        item.Description = HtmlEscape(row.Name);
        item.Text = HtmlEscape(company.Text);
        item.Theme = "e";
        item.OnClick = [this](int index) { OnCompanyTapped(index); };
        listCompanies->Items.push_back(std::move(item));
        listed.push_back(company);
    }
    listed_ = std::move(listed);
    listedFor_ = userId;
}

void CompaniesPage::OnCompanyTapped(int index) {
    auto* session = User();
    // The item text is "Id:" + entity (10 characters) + "-" + company (10 characters).
    const ListedCompany& company = listed_.at(static_cast<size_t>(index));
    const std::string& text = company.Text;
    // For entity 0000000001 and company 0000000002 the text is Id:0000000001-0000000002: the
    // entity starts at position 3, the dash sits at 13 and the company starts at 14. Text too
    // short to reach a position gives an empty id.
    const std::string entityId = text.size() > 3 ? text.substr(3, 10) : "";
    const std::string companyId = text.size() > 14 ? text.substr(14, 10) : "";
    // The stored password is decrypted with the session key and passed to TokenCreate together
    // with the user and both ids.
    const std::string password = DecryptBase64(session->Credentials.PasswordEncrypt, kSessionCipherKey);
    AuthTokensProxy auth(*session->AuthClient);
    const std::string token =
        auth.TokenCreate("USR", kUserPassPhrase, session->Credentials.User, password, entityId, companyId);
    // An empty token leaves the session's token and company name as they were, and the page still
    // moves on to the processes page below.
    if (!token.empty()) {
        session->SetSecurityTokenUser(token);
        session->CompanyName = company.Heading;
    }
    // Files shared to the app go to a new request of the company chosen for them.
    if (!token.empty() && !Session().SharedFiles().empty()) return OpenNewRequestWithSharedFiles();
    GoTo(kProcessesPage);
}

void CompaniesPage::ShowSharedFiles() {
    const std::vector<SharedFile>& shared = Session().SharedFiles();
    const bool any = !shared.empty();
    const bool companyChosen = !User()->CompanyName.empty();
    // An open payment request page that takes files lets them join its draft instead of a new one.
    const auto* open = dynamic_cast<const PaymentRequestPage*>(Session().FindOpen(kPaymentRequestPage));
    lblShared->Visible = listShared->Visible = btnSharedDrop->Visible = any;
    lblSharedChooseCompany->Visible = any;
    // Both send buttons need a chosen company, meaning a non-empty company name; the draft button
    // also needs an open request page whose TakesFiles is true.
    btnSharedNewRequest->Visible = any && companyChosen;
    btnSharedOpenDraft->Visible = any && companyChosen && open && open->TakesFiles();
    listShared->Items.clear();
    for (const SharedFile& file : shared) {
        ListItem item;
        item.Description = HtmlEscape(file.Name.empty() ? "?" : file.Name);
        listShared->Items.push_back(std::move(item));
    }
}

void CompaniesPage::OpenNewRequestWithSharedFiles() {
    // The buttons can be stale: when the files or the company are gone, the block is redrawn
    // instead of a request being opened.
    if (Session().SharedFiles().empty() || User()->CompanyName.empty()) return ShowSharedFiles();
    // Both settings are left in the user session for the request page that GoToNew opens.
    User()->CurrentRecord = kNewRequestRecord;
    User()->AttachSharedFiles = true;
    GoToNew(kPaymentRequestPage);
}

void CompaniesPage::OnSharedOpenDraftTapped() {
    auto* open = dynamic_cast<PaymentRequestPage*>(Session().FindOpen(kPaymentRequestPage));
    // The button's visibility checks are repeated here because the open page may have closed, or
    // stopped taking files, since this page was drawn.
    if (Session().SharedFiles().empty() || !open || !open->TakesFiles()) return ShowSharedFiles();
    // The open page shows its draft again and attaches the files.
    User()->AttachSharedFiles = true;
    GoTo(kPaymentRequestPage);
}

void CompaniesPage::OnSharedDropTapped() {
    Session().DropSharedFiles();
    ShowSharedFiles();
}

void CompaniesPage::OnCloseTapped() {
    EndSession(User()->ExitUrl());
}

void CompaniesPage::OnRefreshTapped() {
    // Reloads even when the list already belongs to this user, which OnShow would skip, and sets
    // the empty-list text again.
    LoadCompanies();
    SayWhenNoCompanies();
}

void CompaniesPage::OnAddCompanyTapped() {
    GoTo(kCompanyActivationPage);
}

} // namespace korvel::pages
