#include "web/Listener.h"

#include "web/HttpReplies.h"
#include "web/IdleConnections.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/ThreadPool.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <unordered_set>

namespace korvel::web {

// The handlers of a listener: each request goes to the listener's function.
class ListenerHandlers : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    explicit ListenerHandlers(RequestFunction serve) : serve_(std::move(serve)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(serve_);
    }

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

// POCO's server session, with what it has read ahead in view: a request pipelined behind
// the last one is already there and must be served before the connection may wait.
class ServerSession : public Poco::Net::HTTPServerSession {
  public:
    using HTTPServerSession::HTTPServerSession;
    int Buffered() const { return buffered(); }
};

// Whether the client has sent anything not yet read: bytes in the kernel, or for TLS
// bytes the library has already decrypted.
bool HasInput(const Poco::Net::StreamSocket& socket) {
    if (PendingBytes(socket.impl()->sockfd()) > 0) return true;
    try {
        return socket.available() > 0;
    } catch (const Poco::Exception&) {
        return false;
    }
}

// One step of a TLS handshake on a connection whose client has sent something: 1 once it is
// complete, ERR_SSL_WANT_READ while it waits for the client, anything else when it failed.
int Handshake(Poco::Net::StreamSocket& socket) {
    try {
        Poco::Net::SecureStreamSocket secure(socket);
        secure.setBlocking(false);
        int step = 0;
        try {
            step = secure.completeHandshake();
        } catch (const Poco::Exception&) {
            step = 0;
        }
        secure.setBlocking(true);
        // The handshake's own answer could not be sent at once: it is finished blocking, as
        // any answer is sent.
        if (step == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE) step = secure.completeHandshake();
        return step;
    } catch (const Poco::Exception&) {
        return 0;
    }
}

void SendError(ServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status) {
    try {
        Poco::Net::HTTPServerResponseImpl response(session);
        response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
        response.setStatusAndReason(status);
        response.setKeepAlive(false);
        response.send();
    } catch (const Poco::Exception&) {
    }
    session.setKeepAlive(false);
}

} // namespace

// What the connections of one listener share. A connection holds a pooled thread only while
// one of its requests is served; between requests it waits in `idle_`, which costs a
// descriptor and no thread. The workers wait on `idle_` together and each takes the next
// connection whose request has arrived (leader/followers: no hand-over between threads).
class ListenerCore : public std::enable_shared_from_this<ListenerCore> {
  public:
    ListenerCore(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, Poco::Net::HTTPServerParams::Ptr params,
                 std::shared_ptr<AddressConnections> connections, Poco::ThreadPool& pool, int maxWorkers,
                 bool secure)
        : handlers_(std::move(handlers)), params_(std::move(params)), connections_(std::move(connections)),
          pool_(pool), maxWorkers_(std::max(1, maxWorkers)), secure_(secure),
          idle_([this](const ConnectionState& st) { connections_->Closed(st.Address); }) {}

    ~ListenerCore() {
        Stop(true);
        // The ticker may hold the last reference itself for a moment.
        if (ticker_.joinable()) {
            if (ticker_.get_id() == std::this_thread::get_id())
                ticker_.detach();
            else
                ticker_.join();
        }
    }

    // Starts the first worker and the thread that closes quiet connections.
    void Start() {
        std::lock_guard<std::mutex> g(mutex_);
        ++workers_;
        StartWorker();
        ticker_ = std::thread([self = weak_from_this()] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kTickMilliseconds));
                auto core = self.lock();
                if (!core || core->idle_.Stopped()) return;
                core->idle_.Sweep();
                core->Unstick();
            }
        });
    }

    // A connection just accepted: counted against its client's address, then it waits for
    // its first request as long as a request's headers may take.
    void Accepted(const Poco::Net::StreamSocket& socket) {
        ConnectionState state;
        state.Address = PeerHost(socket);
        state.RequestsLeft = params_->getMaxKeepAliveRequests();
        state.Handshaking = secure_;
        state.FirstDeadline += params_->getTimeout().totalMicroseconds();
        connections_->Opened(state.Address);
        // A page goes out in several writes; the last, short one must not wait for the
        // client's delayed acknowledgement of the others.
        try {
            Poco::Net::StreamSocket(socket).setNoDelay(true);
        } catch (const Poco::Exception&) {
        }
        idle_.Park(socket, std::move(state), params_->getTimeout().totalMicroseconds());
    }

    // Stops taking requests; with abortCurrent the connections being served are cut as well.
    void Stop(bool abortCurrent) {
        idle_.Stop();
        if (!abortCurrent) return;
        std::lock_guard<std::mutex> g(mutex_);
        // On the descriptor: thread-safe, and it never writes (a TLS goodbye from this
        // thread would race with the worker inside the TLS library).
        for (auto* s : serving_)
            ::shutdown(s->Socket->impl()->sockfd(), SHUT_RDWR);
    }

    int IdleCount() const { return idle_.Count(); }

  private:
    // A connection being served, and since when its current request runs.
    struct Serving {
        Poco::Net::StreamSocket* Socket;
        std::atomic<Poco::Timestamp::TimeVal> Since;
        std::atomic<Poco::Timestamp::TimeVal> HeaderDeadline{0}; // 0: not reading headers
    };
    // Runs Work() on a pooled thread, keeping the core alive while it does.
    class Worker : public Poco::Runnable {
      public:
        explicit Worker(std::shared_ptr<ListenerCore> core) : core_(std::move(core)) {}
        void run() override {
            core_->Work();
            delete this;
        }

      private:
        std::shared_ptr<ListenerCore> core_;
    };

    void Close(Poco::Net::StreamSocket& socket, const ConnectionState& state) {
        CloseWithoutWaiting(socket);
        connections_->Closed(state.Address);
    }

    // Serves the requests the connection has, then lets it wait for its next one or closes it.
    void Serve(Poco::Net::StreamSocket socket, ConnectionState state);

    // Called with mutex_ held and workers_ already counted.
    void StartWorker() {
        try {
            auto worker = std::make_unique<Worker>(shared_from_this());
            pool_.start(*worker);
            worker.release(); // deletes itself when done
        } catch (const Poco::Exception&) {
            --workers_; // no thread to be had: the running workers carry on
        }
    }

    void Work() {
        int quietRounds = 0;
        for (;;) {
            idleWorkers_.fetch_add(1);
            auto ready = idle_.Next(kTickMilliseconds * 10);
            const int stillIdle = idleWorkers_.fetch_sub(1) - 1;
            if (!ready) {
                std::lock_guard<std::mutex> g(mutex_);
                // Stopped, or quiet for a while: workers beyond the first go (decided and
                // counted at once, so that two quiet workers never both leave the last).
                if (idle_.Stopped() || (++quietRounds >= kQuietRounds && workers_ > 1)) {
                    --workers_;
                    return;
                }
                continue;
            }
            quietRounds = 0;
            // The last waiting worker took this one: another waits for the next, up to
            // MaxWorkers serving at once.
            if (stillIdle == 0) {
                std::lock_guard<std::mutex> g(mutex_);
                if (workers_ < maxWorkers_) {
                    ++workers_;
                    StartWorker();
                }
            }
            // Once stopped, Serve closes it (and counts it closed) without serving.
            Serve(std::move(ready->Socket), std::move(ready->State));
        }
    }

    // Workers busy with slow clients (an upload over a weak link takes minutes) must not
    // hold up everybody else: when no worker waits, a worker whose request has run for long
    // does not count against MaxWorkers, and one more starts. Extra workers go once quiet.
    void Unstick() {
        std::lock_guard<std::mutex> g(mutex_);
        const auto now = Poco::Timestamp().epochMicroseconds();
        // Request headers must be complete by their deadline, however slowly they trickle in
        // (the socket's time-out only bounds the pause between two packets): a connection
        // past it is cut, which ends the worker's read.
        for (const auto* s : serving_)
            if (const auto deadline = s->HeaderDeadline.load(); deadline != 0 && deadline < now)
                ::shutdown(s->Socket->impl()->sockfd(), SHUT_RDWR);
        if (idle_.Stopped() || idleWorkers_.load() > 0 || workers_ >= kMaxWorkersWithSlowClients) return;
        int stuck = 0;
        const auto longAgo = now - kStuckMicroseconds;
        for (const auto* s : serving_)
            if (s->Since.load() < longAgo) ++stuck;
        if (workers_ - stuck >= maxWorkers_) return;
        ++workers_;
        StartWorker();
    }

    static constexpr int kTickMilliseconds = 100;
    static constexpr int kQuietRounds = 10; // of a second each
    static constexpr Poco::Timestamp::TimeDiff kStuckMicroseconds = 1000 * 1000;
    // Workers of one listener, slow clients' included: half of the shared pool, so that the
    // other listener always finds threads.
    static constexpr int kMaxWorkersWithSlowClients = Listener::kMaxThreads / 2;

    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_;
    Poco::Net::HTTPServerParams::Ptr params_;
    std::shared_ptr<AddressConnections> connections_;
    Poco::ThreadPool& pool_;
    const int maxWorkers_;
    const bool secure_;
    std::mutex mutex_;
    int workers_ = 0;
    std::atomic<int> idleWorkers_{0};
    std::unordered_set<Serving*> serving_;
    std::thread ticker_;
    IdleConnections idle_;
};

void ListenerCore::Serve(Poco::Net::StreamSocket socket, ConnectionState state) {
    Serving serving{&socket, Poco::Timestamp().epochMicroseconds()};
    {
        std::lock_guard<std::mutex> g(mutex_);
        serving_.insert(&serving);
    }
    bool wait = false;
    {
        ServerSession session(socket, params_);
        while (!idle_.Stopped()) {
            // A TLS handshake goes step by step as its messages arrive, the connection waiting
            // in between: a browser's preconnect that stops after it holds no worker.
            if (state.Handshaking) {
                const int step = Handshake(socket);
                if (step == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ) {
                    wait = true;
                    break;
                }
                if (step != 1) break; // failed: closed
                state.Handshaking = false;
            }
            // Nothing to serve yet: the connection waits without a thread, for its first
            // request as long as a request's headers may take, for a later one as long as
            // keep-alive allows.
            if (session.Buffered() == 0 && !HasInput(socket)) {
                wait = true;
                break;
            }
            if (state.RequestsLeft == 0) break;
            if (state.RequestsLeft > 0) --state.RequestsLeft;
            state.FirstRequest = false;
            serving.Since = Poco::Timestamp().epochMicroseconds();
            serving.HeaderDeadline = serving.Since + params_->getTimeout().totalMicroseconds();
            try {
                Poco::Net::HTTPServerResponseImpl response(session);
                Poco::Net::HTTPServerRequestImpl request(response, session, params_);
                serving.HeaderDeadline = 0;
                response.setDate(Poco::Timestamp());
                response.setVersion(request.getVersion());
                // A stopping listener closes the connection after this answer, and says so.
                const bool keepAlive = params_->getKeepAlive() && request.getKeepAlive() &&
                                       state.RequestsLeft != 0 && !idle_.Stopped();
                response.setKeepAlive(keepAlive);
                std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(
                    handlers_->createRequestHandler(request));
                if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
                    response.sendContinue();
                handler->handleRequest(request, response);
                session.setKeepAlive(keepAlive && response.getKeepAlive());
            } catch (const Poco::Net::NoMessageException&) {
                break; // closed by the client, or nothing came in time
            } catch (const Poco::Net::MessageException&) {
                SendError(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
                break;
            } catch (...) {
                break; // the connection failed; the request's own errors are handled above it
            }
            if (!session.getKeepAlive()) break;
        }
        // The session would close its socket when it goes, waiting on a TLS goodbye to a
        // client that may not read: the socket leaves it first, and is closed below.
        session.detachSocket();
        if (idle_.Stopped()) wait = false;
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        serving_.erase(&serving);
    }
    if (wait) {
        // The first request's headers, handshake included, have one deadline however many
        // times the connection waits before they are in.
        const auto idle =
            state.FirstRequest
                ? std::max<Poco::Timestamp::TimeDiff>(0, state.FirstDeadline - Poco::Timestamp())
                : params_->getKeepAliveTimeout().totalMicroseconds();
        idle_.Park(socket, std::move(state), idle);
    } else {
        Close(socket, state);
    }
}

namespace {

// A connection just accepted: counted against its client's address, then served.
class AcceptedConnection : public Poco::Net::TCPServerConnection {
  public:
    AcceptedConnection(const Poco::Net::StreamSocket& socket, std::shared_ptr<ListenerCore> core)
        : TCPServerConnection(socket), core_(std::move(core)) {}
    // The accepting thread only hands the connection on: its requests are served by the
    // workers like every other, so the number of threads serving stays bounded.
    void run() override { core_->Accepted(socket()); }

  private:
    std::shared_ptr<ListenerCore> core_;
};

class AcceptedConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
  public:
    explicit AcceptedConnectionFactory(std::shared_ptr<ListenerCore> core) : core_(std::move(core)) {}
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        return new AcceptedConnection(socket, core_);
    }

  private:
    std::shared_ptr<ListenerCore> core_;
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

// Sizing: a connection holds a pooled thread only while one of its requests is served.
// Between requests it waits in IdleConnections, so hundreds of idle browsers cost a
// descriptor each and no thread. At most MaxWorkers (16) requests are served at once per
// listener, in order of arrival: as many as the database pool has connections, since a
// page's time goes to its statements, and few enough that two cores do not spend their
// time switching between hundreds of threads (measured with scripts/bench.sh --workers).
// A request that runs for more than a second (a slow client's upload, a slow backend)
// stops counting, so slow clients never hold up the others. The accepting thread only
// hands new connections over, with a queue for bursts.
//
// One client address may hold at most MaxConnectionsPerAddress (128) connections:
// browsers open six connections per site, so 128 leaves room for about twenty phones
// behind one carrier NAT, while a client opening a thousand slow connections gets an
// eighth of the room and everybody else keeps being served. Request headers must
// arrive within HeaderTimeoutSeconds (10 s: a phone on a poor link sends its few hundred
// bytes in well under that); a body, sent or received, may pause for BodyTimeoutSeconds
// (60 s) between two packets, as an upload or a long page on a weak link can.
constexpr int kMaxQueued = 2048;
constexpr int kAcceptThreads = 2;

Poco::Net::HTTPServerParams::Ptr MakeParams(const ServerConfig& c) {
    Poco::Net::HTTPServerParams::Ptr p = new Poco::Net::HTTPServerParams;
    // Threads of the accepting side: they only hand new connections over.
    p->setMaxThreads(kAcceptThreads);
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

Listener::Listener(std::shared_ptr<ListenerCore> core, Poco::ThreadPool& pool,
                   const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                   std::shared_ptr<AddressConnections> connections)
    : TCPServer(new AcceptedConnectionFactory(core), pool, socket, params), core_(std::move(core)) {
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
    auto* handlers = new ListenerHandlers(std::move(serve));
    const auto params = MakeParams(config);
    auto core = std::make_shared<ListenerCore>(Poco::Net::HTTPRequestHandlerFactory::Ptr(handlers), params,
                                               connections, pool, config.MaxWorkers, secure);
    core->Start();
    auto listener = std::unique_ptr<Listener>(
        new Listener(std::move(core), pool, socket, params, std::move(connections)));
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
    core_->Stop(abortCurrent);
}

int Listener::IdleConnectionCount() const {
    return core_->IdleCount();
}

} // namespace korvel::web
