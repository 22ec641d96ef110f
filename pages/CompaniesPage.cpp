#include "pages/CompaniesPage.h"

#include "lib/NullSafe.h"
#include "lib/Passwords.h"
#include "lib/TextCipher.h"

namespace korvel::pages {

using namespace korvel::db;
using namespace korvel::session;
using namespace korvel::api;

using namespace korvel::lib;

using namespace web;

namespace {
const char* kCompaniesSQL =
    "SELECT `Entity_Id`,`Company_Id`,`Country`,`Tax_Id`,`Company_Name`,`Id` FROM "
    "*globaldatabase*.`entities_companies` "
    "WHERE `Id` IN (SELECT DISTINCTROW `EntityCompany_Id` FROM *globaldatabase*.`user_companies` WHERE "
    "`User_Id`='*userid*' ); ";

std::string Text(const QueryDataset& q, const char* column) {
    return NoNull_String(q.FieldByName(column)).AsString();
}
} // namespace

CompaniesPage::CompaniesPage() : KorvelPage("frmMain") {
    IWCGJQMHeader = Add<PageHeader>("IWCGJQMHeader");
    IWCGJQMHeader->Caption = "Empresas";
    IWCGJQMHeader->LeftButton = {
        true,     true,  "Cerrar",
        "delete", false, [this] { IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick(); }};
    IWCGJQMHeader->RightButton = {
        true,      true,  "Refresh",
        "refresh", false, [this] { IWCGJQMHeaderJQMPageHeaderOptionsRightButtonEventsVClick(); }};
    ediFind = Add<Edit>("ediFind", "Buscar");
    ediFind->Visible = false;
    listCompanies = Add<ListView>("listCompanies");
    listCompanies->Tag = 98;
    IWCGJQMLabel1 = Add<Label>("IWCGJQMLabel1", ".");
    btnCompanyAdd = Add<Button>("btnCompanyAdd", "Agregar empresa");
    btnCompanyAdd->Icon = "plus";
    btnCompanyAdd->Inline = btnCompanyAdd->Mini = true;
    btnCompanyAdd->OnClick = [this] { btnCompanyAddJQMButtonOptionsEventsVClick(); };
    IWCGJQMFooter = Add<PageFooter>("IWCGJQMFooter");
    Header = IWCGJQMHeader;
    Content = {ediFind, listCompanies, IWCGJQMLabel1, btnCompanyAdd};
    Footer = IWCGJQMFooter;
}

void CompaniesPage::OnCreate() {
    auto* session = CurrentSession();
    if (!session->SecurityTokenServer().empty()) return;
    AuthTokensProxy auth(*session->AuthClient);
    session->SetSecurityTokenServer(auth.TokenCreate("SERVER", PassMasterPIN_Server, "", "", "", ""));
}

void CompaniesPage::OnShow() {
    if (!CurrentSession()->LoggedIn) return GoTo("LoginUser.html");
    if (!listCompanies->Items.empty()) return;
    CompaniesList();
    TranslationStep();
}

void CompaniesPage::CompaniesList() {
    auto* session = CurrentSession();
    session->Db->OpenDataset(*session->CompaniesDataset, kCompaniesSQL);
    auto& q = *session->CompaniesDataset;
    std::vector<CompanyRow> rows;
    listCompanies->Items.clear();
    for (q.First(); !q.Eof(); q.Next()) {
        ListItem item;
        const std::string taxId = Text(q, "Tax_Id"), name = Text(q, "Company_Name");
        const CompanyRow row{taxId + "-" + name, "Id:" + Text(q, "Entity_Id") + "-" + Text(q, "Company_Id")};
        item.Header = HtmlEscape(row.Heading);
        item.Description = HtmlEscape(name);
        item.Text = HtmlEscape(row.Text);
        rows.push_back(row);
        item.Theme = "e";
        item.OnClick = [this](int index) { ListViewItemVClick(index); };
        listCompanies->Items.push_back(std::move(item));
    }
    companyRows_ = std::move(rows);
}

void CompaniesPage::ListViewItemVClick(int index) {
    auto* session = CurrentSession();
    // The item text is "Id:" + entity (10 characters) + "-" + company (10 characters).
    const CompanyRow& row = companyRows_.at(static_cast<size_t>(index));
    const std::string& text = row.Text;
    const std::string entityId = text.size() > 3 ? text.substr(3, 10) : "";
    const std::string companyId = text.size() > 14 ? text.substr(14, 10) : "";
    const std::string password = DecryptBase64(session->Credentials.PasswordEncrypt, SessionCipherKey);
    AuthTokensProxy auth(*session->AuthClient);
    const std::string token =
        auth.TokenCreate("USR", PassMasterPIN_User, session->Credentials.User, password, entityId, companyId);
    if (!token.empty()) {
        session->SetSecurityTokenUser(token);
        session->CompanyName = row.Heading;
    }
    GoTo("MainProcesses.html");
}

void CompaniesPage::IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick() {
    EndSession(CurrentSession()->ExitUrl());
}

void CompaniesPage::IWCGJQMHeaderJQMPageHeaderOptionsRightButtonEventsVClick() {
    CompaniesList();
}

void CompaniesPage::btnCompanyAddJQMButtonOptionsEventsVClick() {
    GoTo("LoginCompanyAdd.html");
}

} // namespace korvel::pages
