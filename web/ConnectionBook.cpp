/*
 * Keeps per-client and total counts of open connections under one mutex. Open checks the limits
 * and counts the connection in one locked step, and Closed gives it back. The total limit is
 * checked first, so it applies to trusted proxies as well.
 */
#include "web/ConnectionBook.h"

namespace korvel::web {

ConnectionBook::Refusal ConnectionBook::Open(const std::string& key, bool trustedProxy) {
    std::lock_guard<std::mutex> g(mutex_);
    if (limitTotal_ > 0 && total_ >= limitTotal_) return Refusal::Total;
    int& open = open_[key];
    if (!trustedProxy && limitPerClient_ > 0 && open >= limitPerClient_) return Refusal::PerClient;
    ++open;
    ++total_;
    return Refusal::None;
}

void ConnectionBook::Closed(const std::string& key) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = open_.find(key);
    // An unknown key is ignored, so the total never drops for a connection that was not counted.
    if (it == open_.end()) return;
    --total_;
    if (--it->second <= 0) open_.erase(it);
}

int ConnectionBook::Count(const std::string& key) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = open_.find(key);
    return it == open_.end() ? 0 : it->second;
}

int ConnectionBook::Total() const {
    std::lock_guard<std::mutex> g(mutex_);
    return total_;
}

} // namespace korvel::web
