#include "pages/CompaniesPage.h"
#include "pages/PageAddresses.h"

#include "lib/Passwords.h"
#include "lib/TextCipher.h"
#include "pages/CompanyStore.h"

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
    Header = IWCGJQMHeader;
    Content = {ediFind, listCompanies, IWCGJQMLabel1, btnCompanyAdd};
    Footer = IWCGJQMFooter;
}

void CompaniesPage::OnCreate() {
    User()->EnsureServerToken();
}

void CompaniesPage::OnShow() {
    if (!User()->LoggedIn) return GoTo(kLoginPage);
    // The list belongs to the user it was built for: after a login as someone else (the
    // browser's Back to the login page) it is built again.
    if (!listCompanies->Items.empty() && listedFor_ == User()->Db->Scope().UserId()) return;
    LoadCompanies();
    TranslateToSessionLanguage();
}

void CompaniesPage::LoadCompanies() {
    const std::string userId = User()->Db->Scope().UserId();
    const std::vector<CompanyRow> rows = CompanyStore(*User()).ListOwn();
    std::vector<ListedCompany> listed;
    listCompanies->Items.clear();
    for (const CompanyRow& row : rows) {
        const ListedCompany company{row.TaxId + "-" + row.Name, "Id:" + row.EntityId + "-" + row.CompanyId};
        ListItem item;
        item.Header = HtmlEscape(company.Heading);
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
    const std::string entityId = text.size() > 3 ? text.substr(3, 10) : "";
    const std::string companyId = text.size() > 14 ? text.substr(14, 10) : "";
    const std::string password = DecryptBase64(session->Credentials.PasswordEncrypt, kSessionCipherKey);
    AuthTokensProxy auth(*session->AuthClient);
    const std::string token =
        auth.TokenCreate("USR", kUserPassPhrase, session->Credentials.User, password, entityId, companyId);
    if (!token.empty()) {
        session->SetSecurityTokenUser(token);
        session->CompanyName = company.Heading;
    }
    GoTo(kProcessesPage);
}

void CompaniesPage::OnCloseTapped() {
    EndSession(User()->ExitUrl());
}

void CompaniesPage::OnRefreshTapped() {
    LoadCompanies();
}

void CompaniesPage::OnAddCompanyTapped() {
    GoTo(kCompanyActivationPage);
}

} // namespace korvel::pages
