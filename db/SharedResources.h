#pragma once
// What the database objects of one server share: a connection pool per set of connection
// settings, and a statement monitor per file. The server makes one and hands it to every
// session (and to its readiness check), so that two servers in one process share nothing.
#include "db/ConnectionPool.h"
#include "db/MonitorLog.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace korvel::db {

class SharedResources {
  public:
    // The pool for these options, made on first use; it lasts while a database object holds
    // it (when the last lets go, its connections are closed).
    std::shared_ptr<ConnectionPool> Pool(const PoolOptions& options);
    // The monitor writing to the file (its folder is created), made on first use.
    std::shared_ptr<MonitorLog> Monitor(const std::string& file, int purgeDays);

  private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<ConnectionPool>> pools_;
    std::map<std::string, std::weak_ptr<MonitorLog>> monitors_;
};

} // namespace korvel::db
