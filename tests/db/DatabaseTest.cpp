// The database object and the user session against the private MariaDB.
#include "db/Database.h"
#include "lib/NullSafe.h"
#include "lib/Passwords.h"
#include "lib/TextCipher.h"
#include "session/UserSession.h"
#include "tests/db/TestDatabase.h"
#include "tests/support/TestSupport.h"

#include <Poco/String.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace korvel::lib;
using namespace korvel::db;
using namespace korvel::session;

using namespace testsupport;
using dbtest::TestDatabase;

namespace {
// Writes the text to a temporary db.ini and loads it into default settings; the settings are
// returned after the directory is gone.
DatabaseSettings Load(const std::string& text) {
    TempDir d;
    std::ofstream(d.Path / "db.ini") << text;
    DatabaseSettings p;
    p.LoadIni((d.Path / "db.ini").string());
    return p;
}

std::string FullDbIni() {
    // Both Password and PasswordEncrypt are set, to different values, so the result shows which of
    // the two wins.
    return "[DatabaseConnection]\nProvider=MySql\nServer=db.local\nUser=u\nPassword=clear\nPasswordEncrypt=" +
           EncryptBase64("other", kConfigurationCipherKey) +
           "\nPort=3310\nMonitor=TRUE\nDatabase=ignored\n[GlobalDatabase]\nDatabase=glob\n";
}
std::string OddDbIni() {
    // Password is empty, so the encrypted value is used; the non-ASCII text checks that the cipher
    // round trip keeps its bytes.
    return "[DatabaseConnection]\nProvider=SQLite\nPassword=\nPasswordEncrypt=" +
           EncryptBase64("s3cret ñ", kConfigurationCipherKey) + "\nPort=abc\nMonitor=yes\n";
}
} // namespace

TEST(DbIni, ReadsTheConnectionSettings) {
    auto p = Load(FullDbIni());
    EXPECT_EQ(p.ProviderName, DatabaseProvider::MySql);
    EXPECT_EQ(p.Server, "db.local");
    EXPECT_EQ(p.Port, 3310);
    EXPECT_TRUE(p.MonitorActive);
    // GlobalDatabase comes from its own section, not from the Database key of
    // [DatabaseConnection].
    EXPECT_EQ(p.GlobalDatabase, "glob");
}

TEST(DbIni, ClearPasswordWinsOverPasswordEncrypt) {
    EXPECT_EQ(Load(FullDbIni()).Password, "clear"); // PasswordEncrypt not read when Password is set
}

TEST(DbIni, DatabaseIsNotReadFromTheFile) {
    EXPECT_EQ(Load(FullDbIni()).Database, "");
}

TEST(DbIni, PasswordEncryptIsReadWhenPasswordIsEmpty) {
    auto e = Load(OddDbIni());
    EXPECT_EQ(e.Password, "s3cret ñ");
    // Once decrypted into Password, the encrypted form is not kept.
    EXPECT_EQ(e.PasswordEncrypt, "");
}

TEST(DbIni, UnknownProviderLeavesMySql) {
    EXPECT_EQ(Load(OddDbIni()).ProviderName, DatabaseProvider::MySql); // one L: not recognised
}

TEST(DbIni, PortThatIsNoNumberIsZero) {
    // "abc" is not all digits, and such text leaves Port at 0.
    EXPECT_EQ(Load(OddDbIni()).Port, 0);
}

TEST(DbIni, MonitorOnlyForTrue) {
    // "yes" is not "TRUE", so the monitor stays off.
    EXPECT_FALSE(Load(OddDbIni()).MonitorActive);
}

TEST(DbIni, ProvidersByNameLetterCaseAside) {
    struct {
        const char* text;
        DatabaseProvider p;
    } providers[] = {{"SQLLITE", DatabaseProvider::SQLite},
                     {"mssql", DatabaseProvider::SqlServer},
                     {"Oracle", DatabaseProvider::Oracle},
                     {"Monitor=1", DatabaseProvider::MySql}};
    for (const auto& c : providers)
        EXPECT_EQ(Load(std::string("[DatabaseConnection]\nProvider=") + c.text + "\n").ProviderName, c.p)
            << c.text;
}

TEST(DbIni, MissingFileIsAnErrorAndChangesNothing) {
    DatabaseSettings untouched;
    untouched.Server = "kept";
    // The file cannot be read, so LoadIni throws before changing any field.
    EXPECT_THROW(untouched.LoadIni("/nonexistent/db.ini"), std::runtime_error);
    EXPECT_EQ(untouched.Server, "kept");
}

TEST(Database, FailedFirstUseIsTriedAgainOnTheNext) {
    REQUIRE_DATABASE();
    // The first connection attempt fails, and the failure must not stick: once Port is corrected,
    // the next statement connects.
    auto db = TestDatabase(FreePort()); // nothing listens there
    QueryDataset q;
    EXPECT_THROW(db->OpenDataset(q, "SELECT 1"), std::runtime_error);
    EXPECT_FALSE(db->Connected());
    db->Settings().Port = DbPort();
    db->OpenDataset(q, "SELECT 1 AS `one`, CONNECTION_ID() AS `id`");
    EXPECT_TRUE(db->Connected());
    EXPECT_EQ(q.FieldByName("one").AsInteger(), 1);
}

TEST(Database, ConnectsOnceAndKeepsTheConnection) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    QueryDataset q;
    db->OpenDataset(q, "SELECT 1 AS `one`, CONNECTION_ID() AS `id`");
    const auto first = q.FieldByName("id").AsInteger();
    db->OpenDataset(q, "SELECT 2 AS `two`, CONNECTION_ID() AS `id`");
    // Both statements report the same connection id.
    EXPECT_EQ(q.FieldByName("id").AsInteger(), first); // no second connection
    EXPECT_EQ(
        Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + std::to_string(first) + ";"),
        "1\n");
}

// A statement with bound values is prepared once per connection and run again as it is; one
// that failed is prepared afresh; rows nobody reads never block the connection.
TEST(Database, StatementsWithValuesArePreparedOncePerConnection) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    // With a pool of one, the status queries and the tested statements share a connection, so SHOW
    // SESSION STATUS counts exactly that connection's prepares and executes.
    db->Settings().PoolSize = 1; // every statement on the one connection
    auto counter = [&](const char* name) {
        const RowSet r = db->Select(std::string("SHOW SESSION STATUS LIKE '") + name + "'");
        // SHOW STATUS yields name and value columns, and Cells is flattened by row, so Cells[1] is
        // the value.
        return std::stoll(r.Cells.at(1).AsString());
    };
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id IN ('zzzzzzzzp1','zzzzzzzzp2');");
    const std::string insert = "INSERT INTO korvel_ent_norte.`process` (`Id`,`Process_Type`,`User_Id`,"
                               "`Parameters_1`,`Company`) VALUES (?,'TrPayReq','U000000001',?,'CMP0000001')";
    const std::string select = "SELECT `Parameters_1` FROM korvel_ent_norte.`process` WHERE `Id`=?";
    struct Step {
        const char* What;
        std::function<void()> Run;
        // Expected growth of the two server counters during the step: for example, 1 and 1 for a
        // first insert, then 0 and 1 when it is run again.
        long long Prepares, Executes; // more than before the step
    } steps[] = {
        {"a new statement",
         [&] {
             db->Execute(insert, {Value("zzzzzzzzp1"), Value("first")});
         },
         1, 1},
        {"the same again, other values",
         [&] {
             db->Execute(insert, {Value("zzzzzzzzp2"), Value("second")});
         },
         0, 1},
        {"a failure (the id is taken)",
         [&] {
             // The execute still reaches the server (one execute, no prepare), but the failed
             // statement is not kept for reuse.
             EXPECT_THROW(db->Execute(insert, {Value("zzzzzzzzp1"), Value("x")}), DuplicateKeyError);
         },
         0, 1},
        {"after the failure, prepared afresh",
         [&] {
             db->Execute("DELETE FROM korvel_ent_norte.`process` WHERE `Id`=?", {Value("zzzzzzzzp2")});
             // Two prepares: the DELETE is new, and the insert is prepared afresh after its
             // failure.
             db->Execute(insert, {Value("zzzzzzzzp2"), Value("third")});
         },
         2, 2},
        {"rows nobody reads, then a read",
         [&] {
             // Execute on a SELECT leaves its rows unread; the Select right after must still work
             // on the same connection.
             db->Execute(select, {Value("zzzzzzzzp1")});
             const RowSet r = db->Select(select, {Value("zzzzzzzzp2")});
             EXPECT_EQ(r.Cells.at(0).AsString(), "third");
         },
         1, 2},
    };
    for (auto& step : steps) {
        const long long prepares = counter("Com_stmt_prepare"), executes = counter("Com_stmt_execute");
        step.Run();
        EXPECT_EQ(counter("Com_stmt_prepare") - prepares, step.Prepares) << step.What;
        EXPECT_EQ(counter("Com_stmt_execute") - executes, step.Executes) << step.What;
    }
    // Many different statements: the oldest give way, and every one still reads right.
    for (int n = 0; n < 40; ++n) {
        // Each n makes a different statement text, so 40 new statements are prepared on the one
        // connection.
        const RowSet r = db->Select("SELECT ? + " + std::to_string(n) + " AS `sum`", {Value(int64_t{1})});
        EXPECT_EQ(r.Cells.at(0).AsString(), std::to_string(n + 1));
    }
    // The step-five select may have given way among the 40; it still returns the first row's
    // value.
    EXPECT_EQ(db->Select(select, {Value("zzzzzzzzp1")}).Cells.at(0).AsString(), "first");
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id IN ('zzzzzzzzp1','zzzzzzzzp2');");
}

TEST(Database, MonitorRecordsEveryStatement) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    db->SetMonitorActive();
    QueryDataset q;
    db->OpenDataset(q, "SELECT 1 AS `one`, CONNECTION_ID() AS `id`");
    db->OpenDataset(q, "SELECT 2 AS `two`, CONNECTION_ID() AS `id`");
    // One line per statement, in order, so the second line holds the second SELECT.
    ASSERT_EQ(db->MonitorLines().size(), 2u);
    EXPECT_NE(db->MonitorLines()[1].find("SELECT 2 AS `two`"), std::string::npos);
}

TEST(Database, ProviderWithoutDriverIsAnError) {
    REQUIRE_DATABASE();
    auto other = TestDatabase();
    // SqlServer is recognised as a provider but has no driver here, so using it fails.
    other->Settings().ProviderName = DatabaseProvider::SqlServer;
    QueryDataset q;
    EXPECT_THROW(other->OpenDataset(q, "SELECT 1"), std::runtime_error);
}

TEST(Database, NullIsToldApartFromEmptyValues) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    QueryDataset q;
    // A NULL status is told apart from an empty value.
    db->OpenDataset(
        q, "SELECT `Parameters_1`,`Status`,`Last_Status_Info`,`Request_DateTime` FROM *database*.`process` "
           "WHERE `Id`='0000000a08'");
    ASSERT_EQ(q.RecordCount(), 1);
    // The test data for this row holds NULL in Status; NullAsZero reads that as 0 without changing
    // the null flag.
    EXPECT_TRUE(q.FieldByName("Status").IsNull());
    EXPECT_EQ(NullAsZero(q.FieldByName("Status")).AsInteger(), 0);
}

TEST(Database, RowsVisitedInPlaceReadAsTheSelectReadsThem) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    // A NULL, an empty text, a number, a date, and a text longer than a column's first buffer.
    const std::string longText(300, 'x');
    const struct {
        const char* expression;
        bool null;
        std::string text;
    } cases[] = {
        {"NULL", true, ""},
        {"''", false, ""},
        {"42", false, "42"},
        {"CAST('2026-11-09 12:00:00' AS DATETIME)", false, "2026-11-09 12:00:00"},
        {"REPEAT('x',300)", false, longText},
        {"?", false, "bound ' value"},
    };
    for (const auto& c : cases) {
        const std::string sql = std::string("SELECT ") + c.expression +
                                " AS `v`, ? AS `w` FROM *database*.`process` "
                                "WHERE `Id` IN ('0000000a01','0000000a02')";
        std::vector<Value> values{Value(std::string("second"))};
        // For the "?" case, the case's value is put first so that the placeholders bind in order:
        // the first ? is v, the second is w.
        if (std::string(c.expression) == "?") values.insert(values.begin(), Value(c.text));
        const std::string statement = db->RewriteTemplate(sql, "", "", "");
        std::vector<std::string> columns;
        int rows = 0;
        // The first callback gets the column names once; the second is called per row with a
        // RowView read in place.
        db->SelectEach(
            statement, values, [&](const std::vector<std::string>& names) { columns = names; },
            [&](const RowView& row) {
                ++rows;
                ASSERT_EQ(row.Size(), 2u);
                EXPECT_EQ(row.IsNull(0), c.null) << c.expression;
                EXPECT_EQ(row.Text(0), c.text) << c.expression;
                EXPECT_EQ(row.Text(1), "second") << c.expression;
            });
        EXPECT_EQ(rows, 2) << c.expression;
        EXPECT_EQ(columns, (std::vector<std::string>{"v", "w"})) << c.expression;
        // The rows as values say the same.
        const RowSet set = db->Select(statement, values);
        // Two rows × two columns, flattened by row, so Cells[0] is the first row's v.
        ASSERT_EQ(set.Cells.size(), 4u);
        EXPECT_EQ(set.Cells[0].IsNull(), c.null) << c.expression;
    }
}

TEST(Database, ColumnsAreFoundLetterCaseAside) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    QueryDataset q;
    db->OpenDataset(q, "SELECT `Parameters_1` FROM *database*.`process` WHERE `Id`='0000000a08'");
    // The column is found although the name is given in lower case.
    EXPECT_EQ(q.FieldByName("parameters_1").AsString(), "Reembolso de viáticos");
}

TEST(Database, NullInATextColumnIsNull) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    QueryDataset q;
    // Sets the seeded row's text column to NULL and does not restore it.
    Sql("UPDATE korvel_ent_norte.process SET Last_Status_Info=NULL WHERE Id='0000000a08';");
    db->OpenDataset(q, "SELECT `Last_Status_Info` FROM *database*.`process` WHERE `Id`='0000000a08'");
    EXPECT_TRUE(q.FieldByName("Last_Status_Info").IsNull());
}

TEST(Database, UnknownColumnIsAnError) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    QueryDataset q;
    db->OpenDataset(q, "SELECT `Last_Status_Info` FROM *database*.`process` WHERE `Id`='0000000a08'");
    EXPECT_THROW(q.FieldByName("Nope"), std::runtime_error);
}

namespace {
// Quotes, backslashes and SQL: bound parameters carry it as it is.
const std::string kTricky = "O'Brien \\ \"quoted\" ; DROP TABLE x; --";
} // namespace

TEST(Database, AppendedRowIsPostedAsAnInsert) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    QueryDataset q;
    // Append then post: an INSERT of the columns set, read back from the server.
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz1';");
    db->OpenDataset(q, "SELECT `Process_Type`,`User_Id`,`Parameters_1`,`Status`,`Company`,`Id` FROM "
                       "*database*.`process` WHERE `Id`='zzzzzzzzz1'");
    EXPECT_TRUE(q.IsEmpty());
    // Append starts a new row; Post then sends an INSERT of only the columns that were set.
    q.Append();
    q.SetField("Process_Type", "TrPayReq");
    q.SetField("User_Id", "U000000001");
    q.SetField("Parameters_1", kTricky);
    q.SetField("Status", 0);
    q.SetField("Company", "CMP0000001");
    q.SetField("Id", "zzzzzzzzz1");
    q.Post();
    EXPECT_EQ(
        Sql("SELECT Parameters_1, Status, Parameters_2 FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz1';"),
        kTricky + "\t0\t\n");
}

TEST(Database, EditedRowIsPostedAsAnUpdateOfTheChangedColumns) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz5';"
        "INSERT INTO korvel_ent_norte.process (Id, Process_Type, User_Id, Parameters_1, Status, Company) "
        "VALUES ('zzzzzzzzz5','TrPayReq','U000000001','" +
        Poco::replace(Poco::replace(kTricky, "\\", "\\\\"), "'", "''") + "',0,'CMP0000001');");
    db->SetMonitorActive();
    QueryDataset q;
    // Edit then post: an UPDATE of the changed columns keyed by Id.
    db->OpenDataset(q,
                    "SELECT `Parameters_1`,`Status`,`Id` FROM *database*.`process` WHERE `Id`='zzzzzzzzz5'");
    q.Edit();
    q.SetField("Status", 10);
    // Parameters_1 is set to the value it already holds, so it is not a change.
    q.SetField("Parameters_1", kTricky);
    q.Post();
    EXPECT_EQ(Sql("SELECT Parameters_1, Status FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz5';"),
              kTricky + "\t10\n");
    EXPECT_EQ(q.FieldByName("Status").AsInteger(), 10);
    // The last statement's SET names Status and then goes straight to WHERE, which shows that
    // Parameters_1 was not written.
    EXPECT_NE(db->MonitorLines().back().find("SET `Status`=? WHERE"), std::string::npos)
        << db->MonitorLines().back();
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz5';");
}

TEST(Database, MissingTableIsAnError) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    QueryDataset q;
    EXPECT_THROW(db->OpenDataset(q, "SELECT * FROM *database*.`no_such_table`"), std::runtime_error);
}

TEST(Database, DuplicateKeyIsToldApartFromOtherErrors) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    // The seeded row belongs to another user and company; at the end it must be exactly as it was.
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id IN ('zzzzzzzzz2','zzzzzzzzz4');"
        "INSERT INTO korvel_ent_norte.process (Id, Process_Type, User_Id, Parameters_1, Company) VALUES "
        "('zzzzzzzzz2','TrPayReq','U000000002','theirs','CMP0000002');");
    // duplicate says whether Post must throw DuplicateKeyError or some other runtime_error.
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, Value>> fields;
        bool duplicate;
    } cases[] = {
        {"an existing id",
         {{"Process_Type", "TrPayReq"}, {"User_Id", "U000000001"}, {"Company", "C"}, {"Id", "zzzzzzzzz2"}},
         true},
        {"a missing required column",
         {{"User_Id", "U000000001"}, {"Company", "C"}, {"Id", "zzzzzzzzz4"}},
         false},
    };
    for (const auto& c : cases) {
        QueryDataset q;
        // The WHERE matches no row, so the dataset opens empty with the columns that Append needs.
        db->OpenDataset(q, "SELECT `Process_Type`,`User_Id`,`Company`,`Id` FROM *database*.`process` WHERE "
                           "`Id`='none' ");
        q.Append();
        for (const auto& [name, value] : c.fields)
            q.SetField(name, value);
        try {
            q.Post();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const DuplicateKeyError&) {
            EXPECT_TRUE(c.duplicate) << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.duplicate) << c.what << ": " << e.what();
        }
    }
    QueryDataset q;
    // A missing table must be reported as a runtime_error that is not a DuplicateKeyError.
    EXPECT_THROW(
        try {
            db->OpenDataset(q, "SELECT * FROM *database*.`no_such_table`");
        } catch (const DuplicateKeyError&) { FAIL() << "not a duplicate key"; },
        std::runtime_error);
    // The row that was there is untouched.
    EXPECT_EQ(
        Sql("SELECT User_Id, Parameters_1, Company FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz2';"),
        "U000000002\ttheirs\tCMP0000002\n");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz4';"), "0\n");
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz2';");
}

// A row whose owner columns no longer hold the values read (its id now names another
// user's row) is not written when the dataset updates by them.
TEST(Database, UpdateWritesOnlyTheRowWithTheKeyValuesRead) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    db->SetMonitorActive();
    struct Case {
        std::vector<std::string> keys;
        bool written;
    } cases[] = {{{"Id"}, true}, {{"Id", "User_Id", "Company"}, false}, {{"Id", "Company"}, true}};
    for (const auto& c : cases) {
        Sql("DELETE FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz3';"
            "INSERT INTO korvel_ent_norte.process (Id, Process_Type, User_Id, Parameters_1, Status, Company) "
            "VALUES ('zzzzzzzzz3','TrPayReq','U000000001','mine',0,'CMP0000001');");
        QueryDataset q;
        q.KeyFields = c.keys;
        db->OpenDataset(q, "SELECT `User_Id`,`Parameters_1`,`Company`,`Id` FROM *database*.`process` WHERE "
                           "`Id`='zzzzzzzzz3' AND `User_Id`='*userid*' AND `Company`='*company*'");
        ASSERT_EQ(q.RecordCount(), 1);
        // Changes the row's owner behind the dataset's back, after it was read and before it is
        // posted.
        Sql("UPDATE korvel_ent_norte.process SET User_Id='U000000002', Parameters_1='theirs' WHERE "
            "Id='zzzzzzzzz3';");
        q.Edit();
        q.SetField("Parameters_1", "overwritten");
        // Post does not throw when no row matches; the stored value shows whether anything was
        // written.
        q.Post();
        EXPECT_EQ(Sql("SELECT Parameters_1 FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz3';"),
                  c.written ? "overwritten\n" : "theirs\n")
            << c.keys.size();
        std::string where;
        for (const auto& k : c.keys)
            where += (where.empty() ? "" : " AND ") + ("`" + k + "`=?");
        EXPECT_NE(db->MonitorLines().back().find(" WHERE " + where), std::string::npos)
            << db->MonitorLines().back();
    }
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz3';");
}

TEST(Database, SurvivesAConnectionTheServerDropped) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    QueryDataset q;
    db->OpenDataset(q, "SELECT CONNECTION_ID() AS `id`");
    const auto id = q.FieldByName("id").AsInteger();
    Sql("KILL " + std::to_string(id) + ";");
    // The next statement after the kill runs on a new connection.
    db->OpenDataset(q, "SELECT CONNECTION_ID() AS `id`");
    EXPECT_NE(q.FieldByName("id").AsInteger(), id);
}

namespace {
std::string FirstToken() {
    // UserId is a number here; the scope holds it as the text "42".
    return CompactJwt(
        R"({"EntityDatabase":"korvel_ent_norte","EntityId":"ENT0000001","CompanyId":"CMP0000001","UserId":42,"UserLanguage":"en"})");
}
std::string SecondToken() {
    // Built with "none" as the second argument; it has no CompanyId, and its UserId is a boolean.
    return CompactJwt(R"({"EntityDatabase":"korvel_ent_sur","UserId":true})", "none");
}

// A session made from an application folder whose backend nobody listens at.
class NewSession : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body.
        REQUIRE_DATABASE();
        session_ = std::make_unique<UserSession>(SessionSettings{app_.Str()});
    }
    AppFolder app_{"http://127.0.0.1:1/"};
    std::unique_ptr<UserSession> session_;
};
} // namespace

TEST_F(NewSession, ClientsTakeTheBackendAddressAsItStands) {
    // The address keeps its trailing slash and the suffix is appended after it, hence the double
    // slash.
    EXPECT_EQ(session_->AuthClient->BaseUri(), "http://127.0.0.1:1//Auth"); // suffixes appended as they stand
    EXPECT_EQ(session_->UserServicesClient->BaseUri(), "http://127.0.0.1:1//Services");
}

TEST_F(NewSession, StartsLoggedOutWithoutAConnection) {
    EXPECT_FALSE(session_->LoggedIn);
    // PathTemp is the application folder's tmp directory with a trailing slash.
    EXPECT_EQ(session_->PathTemp(), (app_.Path / "tmp").string() + "/");
    EXPECT_FALSE(session_->Db->Connected());
}

TEST_F(NewSession, UserTokenLogsInAndSetsLanguageAndScope) {
    // The token's UserLanguage replaces the language that was set before.
    session_->LanguageCode = "sp";
    session_->SetSecurityTokenUser(FirstToken());
    EXPECT_TRUE(session_->LoggedIn);
    EXPECT_EQ(session_->LanguageCode, "en");
    const auto& scope = session_->Db->Scope();
    EXPECT_EQ(scope.UserId(), "42");
    EXPECT_EQ(scope.CompanyId(), "CMP0000001");
}

TEST_F(NewSession, SecondTokenReplacesTheScopeAndKeepsTheLanguage) {
    session_->SetSecurityTokenUser(FirstToken());
    // A second token replaces all four values; no language claim keeps the language.
    session_->SetSecurityTokenUser(SecondToken());
    const auto& scope = session_->Db->Scope();
    EXPECT_EQ(scope.EntityDatabase(), "korvel_ent_sur");
    // A claim missing from the second token leaves that value empty instead of keeping the first
    // token's value.
    EXPECT_EQ(scope.CompanyId(), "");
    EXPECT_EQ(scope.UserId(), "true");
    EXPECT_EQ(session_->LanguageCode, "en");
}

TEST_F(NewSession, BadTokenIsStoredAndChangesNothingElse) {
    session_->SetSecurityTokenUser(FirstToken());
    session_->SetSecurityTokenUser(SecondToken());
    // The scope reference is taken once and read after each bad token, so it refers to the same
    // object throughout.
    const auto& scope = session_->Db->Scope();
    // Each bad token is stored and changes nothing else.
    const std::string good = session_->SecurityTokenUser();
    // An empty string, two parts, "RS256" as the argument, a good token with two extra parts, and
    // a header that is not valid JSON.
    for (const std::string& bad : {std::string(), std::string("a.b"), CompactJwt("{}", "RS256"),
                                   good + ".x.y", B64Url("{") + "." + B64Url("{}") + ".s"}) {
        EXPECT_THROW(session_->SetSecurityTokenUser(bad), std::runtime_error) << bad;
        EXPECT_EQ(session_->SecurityTokenUser(), bad);
        EXPECT_EQ(scope.EntityDatabase(), "korvel_ent_sur");
        EXPECT_EQ(session_->LanguageCode, "en");
    }
}

TEST(CurrentSession, EndingTheSessionClosesItsConnection) {
    REQUIRE_DATABASE();
    AppFolder app;
    int64_t id = 0;
    // id is captured by reference, so the check uses the id set inside the block.
    auto open = [&] {
        return Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + std::to_string(id) +
                   ";");
    };
    {
        UserSession s(SessionSettings{app.Str()});
        s.SetSecurityTokenUser(CompactJwt(R"({"UserId":"U000000001","EntityDatabase":"korvel_ent_norte"})"));
        s.Db->OpenDataset(*s.RequestsDataset, "SELECT CONNECTION_ID() AS `id`");
        id = s.RequestsDataset->FieldByName("id").AsInteger();
        // While the session exists, its connection is open on the server.
        EXPECT_EQ(open(), "1\n");
    }
    // The session ended at the closing brace; the server may drop the connection a moment later,
    // so this polls up to 50 × 20 ms.
    for (int i = 0; i < 50 && open() != "0\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(open(), "0\n");
}

TEST(CurrentSession, MissingDbIniIsAnError) {
    TempDir d;
    // The temporary directory has no db.ini, so the session cannot be built.
    EXPECT_THROW(UserSession s(SessionSettings{d.Str()}), std::runtime_error);
}
