#pragma once
// One HTTP(S) listener: its socket and its own accepting thread, which hands each connection
// to the listener's ConnectionLoop to be admitted or refused in one step, and which sheds
// connections instead of spinning when the process runs out of descriptors.
#include "web/ConnectionBook.h"
#include "web/ConnectionLoop.h"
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

// Where a listener reports what goes wrong outside any request (accept failures), at most
// once a second.
using ListenerLog = std::function<void(const std::string& message)>;

class Listener {
  public:
    // Threads the pool needs for the listeners of one application.
    static constexpr int kMaxThreads = ConnectionLoop::kMaxThreads;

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
    Listener(std::shared_ptr<ConnectionLoop> core, Poco::Net::ServerSocket socket, ListenerLog log);
    void Accept();
    // Out of descriptors: the waiting connection is taken with a spare descriptor and closed
    // at once, so that it neither waits in the backlog nor makes the accepting thread spin.
    void ShedOne();
    void Note(const std::string& message);

    std::shared_ptr<ConnectionLoop> core_; // kept alive by running workers too
    Poco::Net::ServerSocket socket_;       // closed when the listener stops
    ListenerLog log_;
    int port_ = 0;
    int spare_ = -1; // a descriptor held in reserve for ShedOne
    std::atomic<bool> stopped_{false};
    std::thread acceptor_;
    std::chrono::steady_clock::time_point lastNote_{};
    uint64_t notesHeld_ = 0;
};

} // namespace korvel::web
