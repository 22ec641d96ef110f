/*
 * Runs a session's statements through a connection pool chosen by its settings, logging them to
 * the monitor and tracking whether the server was reached. Each statement first checks that the
 * pool still matches the settings, then logs and borrows. OpenDataset fills a template under the
 * scope and keeps the result for reuse.
 */
#include "db/Database.h"

#include "db/MonitorLog.h"
#include "db/SharedResources.h"
#include "lib/Passwords.h"
#include "lib/TextCipher.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>

#include <tuple>
#include <type_traits>

namespace korvel::db {

PoolOptions PoolOptionsOf(const DatabaseSettings& settings) {
    PoolOptions o;
    o.ProviderName = ProviderNameText(settings.ProviderName);
    o.Server = settings.Server;
    o.Port = settings.Port;
    o.Username = settings.UserName;
    o.Password = settings.Password;
    // The encrypted password is used only when no plain one is set.
    if (settings.Password.empty() && !settings.PasswordEncrypt.empty())
        o.Password = lib::DecryptBase64(settings.PasswordEncrypt, lib::kConfigurationCipherKey);
    o.ConnectTimeout = settings.ConnectTimeout;
    o.StatementTimeout = settings.StatementTimeout;
    o.LockWaitTimeout = settings.LockWaitTimeout;
    o.Size = settings.PoolSize;
    // The settings give seconds and the pool takes milliseconds: 10 becomes 10000.
    o.BorrowTimeoutMs = settings.PoolTimeout * 1000;
    o.IdleSeconds = settings.IdleTimeout;
    return o;
}

// Without shared resources the object makes its own, so Pool and Monitor always have a source.
Database::Database(std::shared_ptr<SharedResources> shared)
    : shared_(shared ? std::move(shared) : std::make_shared<SharedResources>()) {
    scope_.Assign("", "", "", "", "");
}

Database::~Database() = default;

namespace {
// The settings that choose a pool, as compared between statements.
auto PoolFields(const DatabaseSettings& s) {
    // A tuple of references, compared field by field; a change in any of them, the encrypted
    // password included, picks the pool again.
    return std::tie(s.ProviderName, s.Server, s.Port, s.UserName, s.Password, s.PasswordEncrypt, s.PoolSize,
                    s.PoolTimeout, s.IdleTimeout, s.ConnectTimeout, s.StatementTimeout, s.LockWaitTimeout);
}
} // namespace

std::shared_ptr<ConnectionPool> Database::Pool() {
    CurrentPool();
    return pool_;
}

ConnectionPool& Database::CurrentPool() {
    // The settings may change between statements (they are the session's to set); the
    // pool is looked up again only when they did.
    if (!pool_ || PoolFields(settings_) != PoolFields(poolSettings_)) {
        // The shared pointer keeps the chosen pool alive for this object whatever the shared
        // resources do with it.
        pool_ = shared_->Pool(PoolOptionsOf(settings_));
        poolSettings_ = settings_;
    }
    return *pool_;
}

void Database::SetMonitorActive() {
    monitorActive_ = true;
}

void Database::SetMonitorFile(const std::string& file, int purgeDays) {
    monitorFile_ = file;
    monitorPurgeDays_ = purgeDays;
    monitorLog_.reset();
}

void Database::Monitor(const std::string& sql) {
    // Either the object's flag or the settings' flag turns the monitor on.
    if (!monitorActive_ && !settings_.MonitorActive) return;
    std::string line = Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d %H:%M:%S.%i ") + sql;
    if (monitorFile_.empty()) {
        monitorLines_.push_back(std::move(line));
        return;
    }
    // The log is opened on the first line after SetMonitorFile reset it.
    if (!monitorLog_) monitorLog_ = shared_->Monitor(monitorFile_, monitorPurgeDays_);
    monitorLog_->Write(line);
}

template <class F> auto Database::Run(const std::string& sql, F&& f) {
    auto& pool = CurrentPool();
    // The statement is logged before the borrow, so one refused with PoolBusyError still shows in
    // the monitor.
    if (!sql.empty()) Monitor(sql);
    auto lease = pool.Borrow();
    try {
        if constexpr (std::is_void_v<decltype(f(*lease))>) {
            f(*lease);
            // Only success sets connected_ and only DatabaseUnavailableError clears it; other
            // errors leave it as it was, and the lease returns the connection on every exit.
            connected_ = true;
        } else {
            auto r = f(*lease);
            connected_ = true;
            return r;
        }
    } catch (const DatabaseUnavailableError&) {
        connected_ = false;
        throw;
    }
}

void Database::Connect() {
    // The empty text skips the monitor.
    Run("", [](DatabaseConnection& c) { c.EnsureOpen(); });
}

RowSet Database::Select(const std::string& sql, const std::vector<lib::Value>& params) {
    return Run(sql, [&](DatabaseConnection& c) { return c.SelectRows(sql, params); });
}

void Database::SelectEach(const std::string& sql, const std::vector<lib::Value>& params,
                          const std::function<void(const std::vector<std::string>& columns)>& columns,
                          const RowVisitor& visit) {
    Run(sql, [&](DatabaseConnection& c) { c.SelectEach(sql, params, columns, visit); });
}

void Database::Execute(const std::string& sql, const std::vector<lib::Value>& params) {
    Run(sql, [&](DatabaseConnection& c) { c.Execute(sql, params); });
}

const std::string& Database::Rewritten(const std::string& sql) {
    // A page uses a handful of templates; those with an id in them change per request.
    constexpr size_t kKept = 8;
    auto& c = rewritten_;
    // Any change of scope, global database or provider empties the cache, as each one changes the
    // filled statement.
    if (!(c.Scope == scope_) || c.GlobalDatabase != settings_.GlobalDatabase ||
        c.Provider != settings_.ProviderName) {
        c.Texts.clear();
        c.Scope = scope_;
        c.GlobalDatabase = settings_.GlobalDatabase;
        c.Provider = settings_.ProviderName;
    }
    for (const auto& [text, statement] : c.Texts)
        if (text == sql) return statement;
    // Hits do not reorder the list, so the first stored template goes first: a ninth distinct one
    // drops it even if it was just used.
    if (c.Texts.size() >= kKept) c.Texts.erase(c.Texts.begin());
    c.Texts.emplace_back(sql, RewriteTemplate(sql, "", scope_.CurrentId(), ""));
    // The reference stays valid only until the next call, which may erase or move entries.
    return c.Texts.back().second;
}

void Database::OpenDataset(QueryDataset& dataset, const std::string& sql) {
    // The dataset keeps a raw pointer to this object and runs through it.
    dataset.Db = this;
    dataset.Sql = Rewritten(sql);
    dataset.Open();
}

std::string Database::RewriteTemplate(const std::string& sql, const std::string& filter,
                                      const std::string& currentId, const std::string& reference) const {
    // No filter or reference is applied unless the caller passes them.
    return db::RewriteTemplate(sql, scope_, settings_, filter, currentId, reference);
}

} // namespace korvel::db
