#include "web/Listener.h"

#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

namespace korvel::web {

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
        : HTTPServerConnection(socket, params, handlers), connections_(std::move(connections)),
          address_(PeerHost(socket)) {
        connections_->Opened(address_);
    }
    ~CountedConnection() override { connections_->Closed(address_); }

  private:
    std::shared_ptr<AddressConnections> connections_;
    std::string address_;
};

class CountedConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
  public:
    CountedConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                             Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                             std::shared_ptr<AddressConnections> connections)
        : params_(std::move(params)), handlers_(std::move(handlers)), connections_(std::move(connections)) {}
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        return new CountedConnection(socket, params_, handlers_, connections_);
    }

  private:
    Poco::Net::HTTPServerParams::Ptr params_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_;
    std::shared_ptr<AddressConnections> connections_;
};

// Refuses a connection, before it takes a worker thread, when its address already holds
// its share of connections.
class AddressFilter : public Poco::Net::TCPServerConnectionFilter {
  public:
    explicit AddressFilter(std::shared_ptr<AddressConnections> connections)
        : connections_(std::move(connections)) {}
    bool accept(const Poco::Net::StreamSocket& socket) override {
        return connections_->Admits(PeerHost(socket));
    }

  private:
    std::shared_ptr<AddressConnections> connections_;
};

} // namespace

bool AddressConnections::Admits(const std::string& address) const {
    return limit_ <= 0 || Count(address) < limit_;
}

void AddressConnections::Opened(const std::string& address) {
    std::lock_guard<std::mutex> g(mutex_);
    ++open_[address];
}

void AddressConnections::Closed(const std::string& address) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = open_.find(address);
    if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

int AddressConnections::Count(const std::string& address) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = open_.find(address);
    return it == open_.end() ? 0 : it->second;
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
      handlers_(handlers), stoppable_(stoppable) {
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
    stoppable_->NotifyStopped(this, abortCurrent);
}

} // namespace korvel::web
