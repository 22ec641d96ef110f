#include "Listener.h"

#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

namespace web {

namespace {

std::string PeerHost(const Poco::Net::StreamSocket& socket) {
    try {
        return socket.peerAddress().host().toString();
    } catch (const Poco::Exception&) {
        return "";
    }
}

// An HTTP connection that counts itself against its client's address while it is open.
class CountedConnection : public Poco::Net::HTTPServerConnection {
  public:
    CountedConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                      Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                      std::shared_ptr<AddressConnections> connections)
        : HTTPServerConnection(socket, params, handlers), FConnections(std::move(connections)),
          FAddress(PeerHost(socket)) {
        FConnections->Opened(FAddress);
    }
    ~CountedConnection() override { FConnections->Closed(FAddress); }

  private:
    std::shared_ptr<AddressConnections> FConnections;
    std::string FAddress;
};

class CountedConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
  public:
    CountedConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                             Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                             std::shared_ptr<AddressConnections> connections)
        : FParams(std::move(params)), FHandlers(std::move(handlers)), FConnections(std::move(connections)) {}
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        return new CountedConnection(socket, FParams, FHandlers, FConnections);
    }

  private:
    Poco::Net::HTTPServerParams::Ptr FParams;
    Poco::Net::HTTPRequestHandlerFactory::Ptr FHandlers;
    std::shared_ptr<AddressConnections> FConnections;
};

// Refuses a connection, before it takes a worker thread, when its address already holds
// its share of connections.
class AddressFilter : public Poco::Net::TCPServerConnectionFilter {
  public:
    explicit AddressFilter(std::shared_ptr<AddressConnections> connections)
        : FConnections(std::move(connections)) {}
    bool accept(const Poco::Net::StreamSocket& socket) override {
        return FConnections->Admits(PeerHost(socket));
    }

  private:
    std::shared_ptr<AddressConnections> FConnections;
};

} // namespace

bool AddressConnections::Admits(const std::string& address) const {
    return FLimit <= 0 || Count(address) < FLimit;
}

void AddressConnections::Opened(const std::string& address) {
    std::lock_guard<std::mutex> g(FMutex);
    ++FOpen[address];
}

void AddressConnections::Closed(const std::string& address) {
    std::lock_guard<std::mutex> g(FMutex);
    auto it = FOpen.find(address);
    if (it != FOpen.end() && --it->second <= 0) FOpen.erase(it);
}

int AddressConnections::Count(const std::string& address) const {
    std::lock_guard<std::mutex> g(FMutex);
    auto it = FOpen.find(address);
    return it == FOpen.end() ? 0 : it->second;
}

Listener::Listener(StoppableHandlerFactory* handlers, Poco::ThreadPool& pool,
                   const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                   std::shared_ptr<AddressConnections> connections)
    : Listener(Poco::Net::HTTPRequestHandlerFactory::Ptr(handlers), handlers, pool, socket, std::move(params),
               std::move(connections)) {}

Listener::Listener(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, StoppableHandlerFactory* stoppable,
                   Poco::ThreadPool& pool, const Poco::Net::ServerSocket& socket,
                   Poco::Net::HTTPServerParams::Ptr params, std::shared_ptr<AddressConnections> connections)
    : TCPServer(new CountedConnectionFactory(params, handlers, connections), pool, socket, params),
      FHandlers(handlers), FStoppable(stoppable) {
    setConnectionFilter(new AddressFilter(std::move(connections)));
}

Listener::~Listener() {
    try {
        StopAll(true);
    } catch (...) {
    }
}

void Listener::StopAll(bool abortCurrent) {
    stop();
    FStoppable->NotifyStopped(this, abortCurrent);
}

} // namespace web
