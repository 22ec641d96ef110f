// The pages against the full stack: private MariaDB, reference backend, HTTP.
#include "i18n/PageTranslation.h"
#include "lib/IniFile.h"
#include "server/ServerSettings.h"
#include "tests/pages/PageServer.h"
#include "tests/support/TestSupport.h"

#include <Poco/InflatingStream.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace korvel {}
using namespace korvel;
using namespace korvel::lib;
using namespace korvel::i18n;
using namespace korvel::server;

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// The fields of the new account page for that user, both entries alike.
std::vector<std::pair<std::string, std::string>> AccountFields(const std::string& user) {
    // Email and confirmation match, as do password and confirmation, so a click with these fields
    // passes the page's own comparisons; the address is built from the user name, so each distinct
    // name also gets a distinct address. The language is "sp", which AccountRow later reads back.
    return {{"ediUser", user},
            {"ediEmail", user + "@korvel.example"},
            {"ediEmailConfirm", user + "@korvel.example"},
            {"ediFullName", ""},
            {"ediPassword", "pw-1"},
            {"ediPasswordConfirm", "pw-1"},
            {"selectLanguage", "sp"}};
}

// Returns the Sql helper's text for the user's Language column; callers compare it with "sp\n" or
// "en\n", meaning exactly one row with that language.
std::string AccountRow(const std::string& user) {
    return Sql("SELECT Language FROM korvel_global.backend_users WHERE User_Name='" + user + "';");
}

// Stops the backend process; StartBackendAgain starts another on the same port and settings.
void StopBackend(Backend& back) {
    // SIGTERM and then waitpid, so the backend process has fully exited before the test goes on
    // and a request is sure to find it gone.
    kill(back.Pid, SIGTERM);
    waitpid(back.Pid, nullptr, 0);
    // A Pid of 0 records that this Backend no longer has a running process until StartBackendAgain
    // stores a new one.
    back.Pid = 0;
}

// Forks a new backend on the same backend.ini and then waits until its port accepts connections,
// so a caller can send requests as soon as it returns.
void StartBackendAgain(Backend& back) {
    const int pid = fork();
    if (pid == 0) {
        // Only standard output goes to /dev/null; standard error is left as it is.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        std::string exe = BinDir() + "/korvel-backend", ini = (back.Dir.Path / "backend.ini").string();
        // execl returns only if it fails; the child then leaves with _exit(127), so it never goes
        // back into the test program's code or runs its exit handlers.
        execl(exe.c_str(), exe.c_str(), ini.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    back.Pid = pid;
    const Poco::Net::SocketAddress address(back.Uri.substr(back.Uri.find("//") + 2));
    // Up to 100 connection attempts, 50 ms apart, so the wait is about five seconds at most. The
    // first connection that succeeds returns, and the socket closes as it goes out of scope.
    for (int i = 0; i < 100; ++i) {
        try {
            Poco::Net::StreamSocket socket(address);
            return;
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // FAIL() records a fatal failure and returns from this void helper only; the calling test
    // keeps running after the call.
    FAIL() << "the reference backend did not start again";
}

// Gives the visible text of the element with that id: ElementHtml picks the element, and StripTags
// drops its markup.
std::string Text(const std::string& html, const std::string& id) {
    return StripTags(ElementHtml(html, id));
}

// The request list of the user's first company, then a new draft request from it.
Response OpenNewRequest(Browser& b) {
    // Taps the first company and then the first action, which leads to the request list, then
    // clicks for a new draft. The tests that use it then read that draft's rows in
    // korvel_ent_norte.
    b.Event("listCompanies", "0");
    b.Event("listActions", "0");
    return b.Event("btnRequestNew", "click");
}

} // namespace

TEST(LoginPage, EmptyRefusedAndGoodLogins) {
    REQUIRE_DATABASE();
    // TheStack is shared by every test in the program, so accounts, drafts and sessions built by
    // one test stay for the next. The tests keep their names apart with prefixes and the process
    // id.
    Stack& s = TheStack();
    Browser b(s.Origin);
    auto r = b.Get("/m/");
    // A fresh browser asking for /m/ ends on the login page; Url is the address the browser
    // finally reached.
    EXPECT_EQ(r.Url, "/m/LoginUser.html");
    // An empty field does nothing; a wrong password and an unknown user are told the same, so the
    // message does not say which of the two was wrong.
    const struct {
        const char *user, *password;
        bool told;
    } attempts[] = {
        {"   ", "x", false}, {"demo", "  ", false}, {"demo", "wrong", true}, {"nobody", "wrong", true}};
    for (const auto& a : attempts) {
        r = b.Event("btnLogin", "click", {{"ediUser", a.user}, {"ediPassword", a.password}});
        EXPECT_EQ(H1(r.Body), "Bienvenido");
        EXPECT_EQ(Alerts(r.Body),
                  a.told ? std::vector<std::string>{"El usuario o la contraseña no son correctos."}
                         : std::vector<std::string>{})
            << a.user;
    }
    r = b.Event("btnLogin", "click", {{"ediUser", "demo"}, {"ediPassword", "wrong"}});
    // After a refusal the user name field is drawn again with what was typed.
    EXPECT_NE(r.Body.find("value=\"demo\""), std::string::npos); // what was typed stays
    // The session cookie from before login is kept to show that login hands out a new session id.
    const std::string before = b.Cookie;
    // Blanks around both the user name and the password are dropped before checking, so this logs
    // in.
    r = b.Event("btnLogin", "click", {{"ediUser", "  demo "}, {"ediPassword", " demo1234  "}});
    EXPECT_EQ(H1(r.Body), "Empresas");
    EXPECT_NE(b.Cookie, before); // a new session id after login
    // demo has two companies. The second item's text shows the name with its ampersand as &amp;
    // even after the tags are stripped, so the page escapes it.
    auto items = ListItems(r.Body, "k_listCompanies");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(StripTags(items[1]).find("SUR770707EF3-Servicios del Sur &amp; Cía"), std::string::npos);
    EXPECT_NE(items[1].find("data-theme=\"e\""), std::string::npos);
    // The old id no longer reaches the session.
    Browser old(s.Origin);
    // A browser that still sends the old session id is treated as new and lands on the login page.
    old.Cookie = before;
    EXPECT_EQ(old.Get("/m/").Url, "/m/LoginUser.html");
}

TEST(LoginPage, LanguageChoiceAndEnglishLogin) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b(s.Origin);
    b.Get("/m/");
    // The change event on the language list draws the login page again in English and marks "en"
    // as selected.
    auto r = b.Event("selectLanguage", "change", {{"selectLanguage", "en"}});
    EXPECT_EQ(H1(r.Body), "Welcome");
    EXPECT_NE(r.Body.find("<option value=\"en\" selected>"), std::string::npos);
    // The account page opened from here uses the language the session now holds, not the product's
    // Spanish.
    r = b.Event("btnCreateAccount", "click");
    EXPECT_EQ(H1(r.Body), "Create Account"); // the session's code reaches later pages
    EXPECT_NE(r.Body.find("<option value=\"en\" selected>"), std::string::npos);
    // The header's left button goes back to the login page, where the recovery button is.
    r = b.Event("headerMain", "left");
    r = b.Event("btnRecoverPassword", "click");
    EXPECT_EQ(H1(r.Body), "Recover your password"); // in the language chosen on the login page

    // ana is given English by her token language, without any choice on the login page.
    Browser ana = s.LoggedIn("ana", "ana12345"); // token language "en"
    EXPECT_EQ(H1(ana.Last().Body), "Companies");
}

// Two servers in one process, each with assets of its own: each login page names its own
// server's version of the logo.
TEST(LoginPage, TheLogoIsAddressedWithItsOwnServersAssetVersion) {
    // Two servers in one process, both on a backend of their own.
    REQUIRE_DATABASE();
    Backend back;
    AppFolder first(back.Uri), second(back.Uri);
    for (auto* app : {&first, &second}) {
        // Each folder's logo embeds that folder's path, so the two asset sets differ in content;
        // the check at 420 then requires two different asset versions.
        fs::create_directories(app->Path / "assets");
        std::ofstream(app->Path / "assets" / "logo.svg")
            << "<svg xmlns=\"http://www.w3.org/2000/svg\"><!--" << app->Str() << "--></svg>";
    }
    std::string firstOrigin, secondOrigin;
    auto firstWeb = StartPages(first, firstOrigin);
    auto secondWeb = StartPages(second, secondOrigin);
    ASSERT_NE(firstWeb->Assets().Version(), secondWeb->Assets().Version());
    // Each login page must address the logo under its own server's version, not the other's.
    for (const auto& [web, origin] :
         {std::pair{firstWeb.get(), firstOrigin}, std::pair{secondWeb.get(), secondOrigin}}) {
        Browser b(origin);
        const auto r = b.Get("/m/");
        EXPECT_NE(
            r.Body.find("<img class=\"k-logo\" src=\"assets/" + web->Assets().Version() + "/logo.svg\""),
            std::string::npos)
            << r.Body;
    }
}

TEST(NewAccountPage, ChecksSendsAndReportsBackendErrors) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b(s.Origin);
    b.Get("/m/");
    b.Event("btnCreateAccount", "click");
    // The user name carries the process id; the prefix "pg" keeps it apart from the names other
    // tests in this run create.
    const std::string user = "pg" + std::to_string(::getpid());
    // Only the email confirmation and the password confirmation vary; the other fields always
    // match.
    auto fields = [&](const std::string& email2, const std::string& pw2) {
        return std::vector<std::pair<std::string, std::string>>{
            {"ediUser", user},           {"ediEmail", user + "@korvel.example"},
            {"ediEmailConfirm", email2}, {"ediFullName", ""},
            {"ediPassword", "pw-1"},     {"ediPasswordConfirm", pw2},
            {"selectLanguage", "sp"}};
    };
    // An empty confirmation stops the page quietly, with no alert, the same way empty login fields
    // do.
    auto r = b.Event("btnCreateAccount", "click", fields("", "pw-1"));
    EXPECT_TRUE(Alerts(r.Body).empty());
    // The confirmation differs from the email only in the case of the domain and is still refused,
    // so the comparison is case-sensitive.
    r = b.Event("btnCreateAccount", "click", fields(user + "@Korvel.example", "pw-1"));
    ASSERT_EQ(Alerts(r.Body).size(), 1u);
    EXPECT_EQ(Alerts(r.Body)[0], "El correo electrónico y su confirmación no coinciden.");
    r = b.Event("btnCreateAccount", "click", fields(user + "@korvel.example", "pw-2"));
    EXPECT_EQ(Alerts(r.Body)[0], "La contraseña y su confirmación no coinciden.");
    // The password confirmation with blanks around it is accepted, so the blanks are dropped
    // before comparing. The account is then created, and the page goes back to the login page with
    // a note.
    r = b.Event("btnCreateAccount", "click", fields(user + "@korvel.example", " pw-1 "));
    EXPECT_EQ(H1(r.Body), "Bienvenido");
    ASSERT_EQ(Notes(r.Body).size(), 1u);
    EXPECT_EQ(Notes(r.Body)[0], "Tu solicitud de cuenta fue enviada.");
    // The Sql helper separates columns with tabs: an empty Full_Name followed by "sp".
    EXPECT_EQ(
        Sql("SELECT Full_Name, Language FROM korvel_global.backend_users WHERE User_Name='" + user + "';"),
        "\tsp\n");
    // A taken name: the service's refusal in the user's words (never the backend's), and the page stays.
    b.Event("btnCreateAccount", "click");
    r = b.Event("btnCreateAccount", "click", fields(user + "@korvel.example", "pw-1"));
    EXPECT_EQ(H1(r.Body), "Crear Cuenta");
    EXPECT_EQ(Alerts(r.Body), std::vector<std::string>{"El usuario o el correo ya están registrados."});
    // "Status code" would only appear if the backend's own error text reached the page.
    EXPECT_EQ(r.Body.find("Status code"), std::string::npos);
    // The new account logs in (its password was sent without the blanks).
    Browser fresh = s.LoggedIn(user, "pw-1");
    EXPECT_EQ(H1(fresh.Last().Body), "Empresas");
    // A new account starts with no companies.
    EXPECT_TRUE(ListItems(fresh.Last().Body, "k_listCompanies").empty());
}

TEST(NewAccountPage, OpenedByItsAddressInAFreshSessionCreatesTheAccount) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b(s.Origin);
    // Opening the account page directly means the main page never ran for this session, so the
    // page has to get a server token itself before it can create an account.
    auto r = b.Get("/m/LoginNewUser.html"); // no main page ran: the session holds no server token
    EXPECT_EQ(H1(r.Body), "Crear Cuenta");
    const std::string user = "pd" + std::to_string(::getpid());
    r = b.Event("btnCreateAccount", "click", AccountFields(user));
    EXPECT_TRUE(Alerts(r.Body).empty()) << (Alerts(r.Body).empty() ? "" : Alerts(r.Body)[0]);
    EXPECT_EQ(H1(r.Body), "Bienvenido");
    ASSERT_EQ(Notes(r.Body).size(), 1u);
    EXPECT_EQ(Notes(r.Body)[0], "Tu solicitud de cuenta fue enviada.");
    // The account exists with the language the form sent.
    EXPECT_EQ(AccountRow(user), "sp\n");
}

TEST(PasswordRecoveryPage, OpenedByItsAddressInAFreshSessionSendsTheMail) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    const std::string user = "ro" + std::to_string(::getpid()), email = user + "@korvel.example";
    Browser maker(s.Origin);
    maker.Get("/m/LoginNewUser.html");
    // A separate browser creates the account, so the recovering browser starts with no history at
    // all.
    maker.Event("btnCreateAccount", "click", AccountFields(user));
    ASSERT_EQ(AccountRow(user), "sp\n");
    Browser b(s.Origin);
    auto r = b.Get("/m/LoginRecoverPassword.html"); // no server token yet
    EXPECT_EQ(H1(r.Body), "Recuperar la contraseña");
    r = b.Event("btnPasswordRecover", "click", {{"ediEmail", email}});
    EXPECT_TRUE(Alerts(r.Body).empty()) << (Alerts(r.Body).empty() ? "" : Alerts(r.Body)[0]);
    EXPECT_EQ(H1(r.Body), "Bienvenido");
    EXPECT_EQ(Notes(r.Body).size(), 1u);
    // Exactly one outgoing mail is queued for that address.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM korvel_global.backend_outbox WHERE Recipient='" + email + "';"),
              "1\n");
}

TEST(NewAccountPage, ASessionWhoseServerTokenFailedRecoversWhenTheBackendIsBack) {
    REQUIRE_DATABASE();
    // A backend of its own, because this test stops it and the shared stack must keep running.
    Backend back;
    AppFolder app(back.Uri);
    std::string origin;
    auto web = StartPages(app, origin);
    // The backend is stopped after the server starts but before any browser has asked for
    // anything.
    StopBackend(back);
    Browser b(origin);
    auto r = b.Get("/m/"); // the main page's request for a server token fails
    EXPECT_EQ(r.Url, "/m/LoginUser.html");
    ASSERT_EQ(Alerts(r.Body).size(), 1u);
    // The service's own text, never the backend's address.
    EXPECT_EQ(Alerts(r.Body)[0].rfind("El servicio no está disponible en este momento", 0), 0u)
        << Alerts(r.Body)[0];
    // The page must not show the backend's loopback address.
    EXPECT_EQ(r.Body.find("127.0.0.1"), std::string::npos);
    StartBackendAgain(back);
    // The main page is made again, and its token request now succeeds.
    r = b.Get("/m/");
    EXPECT_EQ(r.Url, "/m/LoginUser.html");
    EXPECT_TRUE(Alerts(r.Body).empty());
    const std::string user = "pr" + std::to_string(::getpid());
    r = b.Event("btnCreateAccount", "click");
    EXPECT_EQ(H1(r.Body), "Crear Cuenta");
    r = b.Event("btnCreateAccount", "click", AccountFields(user));
    EXPECT_TRUE(Alerts(r.Body).empty()) << (Alerts(r.Body).empty() ? "" : Alerts(r.Body)[0]);
    EXPECT_EQ(H1(r.Body), "Bienvenido");
    EXPECT_EQ(AccountRow(user), "sp\n");
}

TEST(NewAccountPage, AFailedTokenRequestIsAskedAgainByTheAccountPage) {
    REQUIRE_DATABASE();
    Backend back;
    AppFolder app(back.Uri);
    std::string origin;
    auto web = StartPages(app, origin);
    StopBackend(back);
    Browser b(origin);
    // The first main page fails, just as in the test before, and leaves the session without a
    // server token.
    b.Get("/m/"); // fails, as above
    StartBackendAgain(back);
    // Straight to the account page: it asks for the token itself.
    auto r = b.Get("/m/LoginNewUser.html");
    const std::string user = "pt" + std::to_string(::getpid());
    r = b.Event("btnCreateAccount", "click", AccountFields(user));
    EXPECT_TRUE(Alerts(r.Body).empty()) << (Alerts(r.Body).empty() ? "" : Alerts(r.Body)[0]);
    EXPECT_EQ(Notes(r.Body).size(), 1u);
    EXPECT_EQ(AccountRow(user), "sp\n");
}

TEST(CompanyActivationPage, AddsTheCompanyShownAfterRefresh) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    // nocomp has no companies; the test deletes its links at the end so that it starts that way on
    // the next run.
    Browser b = s.LoggedIn("nocomp", "nocomp123");
    EXPECT_TRUE(ListItems(b.Last().Body, "k_listCompanies").empty());
    b.Event("btnCompanyAdd", "click");
    // A tax id of blanks keeps the page as it is.
    auto r = b.Event("btnAddCompany", "click", {{"ediTaxId", "  "}, {"ediActivationCode", "x"}});
    EXPECT_EQ(H1(r.Body), "Agregar Empresa");
    // A wrong code is told, and the page stays with what was typed.
    r = b.Event("btnAddCompany", "click", {{"ediTaxId", "LOG850505CD2"}, {"ediActivationCode", "wrong"}});
    EXPECT_EQ(H1(r.Body), "Agregar Empresa");
    EXPECT_EQ(Alerts(r.Body),
              std::vector<std::string>{"No se pudo agregar la empresa: revisa el RFC y la clave de alta."});
    EXPECT_TRUE(Notes(r.Body).empty());
    // After the refusal the activation code field is drawn again with what was typed.
    EXPECT_NE(r.Body.find("value=\"wrong\""), std::string::npos);
    // Blanks around both the tax id and the code are dropped, so the company is added and the
    // companies page comes back.
    r = b.Event("btnAddCompany", "click",
                {{"ediTaxId", " LOG850505CD2 "}, {"ediActivationCode", " ALTA-2026 "}});
    EXPECT_EQ(Notes(r.Body), std::vector<std::string>{"La empresa fue agregada a tu cuenta."});
    EXPECT_EQ(ListItems(r.Body, "k_listCompanies").size(), 1u); // an empty list is queried at every showing
    b.Event("btnCompanyAdd", "click");
    r = b.Event("btnAddCompany", "click", {{"ediTaxId", "SUR770707EF3"}, {"ediActivationCode", "SUR-7777"}});
    // The list already has a row, so coming back does not reload it, and the second company is
    // missing until the refresh below.
    EXPECT_EQ(ListItems(r.Body, "k_listCompanies").size(), 1u); // a full list is not reloaded on coming back
    // The header's right button reloads the list, and it now shows both companies.
    r = b.Event("IWCGJQMHeader", "right");
    EXPECT_EQ(ListItems(r.Body, "k_listCompanies").size(), 2u);
    // Removes nocomp's links, so the account again has no companies for the next test or run that
    // uses it.
    Sql("DELETE FROM korvel_global.user_companies WHERE User_Id='U000000003';");
}

TEST(CompaniesPage, ALoginAsAnotherUserListsThatUsersCompanies) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b = s.LoggedIn("demo", "demo1234");
    ASSERT_EQ(ListItems(b.Last().Body, "k_listCompanies").size(), 2u);
    // The phone's Back to the login page shows no login form to a logged-in user.
    auto r = b.Get("/m/LoginUser.html");
    EXPECT_EQ(H1(r.Body), "Empresas");
    EXPECT_EQ(r.Body.find("k_ediPassword"), std::string::npos);
    // Another user on that phone, once the session is gone, sees only that user's companies.
    Browser ana = s.LoggedIn("ana", "ana12345");
    r = ana.Last();
    EXPECT_EQ(H1(r.Body), "Companies");
    // Reads ana's companies straight from the database, so the expected list does not depend on
    // the page under test.
    const std::string anas =
        Sql("SELECT CONCAT(Tax_Id, '-', Company_Name) FROM korvel_global.entities_companies "
            "WHERE Id IN (SELECT EntityCompany_Id FROM korvel_global.user_companies WHERE "
            "User_Id='U000000002');");
    ASSERT_EQ(anas, "LOG850505CD2-Logística del Valle SA\n");
    const auto items = ListItems(r.Body, "k_listCompanies");
    ASSERT_EQ(items.size(), 1u);
    // The trailing newline of the Sql output is cut off before searching the item's text.
    EXPECT_NE(StripTags(items[0]).find(anas.substr(0, anas.size() - 1)), std::string::npos) << items[0];
}

TEST(WorkPages, AFileNameWithAnEqualsSignIsAttachedUnderThatName) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b = s.LoggedIn("demo", "demo1234");
    auto r = OpenNewRequest(b);
    std::smatch m;
    const std::string header = ElementHtml(r.Body, "k_lblDocument");
    // The draft's id is read from the page header: ten characters after "Id:".
    ASSERT_TRUE(std::regex_search(header, m, std::regex("Id:([0-9a-z]{10})")));
    const std::string id = m[1];
    // The file name contains '=', which must not be taken as a separator anywhere between the
    // upload and the stored row.
    auto up = b.Upload("btnUploadFile", "factura_id=123.pdf", "%PDF-1");
    EXPECT_EQ(up.Status, 200) << up.Body;
    // The upload is answered with JSON that holds a redirect address; the regex pulls it out, and
    // the Get follows it, as the page's script would.
    r = b.Get(std::regex_replace(up.Body, std::regex(".*\"redirect\":\"([^\"]*)\".*"), "$1"));
    EXPECT_TRUE(Alerts(r.Body).empty()) << Alerts(r.Body)[0];
    EXPECT_EQ(Sql("SELECT File_Name, Company FROM korvel_ent_norte.attachments WHERE Link_Id='" + id + "';"),
              "factura_id=123.pdf\tCMP0000001\n");
    // The upload's temporary file and its folder under tmp are removed once the file has been
    // attached.
    EXPECT_TRUE(fs::is_empty(s.App.Path / "tmp")); // the temporary file and its folder are gone
}

TEST(WorkPages, CompanyListAndStatuses) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b = s.LoggedIn("demo", "demo1234");
    auto r = b.Event("listCompanies", "0");
    // Tapping the first company opens its actions, and the footer shows that company's tax id and
    // name.
    EXPECT_EQ(H1(r.Body), "Acciones");
    EXPECT_NE(r.Body.find("<span class=\"k-company\">NOR900101AB1-Comercial Norte SA</span>"),
              std::string::npos);
    r = b.Event("listActions", "0");
    EXPECT_EQ(H1(r.Body), "Solicitudes");
    // For each seeded request in the list: its id, its data-theme and the word shown in its status
    // span.
    struct Expect {
        const char *id, *theme, *word;
    } rows[] = {{"0000000a01", "c", "Borrador"}, {"0000000a02", "e", "9"},
                {"0000000a03", "a", "Enviado"},  {"0000000a04", "d", "12"},
                {"0000000a05", "a", "Enviado"},  {"0000000a06", "a", "Rechazado"},
                {"0000000a07", "b", "Aprobado"}, {"0000000a08", "c", "Borrador"}};
    auto items = ListItems(r.Body, "k_listRequests");
    for (const auto& e : rows) {
        auto it = std::find_if(items.begin(), items.end(),
                               [&](const std::string& i) { return i.find(e.id) != std::string::npos; });
        ASSERT_NE(it, items.end()) << e.id;
        EXPECT_NE(it->find(std::string("data-theme=\"") + e.theme + "\""), std::string::npos) << e.id;
        EXPECT_NE(it->find(std::string(">") + e.word + "</span>"), std::string::npos) << e.id << *it;
    }
    // No item in demo's list may hold this request, which belongs to another user.
    for (const auto& i : items)
        EXPECT_EQ(i.find("0000000b01"), std::string::npos); // another user's request

    // Every status on the request page: colour, word, send button and upload control.
    struct Page {
        const char *id, *color, *word;
        bool draft;
    } pages[] = {{"0000000a01", "#000000", "Borrador", true}, {"0000000a02", "#666666", "9", false},
                 {"0000000a03", "#ff9900", "Enviado", false}, {"0000000a04", "#666666", "12", false},
                 {"0000000a05", "#ff9900", "Enviado", false}, {"0000000a07", "#008000", "Aprobado", false},
                 {"0000000a08", "#000000", "Borrador", true}};
    for (const auto& p : pages) {
        const auto at = std::find_if(items.begin(), items.end(),
                                     [&](const std::string& i) { return i.find(p.id) != std::string::npos; });
        // The tap's argument is the item's index in the list as last drawn.
        r = b.Event("listRequests", std::to_string(at - items.begin()));
        const std::string status = ElementHtml(r.Body, "k_lblDocument");
        EXPECT_NE(status.find(std::string("color: ") + p.color + ";"), std::string::npos) << p.id << status;
        EXPECT_NE(status.find(std::string("<label>") + p.word + "</label>"), std::string::npos)
            << p.id << status;
        // The status label must contain no '*' left over from the text it was built from.
        EXPECT_EQ(status.find('*'), std::string::npos) << p.id << status; // no marker left
        EXPECT_EQ(r.Body.find("id=\"k_btnUploadFile\"") != std::string::npos, p.draft) << p.id;
        // The send button is enabled, with no ui-state-disabled before its id, only for a draft.
        EXPECT_EQ(r.Body.find("ui-state-disabled\" id=\"k_btnSendRequest\"") == std::string::npos, p.draft)
            << p.id;
        r = b.Event("MyHeader", "left");
        // The list is read again after going back, because the next index must come from the list
        // as drawn this time.
        items = ListItems(r.Body, "k_listRequests");
    }

    // Open the rejected request by tapping it.
    const auto rejected = std::find_if(items.begin(), items.end(), [](const std::string& i) {
        return i.find("0000000a06") != std::string::npos;
    });
    r = b.Event("listRequests", std::to_string(rejected - items.begin()));
    EXPECT_EQ(H1(r.Body), "Solicitud (Pago)");
    const std::string header = ElementHtml(r.Body, "k_lblDocument");
    EXPECT_NE(header.find("color: #ff0000;"), std::string::npos);
    EXPECT_NE(StripTags(header).find("Estatus: Rechazado : Falta la factura en XML, Id:0000000a06"),
              std::string::npos)
        << header;
    EXPECT_EQ(r.Body.find("id=\"k_btnUploadFile\""), std::string::npos);
    EXPECT_NE(r.Body.find("ui-state-disabled\" id=\"k_btnSendRequest\""), std::string::npos);
    // Text typed on a rejected request and then left with the back button is not stored; the check
    // below finds the earlier description still there.
    r = b.Event("MyHeader", "left", {{"ediDescription", "typed on a rejected request"}});
    EXPECT_EQ(Sql("SELECT Parameters_1 FROM korvel_ent_norte.process WHERE Id='0000000a06';"),
              "Comidas de cliente\n");
    // The sent request lists only the files of the data scope's company.
    auto sent = std::find_if(items.begin(), items.end(),
                             [](const std::string& i) { return i.find("0000000a03") != std::string::npos; });
    r = b.Event("listRequests", std::to_string(sent - items.begin()));
    auto files = ListItems(r.Body, "k_listFilesUploaded");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].find("factura-renta.pdf"), std::string::npos);
}

TEST(WorkPages, NewRequestSaveSendAndAttach) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b = s.LoggedIn("demo", "demo1234");
    auto r = OpenNewRequest(b);
    EXPECT_EQ(H1(r.Body), "Solicitud (Pago)");
    std::smatch m;
    const std::string header = ElementHtml(r.Body, "k_lblDocument");
    ASSERT_TRUE(std::regex_search(header, m, std::regex("Id:([0-9a-z]{10})")));
    const std::string id = m[1];
    // The new draft's row: columns separated by tabs, Status 0, empty description and status info,
    // and 1 because Request_DateTime is set.
    EXPECT_EQ(
        Sql("SELECT Process_Type, User_Id, Parameters_0, Parameters_1, Status, Last_Status_Info, Company, "
            "Request_DateTime IS NOT NULL FROM korvel_ent_norte.process WHERE Id='" +
            id + "';"),
        "TrPayReq\tU000000001\tPI\t\t0\t\tCMP0000001\t1\n");
    EXPECT_NE(header.find("color: #000000;"), std::string::npos);
    EXPECT_NE(r.Body.find("id=\"k_btnUploadFile\""), std::string::npos);

    // Uploads: the typed description is stored first; two files of one name both arrive.
    const std::string desc = "Tóner *color* <b>";
    // The same file name is uploaded twice, and both uploads must be attached.
    for (int i = 0; i < 2; ++i) {
        auto up =
            b.Upload("btnUploadFile", "factura.pdf", "%PDF-" + std::to_string(i), {{"ediDescription", desc}});
        EXPECT_EQ(up.Status, 200) << up.Body;
        r = b.Get(std::regex_replace(up.Body, std::regex(".*\"redirect\":\"([^\"]*)\".*"), "$1"));
    }
    // Each upload first stores the description sent with it, so the row holds it before any save
    // or send.
    EXPECT_EQ(Sql("SELECT Parameters_1 FROM korvel_ent_norte.process WHERE Id='" + id + "';"), desc + "\n");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM korvel_ent_norte.attachments WHERE Link_Id='" + id +
                  "' AND File_Name='factura.pdf';"),
              "2\n");
    EXPECT_EQ(ListItems(r.Body, "k_listFilesUploaded").size(), 2u);
    EXPECT_TRUE(fs::is_empty(s.App.Path / "tmp")); // every temporary folder removed
    // The description is shown as typed, markers and markup included.
    EXPECT_NE(ElementHtml(r.Body, "k_lblDocument").find("<h2>Tóner *color* &lt;b&gt;</h2>"),
              std::string::npos);
    // A file the backend refuses (over its own limit) is refused, not attached, in the page's own
    // words, and leaves no temporary file.
    auto big =
        b.Upload("btnUploadFile", "big.jpg", std::string(3 * 1024 * 1024, 'j'), {{"ediDescription", desc}});
    EXPECT_EQ(big.Status, 422);
    EXPECT_NE(
        big.Body.find("\"error\":\"El archivo no se pudo guardar en el servidor; no se adjuntó nada.\""),
        std::string::npos)
        << big.Body;
    r = b.Get(std::regex_replace(big.Body, std::regex(".*\"redirect\":\"([^\"]*)\".*"), "$1"));
    EXPECT_EQ(Alerts(r.Body),
              std::vector<std::string>{"El archivo no se pudo guardar en el servidor; no se adjuntó nada."});
    EXPECT_TRUE(fs::is_empty(s.App.Path / "tmp"));
    // Over the server's own limit: refused in the page's language, nothing left behind.
    auto huge =
        b.Upload("btnUploadFile", "huge.pdf", std::string(5 * 1024 * 1024, 'h'), {{"ediDescription", desc}});
    EXPECT_EQ(huge.Status, 422);
    r = b.Get(std::regex_replace(huge.Body, std::regex(".*\"redirect\":\"([^\"]*)\".*"), "$1"));
    EXPECT_EQ(Alerts(r.Body), std::vector<std::string>{"El archivo supera el tamaño permitido de 4 MB."});
    EXPECT_TRUE(fs::is_empty(s.App.Path / "tmp"));

    // Sending stores what was typed, then sends.
    r = b.Event("btnSendRequest", "click", {{"ediDescription", "final text"}});
    EXPECT_EQ(Alerts(r.Body), std::vector<std::string>{"Solicitud Enviada"});
    EXPECT_EQ(Sql("SELECT Parameters_1, Status FROM korvel_ent_norte.process WHERE Id='" + id + "';"),
              "final text\t10\n");
    EXPECT_EQ(r.Body.find("id=\"k_btnUploadFile\""), std::string::npos);
    // Sent: saving is ignored, sending again changes nothing.
    r = b.Event("btnSendRequest", "click", {{"ediDescription", "late change"}});
    EXPECT_TRUE(Alerts(r.Body).empty());
    r = b.Event("MyHeader", "left", {{"ediDescription", "late change"}});
    EXPECT_EQ(Sql("SELECT Parameters_1 FROM korvel_ent_norte.process WHERE Id='" + id + "';"),
              "final text\n");
    EXPECT_EQ(H1(r.Body), "Solicitudes");
    bool listed = false;
    for (const auto& i : ListItems(r.Body, "k_listRequests")) {
        // listed takes the result for the item holding this id, so it is true only if that item
        // shows Enviado.
        if (i.find(id) != std::string::npos) listed = i.find(">Enviado</span>") != std::string::npos;
    }
    EXPECT_TRUE(listed);

    // A request whose row disappeared says so instead of failing.
    r = b.Event("btnRequestNew", "click");
    ASSERT_TRUE(std::regex_search(r.Body, m, std::regex("Id:([0-9a-z]{10})")));
    // The draft's row is deleted behind the page's back.
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='" + std::string(m[1]) + "';");
    // Showing the page again reports that the request does not exist, in the document label rather
    // than an alert.
    r = b.Event("MyHeader", "right");
    EXPECT_NE(Text(r.Body, "k_lblDocument").find("no existe"), std::string::npos);
    EXPECT_TRUE(Alerts(r.Body).empty());
    r = b.Event("MyHeader", "left");
    EXPECT_EQ(H1(r.Body), "Solicitudes");
}

TEST(WorkPages, CompanyTapWithAnEmptyTokenStillOpensTheProcesses) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b = s.LoggedIn("ana", "ana12345");
    ASSERT_EQ(ListItems(b.Last().Body, "k_listCompanies").size(), 1u);
    // The link disappears between listing and tapping: the backend gives no company token.
    Sql("DELETE FROM korvel_global.user_companies WHERE User_Id='U000000002';");
    auto r = b.Event("listCompanies", "0");
    Sql("INSERT INTO korvel_global.user_companies (User_Id, EntityCompany_Id) VALUES "
        "('U000000002','EC00000002');");
    EXPECT_EQ(H1(r.Body), "Actions");
    // The actions page still opens, with an empty company name in the footer.
    EXPECT_NE(r.Body.find("<span class=\"k-company\"></span>"), std::string::npos); // no company chosen
    // Going back and tapping again, now that the link is restored, shows the company.
    r = b.Event("IWCGJQMHeader", "left");
    r = b.Event("listCompanies", "0");
    EXPECT_NE(r.Body.find("LOG850505CD2-Logística del Valle SA"), std::string::npos);
}

// A tap of the page script gets, in one answer, the page the plain post's redirect leads to,
// with its address; leaving the application is told as an address to go to.
TEST(Taps, OneAnswerShowsWhatTheRedirectWouldShow) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser plain(s.Origin), tap(s.Origin);
    // The tap browser posts as the page script does; the plain browser posts forms and follows
    // redirects.
    tap.Tap = true;
    plain.Get("/m/");
    tap.Get("/m/");
    struct Step {
        const char *control, *arg;
        std::vector<std::pair<std::string, std::string>> values;
    } steps[] = {
        {"btnLogin", "click", {{"ediUser", "demo"}, {"ediPassword", "wrong"}}}, // stays, with an alert
        {"btnLogin", "click", {{"ediUser", "demo"}, {"ediPassword", "demo1234"}}},
        {"listCompanies", "0", {}},
        {"listActions", "0", {}},
        {"IWCGJQMHeader", "left", {}},
        {"listActions", "0", {}},
    };
    for (const auto& step : steps) {
        // Each step goes first to the plain browser, so its final page is the reference for the
        // tap's single answer.
        const auto expected = plain.Event(step.control, step.arg, step.values);
        const auto answer = tap.Event(step.control, step.arg, step.values);
        EXPECT_EQ(answer.Status, 200) << step.control;
        // The tap gets the page itself, with no redirect: status 200, no Location, and the address
        // the plain browser reached in X-Korvel-Address.
        EXPECT_EQ(answer.Location, "") << step.control;
        EXPECT_EQ(answer.Headers.count("X-Korvel-Address") ? answer.Headers.at("X-Korvel-Address") : "(none)",
                  expected.Url)
            << step.control;
        EXPECT_EQ(H1(answer.Body), H1(expected.Body)) << step.control;
        EXPECT_EQ(Alerts(answer.Body), Alerts(expected.Body)) << step.control;
        EXPECT_EQ(ListItems(answer.Body, "k_listRequests"), ListItems(expected.Body, "k_listRequests"));
    }
    // A post for a page no longer open changes nothing and shows the active page.
    const std::string shown = H1(tap.Last().Body);
    // A post naming a page id that no open page has must change nothing and show the page that is
    // already shown.
    const auto stale =
        tap.PostForm("/m/MainProcesses.html",
                     {{"_token", tap.Token()}, {"_page", "999999"}, {"_event", "x"}, {"_arg", "click"}});
    EXPECT_EQ(stale.Status, 200);
    EXPECT_EQ(H1(stale.Body), shown);

    // The way out of the application (back, back, ...): an address for the script, then the
    // session is gone.
    Response out;
    // Up to four back taps, stopping at the first answer that carries X-Korvel-Redirect.
    for (int i = 0; i < 4 && !out.Headers.count("X-Korvel-Redirect"); ++i)
        out = tap.Event("IWCGJQMHeader", "left");
    EXPECT_EQ(out.Status, 200);
    EXPECT_EQ(out.Headers.count("X-Korvel-Redirect") ? out.Headers.at("X-Korvel-Redirect") : "(none)",
              ServerSettings().ExitUrl);
    // Going back to plain requests shows that the session has ended: /m/ gives the login page.
    tap.Tap = false;
    EXPECT_EQ(tap.Get("/m/").Url, "/m/LoginUser.html");
}

// Pages larger than a few KB go compressed when the browser takes it, and read the same.
TEST(Taps, LargePagesAreCompressed) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b = s.LoggedIn("demo", "demo1234");
    b.Event("listCompanies", "0");
    b.Event("listActions", "0");
    // The browser announces gzip support; the request list with its many rows is large enough to
    // be sent compressed.
    b.AcceptEncoding = "gzip";
    const auto page = b.Get("/m/TreasuryPaymentsRequestList.html");
    ASSERT_EQ(page.Status, 200);
    ASSERT_EQ(page.Headers.count("Content-Encoding"), 1u) << page.Url << " " << page.Body.size();
    EXPECT_EQ(page.Headers.at("Content-Encoding"), "gzip");
    std::istringstream in(page.Body);
    // Poco's inflating stream in gzip mode gives back the HTML, which must be whole, up to its
    // closing tag.
    Poco::InflatingInputStream gunzip(in, Poco::InflatingStreamBuf::STREAM_GZIP);
    std::string html;
    Poco::StreamCopier::copyToString(gunzip, html);
    EXPECT_NE(html.find("</html>"), std::string::npos);
    b.AcceptEncoding = "";
    // Without Accept-Encoding the same page comes plain and has the same heading.
    const auto plain = b.Get("/m/TreasuryPaymentsRequestList.html");
    EXPECT_EQ(plain.Headers.count("Content-Encoding"), 0u);
    EXPECT_EQ(H1(plain.Body), H1(html));
}

TEST(WorkPages, NotLoggedInAlwaysLandsOnLoginAndCerrarLeaves) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b(s.Origin);
    EXPECT_EQ(b.Get("/m/").Url, "/m/LoginUser.html");
    // A second request without logging in still lands on the login page.
    EXPECT_EQ(b.Get("/m/").Url, "/m/LoginUser.html");
    Browser in = s.LoggedIn("demo", "demo1234");
    // A plain post, not a tap, so leaving the application is a 303 to ExitUrl, and the session is
    // gone afterwards.
    auto r = in.Event("IWCGJQMHeader", "left");
    EXPECT_EQ(r.Status, 303);
    EXPECT_EQ(r.Location, ServerSettings().ExitUrl);
    EXPECT_EQ(in.Get("/m/").Url, "/m/LoginUser.html");
}

TEST(Generation, NewAccountSectionAndEnglishCoverage) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b(s.Origin);
    b.Get("/m/");
    // A login attempt with the name LanguageCreate and an empty password; afterwards, opening the
    // account page must leave that page's section at the end of Vantora_Language_Base.ini.
    b.Event("btnLogin", "click", {{"ediUser", " LanguageCreate "}, {"ediPassword", ""}});
    auto r = b.Event("btnCreateAccount", "click");
    EXPECT_EQ(H1(r.Body), "Crear Cuenta"); // stays in Spanish
    auto lines = ReadTextFileLines((s.App.Path / "Vantora_Language_Base.ini").string());
    ASSERT_TRUE(lines);
    const std::vector<std::string> expected = {
        "[frmLoginNewUser]",
        "btnCreateAccount.Caption=Crear cuenta",
        "ediEmail.Caption=Correo electrónico",
        "ediFullName.Caption=Nombre completo",
        "ediPassword.Caption=Contraseña",
        "ediPasswordConfirm.Caption=Confirma tu contraseña",
        "ediUser.Caption=@Usuario",
        "ediEmailConfirm.Caption=Confirma el correo electrónico (escríbelo nuevamente, no lo copies)",
        "headerMain.Caption=Crear Cuenta",
        "headerMain.LeftButtonCaption=Regresar",
        "headerMain.RightButtonCaption=",
        ""};
    // Compares the file's last twelve lines, the trailing empty line included, with the expected
    // section.
    EXPECT_EQ(std::vector<std::string>(lines->end() - static_cast<long>(expected.size()), lines->end()),
              expected);

    // Every key that generation writes for any page has an English text.
    const auto en = IniDocument::FromFile(s.App.Str() + "Vantora_Language_en.ini", false);
    web::PageTable pages = RegisterPages();
    // The empty address is the main page; every address must be in the page table, and calling its
    // entry makes a page.
    for (const char* address :
         {"", "LoginUser.html", "LoginNewUser.html", "LoginRecoverPassword.html", "LoginCompanyAdd.html",
          "MainProcesses.html", "TreasuryPaymentsRequestList.html", "TreasuryPaymentsRequest.html"}) {
        auto page = (*pages.Find(address))();
        for (const auto& line : WriteBaseSection(*page, false, "")) {
            if (line.empty()) {
                continue;
            }
            // Each line is split at its first '=' into key and text.
            const std::string key = line.substr(0, line.find('='));
            const std::string value = line.substr(line.find('=') + 1);
            const IniEntry* e = en.FindEntry(page->Name(), key);
            EXPECT_TRUE(e) << page->Name() << "." << key;
            // A key whose base text is empty only needs to exist in English; a key with base text
            // needs an English text that is not empty.
            if (e && !value.empty()) {
                EXPECT_FALSE(e->Value.empty()) << page->Name() << "." << key;
            }
        }
    }
}

TEST(ServerTexts, TheServersOwnPagesComeInTheSessionsLanguage) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    // With no session yet, the 404 page is in Spanish.
    Browser fresh(s.Origin); // no session yet: the product's own language
    auto r = fresh.Get("/m/Nowhere.html");
    EXPECT_EQ(r.Status, 404);
    EXPECT_NE(r.Body.find("<html lang=\"es\">"), std::string::npos);
    EXPECT_NE(r.Body.find("Página no encontrada"), std::string::npos);
    Browser ana = s.LoggedIn("ana", "ana12345"); // token language "en"
    r = ana.Get("/m/Nowhere.html");
    EXPECT_EQ(r.Status, 404);
    EXPECT_NE(r.Body.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(r.Body.find("Page not found"), std::string::npos);
    // A post that names no event is refused with 400 in the session's language.
    r = ana.PostForm("/m/", {{"_page", "x"}}, false);
    EXPECT_EQ(r.Status, 400);
    EXPECT_NE(r.Body.find("The form does not name a page and an event."), std::string::npos);
    Browser demo = s.LoggedIn("demo", "demo1234"); // Spanish
    r = demo.PostForm("/m/", {{"_page", "x"}}, false);
    EXPECT_EQ(r.Status, 400);
    EXPECT_NE(r.Body.find("El formulario no indica una página y un evento."), std::string::npos);
    // An upload for a control the page does not have: the web layer's own refusal.
    auto refusedFor = [](Browser& b) {
        b.Get("/m/");
        auto up = b.Upload("btnUploadFile", "a.pdf", "%PDF-1");
        EXPECT_EQ(up.Status, 422) << up.Body;
        return Alerts(
            b.Get(std::regex_replace(up.Body, std::regex(".*\"redirect\":\"([^\"]*)\".*"), "$1")).Body);
    };
    EXPECT_EQ(refusedFor(ana), std::vector<std::string>{
                                   "This page has changed since it was opened; the file was not uploaded."});
    EXPECT_EQ(refusedFor(demo),
              std::vector<std::string>{"Esta página cambió desde que se abrió; el archivo no se subió."});
}

// Each of these follows one rule the pages keep that no other test would miss.

TEST(RequestPage, RegresarStoresWhatWasTypedOnADraft) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b = s.LoggedIn("demo", "demo1234");
    auto r = OpenNewRequest(b);
    std::smatch m;
    const std::string header = ElementHtml(r.Body, "k_lblDocument");
    ASSERT_TRUE(std::regex_search(header, m, std::regex("Id:([0-9a-z]{10})")));
    const std::string id = m[1];
    // Going back with the header's left button stores the typed description of the draft.
    r = b.Event("MyHeader", "left", {{"ediDescription", "typed before Regresar"}});
    EXPECT_EQ(H1(r.Body), "Solicitudes");
    EXPECT_EQ(Sql("SELECT Parameters_1 FROM korvel_ent_norte.process WHERE Id='" + id + "';"),
              "typed before Regresar\n");
    // Deletes the draft, so that it does not add to demo's request list.
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='" + id + "';");
}

TEST(RequestListPage, EachStatusWordHasItsColour) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b = s.LoggedIn("demo", "demo1234");
    b.Event("listCompanies", "0");
    const auto items = ListItems(b.Event("listActions", "0").Body, "k_listRequests");
    const std::pair<const char*, const char*> rows[] = {{"0000000a01", "#000000"},
                                                        {"0000000a02", "#666666"},
                                                        {"0000000a03", "#ff9900"},
                                                        {"0000000a06", "#ff0000"},
                                                        {"0000000a07", "#008000"}};
    for (const auto& [id, color] : rows) {
        const char* wanted = id; // a lambda may not capture a structured binding (C++20, clang 14)
        const auto it = std::find_if(items.begin(), items.end(), [&](const std::string& i) {
            return i.find(wanted) != std::string::npos;
        });
        ASSERT_NE(it, items.end()) << id;
        // Each request's status span has the background colour for its status word.
        EXPECT_NE(it->find(std::string("<span class=\"k-status\" style=\"background-color: ") + color + ";"),
                  std::string::npos)
            << id << *it;
    }
}

TEST(ProcessesPage, TheFooterShowsTheCompanyNameEscaped) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b = s.LoggedIn("demo", "demo1234");
    const auto companies = ListItems(b.Last().Body, "k_listCompanies");
    ASSERT_EQ(companies.size(), 2u);
    // The test taps index 1, so that item must be the one whose name contains an ampersand.
    ASSERT_NE(companies[1].find("SUR770707EF3"), std::string::npos);
    auto r = b.Event("listCompanies", "1");
    EXPECT_EQ(H1(r.Body), "Acciones");
    EXPECT_NE(r.Body.find("<span class=\"k-company\">SUR770707EF3-Servicios del Sur &amp; Cía</span>"),
              std::string::npos);
    // The raw, unescaped "& Cía" appears nowhere on the page.
    EXPECT_EQ(r.Body.find("& Cía"), std::string::npos);
}

TEST(PasswordRecoveryPage, TheMailIsInTheLanguageChosenOnThePage) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    const std::string user = "rl" + std::to_string(::getpid()), email = user + "@korvel.example";
    Browser maker(s.Origin);
    maker.Get("/m/LoginNewUser.html");
    maker.Event("btnCreateAccount", "click", AccountFields(user));
    ASSERT_EQ(AccountRow(user), "sp\n");
    Browser b(s.Origin);
    b.Get("/m/");
    // English is chosen on the login page and becomes the session's language.
    auto r = b.Event("selectLanguage", "change", {{"selectLanguage", "en"}}); // the session's language
    EXPECT_EQ(H1(r.Body), "Welcome");
    r = b.Event("btnRecoverPassword", "click");
    // The recovery page shows the session's English selected in its own language list.
    EXPECT_NE(r.Body.find("<option value=\"en\" selected>"), std::string::npos); // the login page's
    // The form posts "sp", and both the note and the mail subject come out in Spanish: the
    // language sent with the form wins over the session's.
    r = b.Event("btnPasswordRecover", "click", {{"ediEmail", email}, {"selectLanguage", "sp"}});
    EXPECT_EQ(Notes(r.Body), std::vector<std::string>{"Te enviamos un correo con una contraseña temporal."});
    EXPECT_EQ(Sql("SELECT Subject FROM korvel_global.backend_outbox WHERE Recipient='" + email + "';"),
              "Tu contraseña temporal\n");
}

TEST(CompanyActivationPage, TheNoteIsInTheUsersLanguage) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    const std::string user = "ca" + std::to_string(::getpid());
    Browser maker(s.Origin);
    maker.Get("/m/LoginNewUser.html");
    auto fields = AccountFields(user);
    // The last field of AccountFields is selectLanguage; it becomes "en" here.
    fields.back().second = "en";
    maker.Event("btnCreateAccount", "click", fields);
    ASSERT_EQ(AccountRow(user), "en\n");
    Browser b = s.LoggedIn(user, "pw-1");
    ASSERT_EQ(H1(b.Last().Body), "Companies");
    b.Event("btnCompanyAdd", "click");
    auto r =
        b.Event("btnAddCompany", "click", {{"ediTaxId", "SUR770707EF3"}, {"ediActivationCode", "SUR-7777"}});
    // Removes the new user's company link before the note is checked.
    Sql("DELETE FROM korvel_global.user_companies WHERE User_Id=(SELECT User_Id FROM "
        "korvel_global.backend_users WHERE User_Name='" +
        user + "');");
    EXPECT_EQ(Notes(r.Body), std::vector<std::string>{"The company has been added to your account."});
}

TEST(Startup, MissingDbIniShowsAMisconfiguredServerAndKeepsServing) {
    // No database is needed: db.ini is removed before the server starts, and no backend address is
    // given.
    AppFolder app;
    std::filesystem::remove(app.Path / "db.ini");
    std::string origin;
    auto web = StartPages(app, origin);
    Browser b(origin);
    // Both requests get 503, so the server keeps answering after the first failure.
    for (int i = 0; i < 2; ++i) {
        auto r = b.Get("/m/");
        EXPECT_EQ(r.Status, 503);
        EXPECT_NE(r.Body.find("mal configurado"), std::string::npos);
        EXPECT_EQ(r.Body.find("db.ini"), std::string::npos); // no details for the browser
    }
    std::ifstream log(app.Path / "logs" / "errors.log");
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    // The error log names the missing db.ini's full path, which the browser never sees.
    EXPECT_NE(text.find((app.Path / "db.ini").string()), std::string::npos);
    web->Stop();
}

TEST(AnonymousVisitors, AFloodOpensNoDatabaseConnectionAndShowsNoSql) {
    REQUIRE_DATABASE();
    // A server of its own whose database user nobody else uses, so that the connections
    // counted are this server's alone while other tests run beside it.
    Sql("CREATE USER IF NOT EXISTS 'kflood'@'%' IDENTIFIED BY 'kflood-pass'; "
        "GRANT ALL ON *.* TO 'kflood'@'%';");
    Backend back;
    AppFolder app(back.Uri);
    // The server's db.ini connects as that user.
    app.WriteDbIni(
        "[DatabaseConnection]\nProvider=MySQL\nServer=127.0.0.1\nPort=" + std::to_string(DbPort()) +
        "\nUser=kflood\nPassword=kflood-pass\n[GlobalDatabase]\nDatabase=korvel_global\n");
    std::string origin;
    auto web = StartPages(app, origin);
    auto serverConnections = [] {
        return Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='kflood';");
    };
    const char* pages[] = {"/m/TreasuryPaymentsRequestList.html", "/m/TreasuryPaymentsRequest.html",
                           "/m/MainProcesses.html", "/m/LoginCompanyAdd.html"};
    // Sixty new browsers, each one a new session, cycling through the four pages with i % 4; every
    // one must land on the login page.
    for (int i = 0; i < 60; ++i) {
        Browser visitor(origin);
        auto r = visitor.Get(pages[i % 4]);
        EXPECT_EQ(r.Url, "/m/LoginUser.html") << pages[i % 4];
        // None of these texts may appear on a page shown to an anonymous visitor.
        for (const char* leak : {"SELECT", "process", "korvel_", "127.0.0.1", "Uri:"})
            EXPECT_EQ(r.Body.find(leak), std::string::npos) << pages[i % 4] << " shows " << leak;
    }
    EXPECT_EQ(serverConnections(), "0\n");
    // Every anonymous visitor made a session, yet none of them opened a connection.
    EXPECT_EQ(web->SessionCount(), 60u);
    // The same server does connect for a user who logs in: the count above means something.
    Browser user(origin);
    user.Get("/m/");
    user.Event("btnLogin", "click", {{"ediUser", "demo"}, {"ediPassword", "demo1234"}});
    // A login makes this server open one connection, so the zero above comes from the pages and
    // not from a broken connection setting.
    EXPECT_EQ(serverConnections(), "1\n");
    web->Stop();
}

TEST(RequestPage, TheUploadScriptsOwnMessagesAreInTheUsersLanguage) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b = s.LoggedIn("ana", "ana12345");
    auto r = OpenNewRequest(b);
    // The upload script's messages come as data attributes in ana's English.
    EXPECT_NE(r.Body.find("data-kmsgnoanswer=\"The server could not receive the file; please try again.\""),
              std::string::npos);
    EXPECT_NE(r.Body.find("data-kmsgoffline=\"The connection to the server failed.\""), std::string::npos);
}

TEST(RequestPage, UploadTakesSeveralFilesAndPhotosScaledAsServerIniSays) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    // This test rewrites the shared stack's server.ini and puts the original back at the end.
    const fs::path ini = s.App.Path / "server.ini";
    std::string original;
    {
        std::ifstream in(ini);
        original.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The new setting is inserted after this line, so the line must be present.
    ASSERT_NE(original.find("UploadMaxMB=4\n"), std::string::npos);
    const struct {
        const char* setting; // the line added to [KorvelMobile], if any
        const char* scale;   // the long side the page's script scales photos to
    } cases[] = {{"", "2000"},
                 {"PhotoLongSide=0\n", "0"},
                 {"PhotoLongSide=1600\n", "1600"},
                 {"PhotoLongSide=big\n", "2000"},
                 {"PhotoLongSide=-5\n", "2000"}};
    // Each case writes server.ini again and then opens a new request after a fresh login; the
    // expected data-kscale shows that the server reads the new setting. A missing, invalid or
    // negative value gives 2000, and 0 is kept.
    for (const auto& c : cases) {
        std::ofstream(ini) << std::regex_replace(original, std::regex("UploadMaxMB=4\n"),
                                                 std::string("UploadMaxMB=4\n") + c.setting);
        Browser b = s.OnRequestList("demo", "demo1234");
        const auto r = b.Event("btnRequestNew", "click");
        const std::string upload = ElementHtml(r.Body, "k_btnUploadFile");
        EXPECT_NE(r.Body.find(std::string("data-kscale=\"") + c.scale + "\""), std::string::npos)
            << c.setting;
        EXPECT_NE(upload.find(" multiple"), std::string::npos);
        // The camera button: JPEG only, the camera on the back of the phone.
        const std::string camera = ElementHtml(r.Body, "k_btnUploadFile_camera");
        EXPECT_NE(camera.find("accept=\"image/jpeg\" capture=\"environment\""), std::string::npos);
        EXPECT_EQ(StripTags(camera), "Tomar foto");
    }
    std::ofstream(ini) << original;
}

TEST(RequestPage, AnAttachedFileOpensOnlyThroughItsOwnRequestOfTheUserAndCompany) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b = s.OnRequestList("demo", "demo1234");
    b.Event("btnRequestNew", "click");
    // Bytes that are not text, under a name the header must carry safely.
    const std::string content("%PDF-1.4\n\0\xff\x01\x7f end\n", 17);
    // The name has a space, a non-ASCII letter and a semicolon, all of which the download header
    // has to carry.
    auto up = b.Upload("btnUploadFile", "recibo ñ;1.pdf", content);
    ASSERT_EQ(up.Status, 200) << up.Body;
    auto r = b.Get(std::regex_replace(up.Body, std::regex(".*\"redirect\":\"([^\"]*)\".*"), "$1"));
    std::smatch m;
    const std::string list = ElementHtml(r.Body, "k_listFilesUploaded");
    ASSERT_TRUE(std::regex_search(list, m, std::regex("href=\"(\\$file/[^\"]+)\""))) << list;
    const std::string own = "/m/" + std::string(m[1]);
    EXPECT_NE(list.find("data-ktype=\"PDF\""), std::string::npos);
    EXPECT_NE(list.find("data-ksize=\"17 B\""), std::string::npos);

    auto file = b.Get(own);
    EXPECT_EQ(file.Status, 200);
    EXPECT_EQ(file.Body, content);
    EXPECT_EQ(file.Headers["Content-Type"], "application/pdf");
    // In the plain filename each byte outside plain ASCII and the ';' become '_': the two UTF-8
    // bytes of "ñ" and the semicolon give "___". filename* carries the exact name percent-encoded.
    EXPECT_EQ(file.Headers["Content-Disposition"],
              "inline; filename=\"recibo ___1.pdf\"; filename*=UTF-8''recibo%20%C3%B1%3B1.pdf");
    EXPECT_EQ(file.Headers["Cache-Control"], "private, no-store");

    // Whoever asks, with whatever key: only the file of the page's own request is served.
    const std::string base = own.substr(0, own.rfind('/') + 1);
    Browser ana = s.OnRequestList("ana", "ana12345");
    Browser again = s.OnRequestList("demo", "demo1234");
    const struct {
        Browser* who;
        std::string path;
        const char* why;
    } refused[] = {
        {&b, base + "0000000d01", "a file of another request of the company"},
        {&b, base + "0000000d03", "a file of another company"},
        {&b, base + "x'%20OR%20'1'%3D'1", "a key that tries to widen the statement"},
        {&b,
         own.substr(0, own.find("/fileAttachments")) + "/btnSendRequest/" + own.substr(own.rfind('/') + 1),
         "a control that serves no files"},
        {&ana, own, "another user's session"},
        {&again, own, "another session of the same user, without that page open"},
    };
    // Every refused address answers 404, and none of the file's bytes.
    for (const auto& c : refused) {
        auto answer = c.who->Get(c.path);
        EXPECT_EQ(answer.Status, 404) << c.why;
        EXPECT_EQ(answer.Body.find("%PDF"), std::string::npos) << c.why;
    }
    // The refusal shows the page's own message.
    EXPECT_NE(b.Get(base + "0000000d01").Body.find("Este archivo no existe o no es de esta solicitud."),
              std::string::npos);
}

TEST(RequestPage, AnOpenedFileComesBackByteForByteWhateverItsLength) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser b = s.OnRequestList("demo", "demo1234");
    b.Event("btnRequestNew", "click");
    // Every Base64 ending, and a file that the backend's answer carries in many pieces.
    std::string big(200003, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) % 251);
    for (const std::string& content : {std::string("a"), std::string("ab"), std::string("abc"), big}) {
        const std::string name = "f" + std::to_string(content.size()) + ".pdf";
        auto up = b.Upload("btnUploadFile", name, content);
        ASSERT_EQ(up.Status, 200) << up.Body;
        auto r = b.Get(std::regex_replace(up.Body, std::regex(".*\"redirect\":\"([^\"]*)\".*"), "$1"));
        std::smatch m;
        const std::string list = ElementHtml(r.Body, "k_listFilesUploaded");
        // The regex picks the link whose anchor text holds this upload's name, since the files
        // uploaded earlier are listed too.
        ASSERT_TRUE(
            std::regex_search(list, m, std::regex("href=\"(\\$file/[^\"]+)\"[^>]*>(?:(?!</a>).)*" + name)))
            << list;
        auto file = b.Get("/m/" + std::string(m[1]));
        EXPECT_EQ(file.Status, 200) << name;
        // EXPECT_TRUE instead of EXPECT_EQ, so a failure reports the size rather than printing 200
        // KB.
        EXPECT_TRUE(file.Body == content) << name << ": " << file.Body.size() << " bytes";
        // Going back to the request page before the next upload.
        b.Get(r.Url); // back on the page for the next upload
    }
}

TEST(Sessions, KeepNoRowsOfTheListsTheyDrew) {
    REQUIRE_DATABASE();
    Backend back;
    // A stack of its own, so that MadeSessions sees only the sessions this test creates.
    AppFolder app{back.Uri, "[KorvelMobile]\nLoginAddressFreeAttempts=1000\n"};
    MadeSessions made;
    std::string origin;
    auto web = StartPages(app, origin, &made);
    Browser b(origin);
    b.Get("/m/");
    b.Event("btnLogin", "click", {{"ediUser", "demo"}, {"ediPassword", "demo1234"}});
    b.Event("listCompanies", "0");
    b.Event("listActions", "0");
    const auto listed = ListItems(b.Last().Body, "k_listRequests");
    ASSERT_FALSE(listed.empty());
    // The list let go of its texts once drawn: drawn again after a post (a tap it had already
    // taken), it is whole again; and a tap on an item still opens that item's request.
    const std::string tap = b.TapNumber();
    b.Event("listRequests", "0");
    EXPECT_EQ(H1(b.Last().Body), "Solicitud (Pago)");
    // A plain GET brings back the list page, so Action, Token and PageId are the list's.
    b.Get("/m/TreasuryPaymentsRequestList.html");
    // Posting the tap that was already used draws the list again instead of opening the request;
    // the rows must be the same as before.
    const auto again = b.PostForm(b.Action(), {{"_token", b.Token()},
                                               {"_page", b.PageId()},
                                               {"_tap", tap},
                                               {"_event", "listRequests"},
                                               {"_arg", "0"}});
    EXPECT_EQ(ListItems(again.Body, "k_listRequests"), listed);
    // The companies and the requests were drawn; their rows are not kept in the session.
    std::lock_guard<std::mutex> g(made.Mutex);
    ASSERT_FALSE(made.Sessions.empty());
    // For every session created, neither dataset still holds rows: each is either absent or
    // inactive.
    for (auto* s : made.Sessions) {
        EXPECT_FALSE(s->CompaniesDataset && s->CompaniesDataset->Active());
        EXPECT_FALSE(s->RequestsDataset && s->RequestsDataset->Active());
    }
}
