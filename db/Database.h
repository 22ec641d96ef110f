#pragma once
// The per-session database object: db.ini settings, the data scope, the rewriting of SQL
// templates and the statement monitor. It owns no connection: each statement borrows one
// from the pool its server's sessions share, so any session's statement runs on any
// connection (every statement names its database).
#include "db/ConnectionPool.h"
#include "db/DataScope.h"
#include "db/DatabaseSettings.h"
#include "db/QueryDataset.h"
#include "db/SqlTemplate.h"

#include <memory>
#include <string>
#include <vector>

namespace korvel::db {

class MonitorLog;
class SharedResources;

// The pool options the settings stand for.
PoolOptions PoolOptionsOf(const DatabaseSettings& settings);

class Database {
  public:
    // The pools and monitor files it shares with the server's other database objects; without
    // them it keeps its own (a database object alone, as in tools and tests).
    explicit Database(std::shared_ptr<SharedResources> shared = nullptr);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Reaches the server through a pooled connection (errors as a statement's).
    void Connect();
    void OpenDataset(QueryDataset& dataset, const std::string& sql);
    // Statements run through the monitor and a borrowed connection.
    RowSet Select(const std::string& sql, const std::vector<lib::Value>& params = {});
    // Rows handed to visit as they are read, no value made of any cell (long lists); columns
    // names the columns first.
    void SelectEach(const std::string& sql, const std::vector<lib::Value>& params,
                    const std::function<void(const std::vector<std::string>& columns)>& columns,
                    const RowVisitor& visit);
    void Execute(const std::string& sql, const std::vector<lib::Value>& params = {});

    void SetMonitorActive();
    // Where the statement monitor writes (a daily file kept for purgeDays); empty: the
    // monitor keeps its lines in memory only.
    void SetMonitorFile(const std::string& file, int purgeDays = 7);
    const std::vector<std::string>& MonitorLines() const { return monitorLines_; }

    DatabaseSettings& Settings() { return settings_; }
    DataScope& Scope() { return scope_; }
    // Whether the last statement reached the server.
    bool Connected() const { return connected_; }
    // The pool the statements borrow from now.
    std::shared_ptr<ConnectionPool> Pool();

    // Template rewriting as OpenDataset applies it, under this object's scope and settings.
    std::string RewriteTemplate(const std::string& sql, const std::string& filter,
                                const std::string& currentId, const std::string& reference) const;

  private:
    template <class F> auto Run(const std::string& sql, F&& f);
    ConnectionPool& CurrentPool();
    void Monitor(const std::string& sql);
    // The statement OpenDataset runs for a template, remembered for the templates used last
    // while the scope and the settings that fill them stay the same.
    const std::string& Rewritten(const std::string& sql);

    std::shared_ptr<SharedResources> shared_;
    DatabaseSettings settings_;
    DataScope scope_;
    std::shared_ptr<ConnectionPool> pool_;
    DatabaseSettings poolSettings_; // as they were when pool_ was chosen
    struct RewriteCache {
        DataScope Scope;
        std::string GlobalDatabase;
        DatabaseProvider Provider = DatabaseProvider::MySql;
        std::vector<std::pair<std::string, std::string>> Texts; // template, statement
    } rewritten_;
    bool connected_ = false;
    bool monitorActive_ = false;
    std::string monitorFile_;
    int monitorPurgeDays_ = 7;
    std::shared_ptr<MonitorLog> monitorLog_;
    std::vector<std::string> monitorLines_;
};

} // namespace korvel::db
