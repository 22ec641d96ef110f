// Requests of different users and sessions stay apart, against the full stack: a new
// request never takes over a row that exists, saves and sends write only the session's
// own row, uploads never share a folder, and nobody logged out reaches the page's SQL.
#include "lib/IdGenerator.h"
#include "server/ServerSettings.h"
#include "tests/pages/PageServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace korvel {}
using namespace korvel;
using namespace korvel::lib;
using namespace korvel::server;

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

std::string ShownId(const std::string& html) {
    std::smatch m;
    const std::string header = ElementHtml(html, "k_lblDocument");
    return std::regex_search(header, m, std::regex("Id:([0-9a-z]{10})")) ? m[1].str() : "";
}

std::string FileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The identifiers the server's next draw can give: its sessions share this process's counter
// and mark, so one draw here tells the next counter value; the second is the current one or
// any of the following `seconds`.
std::vector<std::string> NextIds(int seconds) {
    const std::string digits = "0123456789abcdefghijklmnopqrstuvxyz";
    IdGenerator probe;
    uint64_t n = 0;
    for (char c : probe.NewId())
        n = n * 35 + digits.find(c);
    const int64_t wall = static_cast<int64_t>(n / 1000000) + 946684800;
    const auto counter = static_cast<int32_t>((n / 100 + 1) % 10000);
    std::vector<std::string> ids;
    for (int s = 0; s <= seconds; ++s)
        ids.push_back(IdGenerator::Format(wall + s, counter, IdGenerator::ProcessMark()));
    return ids;
}

const std::string kInsertRequest = "INSERT INTO korvel_ent_norte.process (Id, Process_Type, User_Id, "
                                   "Parameters_0, Parameters_1, Status, Company) VALUES ";

constexpr int kWindow = 120; // seconds the next draw may lie ahead of the probe

std::string InList(const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids)
        list += (list.empty() ? "'" : ",'") + id + "'";
    return list;
}

} // namespace

// A new request whose id is already taken by another user's row gets a row of its own; the
// other row is neither shown nor written.
TEST(RequestIsolation, NewRequestNeverTakesOverAnExistingRow) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser demo = s.OnRequestList("demo", "demo1234");
    const std::vector<std::string> taken = NextIds(kWindow);
    std::string values;
    for (const auto& id : taken)
        values += std::string(values.empty() ? "" : ",") + "('" + id +
                  "','TrPayReq','U000000002','PI','de Ana',0,'CMP0000002')";
    Sql(kInsertRequest + values + ";");
    const std::string untouched = "SELECT COUNT(*) FROM korvel_ent_norte.process WHERE Id IN (" +
                                  InList(taken) +
                                  ") AND User_Id='U000000002' AND Company='CMP0000002' AND "
                                  "Parameters_1='de Ana' AND Status=0;";

    auto r = demo.Event("btnRequestNew", "click");
    EXPECT_EQ(H1(r.Body), "Solicitud (Pago)");
    EXPECT_TRUE(Alerts(r.Body).empty()) << Alerts(r.Body)[0];
    const std::string id = ShownId(r.Body);
    ASSERT_EQ(id.size(), 10u) << StripTags(ElementHtml(r.Body, "k_lblDocument"));
    EXPECT_EQ(std::find(taken.begin(), taken.end(), id), taken.end()) << id;
    EXPECT_EQ(Sql("SELECT User_Id, Company, Status FROM korvel_ent_norte.process WHERE Id='" + id + "';"),
              "U000000001\tCMP0000001\t0\n");
    EXPECT_NE(r.Body.find("id=\"k_btnUploadFile\""), std::string::npos); // a draft of its own

    // Saving and sending change demo's row only.
    r = demo.Event("btnSendRequest", "click", {{"ediDescription", "de demo"}});
    EXPECT_EQ(Alerts(r.Body), std::vector<std::string>{"Solicitud Enviada"});
    EXPECT_EQ(Sql("SELECT Parameters_1, Status FROM korvel_ent_norte.process WHERE Id='" + id + "';"),
              "de demo\t10\n");
    EXPECT_EQ(Sql(untouched), std::to_string(taken.size()) + "\n");
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id IN (" + InList(taken) + ",'" + id + "');");
}

// A page whose row changes hands while it is open (as it would if its id had collided with
// another user's) neither saves, sends nor attaches anything to it.
TEST(RequestIsolation, SaveSendAndUploadNeverWriteAnotherUsersRow) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    const std::string id = "0000000y01";
    Sql("DELETE FROM korvel_ent_norte.attachments WHERE Link_Id='" + id + "';");
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='" + id + "';");
    Sql(kInsertRequest + "('" + id + "','TrPayReq','U000000001','PI','de demo',0,'CMP0000001');");
    const std::string row = "SELECT User_Id, Company, Parameters_1, Status FROM korvel_ent_norte.process "
                            "WHERE Id='" +
                            id + "';";
    const std::string anasRow = "U000000002\tCMP0000002\tde Ana\t0\n";
    Browser demo = s.OnRequestList("demo", "demo1234");
    for (const std::string action : {"send", "leave", "upload"}) {
        Sql("UPDATE korvel_ent_norte.process SET User_Id='U000000001', Company='CMP0000001', "
            "Parameters_1='de demo', Status=0 WHERE Id='" +
            id + "';");
        auto r = demo.Event("IWCGJQMHeader", "right"); // the list, fresh
        const auto items = ListItems(r.Body, "k_listRequests");
        const auto at = std::find_if(items.begin(), items.end(),
                                     [&](const std::string& i) { return i.find(id) != std::string::npos; });
        ASSERT_NE(at, items.end()) << action;
        r = demo.Event("listRequests", std::to_string(at - items.begin()));
        ASSERT_EQ(ShownId(r.Body), id) << action;
        Sql("UPDATE korvel_ent_norte.process SET User_Id='U000000002', Company='CMP0000002', "
            "Parameters_1='de Ana' WHERE Id='" +
            id + "';");

        if (action == "send") {
            r = demo.Event("btnSendRequest", "click", {{"ediDescription", "escrito por demo"}});
            EXPECT_TRUE(Alerts(r.Body).empty()) << Alerts(r.Body)[0]; // not "Solicitud Enviada"
            EXPECT_EQ(ShownId(r.Body), "");
            EXPECT_EQ(r.Body.find("de Ana"), std::string::npos); // the other user's text is not shown
        } else if (action == "upload") {
            auto up = demo.Upload("btnUploadFile", "factura.pdf", "%PDF-demo",
                                  {{"ediDescription", "escrito por demo"}});
            r = demo.Get(std::regex_replace(up.Body, std::regex(".*\"redirect\":\"([^\"]*)\".*"), "$1"));
            EXPECT_EQ(Alerts(r.Body).size(), 1u); // nothing was attached
            EXPECT_EQ(Sql("SELECT COUNT(*) FROM korvel_ent_norte.attachments WHERE Link_Id='" + id + "';"),
                      "0\n");
            EXPECT_TRUE(fs::is_empty(s.App.Path / "tmp"));
        }
        EXPECT_EQ(Sql(row), anasRow) << action;
        r = demo.Event("MyHeader", "left", {{"ediDescription", "escrito por demo"}});
        EXPECT_EQ(H1(r.Body), "Solicitudes") << action;
        EXPECT_EQ(Sql(row), anasRow) << action;
    }
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='" + id + "';");
}

// Each upload gets a folder that did not exist before: one already there (another upload's,
// under the name the next id gives) is skipped and its file left as it was.
TEST(RequestIsolation, UploadsNeverShareAFolder) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    Browser demo = s.OnRequestList("demo", "demo1234");
    auto r = demo.Event("btnRequestNew", "click");
    const std::string id = ShownId(r.Body);
    ASSERT_EQ(id.size(), 10u);

    const fs::path tmp = s.App.Path / "tmp";
    const std::vector<std::string> taken = NextIds(kWindow);
    for (const auto& folder : taken) {
        fs::create_directories(tmp / folder);
        std::ofstream(tmp / folder / "factura.pdf", std::ios::binary) << "de otra sesion " << folder;
    }
    auto up =
        demo.Upload("btnUploadFile", "factura.pdf", "%PDF-de demo", {{"ediDescription", "con archivo"}});
    EXPECT_EQ(up.Status, 200) << up.Body;
    r = demo.Get(std::regex_replace(up.Body, std::regex(".*\"redirect\":\"([^\"]*)\".*"), "$1"));
    EXPECT_TRUE(Alerts(r.Body).empty()) << Alerts(r.Body)[0];
    EXPECT_EQ(ListItems(r.Body, "k_listFilesUploaded").size(), 1u);

    // The other folders hold their own files still; the upload's own folder is gone.
    for (const auto& folder : taken)
        EXPECT_EQ(FileText(tmp / folder / "factura.pdf"), "de otra sesion " + folder) << folder;
    size_t folders = 0;
    for (const auto& e : fs::directory_iterator(tmp)) {
        ++folders;
        EXPECT_NE(std::find(taken.begin(), taken.end(), e.path().filename().string()), taken.end())
            << e.path();
    }
    EXPECT_EQ(folders, taken.size());
    // What the backend stored is the file this user sent.
    const std::string attachment = Sql("SELECT Id FROM korvel_ent_norte.attachments WHERE Link_Id='" + id +
                                       "' AND File_Name='factura.pdf';");
    ASSERT_EQ(attachment.size(), 11u) << attachment;
    EXPECT_EQ(
        FileText(s.Back.Dir.Path / "files" / "korvel_ent_norte" / attachment.substr(0, 10) / "factura.pdf"),
        "%PDF-de demo");
    for (const auto& folder : taken)
        fs::remove_all(tmp / folder);
}

// Opening the request page without logging in runs no SQL (every statement of a session goes
// to the monitor when db.ini asks for it).
TEST(RequestIsolation, AnonymousVisitorRunsNoSql) {
    REQUIRE_DATABASE();
    Stack& s = TheStack();
    const fs::path monitor = s.App.Path / "logs" / "sql-monitor.log";
    fs::create_directories(monitor.parent_path());
    fs::remove(monitor);
    const std::string dbIni = FileText(s.App.Path / "db.ini");
    s.App.WriteDbIni(std::regex_replace(dbIni, std::regex("\\[DatabaseConnection\\]\n"),
                                        "[DatabaseConnection]\nMonitor=True\n"));

    Browser visitor(s.Origin);
    auto r = visitor.Get("/m/TreasuryPaymentsRequest.html");
    EXPECT_NE(H1(r.Body), "Solicitud (Pago)");
    EXPECT_FALSE(fs::exists(monitor) && fs::file_size(monitor) > 0) << FileText(monitor);

    // The monitor does see a logged-in session's statements on the same page.
    Browser demo = s.OnRequestList("demo", "demo1234");
    fs::remove(monitor);
    r = demo.Get("/m/TreasuryPaymentsRequest.html");
    EXPECT_EQ(H1(r.Body), "Solicitud (Pago)");
    EXPECT_NE(FileText(monitor).find("`process`"), std::string::npos);
    s.App.WriteDbIni(dbIni);
}
