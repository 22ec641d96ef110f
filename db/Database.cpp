#include "db/Database.h"

#include "lib/IniFile.h"
#include "lib/Passwords.h"
#include "lib/Strings.h"
#include "lib/TextCipher.h"
#include "lib/TokenIdentity.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/NumberParser.h>

#include <fstream>
#include <mutex>

namespace korvel::db {

using namespace korvel::lib;

namespace {
std::mutex gMonitorFileMutex;
} // namespace

const char* ProviderNameText(DatabaseProvider p) {
    switch (p) {
    case DatabaseProvider::SqlServer:
        return "MSSQL";
    case DatabaseProvider::Oracle:
        return "ORACLE";
    case DatabaseProvider::SQLite:
        return "SQLLITE";
    default:
        return "MYSQL";
    }
}

DatabaseSettings DatabaseSettings::Create(DatabaseProvider providerName, const std::string& server,
                                          int32_t port, const std::string& userName,
                                          const std::string& password, const std::string& passwordEncrypt,
                                          const std::string& database, const std::string& globalDatabase,
                                          bool monitorActive) {
    DatabaseSettings p;
    p.ProviderName = providerName;
    p.Server = server;
    p.Port = port;
    p.UserName = userName;
    p.Password = password;
    p.PasswordEncrypt = passwordEncrypt;
    p.Database = database;
    p.GlobalDatabase = globalDatabase;
    p.MonitorActive = monitorActive;
    return p;
}

void DatabaseSettings::LoadIni(const std::string& file) {
    auto lines = MemIniLoadFileToStringList(file);
    if (!lines) throw std::runtime_error("The database settings file " + file + " does not exist");
    IniDocument ini(*lines);
    const std::string sec = "DatabaseConnection";

    std::string provider = IniUpper(ini.ReadString(sec, "Provider", ""));
    if (provider == "MYSQL")
        ProviderName = DatabaseProvider::MySql;
    else if (provider == "MSSQL")
        ProviderName = DatabaseProvider::SqlServer;
    else if (provider == "ORACLE")
        ProviderName = DatabaseProvider::Oracle;
    else if (provider == "SQLLITE")
        ProviderName = DatabaseProvider::SQLite;

    Server = ini.ReadString(sec, "Server", "");
    UserName = ini.ReadString(sec, "User", "");
    Password = ini.ReadString(sec, "Password", "");
    if (Password.empty())
        Password = DecryptBase64(ini.ReadString(sec, "PasswordEncrypt", ""), ConfigurationCipherKey);

    int port;
    if (Poco::NumberParser::tryParse(ini.ReadString(sec, "Port", ""), port)) Port = port;

    GlobalDatabase = ini.ReadString("GlobalDatabase", "Database", "");

    std::string monitor = ini.ReadString(sec, "Monitor", "False");
    for (auto& c : monitor)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (monitor == "true") MonitorActive = true;
}

void DataScope::Assign(const std::string& entityDatabase, const std::string& entityId,
                       const std::string& companyId, const std::string& userId,
                       const std::string& currentId) {
    entityDatabase_ = entityDatabase;
    entityId_ = entityId;
    SetCompanyId(companyId);
    userId_ = userId;
    currentId_ = currentId;
}

void DataScope::AssignFromClaims(const UserIdentity& userIdentity) {
    if (userIdentity.HasClaim("EntityDatabase")) entityDatabase_ = userIdentity.ClaimText("EntityDatabase");
    if (userIdentity.HasClaim("EntityId")) entityId_ = userIdentity.ClaimText("EntityId");
    if (userIdentity.HasClaim("CompanyId")) SetCompanyId(userIdentity.ClaimText("CompanyId"));
    if (userIdentity.HasClaim("UserId")) userId_ = userIdentity.ClaimText("UserId");
}

std::string EscapeTemplateValue(const std::string& vString) {
    std::string s = ReplaceAll(vString, "[", "*OpenBracket*");
    s = ReplaceAll(s, "]", "*CloseBracket*");
    s = ReplaceAll(s, "\\", "*BackSlash*");
    s = ReplaceAll(s, "/*", "*OpenComment*");
    s = ReplaceAll(s, "*/", "*CloseComment*");
    return s;
}

bool ConnectWithSettings(DatabaseConnection& connection, const DatabaseSettings& p) {
    connection.ProviderName = ProviderNameText(p.ProviderName);
    connection.Server = p.Server;
    connection.Port = p.Port;
    connection.Username = p.UserName;
    connection.Password = p.Password;
    if (p.Password.empty() && !p.PasswordEncrypt.empty())
        connection.Password = DecryptBase64(p.PasswordEncrypt, ConfigurationCipherKey);
    connection.Database = p.Database;
    connection.Connect();
    return connection.Connected();
}

Database::Database() : connection_(std::make_unique<DatabaseConnection>()) {
    scope_.Assign("", "", "", "", "");
}

Database::~Database() {
    scope_.Assign("", "", "", "", "");
    connection_.reset();
}

void Database::SetMonitorActive() {
    if (monitorActive_) return;
    monitorActive_ = true;
    connection_->Monitor = [this](const std::string& sql) {
        std::string line =
            Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d %H:%M:%S.%i ") + sql;
        if (monitorFile_.empty()) {
            monitorLines_.push_back(line);
            return;
        }
        std::lock_guard<std::mutex> lock(gMonitorFileMutex);
        std::ofstream(monitorFile_, std::ios::app) << line << "\n";
    };
}

void Database::Connect() {
    if (settings_.MonitorActive) SetMonitorActive();
    ConnectWithSettings(*connection_, settings_);
    if (connection_->Connected()) connected_ = true;
}

void Database::OpenDataset(QueryDataset& dataset, const std::string& sql) {
    if (!connected_) Connect();
    dataset.Connection = connection_.get();
    dataset.SQL = RewriteTemplate(sql, "", scope_.CurrentId(), "");
    dataset.Open();
}

std::string Database::RewriteTemplate(const std::string& sql, const std::string& filter,
                                      const std::string& currentId_, const std::string& reference) const {
    std::string s = TrimBlanks(sql);
    if (s.empty()) return "";
    const auto& d = scope_;
    const auto& c = settings_;
    s = ReplaceAll(s, "*filter*", filter.empty() ? "1=1" : filter);
    s = ReplaceAll(s, "*currentid*", EscapeTemplateValue(currentId_));
    s = ReplaceAll(s, "*company*", d.CompanyId());
    s = ReplaceAll(s, "*companyid*", d.CompanyId());
    s = ReplaceAll(s, "*user*", d.UserId());
    s = ReplaceAll(s, "*userid*", d.UserId());
    s = ReplaceAll(s, "*entityid*", d.EntityId());
    s = ReplaceAll(s, "*database*", d.EntityDatabase());
    s = ReplaceAll(s, "*globaldatabase*", c.GlobalDatabase);
    const std::string limit = std::to_string(d.LimitRows);
    switch (c.ProviderName) {
    case DatabaseProvider::MySql:
        s = ReplaceAll(s, "*limit*", "LIMIT " + limit);
        s = ReplaceAll(s, "*limitmssql*", "");
        s = ReplaceAll(s, "[", "`");
        s = ReplaceAll(s, "]", "`");
        s = ReplaceAll(s, "*OpenComment*", "/*");
        s = ReplaceAll(s, "*CloseComment*", "*/");
        s = ReplaceAll(s, "*OpenBracket*", "[");
        s = ReplaceAll(s, "*CloseBracket*", "]");
        s = ReplaceAll(s, "*BackSlash*", "\\\\");
        break;
    case DatabaseProvider::SqlServer:
        s = ReplaceAll(s, "*limitmssql*", "TOP " + limit);
        s = ReplaceAll(s, "*limit*", "");
        s = ReplaceAll(s, "`", "");
        break;
    case DatabaseProvider::Oracle:
        if (s.find("*limit*") != std::string::npos || s.find("*limitmssql*") != std::string::npos)
            s = "SELECT * FROM (" + s + ") WHERE ROWNUM<=" + limit;
        s = ReplaceAll(s, "*limit*", "");
        s = ReplaceAll(s, "*limitmssql*", "");
        s = ReplaceAll(s, "[", "\"");
        s = ReplaceAll(s, "]", "\"");
        break;
    case DatabaseProvider::SQLite:
        s = ReplaceAll(s, "*limit*", "LIMIT " + limit);
        s = ReplaceAll(s, "*limitmssql*", "");
        s = ReplaceAll(s, "[", "\"");
        s = ReplaceAll(s, "]", "\"");
        break;
    }
    s = ReplaceAll(s, "\r\n", " ");
    s = ReplaceAll(s, "  ", " ");
    if (!reference.empty()) s = "/*" + reference + "*/" + s;
    return s;
}

} // namespace korvel::db
