#pragma once
// The process's connections to the database server, shared by every session: a session
// borrows one for a statement and gives it back, so connections follow the statements
// running at once, not the sessions logged in.
#include "db/DatabaseConnection.h"
#include "lib/UserError.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::db {

// Every connection of the pool was in use for the whole borrow time-out.
class PoolBusyError : public lib::UserFacingError {
  public:
    explicit PoolBusyError(const std::string& logText);
};

struct PoolOptions {
    std::string ProviderName = "MYSQL", Server, Username, Password;
    int Port = 0;
    int ConnectTimeout = 5, StatementTimeout = 0, LockWaitTimeout = 0; // seconds, per connection
    int Size = 16;                                                     // connections at most
    int BorrowTimeoutMs = 10000;
    int IdleSeconds = 60; // an unused connection is closed after this long
    // What tells one pool's connections from another's.
    std::string Key() const;
};

class ConnectionPool {
  public:
    explicit ConnectionPool(PoolOptions options);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A borrowed connection; given back when the lease ends. It may be closed: its next
    // statement opens it.
    class Lease {
      public:
        Lease(ConnectionPool& pool, std::unique_ptr<DatabaseConnection> connection)
            : pool_(&pool), connection_(std::move(connection)) {}
        Lease(Lease&& o) noexcept : pool_(o.pool_), connection_(std::move(o.connection_)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        DatabaseConnection& operator*() const { return *connection_; }
        DatabaseConnection* operator->() const { return connection_.get(); }

      private:
        ConnectionPool* pool_;
        std::unique_ptr<DatabaseConnection> connection_;
    };

    // Waits up to the borrow time-out for a free connection; PoolBusyError after it.
    Lease Borrow();

    const PoolOptions& Options() const { return options_; }
    // Connections open to the server now, borrowed or idle.
    int OpenConnections() const;
    int Borrowed() const;
    // Borrows that found every connection in use and waited, and those that waited in vain.
    uint64_t Waits() const;
    uint64_t BusyRefusals() const;

  private:
    void GiveBack(std::unique_ptr<DatabaseConnection> connection);
    void CloseIdle();

    const PoolOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    // Idle connections, the most recently used last: it is the next one lent, so a quiet
    // process keeps few busy and the rest age out.
    std::vector<std::unique_ptr<DatabaseConnection>> idle_;
    int borrowed_ = 0;
    uint64_t waits_ = 0, busyRefusals_ = 0;
    bool stopping_ = false;
    std::condition_variable stop_;
    std::thread closer_;
};

} // namespace korvel::db
