#pragma once
// The open connections of an application, by client and in all, with their limits; the
// proxies trusted to name a client; and what became of the connections that were refused
// or failed (for the metrics). Shared by the application's listeners.
#include "web/ClientAddresses.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace korvel::web {

class ConnectionBook {
  public:
    enum class Refusal { None, PerClient, Total };
    ConnectionBook(int limitPerClient, int limitTotal, TrustedProxies trusted)
        : limitPerClient_(limitPerClient), limitTotal_(limitTotal), trusted_(std::move(trusted)) {}

    // Counts a new connection of the peer, or says why it may not open: checked and counted
    // in one step, so that a burst cannot pass between the two. A trusted proxy carries
    // many clients and is held to the total alone.
    Refusal Open(const std::string& key, bool trustedProxy);
    void Closed(const std::string& key);
    int Count(const std::string& key) const;
    // Open connections of every client.
    int Total() const;
    int LimitTotal() const { return limitTotal_; }
    const TrustedProxies& Trusted() const { return trusted_; }

    struct Counters {
        std::atomic<uint64_t> RefusedPerClient{0}, RefusedTotal{0}, RefusedDescriptors{0}, Evicted{0},
            FailedHandshakes{0}, BadFraming{0}, UnreadBodyCloses{0}, WorkerFailures{0}, AcceptErrors{0};
    };
    Counters& Counts() { return counters_; }
    const Counters& Counts() const { return counters_; }

  private:
    const int limitPerClient_; // 0: no limit
    const int limitTotal_;     // 0: no limit
    const TrustedProxies trusted_;
    mutable std::mutex mutex_;
    std::map<std::string, int> open_;
    int total_ = 0;
    Counters counters_;
};

} // namespace korvel::web
