#pragma once
// Whether this instance can serve: its database answers and its backend is reachable.
// Asked by <base>ready (a load balancer's health check), so an answer is kept for a second.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::db {
class Database;
class SharedResources;
} // namespace korvel::db

namespace korvel::server {

class Readiness {
  public:
    // Reads db.ini and server.ini from the folder at each check, as a new session does, and
    // asks the database through the pools the sessions share.
    Readiness(std::string appFolder, int connectTimeoutSeconds,
              std::shared_ptr<db::SharedResources> databases);
    ~Readiness();
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    // The problems found; none when the instance is ready.
    std::vector<std::string> Problems();
    // The checks' figures in the Prometheus text format.
    std::string Metrics() const;

  private:
    // "SELECT 1" through the process's connection pool, with db.ini read as a new session
    // reads it; "" when it answered.
    std::string DatabaseProblem();
    std::string BackendProblem();

    std::string appFolder_;
    int connectTimeoutSeconds_;
    std::shared_ptr<db::SharedResources> databases_;
    mutable std::mutex mutex_;
    // The last check's database object: it keeps the pool, and the pool's figures, alive.
    std::unique_ptr<db::Database> database_;
    std::chrono::steady_clock::time_point checked_{};
    std::vector<std::string> last_;
    double databaseSeconds_ = 0, backendSeconds_ = 0;
    unsigned long long databaseFailures_ = 0, backendFailures_ = 0;
};

} // namespace korvel::server
