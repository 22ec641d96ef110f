#pragma once
// One HTTP(S) listener: POCO's HTTP server connections on our thread pool, with a cap on
// the connections one client address may hold open at once.
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/TCPServer.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Poco {
class ThreadPool;
namespace Net {
class ServerSocket;
}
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

  private:
    int limit_; // 0: no limit
    mutable std::mutex mutex_;
    std::map<std::string, int> open_;
};

// The handler factory of a listener, able to tell its connections that the server stops.
class StoppableHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    void NotifyStopped(const void* sender, bool abortCurrent) { serverStopped(sender, abortCurrent); }
};

class Listener : public Poco::Net::TCPServer {
  public:
    // Takes ownership of the handler factory.
    Listener(StoppableHandlerFactory* handlers, Poco::ThreadPool& pool, const Poco::Net::ServerSocket& socket,
             Poco::Net::HTTPServerParams::Ptr params, std::shared_ptr<AddressConnections> connections);
    ~Listener() override;
    // Stops accepting; with abortCurrent the open connections are shut down as well.
    void StopAll(bool abortCurrent);

  private:
    Listener(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, StoppableHandlerFactory* stoppable,
             Poco::ThreadPool& pool, const Poco::Net::ServerSocket& socket,
             Poco::Net::HTTPServerParams::Ptr params, std::shared_ptr<AddressConnections> connections);
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_; // keeps the factory alive
    StoppableHandlerFactory* stoppable_;
};

} // namespace korvel::web
