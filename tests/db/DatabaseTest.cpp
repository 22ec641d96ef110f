// The database object and the user session against the private MariaDB.
#include "Passwords.h"
#include "ServerController.h"
#include "TestSupport.h"
#include "UserSessionUnit.h"
#include "WQB.Databases.h"
#include "WQB.Encrypt.h"
#include "WQB.NoNulls.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace testsupport;

namespace {
TWQBDBConnectionProperties Load(const std::string& text) {
    TempDir d;
    std::ofstream(d.Path / "db.ini") << text;
    TWQBDBConnectionProperties p;
    p.LoadINIParams((d.Path / "db.ini").string());
    return p;
}

std::unique_ptr<TWQBDatabase> TestDatabase(int port = DbPort()) {
    auto db = std::make_unique<TWQBDatabase>();
    auto& p = db->DBConnectionProperties();
    p.Server = "127.0.0.1";
    p.Port = port;
    p.UserName = "korvel";
    p.Password = "korvel-demo";
    p.GlobalDatabase = "korvel_global";
    db->DatasetProperties().Assign("korvel_ent_norte", "ENT0000001", "CMP0000001", "U000000001", "");
    return db;
}

} // namespace

TEST(DbIni, Settings) {
    auto p = Load(
        "[DatabaseConnection]\nProvider=MySql\nServer=db.local\nUser=u\nPassword=clear\nPasswordEncrypt=" +
        EncryptBase64("other", ConfigurationCipherKey) +
        "\nPort=3310\nMonitor=TRUE\nDatabase=ignored\n[GlobalDatabase]\nDatabase=glob\n");
    EXPECT_EQ(p.ProviderName, TWQBDBProviderName::WQBMySQL);
    EXPECT_EQ(p.Server, "db.local");
    EXPECT_EQ(p.Password, "clear"); // PasswordEncrypt not read when Password is set
    EXPECT_EQ(p.Port, 3310);
    EXPECT_TRUE(p.MonitorActive);
    EXPECT_EQ(p.Database, "");
    EXPECT_EQ(p.GlobalDatabase, "glob");

    auto e = Load("[DatabaseConnection]\nProvider=SQLite\nPassword=\nPasswordEncrypt=" +
                  EncryptBase64("s3cret ñ", ConfigurationCipherKey) + "\nPort=abc\nMonitor=yes\n");
    EXPECT_EQ(e.ProviderName, TWQBDBProviderName::WQBMySQL); // one L: not recognised
    EXPECT_EQ(e.Password, "s3cret ñ");
    EXPECT_EQ(e.PasswordEncrypt, "");
    EXPECT_EQ(e.Port, 0);
    EXPECT_FALSE(e.MonitorActive);
    struct {
        const char* text;
        TWQBDBProviderName p;
    } providers[] = {{"SQLLITE", TWQBDBProviderName::WQBSQLite},
                     {"mssql", TWQBDBProviderName::WQBSQLServer},
                     {"Oracle", TWQBDBProviderName::WQBOracle},
                     {"Monitor=1", TWQBDBProviderName::WQBMySQL}};
    for (const auto& c : providers)
        EXPECT_EQ(Load(std::string("[DatabaseConnection]\nProvider=") + c.text + "\n").ProviderName, c.p)
            << c.text;
    TWQBDBConnectionProperties untouched;
    untouched.Server = "kept";
    EXPECT_THROW(untouched.LoadINIParams("/nonexistent/db.ini"), std::runtime_error);
    EXPECT_EQ(untouched.Server, "kept");
}

TEST(Database, ConnectsOnFirstUseOnlyAndRetriesAfterFailure) {
    REQUIRE_DATABASE();
    auto db = TestDatabase(FreePort()); // nothing listens there
    TWQBQuery q;
    EXPECT_THROW(db->OpenDataSet(q, "SELECT 1"), std::runtime_error);
    EXPECT_FALSE(db->Connected());
    db->DBConnectionProperties().Port = DbPort();
    db->SetMonitorActive();
    db->OpenDataSet(q, "SELECT 1 AS `one`, CONNECTION_ID() AS `id`");
    EXPECT_TRUE(db->Connected());
    EXPECT_EQ(q.FieldByName("one").AsInteger(), 1);
    const auto first = q.FieldByName("id").AsInteger();
    db->OpenDataSet(q, "SELECT 2 AS `two`, CONNECTION_ID() AS `id`");
    EXPECT_EQ(q.FieldByName("id").AsInteger(), first); // no second connection
    ASSERT_EQ(db->MonitorLines().size(), 2u);
    EXPECT_NE(db->MonitorLines()[1].find("SELECT 2 AS `two`"), std::string::npos);
    EXPECT_EQ(
        Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + std::to_string(first) + ";"),
        "1\n");

    auto other = TestDatabase();
    other->DBConnectionProperties().ProviderName = TWQBDBProviderName::WQBSQLServer;
    EXPECT_THROW(other->OpenDataSet(q, "SELECT 1"), std::runtime_error);
}

TEST(Database, RowsByNameNullsAndPostedRows) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    TWQBQuery q;
    // NULL in a TEXT column and a NULL status are told apart from empty values.
    db->OpenDataSet(
        q, "SELECT `Parameters_1`,`Status`,`Last_Status_Info`,`Request_DateTime` FROM *database*.`process` "
           "WHERE `Id`='0000000a08'");
    ASSERT_EQ(q.RecordCount(), 1);
    EXPECT_TRUE(q.FieldByName("Status").IsNull());
    EXPECT_EQ(NoNull(q.FieldByName("Status")).AsInteger(), 0);
    EXPECT_EQ(q.FieldByName("parameters_1").AsString(), "Reembolso de viáticos");
    Sql("UPDATE korvel_ent_norte.process SET Last_Status_Info=NULL WHERE Id='0000000a08';");
    db->OpenDataSet(q, "SELECT `Last_Status_Info` FROM *database*.`process` WHERE `Id`='0000000a08'");
    EXPECT_TRUE(q.FieldByName("Last_Status_Info").IsNull());
    EXPECT_THROW(q.FieldByName("Nope"), std::runtime_error);

    // Append then post: an INSERT of the columns set, read back from the server.
    Sql("DELETE FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz1';");
    const std::string tricky = "O'Brien \\ \"quoted\" ; DROP TABLE x; --";
    db->OpenDataSet(q, "SELECT `Process_Type`,`User_Id`,`Parameters_1`,`Status`,`Company`,`Id` FROM "
                       "*database*.`process` WHERE `Id`='zzzzzzzzz1'");
    EXPECT_TRUE(q.IsEmpty());
    q.Append();
    q.SetField("Process_Type", "TrPayReq");
    q.SetField("User_Id", "U000000001");
    q.SetField("Parameters_1", tricky);
    q.SetField("Status", 0);
    q.SetField("Company", "CMP0000001");
    q.SetField("Id", "zzzzzzzzz1");
    q.Post();
    EXPECT_EQ(
        Sql("SELECT Parameters_1, Status, Parameters_2 FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz1';"),
        tricky + "\t0\t\n");
    // Edit then post: an UPDATE of the changed columns keyed by Id.
    db->OpenDataSet(q,
                    "SELECT `Parameters_1`,`Status`,`Id` FROM *database*.`process` WHERE `Id`='zzzzzzzzz1'");
    q.Edit();
    q.SetField("Status", 10);
    q.SetField("Parameters_1", tricky);
    q.Post();
    EXPECT_EQ(Sql("SELECT Parameters_1, Status FROM korvel_ent_norte.process WHERE Id='zzzzzzzzz1';"),
              tricky + "\t10\n");
    EXPECT_EQ(q.FieldByName("Status").AsInteger(), 10);
    EXPECT_THROW(db->OpenDataSet(q, "SELECT * FROM *database*.`no_such_table`"), std::runtime_error);
}

TEST(Database, SurvivesAConnectionTheServerDropped) {
    REQUIRE_DATABASE();
    auto db = TestDatabase();
    TWQBQuery q;
    db->OpenDataSet(q, "SELECT CONNECTION_ID() AS `id`");
    const auto id = q.FieldByName("id").AsInteger();
    Sql("KILL " + std::to_string(id) + ";");
    db->OpenDataSet(q, "SELECT CONNECTION_ID() AS `id`");
    EXPECT_NE(q.FieldByName("id").AsInteger(), id);
}

TEST(UserSession, CreationClientsAndTokens) {
    REQUIRE_DATABASE();
    AppFolder app("http://127.0.0.1:1/");
    TIWUserSession s(app.Str());
    EXPECT_EQ(s.GXDataClientAuth->BaseUri(), "http://127.0.0.1:1//Auth"); // suffixes appended as they stand
    EXPECT_EQ(s.GXDataClientServicesUser->BaseUri(), "http://127.0.0.1:1//Services");
    EXPECT_FALSE(s.LoggedIn);
    EXPECT_EQ(s.PathTemp(), (app.Path / "tmp").string() + "/");
    EXPECT_FALSE(s.WQBDatabase->Connected());

    s.LanguageCode = "sp";
    s.SetSecurityTokenUser(CompactJwt(
        R"({"EntityDatabase":"korvel_ent_norte","EntityId":"ENT0000001","CompanyId":"CMP0000001","UserId":42,"UserLanguage":"en"})"));
    EXPECT_TRUE(s.LoggedIn);
    EXPECT_EQ(s.LanguageCode, "en");
    const auto& scope = s.WQBDatabase->DatasetProperties();
    EXPECT_EQ(scope.UserId(), "42");
    EXPECT_EQ(scope.CompanyId(), "CMP0000001");

    // A second token replaces all four values; no language claim keeps the language.
    s.SetSecurityTokenUser(CompactJwt(R"({"EntityDatabase":"korvel_ent_sur","UserId":true})", "none"));
    EXPECT_EQ(scope.EntityDatabase(), "korvel_ent_sur");
    EXPECT_EQ(scope.CompanyId(), "");
    EXPECT_EQ(scope.UserId(), "true");
    EXPECT_EQ(s.LanguageCode, "en");

    // Each bad token is stored and changes nothing else.
    const std::string good = s.SecurityTokenUser();
    for (const std::string& bad : {std::string(), std::string("a.b"), CompactJwt("{}", "RS256"),
                                   good + ".x.y", B64Url("{") + "." + B64Url("{}") + ".s"}) {
        EXPECT_THROW(s.SetSecurityTokenUser(bad), std::runtime_error) << bad;
        EXPECT_EQ(s.SecurityTokenUser(), bad);
        EXPECT_EQ(scope.EntityDatabase(), "korvel_ent_sur");
        EXPECT_EQ(s.LanguageCode, "en");
    }
}

TEST(UserSession, EndingTheSessionClosesItsConnection) {
    REQUIRE_DATABASE();
    AppFolder app;
    int64_t id = 0;
    auto open = [&] {
        return Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + std::to_string(id) +
                   ";");
    };
    {
        TIWUserSession s(app.Str());
        s.SetSecurityTokenUser(CompactJwt(R"({"UserId":"U000000001","EntityDatabase":"korvel_ent_norte"})"));
        s.WQBDatabase->OpenDataSet(*s.datasetProcess, "SELECT CONNECTION_ID() AS `id`");
        id = s.datasetProcess->FieldByName("id").AsInteger();
        EXPECT_EQ(open(), "1\n");
    }
    for (int i = 0; i < 50 && open() != "0\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(open(), "0\n");
}

TEST(UserSession, MissingDbIniIsAnError) {
    TempDir d;
    EXPECT_THROW(TIWUserSession s(d.Str()), std::runtime_error);
}
