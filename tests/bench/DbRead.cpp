// Read-path benchmark: the payment request list query (20 rows) run the ways the server
// could run it, interleaved in one run against one MariaDB, with the client's and the
// server's CPU per query. Asserts nothing.
//   db-read [QUERIES]   (KORVEL_TEST_DB_PORT and KORVEL_TEST_DB_SOCKET name the server)
// DB_READ_ONLY=N runs the N-th way alone (for a profiler); DB_READ_NO_TIMEOUTS=1 runs the
// server's path without its statement time-outs (and so without the client's read time-out).
#include "db/Database.h"
#include "lib/NullSafe.h"
#include "tests/support/TestSupport.h"

#include <Poco/Data/LOB.h>
#include <Poco/Data/MySQL/Connector.h>
#include <Poco/Data/RecordSet.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/String.h>
#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>

using namespace testsupport;
using namespace korvel;
using namespace Poco::Data::Keywords;

namespace {
// Every way must return exactly this many rows: main inserts kRows rows before timing and stops
// with "wrong row count" if any way's first List() returns a different number.
constexpr int kRows = 20;
// Bound into PocoTuned's statement and assigned to KorvelNow's scope, while kAllColumns,
// kUsedColumns and the INSERTs in main spell the same values out literally, so a change here must
// be made in all of them.
const char* kUser = "UBENCH0001";
const char* kCompany = "CMPBENCH01";

// What a list page keeps of a row.
struct Row {
    std::string Id, Description;
    int64_t Status = 0;
};

// The list query as the store wrote it before: every column of the request.
const std::string kAllColumns =
    "SELECT `Process_Type`,`User_Id`,`Parameters_0`,`Parameters_1`,`Parameters_2`,`Status`,"
    "`Last_Status_Info`,`Request_DateTime`,`Company`,`Id` FROM korvel_ent_norte.`process` WHERE "
    "`User_Id`='UBENCH0001' and `Company`='CMPBENCH01' and `Process_Type`='TrPayReq' ; ";
// Only what the page shows.
const std::string kUsedColumns = "SELECT `Parameters_1`,`Status`,`Id` FROM korvel_ent_norte.`process` WHERE "
                                 "`User_Id`='UBENCH0001' and `Company`='CMPBENCH01' and "
                                 "`Process_Type`='TrPayReq' ; ";

// Sums the user and system CPU time of the calling thread only, in microseconds; for example 1 s
// of user time and 250000 µs of system time give 1.25e6. The load generator's other threads are
// not counted.
double ThreadCpuMicros() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// The server's CPU time, from its process (same machine).
long ServerPid() {
    // Asks the server where its pid file is and reads the process id from it, so the server must
    // run on this machine. The trailing newlines of the Sql() answer are cut off before the path
    // is opened.
    std::string file = Sql("SELECT @@pid_file;");
    file.erase(file.find_last_not_of("\n") + 1);
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return pid;
}
// Reads /proc/PID/stat. The command name in parentheses may hold spaces, so parsing starts two
// characters after the last ')', where field 3 (the state) begins. Fields 14 and 15 are user and
// system time in clock ticks; for example 150 + 50 ticks at 100 ticks per second give 2e6 µs.
double ProcessCpuMicros(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    // i counts the stat fields from 3, so it stops once field 15 is read or the stream runs out;
    // missing fields leave utime and stime at 0.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// As the server read it before: POCO Data, every column, a RecordSet turned into values,
// columns found by a linear search letter case aside.
struct PocoAsUsed {
    Poco::Data::Session Session;
    PocoAsUsed(const std::string& cs) : Session("MySQL", cs) {}
    // Null is checked before the type. 32- and 64-bit integers both become Int64. BLOB and CLOB
    // contents are copied byte for byte, and any other type is converted to text.
    static lib::Value FromVar(const Poco::Data::RecordSet& rs, size_t col, size_t row) {
        if (rs.isNull(col, row)) return lib::Value::Null();
        const Poco::Dynamic::Var& v = rs.value(col, row);
        switch (rs.columnType(col)) {
        case Poco::Data::MetaColumn::FDT_INT32:
        case Poco::Data::MetaColumn::FDT_INT64:
            return lib::Value(v.convert<Poco::Int64>());
        case Poco::Data::MetaColumn::FDT_BLOB:
        case Poco::Data::MetaColumn::FDT_CLOB:
            if (v.type() == typeid(Poco::Data::BLOB)) {
                const auto& b = v.extract<Poco::Data::BLOB>();
                return lib::Value(std::string(b.rawContent(), b.rawContent() + b.size()));
            }
            if (v.type() == typeid(Poco::Data::CLOB)) {
                const auto& b = v.extract<Poco::Data::CLOB>();
                return lib::Value(std::string(b.rawContent(), b.rawContent() + b.size()));
            }
            return lib::Value(v.convert<std::string>());
        case Poco::Data::MetaColumn::FDT_TIMESTAMP:
            return lib::Value(v.convert<Poco::DateTime>());
        default:
            return lib::Value(v.convert<std::string>());
        }
    }
    // The statement is built and executed anew on every call. Every column of every row is turned
    // into a Value before the three fields this benchmark needs are picked out.
    std::vector<Row> List() {
        Poco::Data::Statement st(Session);
        st << kAllColumns;
        st.execute();
        Poco::Data::RecordSet rs(st);
        std::vector<std::string> columns;
        for (size_t c = 0; c < rs.columnCount(); ++c)
            columns.push_back(rs.columnName(c));
        std::vector<std::vector<lib::Value>> rows;
        for (size_t r = 0; r < rs.rowCount(); ++r) {
            std::vector<lib::Value> values;
            for (size_t c = 0; c < rs.columnCount(); ++c)
                values.push_back(FromVar(rs, c, r));
            rows.push_back(std::move(values));
        }
        // Each lookup walks the column names, comparing them without regard to letter case, so
        // every row costs three such walks. An unknown name throws.
        auto field = [&](const std::vector<lib::Value>& row, const char* name) {
            for (size_t c = 0; c < columns.size(); ++c)
                if (Poco::icompare(columns[c], name) == 0) return row[c];
            throw std::runtime_error("no column");
        };
        std::vector<Row> out;
        for (const auto& row : rows)
            out.push_back({lib::NullAsEmpty(field(row, "Id")).AsString(),
                           lib::NullAsEmpty(field(row, "Parameters_1")).AsString(),
                           lib::NullAsZero(field(row, "Status")).AsInteger()});
        return out;
    }
};

// POCO Data at its best for this query: the used columns only, one statement prepared
// once on the connection, values bound straight into vectors.
struct PocoTuned {
    Poco::Data::Session Session;
    std::vector<std::string> Ids, Descriptions;
    std::vector<Poco::Int64> Statuses;
    Poco::Data::Statement Statement;
    // The statement is prepared once here with its inputs and outputs bound. IFNULL makes a null
    // description arrive as '' and a null status as 0, so the vectors hold plain values.
    PocoTuned(const std::string& cs)
        : Session("MySQL", cs),
          Statement((Session << "SELECT `Id`,IFNULL(`Parameters_1`,''),IFNULL(`Status`,0) FROM "
                                "korvel_ent_norte.`process` WHERE `User_Id`=? and `Company`=? and "
                                "`Process_Type`='TrPayReq'",
                     use(user_), use(company_), into(Ids), into(Descriptions), into(Statuses))) {}
    std::string user_ = kUser, company_ = kCompany;
    std::vector<Row> List() {
        // Emptied first so that after execute() the three vectors hold only this run's rows, with
        // index i of each one belonging to the same row.
        Ids.clear();
        Descriptions.clear();
        Statuses.clear();
        Statement.execute();
        std::vector<Row> out;
        out.reserve(Ids.size());
        for (size_t i = 0; i < Ids.size(); ++i)
            out.push_back({Ids[i], Descriptions[i], Statuses[i]});
        return out;
    }
};

// The server's own path now: the session's database object and dataset, through the pool.
struct KorvelNow {
    db::Database Db;
    db::QueryDataset Dataset;
    KorvelNow(int port) {
        auto& s = Db.Settings();
        s.Server = "127.0.0.1";
        s.Port = port;
        s.UserName = "korvel";
        s.Password = "korvel-demo";
        // Only the presence of the variable is tested, so even DB_READ_NO_TIMEOUTS=0 turns both
        // time-outs off.
        if (std::getenv("DB_READ_NO_TIMEOUTS")) s.StatementTimeout = s.LockWaitTimeout = 0;
        // The query in List() writes *database*, *userid* and *company* where the other ways write
        // the literal names. The row-count check in main confirms that it still finds the seeded
        // rows.
        Db.Scope().Assign("korvel_ent_norte", "", kCompany, kUser, "");
    }
    std::vector<Row> List() {
        Db.OpenDataset(Dataset, "SELECT `Parameters_1`,`Status`,`Id` FROM *database*.`process` WHERE "
                                "`User_Id`='*userid*' and `Company`='*company*' and "
                                "`Process_Type`='TrPayReq' ; ");
        // Read as the request store reads a row.
        auto text = [&](const char* column) {
            const lib::Value& v = Dataset.FieldByName(column);
            // Text values are taken straight out of the Value. Any other kind of value goes
            // through lib::NullAsEmpty and AsString.
            return v.IsText() ? std::get<std::string>(v.Data()) : lib::NullAsEmpty(v).AsString();
        };
        std::vector<Row> out;
        out.reserve(Dataset.RecordCount());
        for (Dataset.First(); !Dataset.Eof(); Dataset.Next())
            out.push_back({text("Id"), text("Parameters_1"),
                           lib::NullAsZero(Dataset.FieldByName("Status")).AsInteger()});
        return out;
    }
};

// The floor: the client library's text protocol, the used columns copied out.
struct ConnectorFloor {
    // mysql_init runs during member initialisation, before the constructor body connects. No
    // default database is given, which is why kUsedColumns names the schema with the table. A
    // failed connection throws with the client library's message.
    MYSQL* Mysql = mysql_init(nullptr);
    ConnectorFloor(int port) {
        mysql_options(Mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (!mysql_real_connect(Mysql, "127.0.0.1", "korvel", "korvel-demo", nullptr, port, nullptr, 0))
            throw std::runtime_error(mysql_error(Mysql));
    }
    ~ConnectorFloor() { mysql_close(Mysql); }
    std::vector<Row> List() {
        if (mysql_real_query(Mysql, kUsedColumns.data(), kUsedColumns.size()))
            throw std::runtime_error(mysql_error(Mysql));
        MYSQL_RES* res = mysql_store_result(Mysql);
        std::vector<Row> out;
        out.reserve(mysql_num_rows(res));
        while (MYSQL_ROW r = mysql_fetch_row(res)) {
            unsigned long* len = mysql_fetch_lengths(res);
            // The columns arrive in kUsedColumns order, Parameters_1, Status, Id, so r[2] is the
            // Id. The lengths are used so that no byte is cut off. Only the description and status
            // are checked for null, and the status text is parsed with atoll.
            out.push_back({std::string(r[2], len[2]), r[0] ? std::string(r[0], len[0]) : std::string(),
                           r[1] ? std::atoll(r[1]) : 0});
        }
        mysql_free_result(res);
        return out;
    }
};

// Client, Server and Wall are microsecond totals summed over all rounds, and Queries is the number
// of List() calls timed. RoundClient keeps one client-CPU-per-query figure per round for the
// median.
struct Way {
    const char* Name;
    std::function<std::vector<Row>()> List;
    double Client = 0, Server = 0, Wall = 0;
    long Queries = 0;
    std::vector<double> RoundClient; // client CPU per query in each round
};

// Sorts a copy and takes the upper middle element; with 30 rounds that is index 15, the 16th
// smallest.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
} // namespace

int main(int argc, char** argv) {
    if (DbPort() == 0) {
        std::cerr << "set KORVEL_TEST_DB_PORT and KORVEL_TEST_DB_SOCKET to a MariaDB with the schema\n";
        return 2;
    }
    // Defaults to 3000 queries. A non-numeric argument makes std::stoi throw.
    const int queries = argc > 1 ? std::stoi(argv[1]) : 3000;
    // Clears earlier benchmark rows, then adds kRows rows with ids "bnch000001" and so on. Their
    // long Last_Status_Info gives the all-columns way extra bytes to carry.
    std::string rows = "DELETE FROM korvel_ent_norte.process WHERE User_Id='UBENCH0001';";
    for (int i = 1; i <= kRows; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "bnch%06d", i);
        rows += std::string("INSERT INTO korvel_ent_norte.process (Id,Process_Type,User_Id,Parameters_0,"
                            "Parameters_1,Parameters_2,Status,Last_Status_Info,Request_DateTime,Company) "
                            "VALUES ('") +
                id + "','TrPayReq','UBENCH0001','PI','Reembolso de viáticos número " + std::to_string(i) +
                "','',10,REPEAT('estado ',30),NOW(),'CMPBENCH01');";
    }
    Sql(rows);
    // Has to come before the first Session("MySQL", ...) below, which is constructed inside
    // PocoAsUsed.
    Poco::Data::MySQL::Connector::registerConnector();
    const std::string cs = "host=127.0.0.1;port=" + std::to_string(DbPort()) +
                           ";user=korvel;password=korvel-demo;db=;compress=false;auto-reconnect=false;"
                           "secure-auth=true;character-set=utf8mb4";
    PocoAsUsed asUsed(cs);
    PocoTuned tuned(cs);
    KorvelNow now(DbPort());
    ConnectorFloor floor(DbPort());
    std::vector<Way> ways = {
        {"POCO Data as used before (all columns, RecordSet)", [&] { return asUsed.List(); }},
        {"POCO Data tuned (used columns, prepared once, vectors)", [&] { return tuned.List(); }},
        {"Korvel now (pool, dataset, text protocol, hash lookup)", [&] { return now.List(); }},
        {"Connector/C text protocol floor", [&] { return floor.List(); }}};
    // The index counts from 0 in the order of the list above, and ways.at throws for an index past
    // the end. The remaining way also becomes the base of the ratios, so both of its ratios print
    // as 1.00x.
    if (const char* only = std::getenv("DB_READ_ONLY")) {
        Way w = ways.at(std::stoul(only));
        ways = {w};
    }
    // This check is also a warm-up: each way runs once before any timing starts.
    for (auto& w : ways)
        if (w.List().size() != kRows) throw std::runtime_error(std::string(w.Name) + ": wrong row count");
    const long server = ServerPid();
    // Interleaved rounds, so drift of the machine's load falls on every way alike.
    const int rounds = 30, perRound = std::max(1, queries / rounds);
    for (int round = 0; round < rounds; ++round)
        for (auto& w : ways) {
            // The server's CPU delta counts everything the server process did in the window, not
            // only this query.
            const double c0 = ThreadCpuMicros(), s0 = ProcessCpuMicros(server);
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < perRound; ++i)
                w.List();
            w.Wall +=
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            const double client = ThreadCpuMicros() - c0;
            w.Client += client;
            w.RoundClient.push_back(client / perRound);
            w.Server += ProcessCpuMicros(server) - s0;
            w.Queries += perRound;
        }
    Sql("DELETE FROM korvel_ent_norte.process WHERE User_Id='UBENCH0001';");
    // Normally the Connector/C floor, as the last entry. Both means and medians are taken relative
    // to it.
    const Way& base = ways.back();
    const double floorClient = base.Client / base.Queries, floorMedian = Median(base.RoundClient);
    std::cout << "list query, " << kRows << " rows, " << base.Queries << " queries per way in " << rounds
              << " interleaved rounds; client CPU as mean and as median of the rounds\n"
              << std::left << std::setw(58) << "way" << std::right << std::setw(11) << "client us"
              << std::setw(11) << "median us" << std::setw(11) << "server us" << std::setw(10) << "wall us"
              << std::setw(14) << "client/floor" << std::setw(14) << "median/floor\n";
    for (const auto& w : ways)
        std::cout << std::left << std::setw(58) << w.Name << std::right << std::fixed << std::setprecision(1)
                  << std::setw(11) << w.Client / w.Queries << std::setw(11) << Median(w.RoundClient)
                  << std::setw(11) << w.Server / w.Queries << std::setw(10) << w.Wall / w.Queries
                  << std::setw(13) << std::setprecision(2) << (w.Client / w.Queries) / floorClient << "x"
                  << std::setw(12) << Median(w.RoundClient) / floorMedian << "x\n";
    return 0;
}
