#pragma once
// The per-session database object: db.ini settings, the data scope, one connection
// opened on first use, and the rewriting of SQL templates.
#include "db/DataScope.h"
#include "db/DatabaseConnection.h"
#include "db/DatabaseSettings.h"
#include "db/QueryDataset.h"
#include "db/SqlTemplate.h"

#include <memory>
#include <string>
#include <vector>

namespace korvel::db {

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

    // Template rewriting as OpenDataset applies it, under this object's scope and settings.
    std::string RewriteTemplate(const std::string& sql, const std::string& filter,
                                const std::string& currentId, const std::string& reference) const;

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
