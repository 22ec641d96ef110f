// Faults of the backend and the database after a file arrived, and backend errors on pages:
// the pages against a real reference backend and MariaDB, the faults made for real (the
// backend stopped, a trigger failing or misplacing the attachment's row, a backend whose
// database is gone).
#include "tests/pages/PageServer.h"
#include "tests/support/TestSupport.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const std::string kServiceAway =
    "El servicio no está disponible en este momento; esta acción no se completó. Inténtelo de nuevo en "
    "unos minutos.";
const std::string kNotStored = "El archivo no se pudo guardar en el servidor; no se adjuntó nada.";

// What a backend's or database's own text would show: none of it may reach the browser.
const char* const kInternal[] = {"XData",          "Status code",   "127.0.0.1",
                                 "Cannot connect", "InternalError", "25500"};

void ExpectNoInternalText(const std::string& text, const std::string& where) {
    for (const char* hidden : kInternal)
        EXPECT_EQ(text.find(hidden), std::string::npos) << where << " shows \"" << hidden << "\": " << text;
}

std::string Redirect(const std::string& json) {
    return std::regex_replace(json, std::regex(".*\"redirect\":\"([^\"]*)\".*"), "$1");
}

// Logged in, on a new draft request; its id.
std::string OnNewRequest(Browser& b) {
    b.Event("listCompanies", "0");
    b.Event("listActions", "0");
    const auto r = b.Event("btnRequestNew", "click");
    std::smatch m;
    const std::string header = ElementHtml(r.Body, "k_lblDocument");
    if (!std::regex_search(header, m, std::regex("Id:([0-9a-z]{10})"))) return "";
    return m[1];
}

std::string AttachmentRows(const std::string& requestId) {
    return Sql("SELECT COUNT(*) FROM korvel_ent_norte.attachments WHERE Link_Id='" + requestId + "';");
}

// A reference backend of the test's own on the given port, whose database may be one that
// is not there.
pid_t StartBackend(const fs::path& dir, int port, int dbPort) {
    std::ofstream(dir / "backend.ini")
        << "[Backend]\nPort=" << port
        << "\nTokenKey=test-token-key-0123456789abcdef\nStorageDir=" << (dir / "files").string()
        << "\nMaxFileMB=2\n[Database]\n"
        << "Server=127.0.0.1\nPort=" << dbPort << "\nUser=korvel\nPassword=korvel-demo\n";
    const pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        const std::string exe = BinDir() + "/korvel-backend", ini = (dir / "backend.ini").string();
        execl(exe.c_str(), exe.c_str(), ini.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        try {
            Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
            return pid;
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ADD_FAILURE() << "the backend did not start on port " << port;
    return pid;
}

void StopBackend(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = 0;
}

} // namespace

// The backend failing after the file arrived (its database refusing the row) or storing the
// row where the request does not find it: refused in the user's words, never as attached,
// no backend text, no temporary file left.
TEST(UploadFaults, AFileTheBackendDidNotAttachIsRefusedNeverAttached) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    const std::string tag = std::to_string(::getpid());
    // Triggers on the real table, for these file names alone: other tests upload beside them.
    const std::string failing = "boom" + tag + ".pdf", misplaced = "vanish" + tag + ".pdf";
    // The client reads the trigger's body whole only under another delimiter.
    Sql("DROP TRIGGER IF EXISTS korvel_ent_norte.fault_" + tag +
        ";\nDELIMITER //\nCREATE TRIGGER korvel_ent_norte.fault_" + tag +
        " BEFORE INSERT ON korvel_ent_norte.attachments FOR EACH ROW BEGIN IF NEW.File_Name = '" + failing +
        "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'Cannot connect to the database server "
        "127.0.0.1:25500'; END IF; IF NEW.File_Name = '" +
        misplaced + "' THEN SET NEW.Link_Id = 'elsewhere0'; END IF; END//\nDELIMITER ;\n");
    Browser b = s.LoggedIn("demo", "demo1234");
    const std::string id = OnNewRequest(b);
    ASSERT_FALSE(id.empty());
    const struct {
        std::string file;
        int status;
        const std::string& text;
    } cases[] = {{failing, 503, kServiceAway}, {misplaced, 422, kNotStored}};
    for (const auto& c : cases) {
        const auto up = b.Upload("btnUploadFile", c.file, "%PDF-1 " + c.file);
        EXPECT_EQ(up.Status, c.status) << c.file << ": " << up.Body;
        EXPECT_NE(up.Headers.at("Content-Type").find("application/json"), std::string::npos);
        EXPECT_NE(up.Body.find("\"error\":\"" + c.text + "\""), std::string::npos)
            << c.file << ": " << up.Body;
        ExpectNoInternalText(up.Body, c.file + " upload answer");
        EXPECT_EQ(AttachmentRows(id), "0\n") << c.file;
        EXPECT_TRUE(fs::is_empty(s.App.Path / "tmp")) << c.file; // the temporary file and its folder went
        // The page the browser is led to tells it once, and lists no such file.
        const auto r = b.Get(Redirect(up.Body));
        EXPECT_EQ(Alerts(r.Body), std::vector<std::string>{c.text}) << c.file;
        EXPECT_EQ(ElementHtml(r.Body, "k_listFilesUploaded").find(c.file), std::string::npos);
        ExpectNoInternalText(r.Body, c.file + " page");
    }
    // The error log keeps what happened.
    std::ifstream log(s.App.Path / "logs" / "errors.log");
    const std::string logged((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(logged.find("127.0.0.1:25500"), std::string::npos);
    EXPECT_NE(logged.find("no attachment row"), std::string::npos);
    // A file the backend takes is still attached, with no alert.
    const auto up = b.Upload("btnUploadFile", "fine" + tag + ".pdf", "%PDF-1");
    EXPECT_EQ(up.Status, 200) << up.Body;
    EXPECT_TRUE(Alerts(b.Get(Redirect(up.Body)).Body).empty());
    EXPECT_EQ(AttachmentRows(id), "1\n");
    Sql("DROP TRIGGER IF EXISTS korvel_ent_norte.fault_" + tag + ";");
}

// The backend stopped while the user is on the request: the file that arrives is refused as
// an outage (503), in the service's words, and nothing is left behind.
TEST(UploadFaults, TheBackendStoppedAfterTheFileArrivedIsAnOutage) {
    REQUIRE_DATABASE();
    Stack s; // of its own: its backend is stopped
    Browser b = s.LoggedIn("demo", "demo1234");
    const std::string id = OnNewRequest(b);
    ASSERT_FALSE(id.empty());
    StopBackend(s.Back.Pid);
    const auto up = b.Upload("btnUploadFile", "factura.pdf", "%PDF-1");
    EXPECT_EQ(up.Status, 503) << up.Body;
    EXPECT_NE(up.Body.find("\"error\":\"" + kServiceAway + "\""), std::string::npos) << up.Body;
    ExpectNoInternalText(up.Body, "upload answer");
    EXPECT_EQ(AttachmentRows(id), "0\n");
    EXPECT_TRUE(fs::is_empty(s.App.Path / "tmp"));
    const auto r = b.Get(Redirect(up.Body));
    EXPECT_EQ(Alerts(r.Body), std::vector<std::string>{kServiceAway});
    ExpectNoInternalText(r.Body, "page");
}

// A backend whose own database is gone answers 500 with the database's words; the pages show
// the service's text, in the user's language, and the log keeps the backend's.
TEST(BackendErrorsOnPages, TheBackendsTextNeverReachesTheUser) {
    REQUIRE_DATABASE();
    TempDir dir;
    const int port = FreePort();
    pid_t backend = StartBackend(dir.Path, port, DbPort());
    const std::string uri = "http://127.0.0.1:" + std::to_string(port);
    AppFolder app(uri, "[KorvelMobile]\nLoginAddressFreeAttempts=1000\n");
    std::string origin;
    auto web = StartPages(app, origin);
    const struct {
        const char* user;
        const char* password;
        const char* heading;
        const char* text;
    } users[] = {{"demo", "demo1234", "Empresas", "El servicio no está disponible en este momento"},
                 {"ana", "ana12345", "Companies", "The service is not available at the moment"}};
    std::vector<Browser> browsers;
    for (const auto& u : users) {
        Browser b(origin);
        b.Get("/m/");
        const auto r = b.Event("btnLogin", "click", {{"ediUser", u.user}, {"ediPassword", u.password}});
        ASSERT_EQ(H1(r.Body), u.heading) << u.user;
        browsers.push_back(b);
    }
    // The same backend again, with its database somewhere nobody listens.
    StopBackend(backend);
    const int deadDb = FreePort();
    backend = StartBackend(dir.Path, port, deadDb);
    for (size_t i = 0; i < browsers.size(); ++i) {
        // The company chosen: the token request fails in the backend's database.
        const auto r = browsers[i].Event("listCompanies", "0");
        const auto alerts = Alerts(r.Body);
        ASSERT_EQ(alerts.size(), 1u) << users[i].user << ": " << r.Body.substr(0, 400);
        EXPECT_EQ(alerts[0].rfind(users[i].text, 0), 0u) << alerts[0];
        ExpectNoInternalText(r.Body, users[i].user);
        EXPECT_EQ(r.Body.find(std::to_string(deadDb)), std::string::npos);
    }
    // A new visitor's login fails the same way.
    Browser fresh(origin);
    fresh.Get("/m/");
    const auto r = fresh.Event("btnLogin", "click", {{"ediUser", "demo"}, {"ediPassword", "demo1234"}});
    ASSERT_EQ(Alerts(r.Body).size(), 1u);
    EXPECT_EQ(Alerts(r.Body)[0].rfind(users[0].text, 0), 0u) << Alerts(r.Body)[0];
    ExpectNoInternalText(r.Body, "login");
    web->Stop();
    StopBackend(backend);
    std::ifstream log(app.Path / "logs" / "errors.log");
    const std::string logged((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(logged.find("Status code: 500"), std::string::npos) << logged;
    EXPECT_NE(logged.find(std::to_string(deadDb)), std::string::npos) << logged;
}
