#pragma once
// The per-session database object: db.ini settings, the data scope, one connection
// opened on first use, and the rewriting of SQL templates.
#include "WQB.Query.h"

#include <cstdint>
#include <memory>
#include <string>

class TUserIdentity;

enum class TWQBDBProviderName : uint8_t { WQBMySQL = 0, WQBSQLServer = 1, WQBOracle = 2, WQBSQLite = 3 };

const char* ProviderNameText(TWQBDBProviderName p);

struct TWQBDBConnectionProperties {
    TWQBDBProviderName ProviderName = TWQBDBProviderName::WQBMySQL;
    std::string Server;
    int32_t Port = 0;
    std::string UserName;
    std::string Password;
    std::string PasswordEncrypt;
    std::string Database;
    std::string GlobalDatabase;
    bool MonitorActive = false;

    static TWQBDBConnectionProperties
    Create(TWQBDBProviderName AProviderName, const std::string& AServer, int32_t APort,
           const std::string& AUserName, const std::string& APassword, const std::string& APasswordEncrypt,
           const std::string& ADatabase, const std::string& AGlobalDatabase, bool AMonitorActive);
    // Fills the settings from db.ini; a missing or unreadable file is an error and
    // leaves every field as it was.
    void LoadINIParams(const std::string& AFile);
};

struct TWQBDatasetProperties {
    void SetCompanyId(const std::string& Value) { FCompanyId = Value; }
    void Assign(const std::string& AEntityDatabase, const std::string& AEntityId,
                const std::string& ACompanyId, const std::string& AUserId, const std::string& ACurrentId);
    void AssignFromClaims(const TUserIdentity& AUserIdentity);

    const std::string& GlobalDatabase() const { return FGlobalDatabase; }
    const std::string& EntityDatabase() const { return FEntityDatabase; }
    const std::string& EntityId() const { return FEntityId; }
    const std::string& CompanyId() const { return FCompanyId; }
    const std::string& UserId() const { return FUserId; }
    const std::string& UserLanguage() const { return FUserLanguage; }
    const std::string& CurrentId() const { return FCurrentId; }

    int32_t LimitRows = 0;

  private:
    std::string FGlobalDatabase, FEntityDatabase, FEntityId, FCompanyId, FUserId, FUserLanguage, FCurrentId;
};

// Escapes brackets, backslashes and comment marks of a value put into a template.
std::string SQLPreFix(const std::string& vString);

// Applies the settings to a connection and connects; true when it is open afterwards.
bool WQBDBConnect(TWQBConnection& ADBConnection,
                  const TWQBDBConnectionProperties& AWQBDBConnectionProperties);

class TWQBDatabase {
  public:
    TWQBDatabase();
    ~TWQBDatabase();
    TWQBDatabase(const TWQBDatabase&) = delete;
    TWQBDatabase& operator=(const TWQBDatabase&) = delete;

    void DBConnect();
    void OpenDataSet(TWQBQuery& ADataSet, const std::string& ASQL);
    void SetMonitorActive();
    // Where the statement monitor writes; empty: the monitor keeps its lines in memory only.
    void SetMonitorFile(const std::string& AFile) { FMonitorFile = AFile; }
    const std::vector<std::string>& MonitorLines() const { return FMonitorLines; }

    TWQBDBConnectionProperties& DBConnectionProperties() { return FWQBDBConnectionProperties; }
    TWQBDatasetProperties& DatasetProperties() { return FWQBDatasetProperties; }
    TWQBConnection& UniConnection() { return *FUniConnection; }
    bool Connected() const { return FConnected; }

    // Template rewriting as OpenDataSet applies it (exposed for the operator tools and tests).
    std::string SQLFixLang(const std::string& FSQL, const std::string& FFilter, const std::string& FCurrentId,
                           const std::string& FReference) const;

  private:
    TWQBDBConnectionProperties FWQBDBConnectionProperties;
    TWQBDatasetProperties FWQBDatasetProperties;
    std::unique_ptr<TWQBConnection> FUniConnection;
    bool FConnected = false;
    bool FUniSQLMonitor = false;
    std::string FMonitorFile;
    std::vector<std::string> FMonitorLines;
};
