/*
 * Hands out shared pools and monitors keyed by their settings. Each is held only weakly, so it
 * lives just while its users hold it, and one mutex guards both maps.
 */
#include "db/SharedResources.h"

namespace korvel::db {

std::shared_ptr<ConnectionPool> SharedResources::Pool(const PoolOptions& options) {
    const std::string key = options.Key();
    std::lock_guard<std::mutex> lock(mutex_);
    // Expired pool entries are swept on each call, so released settings do not pile up.
    for (auto it = pools_.begin(); it != pools_.end();)
        it = it->second.expired() ? pools_.erase(it) : std::next(it);
    if (auto existing = pools_[key].lock()) return existing;
    auto pool = std::make_shared<ConnectionPool>(options);
    pools_[key] = pool;
    return pool;
}

std::shared_ptr<MonitorLog> SharedResources::Monitor(const std::string& file, int purgeDays) {
    const std::string key = std::to_string(purgeDays) + ":" + file;
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto existing = monitors_[key].lock()) return existing;
    auto log = std::make_shared<MonitorLog>(file, purgeDays);
    monitors_[key] = log;
    return log;
}

} // namespace korvel::db
