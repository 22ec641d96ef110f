#pragma once
// One HTTP(S) listener: POCO's HTTP request parsing on our thread pool, a thread per
// request rather than per connection, and a cap on the connections one client address may
// hold open at once.
#include "web/ServerConfig.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace korvel::web {

// Open connections per client address, shared by the listeners of one application.
class AddressConnections {
  public:
    explicit AddressConnections(int limitPerAddress) : limit_(limitPerAddress) {}
    bool Admits(const std::string& address) const;
    void Opened(const std::string& address);
    void Closed(const std::string& address);
    int Count(const std::string& address) const;
    // Open connections of every address.
    int Total() const;

  private:
    int limit_; // 0: no limit
    mutable std::mutex mutex_;
    std::map<std::string, int> open_;
};

// Serves one request; a listener calls it on a pooled thread for each.
using RequestFunction =
    std::function<void(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)>;

class ListenerHandlers;
class ListenerCore;

class Listener : public Poco::Net::TCPServer {
  public:
    // Threads the pool needs for the listeners of one application.
    static constexpr int kMaxThreads = 1024;

    // A listener on the configured address and port (0: a free port, see port()), over TLS
    // with the configured certificate and key when secure; not started yet. Throws
    // StartupError naming the setting, the port or file and the system's reason.
    static std::unique_ptr<Listener> Open(const ServerConfig& config, int port, bool secure,
                                          RequestFunction serve, Poco::ThreadPool& pool,
                                          std::shared_ptr<AddressConnections> connections);
    ~Listener() override;
    // Stops accepting; with abortCurrent the connections being served are shut down as well.
    // Connections waiting for their next request are closed either way.
    void StopAll(bool abortCurrent);
    // Keep-alive connections waiting for their next request (they hold no thread).
    int IdleConnectionCount() const;

  private:
    Listener(std::shared_ptr<ListenerCore> core, Poco::ThreadPool& pool,
             const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
             std::shared_ptr<AddressConnections> connections);
    std::shared_ptr<ListenerCore> core_; // owns the handlers; kept alive by running workers too
    Poco::Net::ServerSocket socket_;     // closed when the listener stops
};

} // namespace korvel::web
