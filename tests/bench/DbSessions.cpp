// Sessions benchmark: many logged-in sessions against the shared pool (connections held by
// MariaDB, the process's memory per idle session), then an outage under active sessions
// (a MariaDB of the benchmark's own stopped and started): how soon each session works
// again, and whether a row was lost or written twice. Asserts nothing.
//   db-sessions [SESSIONS] [ACTIVE] [OUTAGE_SECONDS]
//   (KORVEL_TEST_DB_PORT, KORVEL_TEST_DB_SOCKET, KORVEL_TEST_BIN, KORVEL_TEST_SQL as for the tests)
#include "db/SharedResources.h"
#include "lib/NullSafe.h"
#include "session/UserSession.h"
#include "tests/support/TestSupport.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

using namespace testsupport;
using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {
const char* kList =
    "SELECT `Parameters_1`,`Status`,`Id` FROM *database*.`process` WHERE `User_Id`='*userid*' and "
    "`Company`='*company*' and `Process_Type`='TrPayReq' ; ";
const char* kCompanies =
    "SELECT `Entity_Id`,`Company_Id`,`Tax_Id`,`Company_Name` FROM "
    "*globaldatabase*.`entities_companies` WHERE `Id` IN (SELECT DISTINCTROW "
    "`EntityCompany_Id` FROM *globaldatabase*.`user_companies` WHERE `User_Id`='*userid*' ); ";

// Reads the second field of /proc/self/statm, the resident page count, and turns it into KB with
// the page size: 2500 pages of 4096 bytes give 10000 KB. If the file cannot be read, resident
// stays 0 and so does the result.
double ResidentKb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024.0);
}

// The sessions of one server share its pools, as the server's do.
std::shared_ptr<db::SharedResources> gDatabases = std::make_shared<db::SharedResources>();

// Every session is built on gDatabases, so they all draw from one pool. The token sets the user,
// entity database, entity and company, and n only reaches the company name.
std::unique_ptr<session::UserSession> LoggedIn(const AppFolder& app, int n) {
    session::SessionSettings settings{app.Str()};
    settings.Databases = gDatabases;
    auto s = std::make_unique<session::UserSession>(settings);
    s->SetSecurityTokenUser(CompactJwt(R"({"UserId":"U000000001","EntityDatabase":"korvel_ent_norte",)"
                                       R"("EntityId":"ENT0000001","CompanyId":"CMP0000001"})"));
    s->CompanyName = "Session " + std::to_string(n);
    return s;
}

// Counts the server's process list rows for that user, that is, the connections that user holds
// open. Both callers pass the fixed name "korvel".
int ServerConnections(const std::string& socketUser) {
    return std::stoi(
        Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER='" + socketUser + "';"));
}

// 32 threads take indices from one shared counter, log a session in and open both datasets. Each
// session is kept in its own slot, so the figures taken after the join describe idle sessions that
// are still alive. A failed index leaves its slot null.
void ManySessions(int count) {
    AppFolder app;
    const double before = ResidentKb();
    const int connectionsBefore = ServerConnections("korvel");
    std::vector<std::unique_ptr<session::UserSession>> sessions(count);
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int t = 0; t < 32; ++t)
        threads.emplace_back([&] {
            // next++ hands each index to exactly one thread, and a thread stops once the counter
            // passes count.
            for (int i; (i = next++) < count;) {
                try {
                    auto s = LoggedIn(app, i);
                    s->Db->OpenDataset(*s->CompaniesDataset, kCompanies);
                    s->Db->OpenDataset(*s->RequestsDataset, kList);
                    sessions[i] = std::move(s);
                } catch (const std::exception& e) {
                    // failures++ yields the old value, so only the first failure's text is
                    // printed.
                    if (failures++ == 0) std::cerr << "first failure: " << e.what() << "\n";
                }
            }
        });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Only connections opened since the start count. The target of 32 matches the number of
    // threads.
    const int held = ServerConnections("korvel") - connectionsBefore;
    // Growth is divided by count, failed sessions included: 2000 sessions and 24000 KB of growth
    // give 12 KB, ratio 0.75.
    const double after = ResidentKb();
    std::cout << "sessions logged in and listed:        " << count - failures << " of " << count << " in "
              << std::fixed << std::setprecision(1) << seconds << " s (32 threads)\n"
              << "MariaDB connections held:             " << held << " (target <= 32; ratio "
              << std::setprecision(2) << held / 32.0 << ")\n"
              << "process memory per idle session:      " << std::setprecision(1) << (after - before) / count
              << " KB (target <= 16 KB; ratio " << std::setprecision(2) << (after - before) / count / 16.0
              << ")\n";
}

// Each active session inserts a row and then reads the list every 50 ms. Meanwhile the main thread
// stops the spare server, waits, restarts it and marks that moment. Afterwards every id is checked
// against the rows actually stored.
void Outage(int active, int outageSeconds) {
    SpareDatabaseServer spare;
    AppFolder app;
    // Points the sessions at the spare server's port, so that stopping it does not touch the
    // shared test server.
    app.WriteDbIni(
        "[DatabaseConnection]\nProvider=MySQL\nServer=127.0.0.1\nPort=" + std::to_string(spare.Port) +
        "\nUser=korvel\nPassword=korvel-demo\nConnectTimeout=2\n[GlobalDatabase]\n"
        "Database=korvel_global\n");
    std::atomic<bool> stop{false};
    // Holds steady_clock ticks since its epoch. While it is 0 the server has not been restarted,
    // so no recovery is recorded yet.
    std::atomic<Clock::rep> restarted{0};
    std::mutex m;
    std::vector<std::string> written, failed, inDoubt; // inDoubt: told it may have been saved
    // -1 means the session has not yet read successfully after the restart.
    std::vector<double> recovered(active, -1);
    std::vector<std::thread> threads;
    for (int n = 0; n < active; ++n)
        threads.emplace_back([&, n] {
            auto s = LoggedIn(app, n);
            for (int i = 0; !stop; ++i) {
                char id[16];
                // "o", then the session number in three digits, then the attempt in five: session
                // 7, attempt 42 gives "o00700042". The final LIKE 'o%' selects rows by this
                // prefix.
                std::snprintf(id, sizeof id, "o%03d%05d", n, i);
                bool wrote = false, read = false, maybe = false;
                try {
                    s->Db->Execute(
                        s->Db->RewriteTemplate("INSERT INTO *database*.`process` (`Id`,`Process_Type`,"
                                               "`User_Id`,`Status`,`Company`) VALUES "
                                               "(?,'TrPayReq','*userid*',0,'*company*')",
                                               "", "", ""),
                        {std::string(id)});
                    // Set only once Execute has returned, so a throw during the insert leaves it
                    // false. A failed read after a good insert still files the id as written.
                    wrote = true;
                    s->Db->OpenDataset(*s->RequestsDataset, kList);
                    read = true;
                } catch (const lib::UserFacingError& e) {
                    // An id is in doubt only when the insert itself threw and the user text says
                    // it may or may not have happened. Any other error files it as failed.
                    maybe = !wrote && e.UserText().find("may or may not") != std::string::npos;
                } catch (const std::exception&) {
                }
                {
                    std::lock_guard<std::mutex> lock(m);
                    (wrote ? written : maybe ? inDoubt : failed).push_back(id);
                    const auto r = restarted.load();
                    // Reads that succeeded before the restart do not count, because r is still 0.
                    // Recovery is the first successful read after it, measured from the restart
                    // moment.
                    if (read && r != 0 && recovered[n] < 0)
                        recovered[n] = std::max(0.0, std::chrono::duration<double>(
                                                         Clock::now() - Clock::time_point(Clock::duration(r)))
                                                         .count());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    // Two seconds of normal traffic first, so rows written before the outage are checked too.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    spare.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(outageSeconds));
    const auto startAsked = Clock::now();
    spare.Start();
    // Stamped only after Start returns, so recovery counts from when the server answered. The
    // start's own duration is printed separately.
    restarted = Clock::now().time_since_epoch().count();
    const double startTook = std::chrono::duration<double>(Clock::now() - startAsked).count();
    // Waits at most 300 × 100 ms = 30 s for every session to recover. Sessions still at -1 are
    // reported as never recovered.
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (std::all_of(recovered.begin(), recovered.end(), [](double r) { return r >= 0; })) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    // Every write that succeeded is there once; none that failed is.
    session::UserSession checker(session::SessionSettings{app.Str()});
    // The checker's token carries no company, and its query filters only by the Id prefix.
    checker.SetSecurityTokenUser(
        CompactJwt(R"({"UserId":"U000000001","EntityDatabase":"korvel_ent_norte"})"));
    db::QueryDataset rows;
    checker.Db->OpenDataset(rows, "SELECT `Id` FROM *database*.`process` WHERE `Id` LIKE 'o%'");
    std::map<std::string, int> present;
    for (rows.First(); !rows.Eof(); rows.Next())
        ++present[rows.FieldByName("Id").AsString()];
    int lost = 0, duplicated = 0, leftOver = 0;
    for (const auto& id : written) {
        // operator[] inserts a zero entry for a missing id. The later loops therefore test count()
        // together with > 0.
        if (present[id] == 0) ++lost;
        if (present[id] > 1) ++duplicated;
    }
    for (const auto& id : failed)
        if (present.count(id) && present[id] > 0) ++leftOver;
    int doubtSaved = 0;
    for (const auto& id : inDoubt)
        if (present.count(id) && present[id] > 0) ++doubtSaved;
    const double worst = *std::max_element(recovered.begin(), recovered.end());
    std::cout << "outage: " << active << " active sessions, MariaDB stopped " << outageSeconds
              << " s, start took " << std::fixed << std::setprecision(1) << startTook << " s\n"
              << "  every session working again within:  " << std::setprecision(2) << worst
              << " s after the server answered (target 2 s; ratio " << worst / 2.0 << ")\n"
              << "  sessions that never recovered:       "
              << std::count_if(recovered.begin(), recovered.end(), [](double r) { return r < 0; }) << "\n"
              << "  writes: " << written.size() << " reported done, " << failed.size()
              << " reported not done, " << inDoubt.size()
              << " reported as maybe done (connection lost after sending)\n"
              << "  lost " << lost << ", duplicated " << duplicated << ", reported not done but present "
              << leftOver << ", maybe done and present " << doubtSaved << "\n";
}
} // namespace

int main(int argc, char** argv) {
    // A port of 0 is taken as no test database configured.
    if (DbPort() == 0) {
        std::cerr << "set KORVEL_TEST_DB_PORT, KORVEL_TEST_DB_SOCKET, KORVEL_TEST_BIN and KORVEL_TEST_SQL\n";
        return 2;
    }
    // Defaults: 2000 sessions, then 50 active sessions with a 30 s outage.
    ManySessions(argc > 1 ? std::stoi(argv[1]) : 2000);
    Outage(argc > 2 ? std::stoi(argv[2]) : 50, argc > 3 ? std::stoi(argv[3]) : 30);
    return 0;
}
