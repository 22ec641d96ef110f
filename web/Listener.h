#pragma once
// One HTTP(S) listener: its own accepting thread, which admits or refuses each connection
// in one step; requests read and answered by our own loop around POCO's message classes
// (Exchange), on our thread pool, a thread per request rather than per connection.
#include "web/ClientAddresses.h"
#include "web/ServerConfig.h"

#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace korvel::web {

// What the listeners of one application share: the open connections, by client and in all,
// the limits on them, the proxies trusted to name a client, and what became of the
// connections that were refused or failed (for the metrics).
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

// Serves one request; a listener calls it on a pooled thread for each.
using RequestFunction =
    std::function<void(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)>;
// Where a listener reports what goes wrong outside any request (accept failures), at most
// once a second.
using ListenerLog = std::function<void(const std::string& message)>;

class ListenerCore;

class Listener {
  public:
    // Threads the pool needs for the listeners of one application.
    static constexpr int kMaxThreads = 1024;

    // A listener on the configured address and port (0: a free port, see Port()), over TLS
    // with the configured certificate and key when secure; not started yet. Throws
    // StartupError naming the setting, the port or file and the system's reason.
    static std::unique_ptr<Listener> Open(const ServerConfig& config, int port, bool secure,
                                          RequestFunction serve, Poco::ThreadPool& pool,
                                          std::shared_ptr<ConnectionBook> book, ListenerLog log);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void Start();
    // Stops accepting; with abortCurrent the connections being served are shut down as well
    // and the requests still running are waited for. Connections waiting for their next
    // request are closed either way.
    void StopAll(bool abortCurrent);
    int Port() const { return port_; }
    // Keep-alive connections waiting for their next request (they hold no thread).
    int IdleConnectionCount() const;

    // Raises this process's soft limit on open descriptors to its hard limit; the limit now.
    static int RaiseDescriptorLimit();

  private:
    Listener(std::shared_ptr<ListenerCore> core, Poco::Net::ServerSocket socket, ListenerLog log);
    void Accept();
    // Out of descriptors: the waiting connection is taken with a spare descriptor and closed
    // at once, so that it neither waits in the backlog nor makes the accepting thread spin.
    void ShedOne();
    void Note(const std::string& message);

    std::shared_ptr<ListenerCore> core_; // kept alive by running workers too
    Poco::Net::ServerSocket socket_;     // closed when the listener stops
    ListenerLog log_;
    int port_ = 0;
    int spare_ = -1; // a descriptor held in reserve for ShedOne
    std::atomic<bool> stopped_{false};
    std::thread acceptor_;
    std::chrono::steady_clock::time_point lastNote_{};
    uint64_t notesHeld_ = 0;
};

} // namespace korvel::web
