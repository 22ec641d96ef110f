/*
 * Fills database connection settings from db.ini or Create, holds the data scope, opens one
 * TWQBConnection on first use and rewrites SQL templates before a query opens. The usual order is:
 * load the connection properties, assign the dataset scope (possibly from token claims), then
 * OpenDataSet, which connects when needed and passes the template through SQLFixLang. The
 * statement monitor appends timestamped lines to a file under a process-wide mutex, or keeps them
 * in memory when no file is set.
 */
#include "WQB.Databases.h"

#include "Passwords.h"
#include "WQB.Encrypt.h"
#include "WQB.INIs.h"
#include "WQB.JWT.h"
#include "WQB.Strings.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/NumberParser.h>

#include <fstream>
#include <mutex>

namespace {
// Serialises appends from every TWQBDatabase that writes a monitor file.
std::mutex gMonitorFileMutex;
} // namespace

// The texts match the spellings LoadINIParams accepts, including "SQLLITE"; any value outside the
// four cases gives "MYSQL".
const char* ProviderNameText(TWQBDBProviderName p) {
    switch (p) {
    case TWQBDBProviderName::WQBSQLServer:
        return "MSSQL";
    case TWQBDBProviderName::WQBOracle:
        return "ORACLE";
    case TWQBDBProviderName::WQBSQLite:
        return "SQLLITE";
    default:
        return "MYSQL";
    }
}

TWQBDBConnectionProperties
TWQBDBConnectionProperties::Create(TWQBDBProviderName AProviderName, const std::string& AServer,
                                   int32_t APort, const std::string& AUserName, const std::string& APassword,
                                   const std::string& APasswordEncrypt, const std::string& ADatabase,
                                   const std::string& AGlobalDatabase, bool AMonitorActive) {
    TWQBDBConnectionProperties p;
    p.ProviderName = AProviderName;
    p.Server = AServer;
    p.Port = APort;
    p.UserName = AUserName;
    p.Password = APassword;
    p.PasswordEncrypt = APasswordEncrypt;
    p.Database = ADatabase;
    p.GlobalDatabase = AGlobalDatabase;
    p.MonitorActive = AMonitorActive;
    return p;
}

void TWQBDBConnectionProperties::LoadINIParams(const std::string& AFile) {
    auto lines = MemIniLoadFileToStringList(AFile);
    if (!lines) throw std::runtime_error("The database settings file " + AFile + " does not exist");
    TIniDocument ini(*lines);
    const std::string sec = "DatabaseConnection";

    // Compared upper-cased, so "mssql" matches; a missing or unknown provider leaves ProviderName
    // unchanged.
    std::string provider = IniUpper(ini.ReadString(sec, "Provider", ""));
    if (provider == "MYSQL")
        ProviderName = TWQBDBProviderName::WQBMySQL;
    else if (provider == "MSSQL")
        ProviderName = TWQBDBProviderName::WQBSQLServer;
    else if (provider == "ORACLE")
        ProviderName = TWQBDBProviderName::WQBOracle;
    else if (provider == "SQLLITE")
        ProviderName = TWQBDBProviderName::WQBSQLite;

    Server = ini.ReadString(sec, "Server", "");
    UserName = ini.ReadString(sec, "User", "");
    Password = ini.ReadString(sec, "Password", "");
    // A plain Password wins; PasswordEncrypt is read only when it is empty, and the
    // PasswordEncrypt field itself is not set.
    if (Password.empty())
        Password = DecryptBase64(ini.ReadString(sec, "PasswordEncrypt", ""), ConfigurationCipherKey);

    int port;
    // A missing or non-numeric Port keeps the previous value.
    if (Poco::NumberParser::tryParse(ini.ReadString(sec, "Port", ""), port)) Port = port;

    // Read from its own [GlobalDatabase] section under the key Database.
    GlobalDatabase = ini.ReadString("GlobalDatabase", "Database", "");

    std::string monitor = ini.ReadString(sec, "Monitor", "False");
    for (auto& c : monitor)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only "true" in any letter case sets the flag; any other value leaves it as it was, so an
    // earlier true stays true.
    if (monitor == "true") MonitorActive = true;
}

void TWQBDatasetProperties::Assign(const std::string& AEntityDatabase, const std::string& AEntityId,
                                   const std::string& ACompanyId, const std::string& AUserId,
                                   const std::string& ACurrentId) {
    FEntityDatabase = AEntityDatabase;
    FEntityId = AEntityId;
    SetCompanyId(ACompanyId);
    FUserId = AUserId;
    FCurrentId = ACurrentId;
}

// Only claims that are present overwrite a field, and CurrentId is never taken from claims; values
// come through ClaimText, so a numeric claim 42 becomes "42".
void TWQBDatasetProperties::AssignFromClaims(const TUserIdentity& AUserIdentity) {
    if (AUserIdentity.HasClaim("EntityDatabase")) FEntityDatabase = AUserIdentity.ClaimText("EntityDatabase");
    if (AUserIdentity.HasClaim("EntityId")) FEntityId = AUserIdentity.ClaimText("EntityId");
    if (AUserIdentity.HasClaim("CompanyId")) SetCompanyId(AUserIdentity.ClaimText("CompanyId"));
    if (AUserIdentity.HasClaim("UserId")) FUserId = AUserIdentity.ClaimText("UserId");
}

std::string SQLPreFix(const std::string& vString) {
    std::string s = ReplaceAll(vString, "[", "*OpenBracket*");
    s = ReplaceAll(s, "]", "*CloseBracket*");
    s = ReplaceAll(s, "\\", "*BackSlash*");
    s = ReplaceAll(s, "/*", "*OpenComment*");
    s = ReplaceAll(s, "*/", "*CloseComment*");
    return s;
}

bool WQBDBConnect(TWQBConnection& ADBConnection, const TWQBDBConnectionProperties& p) {
    ADBConnection.ProviderName = ProviderNameText(p.ProviderName);
    ADBConnection.Server = p.Server;
    ADBConnection.Port = p.Port;
    ADBConnection.Username = p.UserName;
    ADBConnection.Password = p.Password;
    // The encrypted form is used only when no plain password is set.
    if (p.Password.empty() && !p.PasswordEncrypt.empty())
        ADBConnection.Password = DecryptBase64(p.PasswordEncrypt, ConfigurationCipherKey);
    ADBConnection.Database = p.Database;
    ADBConnection.Connect();
    return ADBConnection.Connected();
}

TWQBDatabase::TWQBDatabase() : FUniConnection(std::make_unique<TWQBConnection>()) {
    FWQBDatasetProperties.Assign("", "", "", "", "");
}

TWQBDatabase::~TWQBDatabase() {
    FWQBDatasetProperties.Assign("", "", "", "", "");
    FUniConnection.reset();
}

void TWQBDatabase::SetMonitorActive() {
    // Installs the callback once; a second call does nothing.
    if (FUniSQLMonitor) return;
    FUniSQLMonitor = true;
    FUniConnection->Monitor = [this](const std::string& sql) {
        std::string line =
            Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d %H:%M:%S.%i ") + sql;
        // FMonitorFile is read on each statement, so a SetMonitorFile made after activation takes
        // effect.
        if (FMonitorFile.empty()) {
            FMonitorLines.push_back(line);
            return;
        }
        std::lock_guard<std::mutex> lock(gMonitorFileMutex);
        // The file is opened and closed again for each line.
        std::ofstream(FMonitorFile, std::ios::app) << line << "\n";
    };
}

void TWQBDatabase::DBConnect() {
    if (FWQBDBConnectionProperties.MonitorActive) SetMonitorActive();
    WQBDBConnect(*FUniConnection, FWQBDBConnectionProperties);
    // FConnected only ever becomes true; a failed connect leaves it false, so the next OpenDataSet
    // tries again.
    if (FUniConnection->Connected()) FConnected = true;
}

void TWQBDatabase::OpenDataSet(TWQBQuery& ADataSet, const std::string& ASQL) {
    if (!FConnected) DBConnect();
    ADataSet.Connection = FUniConnection.get();
    // With an empty filter and reference, "*filter*" becomes "1=1" and no comment is prepended.
    ADataSet.SQL = SQLFixLang(ASQL, "", FWQBDatasetProperties.CurrentId(), "");
    ADataSet.Open();
}

std::string TWQBDatabase::SQLFixLang(const std::string& FSQL, const std::string& FFilter,
                                     const std::string& FCurrentId, const std::string& FReference) const {
    // A blank template gives empty text without any substitution.
    std::string s = TrimBlanks(FSQL);
    if (s.empty()) return "";
    const auto& d = FWQBDatasetProperties;
    const auto& c = FWQBDBConnectionProperties;
    // Each later replacement scans text inserted by earlier ones, so a filter containing
    // "*userid*" is itself substituted below.
    s = ReplaceAll(s, "*filter*", FFilter.empty() ? "1=1" : FFilter);
    // Only the current id is escaped; the scope values are inserted as they stand.
    s = ReplaceAll(s, "*currentid*", SQLPreFix(FCurrentId));
    s = ReplaceAll(s, "*company*", d.CompanyId());
    s = ReplaceAll(s, "*companyid*", d.CompanyId());
    s = ReplaceAll(s, "*user*", d.UserId());
    s = ReplaceAll(s, "*userid*", d.UserId());
    s = ReplaceAll(s, "*entityid*", d.EntityId());
    s = ReplaceAll(s, "*database*", d.EntityDatabase());
    s = ReplaceAll(s, "*globaldatabase*", c.GlobalDatabase);
    // LimitRows 0 gives "LIMIT 0" or "TOP 0".
    const std::string limit = std::to_string(d.LimitRows);
    switch (c.ProviderName) {
    case TWQBDBProviderName::WQBMySQL:
        s = ReplaceAll(s, "*limit*", "LIMIT " + limit);
        s = ReplaceAll(s, "*limitmssql*", "");
        // MySQL quotes names with backticks, then restores escaped brackets and comment marks as
        // literal characters and doubles the backslash.
        s = ReplaceAll(s, "[", "`");
        s = ReplaceAll(s, "]", "`");
        s = ReplaceAll(s, "*OpenComment*", "/*");
        s = ReplaceAll(s, "*CloseComment*", "*/");
        s = ReplaceAll(s, "*OpenBracket*", "[");
        s = ReplaceAll(s, "*CloseBracket*", "]");
        s = ReplaceAll(s, "*BackSlash*", "\\\\");
        break;
    case TWQBDBProviderName::WQBSQLServer:
        s = ReplaceAll(s, "*limitmssql*", "TOP " + limit);
        s = ReplaceAll(s, "*limit*", "");
        // Backticks are stripped for SQL Server.
        s = ReplaceAll(s, "`", "");
        break;
    case TWQBDBProviderName::WQBOracle:
        // Oracle wraps the whole statement: "SELECT a FROM t *limit*" with LimitRows 10 becomes
        // "SELECT * FROM (SELECT a FROM t ) WHERE ROWNUM<=10".
        if (s.find("*limit*") != std::string::npos || s.find("*limitmssql*") != std::string::npos)
            s = "SELECT * FROM (" + s + ") WHERE ROWNUM<=" + limit;
        s = ReplaceAll(s, "*limit*", "");
        s = ReplaceAll(s, "*limitmssql*", "");
        s = ReplaceAll(s, "[", "\"");
        s = ReplaceAll(s, "]", "\"");
        break;
    case TWQBDBProviderName::WQBSQLite:
        s = ReplaceAll(s, "*limit*", "LIMIT " + limit);
        s = ReplaceAll(s, "*limitmssql*", "");
        s = ReplaceAll(s, "[", "\"");
        s = ReplaceAll(s, "]", "\"");
        break;
    }
    s = ReplaceAll(s, "\r\n", " ");
    // A single pass only halves runs: four spaces become two, because inserted text is not
    // rescanned; a lone LF stays.
    s = ReplaceAll(s, "  ", " ");
    // The reference is prepended as a leading comment after the whitespace handling.
    if (!FReference.empty()) s = "/*" + FReference + "*/" + s;
    return s;
}
