// The process's shared connections, outages, time-outs and the statement monitor's files,
// against the private MariaDB (and, for outages, a server of the test's own).
#include "db/ConnectionPool.h"
#include "db/Database.h"
#include "session/UserSession.h"
#include "tests/db/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using namespace korvel::db;
using namespace korvel::lib;
using namespace korvel::session;
using namespace testsupport;
using dbtest::TestDatabase;

namespace fs = std::filesystem;

namespace {

// Returns the server's id for the connection that ran this statement, so a test can tell whether
// the pool reused a connection or opened a new one.
int64_t ConnectionId(Database& db) {
    QueryDataset q;
    db.OpenDataset(q, "SELECT CONNECTION_ID() AS `id`");
    return q.FieldByName("id").AsInteger();
}

// Waits until the server no longer lists the connection.
void AwaitGone(int64_t id) {
    const std::string count =
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + std::to_string(id) + ";";
    // The server drops a killed or idle connection on its own schedule, so this polls up to 250
    // times at 20 ms (about five seconds) before the final check; Sql returns rows as text lines,
    // so "0\n" is a count of zero.
    for (int i = 0; i < 250 && Sql(count) != "0\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An ASSERT inside a void helper only returns from the helper, so the calling test goes on
    // after a failure here.
    ASSERT_EQ(Sql(count), "0\n");
}

// Reads the whole file into one string; a file that cannot be opened yields an empty string.
std::string FileText(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The temporary directory lives only for this call; the settings are returned by value, so they
// outlive the file they were read from.
DatabaseSettings Load(const std::string& text) {
    TempDir d;
    std::ofstream(d.Path / "db.ini") << text;
    DatabaseSettings s;
    s.LoadIni((d.Path / "db.ini").string());
    return s;
}
} // namespace

TEST(DbIni, WholeNumbersAreDigitsOnly) {
    const DatabaseSettings defaults;
    // Each text goes into Port, PoolSize and StatementTimeout at once; port and poolSize are what
    // those two fields must hold afterwards.
    struct {
        const char* text;
        int32_t port, poolSize;
    } cases[] = {
        {"3307", 3307, 3307},
        {" 3307 ", 3307, 3307},
        {"3,307", 0, defaults.PoolSize}, // a thousands separator: no number, so the default
        {"3.307", 0, defaults.PoolSize},
        {"3 307", 0, defaults.PoolSize},
        {"+3307", 0, defaults.PoolSize},
        {"-1", 0, defaults.PoolSize},
        {"0x10", 0, defaults.PoolSize},
        {"70000", 0, 70000}, // no port, but a number
        {"0", 0, defaults.PoolSize},
    };
    for (const auto& c : cases) {
        // The same text under three keys shows that the same whole-number rule applies to each of
        // them, while each key keeps its own range and default.
        auto s = Load(std::string("[DatabaseConnection]\nPort=") + c.text + "\nPoolSize=" + c.text +
                      "\nStatementTimeout=" + c.text + "\n");
        EXPECT_EQ(s.Port, c.port) << c.text;
        EXPECT_EQ(s.PoolSize, c.poolSize) << c.text;
        // StatementTimeout takes the text only where PoolSize did, which is 3307, " 3307 " (spaces
        // trimmed) and 70000; every other case keeps the default, including "0".
        EXPECT_EQ(s.StatementTimeout,
                  c.poolSize == 3307 || c.poolSize == 70000 ? c.poolSize : defaults.StatementTimeout)
            << c.text;
    }
}

TEST(DbIni, PoolAndTimeoutSettingsAreRead) {
    auto s = Load("[DatabaseConnection]\nPoolSize=4\nPoolTimeout=3\nIdleTimeout=30\nConnectTimeout=2\n"
                  "StatementTimeout=20\nLockWaitTimeout=7\n");
    EXPECT_EQ(s.PoolSize, 4);
    EXPECT_EQ(s.PoolTimeout, 3);
    EXPECT_EQ(s.IdleTimeout, 30);
    EXPECT_EQ(s.ConnectTimeout, 2);
    EXPECT_EQ(s.StatementTimeout, 20);
    EXPECT_EQ(s.LockWaitTimeout, 7);
    // PoolTimeout is read in seconds and becomes milliseconds in the pool options: 3 turns into
    // 3000.
    const PoolOptions o = PoolOptionsOf(s);
    EXPECT_EQ(o.Size, 4);
    EXPECT_EQ(o.BorrowTimeoutMs, 3000);
}

TEST(ConnectionPool, LendsNoMoreThanItsSizeAndTellsWhenAllAreBusy) {
    REQUIRE_DATABASE();
    auto options = PoolOptionsOf(TestDatabase()->Settings());
    // With two connections and a 200 ms borrow timeout, a third borrow waits briefly and then
    // gives up.
    options.Size = 2;
    options.BorrowTimeoutMs = 200;
    ConnectionPool pool(options);
    auto first = pool.Borrow();
    // The second lease is held through a unique_ptr so that it can be given back before the test
    // ends.
    auto second = std::make_unique<ConnectionPool::Lease>(pool.Borrow());
    // Borrowing alone is not counted as open; EnsureOpen makes each lease connect, so both count
    // toward OpenConnections.
    first->EnsureOpen();
    (*second)->EnsureOpen();
    EXPECT_EQ(pool.OpenConnections(), 2);
    try {
        // This waits the full 200 ms for a free connection and then throws PoolBusyError, whose
        // internal text names the pool's size.
        pool.Borrow();
        ADD_FAILURE() << "a third connection was lent";
    } catch (const PoolBusyError& e) {
        EXPECT_NE(e.UserText().find("try again"), std::string::npos) << e.UserText();
        EXPECT_NE(std::string(e.what()).find("All 2 database connections"), std::string::npos) << e.what();
    }
    // Waits counts borrows that found no free connection; BusyRefusals counts those that gave up.
    EXPECT_EQ(pool.Waits(), 1u); // counted for the operator's metrics
    EXPECT_EQ(pool.BusyRefusals(), 1u);
    // Destroying the lease returns its connection to the pool without closing it.
    second.reset(); // given back: lent again, still open
    // The returned connection is lent at once, already connected, so no second wait is counted and
    // no third connection is opened.
    auto third = pool.Borrow();
    EXPECT_TRUE(third->Connected());
    EXPECT_EQ(pool.OpenConnections(), 2);
    EXPECT_EQ(pool.Waits(), 1u);
}

TEST(ConnectionPool, ManySessionsShareTheFewConnectionsOfOnePool) {
    REQUIRE_DATABASE();
    // Every database object made with this SharedResources and equal settings gets the same pool.
    // keeper's pool is the one each thread's objects are compared against.
    auto shared = std::make_shared<SharedResources>();
    auto keeper = TestDatabase(DbPort(), shared);
    keeper->Settings().PoolSize = 3;
    // A 60 s borrow timeout lets the 8 threads queue for the 3 connections instead of failing with
    // PoolBusyError.
    keeper->Settings().PoolTimeout = 60;
    auto pool = keeper->Pool();
    std::mutex m;
    std::set<int64_t> ids;
    std::vector<std::thread> threads;
    // 8 threads × 5 sessions × 4 statements gives 160 statements, all served through at most 3
    // connections.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int session = 0; session < 5; ++session) {
                auto db = TestDatabase(DbPort(), shared);
                db->Settings().PoolSize = 3;
                // The settings must match the keeper's exactly, or the object would get a pool of
                // its own.
                db->Settings().PoolTimeout = 60;
                for (int statement = 0; statement < 4; ++statement) {
                    const auto id = ConnectionId(*db);
                    // The set is shared by all threads, so each insert is made under the lock.
                    std::lock_guard<std::mutex> lock(m);
                    ids.insert(id);
                }
                EXPECT_EQ(db->Pool(), pool);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_GE(ids.size(), 1u);
    // Every connection id seen came from the pool, so there can be no more distinct ids than its
    // size.
    EXPECT_LE(ids.size(), 3u);
    EXPECT_LE(pool->OpenConnections(), 3);
    // Every lease taken by a statement has been returned once the threads are done.
    EXPECT_EQ(pool->Borrowed(), 0);
}

// What one server's database objects share, and what two servers in one process do not.
TEST(ConnectionPool, OneServersDatabasesShareAPoolPerSettingsAndTwoServersShareNone) {
    REQUIRE_DATABASE();
    auto first = std::make_shared<SharedResources>(), second = std::make_shared<SharedResources>();
    auto a = TestDatabase(DbPort(), first), b = TestDatabase(DbPort(), first);
    // alone is made without any SharedResources, so nothing it owns is shared with a or b.
    auto other = TestDatabase(DbPort(), second), alone = TestDatabase();
    auto resized = TestDatabase(DbPort(), first);
    resized->Settings().PoolSize = 2;
    EXPECT_EQ(a->Pool(), b->Pool());
    EXPECT_NE(a->Pool(), other->Pool());
    EXPECT_NE(a->Pool(), alone->Pool());
    // resized shares a's resources but not its PoolSize, and the pool is chosen by settings too.
    EXPECT_NE(a->Pool(), resized->Pool()) << "other settings, another pool";
    // Each server's pool opens connections of its own.
    EXPECT_NE(ConnectionId(*a), ConnectionId(*other));
    EXPECT_EQ(a->Pool()->OpenConnections(), 1);
    EXPECT_EQ(other->Pool()->OpenConnections(), 1);
    // The monitor file too: one writer per file in a server, whatever the database object.
    TempDir d;
    const std::string file = (d.Path / "logs" / "sql-monitor.log").string();
    // Within one SharedResources, asking twice for the same file and arguments returns the same
    // writer.
    EXPECT_EQ(first->Monitor(file, 7), first->Monitor(file, 7));
    EXPECT_NE(first->Monitor(file, 7), second->Monitor(file, 7));
}

TEST(ConnectionPool, IdleConnectionsAreClosed) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    // With an IdleTimeout of 1, the pool closes the connection soon after this statement gives it
    // back.
    db->Settings().IdleTimeout = 1;
    const auto id = ConnectionId(*db);
    AwaitGone(id);
    // AwaitGone only shows the server has dropped the connection; this checks that the pool's own
    // count agrees.
    EXPECT_EQ(db->Pool()->OpenConnections(), 0);
    EXPECT_NE(ConnectionId(*db), id); // opened again when needed
}

TEST(ConnectionPool, AKilledConnectionIsReplacedForReadsAndWrites) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    // Seeds a known row so that the write pass has something to update; the row is deleted again
    // at the end.
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='zzzzzzzzk1';"
        "INSERT INTO korvel_ent_norte.process (Id, Process_Type, User_Id, Parameters_1, Status, Company) "
        "VALUES ('zzzzzzzzk1','TrPayReq','U000000001','before',0,'CMP0000001');");
    // The first pass checks a read after the kill, the second a write. In both, the statement
    // after the kill has to replace the dead connection without raising an error.
    for (const bool write : {false, true}) {
        const auto id = ConnectionId(*db);
        Sql("KILL " + std::to_string(id) + ";");
        AwaitGone(id);
        if (write) {
            // The first statement after the kill is this update; its new value, read back below,
            // shows it ran on a fresh connection.
            db->Execute("UPDATE korvel_ent_norte.`process` SET `Parameters_1`=? WHERE `Id`=?",
                        {"after the kill", "zzzzzzzzk1"});
            EXPECT_EQ(Sql("SELECT Parameters_1 FROM korvel_ent_norte.process WHERE Id='zzzzzzzzk1';"),
                      "after the kill\n");
        }
        // In the read pass, this ConnectionId is itself the first statement after the kill.
        EXPECT_NE(ConnectionId(*db), id) << write;
        EXPECT_TRUE(db->Connected());
    }
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='zzzzzzzzk1';");
}

TEST(QueryDataset, AFailedQueryLeavesTheDatasetClosed) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    QueryDataset q;
    // A missing table, a syntax error and an unknown column, each one a failure of the statement
    // alone.
    for (const char* bad : {"SELECT * FROM *database*.`no_such_table`", "SELEKT 1",
                            "SELECT `Nope` FROM *database*.`process`"}) {
        // The dataset is first opened on a query that works, so a later failure has to close it
        // rather than leave the earlier rows readable.
        db->OpenDataset(q, "SELECT `Id` FROM *database*.`process` WHERE `Id`='0000000a08'");
        ASSERT_TRUE(q.Active());
        EXPECT_THROW(db->OpenDataset(q, bad), std::runtime_error) << bad;
        EXPECT_FALSE(q.Active()) << bad;
        EXPECT_EQ(q.RecordCount(), 0) << bad;
        EXPECT_THROW(q.FieldByName("Id"), std::runtime_error) << bad;
        EXPECT_TRUE(db->Connected()) << bad; // an error of the statement, not of the connection
    }
}

namespace {

// A connection of its own, beside the tested database object's, as an operator's would be
// (for LOCK TABLES and the like).
void OpenAsMaintenance(DatabaseConnection& maintenance) {
    // Only sets the provider, address and credentials; the connection is made when Execute is
    // first called on it.
    maintenance.ProviderName = "MYSQL";
    maintenance.Server = "127.0.0.1";
    maintenance.Port = DbPort();
    maintenance.Username = "korvel";
    maintenance.Password = "korvel-demo";
}

} // namespace

TEST(Timeouts, ALockedTableOrALongStatementEndsWithAClearMessage) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    // Both limits are far below SLEEP(20), so all three cases end in a timeout and not in a
    // result.
    db->Settings().LockWaitTimeout = 1;
    db->Settings().StatementTimeout = 2;
    DatabaseConnection maintenance;
    OpenAsMaintenance(maintenance);
    const std::string read = "SELECT `Id` FROM *database*.`process` WHERE `Id`='0000000a08'";
    struct {
        const char* what;
        bool lock;
        std::string sql;
    } cases[] = {
        {"a read of a locked table", true, read},
        {"a write to a locked table", true,
         "UPDATE korvel_ent_norte.`process` SET `Status`=`Status` WHERE 1=0"},
        {"a statement running too long", false, "SELECT SLEEP(20) AS `s`"},
    };
    for (const auto& c : cases) {
        QueryDataset q;
        // Opening a working read first makes the check below mean that the timed-out statement
        // closed the dataset.
        db->OpenDataset(q, read);
        ASSERT_TRUE(q.Active());
        // A WRITE lock held by another connection blocks both reads and writes from db's
        // connection. The UPDATE matches no rows (WHERE 1=0) but still has to wait for the lock.
        if (c.lock) maintenance.Execute("LOCK TABLES korvel_ent_norte.`process` WRITE");
        try {
            db->OpenDataset(q, c.sql);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const StatementTimeoutError& e) {
            EXPECT_NE(e.UserText().find("did not answer in time"), std::string::npos) << e.UserText();
        }
        EXPECT_FALSE(q.Active()) << c.what;
        // The lock has to be released before the next read, or that read would also time out.
        if (c.lock) maintenance.Execute("UNLOCK TABLES");
        db->OpenDataset(q, read); // the connection serves the next statement
        EXPECT_EQ(q.RecordCount(), 1) << c.what;
    }
}

// A write whose connection is lost after it reached the server may have been done: it is
// not repeated, and the user is told to check.
TEST(Outage, AWriteLostOnTheWayIsNotRepeatedAndSaysItMayHaveBeenDone) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    // The limits are long so that the insert is still waiting on the lock when it gets killed,
    // instead of timing out first.
    db->Settings().LockWaitTimeout = 60;
    db->Settings().StatementTimeout = 60;
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='zzzzzzzzw1';");
    DatabaseConnection maintenance;
    OpenAsMaintenance(maintenance);
    // While the lock is held, the INSERT reaches the server and blocks there, which is the "may
    // have been done" case.
    maintenance.Execute("LOCK TABLES korvel_ent_norte.`process` WRITE");
    std::string userText;
    // Only DatabaseUnavailableError is caught; any other exception would leave the thread uncaught
    // and end the process through std::terminate.
    std::thread writer([&] {
        try {
            db->Execute("INSERT INTO korvel_ent_norte.`process` (`Id`,`Process_Type`,`User_Id`,`Company`) "
                        "VALUES (?,'TrPayReq','U000000001','CMP0000001')",
                        {"zzzzzzzzw1"});
        } catch (const DatabaseUnavailableError& e) {
            userText = e.UserText();
        }
    });
    // The write waits for the lock; its connection is ended from outside.
    const std::string waiting = "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO "
                                "korvel_ent_norte.`process`%';";
    std::string id;
    // Polls for the blocked INSERT in the process list, up to 500 × 20 ms; Sql returns an empty
    // string when no row matches.
    for (int i = 0; i < 500 && (id = Sql(waiting)).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(id.empty());
    Sql("KILL " + id + ";");
    writer.join();
    // The lock is released only after the writer has finished, so the insert cannot complete
    // before its connection is killed.
    maintenance.Execute("UNLOCK TABLES");
    EXPECT_NE(userText.find("may or may not have been saved"), std::string::npos) << userText;
    // No row means the insert was not sent again on a new connection after the loss.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM korvel_ent_norte.process WHERE Id='zzzzzzzzw1';"), "0\n");
    // After the loss the object stays disconnected until the next statement needs a connection.
    EXPECT_FALSE(db->Connected());
    EXPECT_GT(ConnectionId(*db), 0); // the next statement works, on a new connection
    EXPECT_TRUE(db->Connected());
}

TEST(Outage, ASessionWorksAgainWhenTheServerIsBackWithoutANewLogin) {
    REQUIRE_DATABASE();
    SpareDatabaseServer spare;
    AppFolder app;
    // The session reads its settings from this db.ini and points at the test's own server;
    // ConnectTimeout=2 keeps the attempts made during the outage short.
    app.WriteDbIni(
        "[DatabaseConnection]\nProvider=MySQL\nServer=127.0.0.1\nPort=" + std::to_string(spare.Port) +
        "\nUser=korvel\nPassword=korvel-demo\nConnectTimeout=2\n[GlobalDatabase]\nDatabase=korvel_global\n");
    UserSession s(SessionSettings{app.Str()});
    // The token's user, entity database and company fill *userid*, *database* and *company* in the
    // statements below.
    s.SetSecurityTokenUser(CompactJwt(
        R"({"UserId":"U000000001","EntityDatabase":"korvel_ent_norte","CompanyId":"CMP0000001"})"));
    auto& q = *s.RequestsDataset;
    const std::string list = "SELECT `Id` FROM *database*.`process` WHERE `User_Id`='*userid*'";
    const std::string insert = "INSERT INTO *database*.`process` (`Id`,`Process_Type`,`User_Id`,`Status`,"
                               "`Company`) VALUES (?,'TrPayReq','*userid*',0,'*company*')";
    auto count = [&](const std::string& id) {
        QueryDataset c;
        s.Db->OpenDataset(c, "SELECT COUNT(*) AS `n` FROM *database*.`process` WHERE `Id`='" + id + "'");
        return c.FieldByName("n").AsInteger();
    };
    s.Db->OpenDataset(q, list);
    // Rows the user has before the outage; after the restart exactly one more is expected.
    const int before = q.RecordCount();

    spare.Stop();
    // The read fails with DatabaseUnavailableError and closes the session's dataset.
    EXPECT_THROW(s.Db->OpenDataset(q, list), DatabaseUnavailableError);
    EXPECT_FALSE(q.Active());
    try {
        s.Db->Execute(s.Db->RewriteTemplate(insert, "", "", ""), {"zzzzzzzzo1"});
        ADD_FAILURE() << "a write without a server";
    } catch (const UserFacingError& e) {
        // The failed write is caught by its UserFacingError base, and its user text says the
        // server cannot be reached.
        EXPECT_NE(e.UserText().find("cannot be reached"), std::string::npos) << e.UserText();
    }
    EXPECT_FALSE(s.Db->Connected());

    // The same session object carries on after the restart, without a new SetSecurityTokenUser.
    spare.Start();
    // The same session writes and reads again, on new connections.
    s.Db->Execute(s.Db->RewriteTemplate(insert, "", "", ""), {"zzzzzzzzo2"});
    s.Db->OpenDataset(q, list);
    EXPECT_TRUE(s.Db->Connected());
    EXPECT_EQ(q.RecordCount(), before + 1);
    EXPECT_EQ(count("zzzzzzzzo1"), 0); // nothing left of the write that failed
    EXPECT_EQ(count("zzzzzzzzo2"), 1);
}

TEST(MonitorLog, ADaysFileIsArchivedAndArchivesPastThePurgeAgeGo) {
    REQUIRE_DATABASE();
    TempDir d;
    const fs::path logs = d.Path / "logs", file = logs / "sql-monitor.log";
    fs::create_directories(logs);
    // A file started two days ago, as the log marks its files, and an archive of long ago.
    const Poco::Timestamp twoDaysAgo = Poco::Timestamp() - Poco::Timespan(2, 0, 0, 0, 0);
    std::ofstream(file) << "# Log file created/rotated "
                        << Poco::DateTimeFormatter::format(twoDaysAgo, Poco::DateTimeFormat::RFC1036_FORMAT)
                        << "\nSELECT 'from two days ago'\n";
    const fs::path ancient = logs / "sql-monitor.log.20200101000000000";
    std::ofstream(ancient) << "SELECT 'ancient'\n";
    // The archive's name follows the archive pattern, and its modification time is set 30 days
    // back.
    fs::last_write_time(ancient, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));

    auto db = TestDatabase();
    // The monitor is switched on and pointed at the file before the statement, so that statement's
    // write is what triggers archiving and purging.
    db->SetMonitorActive();
    db->SetMonitorFile(file.string(), 7);
    ConnectionId(*db);

    EXPECT_FALSE(fs::exists(ancient));
    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(logs))
        if (e.path() != file) archives.push_back(e.path());
    // The only archive left is the renamed two-day-old file; the ancient one is gone.
    ASSERT_EQ(archives.size(), 1u);
    // rfind with position 0 checks that the name begins with the prefix.
    EXPECT_EQ(archives[0].filename().string().rfind("sql-monitor.log.", 0), 0u) << archives[0];
    EXPECT_NE(FileText(archives[0]).find("from two days ago"), std::string::npos);
    const std::string today = FileText(file);
    EXPECT_NE(today.find("SELECT CONNECTION_ID()"), std::string::npos) << today;
    EXPECT_EQ(today.find("from two days ago"), std::string::npos) << today;
}
