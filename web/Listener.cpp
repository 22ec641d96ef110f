#include "web/Listener.h"

#include "web/HttpReplies.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace korvel::web {

// The handlers of a listener: each request goes to the listener's function. The factory
// also tells the open connections when the listener stops.
class ListenerHandlers : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    explicit ListenerHandlers(RequestFunction serve) : serve_(std::move(serve)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(serve_);
    }
    void NotifyStopped(const void* sender, bool abortCurrent) { serverStopped(sender, abortCurrent); }

  private:
    class Handler : public Poco::Net::HTTPRequestHandler {
      public:
        explicit Handler(const RequestFunction& serve) : serve_(serve) {}
        void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
            serve_(req, resp);
        }

      private:
        const RequestFunction& serve_;
    };
    RequestFunction serve_;
};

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

// Sizing for 500 concurrent connections: POCO serves each connection on one pooled
// thread for as long as it is kept alive, so an idle browser holds a thread until its
// keep-alive times out. With room for 1024 threads, 500 idle connections still leave
// free workers, and the short keep-alive hands idle threads back quickly; the queue
// absorbs bursts beyond that instead of dropping connections silently.
//
// One client address may hold at most MaxConnectionsPerAddress (128) of those threads:
// browsers open six connections per site, so 128 leaves room for about twenty phones
// behind one carrier NAT, while a client opening a thousand slow connections gets an
// eighth of the workers and everybody else keeps being served. Request headers must
// arrive within HeaderTimeoutSeconds (10 s: a phone on a poor link sends its few hundred
// bytes in well under that); a body, sent or received, may pause for BodyTimeoutSeconds
// (60 s) between two packets, as an upload or a long page on a weak link can.
constexpr int kMaxQueued = 2048;

Poco::Net::HTTPServerParams::Ptr MakeParams(const ServerConfig& c) {
    Poco::Net::HTTPServerParams::Ptr p = new Poco::Net::HTTPServerParams;
    p->setMaxThreads(Listener::kMaxThreads);
    p->setMaxQueued(kMaxQueued);
    p->setKeepAlive(true);
    // The connection stays open a little longer than clients are told (Keep-Alive header), so a
    // client reusing it at the last advertised moment never meets a closed socket.
    p->setKeepAliveTimeout(Poco::Timespan(kKeepAliveSeconds + kKeepAliveGraceSeconds, 0));
    p->setMaxKeepAliveRequests(500);
    p->setTimeout(Poco::Timespan(c.HeaderTimeoutSeconds, 0));
    return p;
}

// The operating system's reason for a failed socket call, without POCO's class name.
std::string Reason(const Poco::Exception& e) {
    return e.message().empty() ? e.displayText() : e.message();
}

// Listens on the configured address, or on every address of the machine: IPv6 and IPv4
// on one dual-stack socket where the host has IPv6, IPv4 alone otherwise. The address may
// be reused right after a restart (connections of the last run in TIME_WAIT), but never
// shared: a second server on a busy port must fail, not take half of its connections.
void Listen(Poco::Net::ServerSocket& socket, const std::string& bindAddress, int port,
            const std::string& what) {
    const auto p = static_cast<Poco::UInt16>(port);
    if (bindAddress.empty()) {
        try {
            socket.bind6(Poco::Net::SocketAddress("::", p), true, false, false);
            socket.listen(256);
            return;
        } catch (const Poco::Net::NetException& e) {
            // No IPv6 on this host: the IPv4 bind below opens a new descriptor. A port in use
            // is in use for IPv4 as well, so that error is told at once.
            if (e.code() == EADDRINUSE || e.code() == EACCES) throw StartupError(what + ": " + Reason(e));
            socket.close();
        } catch (const Poco::Exception&) {
            socket.close();
        }
    }
    try {
        socket.bind(Poco::Net::SocketAddress(bindAddress.empty() ? "0.0.0.0" : bindAddress, p), true, false);
        socket.listen(256);
    } catch (const Poco::Exception& e) {
        throw StartupError(what + (bindAddress.empty() ? "" : " on " + bindAddress) + ": " + Reason(e));
    }
}

// A file the TLS context needs, checked first so that the error names it and the reason.
void RequireReadable(const std::string& file, const std::string& setting) {
    std::ifstream in(file);
    if (!in) throw StartupError(setting + " " + file + ": " + std::strerror(errno), true);
}

// TLS 1.2 and later with forward-secret AEAD suites only (TLS 1.3 suites are all such).
Poco::Net::Context::Ptr MakeTlsContext(const ServerConfig& c) {
    RequireReadable(c.CertFile, "server.ini [SSL] CertFile");
    RequireReadable(c.KeyFile, "server.ini [SSL] KeyFile");
    try {
        Poco::Net::Context::Ptr ctx =
            new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, c.KeyFile, c.CertFile, "",
                                   Poco::Net::Context::VERIFY_NONE, 9, false,
                                   "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
        ctx->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
        ctx->preferServerCiphers();
        return ctx;
    } catch (const Poco::Exception& e) {
        throw StartupError("server.ini [SSL] CertFile " + c.CertFile + " / KeyFile " + c.KeyFile +
                               ": not a usable certificate and key (" + Reason(e) + ")",
                           true);
    }
}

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

int AddressConnections::Total() const {
    std::lock_guard<std::mutex> g(mutex_);
    int total = 0;
    for (const auto& [address, open] : open_)
        total += open;
    return total;
}

Listener::Listener(ListenerHandlers* handlers, Poco::ThreadPool& pool, const Poco::Net::ServerSocket& socket,
                   Poco::Net::HTTPServerParams::Ptr params, std::shared_ptr<AddressConnections> connections)
    : Listener(Poco::Net::HTTPRequestHandlerFactory::Ptr(handlers), handlers, pool, socket, std::move(params),
               std::move(connections)) {}

Listener::Listener(Poco::Net::HTTPRequestHandlerFactory::Ptr owner, ListenerHandlers* handlers,
                   Poco::ThreadPool& pool, const Poco::Net::ServerSocket& socket,
                   Poco::Net::HTTPServerParams::Ptr params, std::shared_ptr<AddressConnections> connections)
    : TCPServer(new CountedConnectionFactory(params, owner, connections), pool, socket, params),
      owner_(owner), handlers_(handlers) {
    setConnectionFilter(new AddressFilter(std::move(connections)));
}

std::unique_ptr<Listener> Listener::Open(const ServerConfig& config, int port, bool secure,
                                         RequestFunction serve, Poco::ThreadPool& pool,
                                         std::shared_ptr<AddressConnections> connections) {
    Poco::Net::ServerSocket socket;
    if (secure) socket = Poco::Net::SecureServerSocket(MakeTlsContext(config));
    Listen(socket, config.BindAddress, port,
           std::string(secure ? "HTTPS" : "HTTP") + " port " + std::to_string(port) +
               " (server.ini [KorvelMobile] " + (secure ? "uriPortSSL" : "uriPort") + ")");
    auto listener = std::unique_ptr<Listener>(new Listener(
        new ListenerHandlers(std::move(serve)), pool, socket, MakeParams(config), std::move(connections)));
    listener->socket_ = socket;
    return listener;
}

Listener::~Listener() {
    try {
        StopAll(true);
    } catch (...) {
    }
}

void Listener::StopAll(bool abortCurrent) {
    stop();
    // Closed at once, so that new connections are refused (a load balancer tries another
    // instance) instead of waiting in the backlog of a socket nobody accepts from.
    try {
        socket_.close();
    } catch (const Poco::Exception&) {
    }
    handlers_->NotifyStopped(this, abortCurrent);
}

} // namespace korvel::web
