/*
 * Lists the companies tied to the logged-in user and opens one of them. On create, the session
 * gets a server token once. On show, the list is filled from the database, and each row's plain
 * heading and id text is kept in FCompanyRows at the item's position. Clicking an item parses the
 * entity and company ids from that text, asks for a user token with the decrypted stored password,
 * and moves to the processes page.
 */
#include "formMain.h"

#include "Passwords.h"
#include "ServerController.h"
#include "WQB.Encrypt.h"
#include "WQB.NoNulls.h"

using namespace web;

namespace {
// The starred markers are left as written; this file replaces none of them.
const char* kCompaniesSQL =
    "SELECT `Entity_Id`,`Company_Id`,`Country`,`Tax_Id`,`Company_Name`,`Id` FROM "
    "*globaldatabase*.`entities_companies` "
    "WHERE `Id` IN (SELECT DISTINCTROW `EntityCompany_Id` FROM *globaldatabase*.`user_companies` WHERE "
    "`User_Id`='*userid*' ); ";

std::string Text(const TWQBQuery& q, const char* column) {
    return NoNull_String(q.FieldByName(column)).AsString();
}
} // namespace

TfrmMain::TfrmMain() : TKorvelForm("frmMain") {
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

void TfrmMain::IWAppFormCreate() {
    auto* session = UserSession();
    // A token that is already set ends the method, so one server token serves the whole session.
    if (!session->SecurityTokenServer().empty()) return;
    TAuthTokensProxy auth(*session->GXDataClientAuth);
    session->SetSecurityTokenServer(auth.TokenCreate("SERVER", PassMasterPIN_Server, "", "", "", ""));
}

void TfrmMain::IWAppFormShow() {
    // Without a login, the page sends the user to LoginUser.html and builds nothing.
    if (!UserSession()->LoggedIn) return GoTo("LoginUser.html");
    // The list is queried only while it is empty. Later shows keep it, and the right header button
    // reloads it. A user with no companies causes a new query on every show.
    if (!listCompanies->Items.empty()) return;
    CompaniesList();
    TranslationStep();
}

void TfrmMain::CompaniesList() {
    auto* session = UserSession();
    session->WQBDatabase->OpenDataSet(*session->datasetEntityCompany, kCompaniesSQL);
    auto& q = *session->datasetEntityCompany;
    std::vector<TCompanyRow> rows;
    listCompanies->Items.clear();
    // Example: Tax_Id "ABC", Company_Name "Foo", Entity_Id "E1" and Company_Id "C2" give Heading
    // "ABC-Foo" and Text "Id:E1-C2". The item shows both escaped, with the escaped name as its
    // description.
    for (q.First(); !q.Eof(); q.Next()) {
        ListItem item;
        const std::string taxId = Text(q, "Tax_Id"), name = Text(q, "Company_Name");
        const TCompanyRow row{taxId + "-" + name, "Id:" + Text(q, "Entity_Id") + "-" + Text(q, "Company_Id")};
        item.Header = HtmlEscape(row.Heading);
        item.Description = HtmlEscape(name);
        item.Text = HtmlEscape(row.Text);
        rows.push_back(row);
        item.Theme = "e";
        item.OnClick = [this](int index) { ListViewItemVClick(index); };
        listCompanies->Items.push_back(std::move(item));
    }
    // FCompanyRows is swapped in after the loop, so its positions match the items one for one.
    FCompanyRows = std::move(rows);
}

void TfrmMain::ListViewItemVClick(int index) {
    auto* session = UserSession();
    // The item text is "Id:" + entity (10 characters) + "-" + company (10 characters).
    const TCompanyRow& row = FCompanyRows.at(static_cast<size_t>(index));
    const std::string& text = row.Text;
    // For "Id:0000000001-0000000002" this yields entity "0000000001" from offset 3 and company
    // "0000000002" from offset 14.
    const std::string entityId = text.size() > 3 ? text.substr(3, 10) : "";
    const std::string companyId = text.size() > 14 ? text.substr(14, 10) : "";
    const std::string password = DecryptBase64(session->UserCredentials.PasswordEncrypt, SessionCipherKey);
    TAuthTokensProxy auth(*session->GXDataClientAuth);
    const std::string token = auth.TokenCreate("USR", PassMasterPIN_User, session->UserCredentials.User,
                                               password, entityId, companyId);
    // An empty token leaves the session's token and company name as they were, yet the page still
    // goes to MainProcesses.html.
    if (!token.empty()) {
        session->SetSecurityTokenUser(token);
        session->CompanyName = row.Heading;
    }
    GoTo("MainProcesses.html");
}

void TfrmMain::IWCGJQMHeaderJQMPageHeaderOptionsLeftButtonEventsVClick() {
    EndSession(ServerController().ExitURL);
}

void TfrmMain::IWCGJQMHeaderJQMPageHeaderOptionsRightButtonEventsVClick() {
    CompaniesList();
}

void TfrmMain::btnCompanyAddJQMButtonOptionsEventsVClick() {
    GoTo("LoginCompanyAdd.html");
}
