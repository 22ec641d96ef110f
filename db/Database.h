#pragma once
// The per-session database object: db.ini settings, the data scope, one connection
// opened on first use, and the rewriting of SQL templates.
#include "db/QueryDataset.h"

#include <cstdint>
#include <memory>
#include <string>

namespace korvel::lib {
class UserIdentity;
}

namespace korvel::db {

enum class DatabaseProvider : uint8_t { MySql = 0, SqlServer = 1, Oracle = 2, SQLite = 3 };

const char* ProviderNameText(DatabaseProvider p);

struct DatabaseSettings {
    DatabaseProvider ProviderName = DatabaseProvider::MySql;
    std::string Server;
    int32_t Port = 0;
    std::string UserName;
    std::string Password;
    std::string PasswordEncrypt;
    std::string Database;
    std::string GlobalDatabase;
    bool MonitorActive = false;

    static DatabaseSettings Create(DatabaseProvider providerName, const std::string& server, int32_t port,
                                   const std::string& userName, const std::string& password,
                                   const std::string& passwordEncrypt, const std::string& database,
                                   const std::string& globalDatabase, bool monitorActive);
    // Fills the settings from db.ini; a missing or unreadable file is an error and
    // leaves every field as it was.
    void LoadIni(const std::string& file);
};

struct DataScope {
    void SetCompanyId(const std::string& Value) { companyId_ = Value; }
    void Assign(const std::string& entityDatabase, const std::string& entityId, const std::string& companyId,
                const std::string& userId, const std::string& currentId);
    void AssignFromClaims(const lib::UserIdentity& userIdentity);

    const std::string& GlobalDatabase() const { return globalDatabase_; }
    const std::string& EntityDatabase() const { return entityDatabase_; }
    const std::string& EntityId() const { return entityId_; }
    const std::string& CompanyId() const { return companyId_; }
    const std::string& UserId() const { return userId_; }
    const std::string& UserLanguage() const { return userLanguage_; }
    const std::string& CurrentId() const { return currentId_; }

    int32_t LimitRows = 0;

  private:
    std::string globalDatabase_, entityDatabase_, entityId_, companyId_, userId_, userLanguage_, currentId_;
};

// Escapes brackets, backslashes and comment marks of a value put into a template.
std::string EscapeTemplateValue(const std::string& vString);

// Applies the settings to a connection and connects; true when it is open afterwards.
bool ConnectWithSettings(DatabaseConnection& connection, const DatabaseSettings& settings);

class Database {
  public:
    Database();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void Connect();
    void OpenDataset(QueryDataset& dataset, const std::string& sql);
    void SetMonitorActive();
    // Where the statement monitor writes; empty: the monitor keeps its lines in memory only.
    void SetMonitorFile(const std::string& file) { monitorFile_ = file; }
    const std::vector<std::string>& MonitorLines() const { return monitorLines_; }

    DatabaseSettings& Settings() { return settings_; }
    DataScope& Scope() { return scope_; }
    DatabaseConnection& Connection() { return *connection_; }
    bool Connected() const { return connected_; }

    // Template rewriting as OpenDataset applies it (exposed for the operator tools and tests).
    std::string RewriteTemplate(const std::string& sql, const std::string& filter,
                                const std::string& currentId_, const std::string& reference) const;

  private:
    DatabaseSettings settings_;
    DataScope scope_;
    std::unique_ptr<DatabaseConnection> connection_;
    bool connected_ = false;
    bool monitorActive_ = false;
    std::string monitorFile_;
    std::vector<std::string> monitorLines_;
};

} // namespace korvel::db
