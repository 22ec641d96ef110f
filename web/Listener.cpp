#include "web/Listener.h"

#include "web/Exchange.h"
#include "web/HttpReplies.h"
#include "web/IdleConnections.h"
#include "web/RequestHead.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <unordered_set>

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

namespace {

std::string PeerHost(const Poco::Net::StreamSocket& socket) {
    try {
        return socket.peerAddress().host().toString();
    } catch (const Poco::Exception&) {
        return "";
    }
}

// One step of a TLS handshake on a connection whose client has sent something: 1 once it is
// complete, ERR_SSL_WANT_READ while it waits for the client, anything else when it failed.
int Handshake(Poco::Net::StreamSocket& socket, Poco::Timespan timeout) {
    try {
        Poco::Net::SecureStreamSocket secure(socket);
        int step = WithoutWaiting(
            socket, [&] { return secure.completeHandshake(); }, timeout);
        // The handshake's own answer could not be sent at once: it is finished blocking, as
        // any answer is sent.
        if (step == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE) step = secure.completeHandshake();
        return step;
    } catch (const Poco::Exception&) {
        return 0;
    }
}

const char* ReasonPhrase(int status) {
    switch (status) {
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 505:
        return "HTTP Version Not Supported";
    case 500:
        return "Internal Server Error";
    default:
        return "Bad Request";
    }
}

// The answer to a request that cannot be framed, sent by the loop itself: nothing after it
// on the connection can be trusted to start a request, so it closes.
void SendRefusal(Poco::Net::StreamSocket& socket, int status) {
    const std::string body = std::string(ReasonPhrase(status)) + "\n";
    const std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    try {
        SendAll(socket, text.data(), text.size());
    } catch (const Poco::Exception&) {
    }
}

// X-Forwarded-For and Forwarded values of a request, in order.
std::vector<std::string> AllValues(const Poco::Net::HTTPRequest& request, const std::string& name) {
    std::vector<std::string> values;
    for (auto it = request.find(name); it != request.end() && Poco::icompare(it->first, name) == 0; ++it)
        values.push_back(it->second);
    return values;
}

} // namespace

// What the connections of one listener share. A connection holds a pooled thread only while
// one of its requests is served; between requests, and while a request's head is still
// coming in, it waits in `idle_`, which costs a descriptor and no thread. The workers wait on
// `idle_` together and each takes the next connection with something to read
// (leader/followers: no hand-over between threads).
class ListenerCore : public std::enable_shared_from_this<ListenerCore> {
  public:
    ListenerCore(RequestFunction serve, Poco::Net::HTTPServerParams::Ptr params,
                 std::shared_ptr<ConnectionBook> book, Poco::ThreadPool& pool, int minWorkers, int maxWorkers,
                 bool secure)
        : serve_(std::move(serve)), params_(std::move(params)), book_(std::move(book)), pool_(pool),
          maxWorkers_(std::max(1, maxWorkers)), minWorkers_(std::clamp(minWorkers, 1, maxWorkers_)),
          secure_(secure), idle_([this](const ConnectionState& st) { book_->Closed(st.Key); }) {}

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

    // Starts the first workers and the thread that closes quiet connections.
    void Start() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            for (int i = 0; i < minWorkers_; ++i) {
                ++workers_;
                StartWorker();
            }
        }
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

    // A connection just accepted: admitted or refused at once, on the accepting thread, then
    // it waits for its first request's head as long as a head may take.
    void Admit(Poco::Net::StreamSocket socket) {
        ConnectionState state;
        state.Address = PlainAddress(PeerHost(socket));
        state.Key = ClientKey(state.Address);
        state.TrustedProxy = book_->Trusted().Contains(state.Address);
        auto refusal = book_->Open(state.Key, state.TrustedProxy);
        // All room taken: a connection that has only been waiting makes room for this one,
        // so that silent connections cannot keep everybody else out.
        if (refusal == ConnectionBook::Refusal::Total && idle_.EvictOne()) {
            ++book_->Counts().Evicted;
            refusal = book_->Open(state.Key, state.TrustedProxy);
        }
        if (refusal != ConnectionBook::Refusal::None) {
            ++(refusal == ConnectionBook::Refusal::Total ? book_->Counts().RefusedTotal
                                                         : book_->Counts().RefusedPerClient);
            CloseWithoutWaiting(socket);
            return;
        }
        state.RequestsLeft = params_->getMaxKeepAliveRequests();
        state.Handshaking = secure_;
        state.FirstDeadline += params_->getTimeout().totalMicroseconds();
        state.HeadDeadline = state.FirstDeadline.epochMicroseconds();
        // A page goes out in several writes; the last, short one must not wait for the
        // client's delayed acknowledgement of the others.
        try {
            socket.setNoDelay(true);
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
    ConnectionBook& Book() { return *book_; }

    // After Stop: waits until no worker serves a request any more, so that nothing the
    // requests use may go while one still runs. Their connections were cut, so most end at
    // once; a handler inside a long database or backend call is waited for.
    void WaitUntilNoneServed(const ListenerLog& log) {
        std::unique_lock<std::mutex> g(mutex_);
        for (int waited = 0; !serving_.empty(); ++waited) {
            if (servedChanged_.wait_for(g, std::chrono::seconds(5), [this] { return serving_.empty(); }))
                break;
            if (log)
                log(std::to_string(serving_.size()) + " request(s) still running " +
                    std::to_string(5 * (waited + 1)) + " s after the stop; waiting for them");
        }
    }

  private:
    // A connection being served, and since when its current request runs.
    struct Serving {
        Poco::Net::StreamSocket* Socket;
        std::atomic<Poco::Timestamp::TimeVal> Since;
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

    // Serves the requests the connection has, then lets it wait for more or closes it.
    void Serve(Poco::Net::StreamSocket& socket, ConnectionState& state, bool& parked);
    // One request whose head is complete: false when the connection must close after it.
    bool ServeOne(Poco::Net::StreamSocket& socket, ConnectionState& state, const RequestHead& head);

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
            std::optional<ReadyConnection> ready;
            try {
                ready = idle_.Next(kTickMilliseconds * 10);
            } catch (...) {
                ++book_->Counts().WorkerFailures;
            }
            const int stillIdle = idleWorkers_.fetch_sub(1) - 1;
            if (!ready) {
                std::lock_guard<std::mutex> g(mutex_);
                // Stopped, or quiet for a while: workers beyond the minimum go (decided and
                // counted at once, so that two quiet workers never both leave the last).
                if (idle_.Stopped() || (++quietRounds >= kQuietRounds && workers_ > minWorkers_)) {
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
            // Once stopped, Serve closes it (and counts it closed) without serving. Whatever
            // fails in there ends that connection only: the worker and its count go on.
            Poco::Net::StreamSocket socket = std::move(ready->Socket);
            ConnectionState state = std::move(ready->State);
            bool parked = false;
            try {
                Serve(socket, state, parked);
            } catch (...) {
                ++book_->Counts().WorkerFailures;
                if (!parked) {
                    CloseWithoutWaiting(socket);
                    book_->Closed(state.Key);
                }
            }
        }
    }

    // Workers busy with slow clients (an upload over a weak link takes minutes) must not
    // hold up everybody else: when no worker waits, a worker whose request has run for long
    // does not count against MaxWorkers, and one more starts. Extra workers go once quiet.
    void Unstick() {
        std::lock_guard<std::mutex> g(mutex_);
        if (idle_.Stopped() || idleWorkers_.load() > 0 || workers_ >= kMaxWorkersWithSlowClients) return;
        int stuck = 0;
        const auto longAgo = Poco::Timestamp().epochMicroseconds() - kStuckMicroseconds;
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

    RequestFunction serve_;
    Poco::Net::HTTPServerParams::Ptr params_;
    std::shared_ptr<ConnectionBook> book_;
    Poco::ThreadPool& pool_;
    const int maxWorkers_;
    const int minWorkers_;
    const bool secure_;
    std::mutex mutex_;
    int workers_ = 0;
    std::atomic<int> idleWorkers_{0};
    std::unordered_set<Serving*> serving_;
    std::condition_variable servedChanged_;
    std::thread ticker_;
    IdleConnections idle_;
};

void ListenerCore::Serve(Poco::Net::StreamSocket& socket, ConnectionState& state, bool& parked) {
    Serving serving{&socket, Poco::Timestamp().epochMicroseconds()};
    {
        std::lock_guard<std::mutex> g(mutex_);
        serving_.insert(&serving);
    }
    struct Unregister {
        ListenerCore& Core;
        Serving* S;
        ~Unregister() {
            std::lock_guard<std::mutex> g(Core.mutex_);
            Core.serving_.erase(S);
            if (Core.serving_.empty()) Core.servedChanged_.notify_all();
        }
    } unregister{*this, &serving};

    bool wait = false;
    while (!idle_.Stopped()) {
        // A TLS handshake goes step by step as its messages arrive, the connection waiting
        // in between: a browser's preconnect that stops after it holds no worker.
        if (state.Handshaking) {
            const int step = Handshake(socket, params_->getTimeout());
            if (step == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ) {
                wait = true;
                break;
            }
            if (step != 1) {
                ++book_->Counts().FailedHandshakes;
                break;
            }
            state.Handshaking = false;
        }
        const RequestHead head = CheckRequestHead(state.Input);
        if (head.Result == RequestHead::State::Refused) {
            ++book_->Counts().BadFraming;
            SendRefusal(socket, head.Status);
            break;
        }
        if (head.Result == RequestHead::State::Incomplete) {
            const auto now = Poco::Timestamp().epochMicroseconds();
            if (state.HeadDeadline != 0 && now >= state.HeadDeadline) break; // too slow: closed
            // The head is read as it arrives, without waiting: a client that sends half a
            // head holds no worker, however many such connections it opens.
            const int n = ReadAvailable(socket, state.Input, kMaxRequestHeadBytes + 1, params_->getTimeout());
            if (n == 0) break; // the client closed the connection
            if (n < 0) {
                wait = true;
                break;
            }
            // The head has its deadline from its first byte on, however slowly the rest comes.
            if (state.HeadDeadline == 0) state.HeadDeadline = now + params_->getTimeout().totalMicroseconds();
            continue;
        }
        if (state.RequestsLeft == 0) break;
        if (state.RequestsLeft > 0) --state.RequestsLeft;
        serving.Since = Poco::Timestamp().epochMicroseconds();
        const bool keep = ServeOne(socket, state, head);
        state.FirstRequest = false;
        state.HeadDeadline = state.Input.empty() ? 0
                                                 : Poco::Timestamp().epochMicroseconds() +
                                                       params_->getTimeout().totalMicroseconds();
        if (!keep) break;
    }
    if (idle_.Stopped()) wait = false;
    if (wait) {
        // The head begun (or, for the first request, the handshake and head) has its one
        // deadline however many times the connection waits; between requests, keep-alive.
        const auto now = Poco::Timestamp().epochMicroseconds();
        const auto idle = state.HeadDeadline != 0
                              ? std::max<Poco::Timestamp::TimeDiff>(0, state.HeadDeadline - now)
                              : params_->getKeepAliveTimeout().totalMicroseconds();
        // A connection holds no more than its unread bytes while it waits.
        if (state.Input.empty()) std::string().swap(state.Input);
        parked = true;
        idle_.Park(socket, std::move(state), idle);
        return;
    }
    parked = true; // closed and counted here
    CloseWithoutWaiting(socket);
    book_->Closed(state.Key);
}

bool ListenerCore::ServeOne(Poco::Net::StreamSocket& socket, ConnectionState& state,
                            const RequestHead& head) {
    // Each request starts with the head's patience; a handler gives its body more.
    try {
        socket.setReceiveTimeout(params_->getTimeout());
        socket.setSendTimeout(params_->getTimeout());
    } catch (const Poco::Exception&) {
    }
    ServedResponse response(socket);
    std::unique_ptr<ServedRequest> request;
    try {
        request = std::make_unique<ServedRequest>(response, socket, state.Input, head, *params_, secure_);
    } catch (const Poco::Exception&) {
        ++book_->Counts().BadFraming;
        SendRefusal(socket, 400);
        return false;
    }
    // Who the request comes from: the peer, or the client a trusted proxy names.
    request->SetClient(state.TrustedProxy
                           ? ResolveClient(state.Address, AllValues(*request, "X-Forwarded-For"),
                                           AllValues(*request, "Forwarded"), book_->Trusted())
                           : state.Address,
                       state.TrustedProxy);
    response.setDate(Poco::Timestamp());
    response.setVersion(request->getVersion());
    // A stopping listener closes the connection after this answer, and says so.
    const bool keepAlive =
        params_->getKeepAlive() && request->getKeepAlive() && state.RequestsLeft != 0 && !idle_.Stopped();
    response.setKeepAlive(keepAlive);
    try {
        serve_(*request, response);
    } catch (const Poco::Exception&) {
        // The connection failed under the handler (the request's own errors are handled above it).
        return false;
    }
    if (!response.sent()) {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
        response.setKeepAlive(false);
        response.setContentLength(0);
        response.send();
    }
    const bool whole = response.Finish();
    if (response.ClosedForUnreadBody()) ++book_->Counts().UnreadBodyCloses;
    const bool keep = whole && response.getKeepAlive() && request->BodyComplete() && !idle_.Stopped();
    if (keep) state.Input.erase(0, request->InputUsed());
    return keep;
}

namespace {

// Sizing: a connection holds a pooled thread only while one of its requests is served.
// Between requests, and while a request's head is still arriving, it waits in
// IdleConnections, so hundreds of idle browsers (or half requests) cost a descriptor each
// and no thread. At most MaxWorkers (16) requests are served at once per listener, in order
// of arrival: as many as the database pool has connections, since a page's time goes to its
// statements, and few enough that two cores do not spend their time switching between
// hundreds of threads (measured with scripts/bench.sh --workers). MinWorkers wait ready
// from the start. A request that runs for more than a second (a slow client's upload, a
// slow backend) stops counting, so slow clients never hold up the others.
//
// One client may hold at most MaxConnectionsPerAddress (128) connections: browsers open six
// connections per site, so 128 leaves room for about twenty phones behind one carrier NAT,
// while a client opening a thousand connections gets an eighth of the room. All clients
// together hold at most MaxConnections, by default what the descriptor limit leaves after
// room for the database pool, the backend and files; at that mark a new connection takes
// the place of one that has only been waiting. Request heads must be complete within
// HeaderTimeoutSeconds (10 s: a phone on a poor link sends its few hundred bytes in well
// under that); a body, sent or received, may pause for BodyTimeoutSeconds (60 s) between two
// packets, as an upload or a long page on a weak link can.
Poco::Net::HTTPServerParams::Ptr MakeParams(const ServerConfig& c) {
    Poco::Net::HTTPServerParams::Ptr p = new Poco::Net::HTTPServerParams;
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

Listener::Listener(std::shared_ptr<ListenerCore> core, Poco::Net::ServerSocket socket, ListenerLog log)
    : core_(std::move(core)), socket_(std::move(socket)), log_(std::move(log)) {
    try {
        port_ = socket_.address().port();
    } catch (const Poco::Exception&) {
    }
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::unique_ptr<Listener> Listener::Open(const ServerConfig& config, int port, bool secure,
                                         RequestFunction serve, Poco::ThreadPool& pool,
                                         std::shared_ptr<ConnectionBook> book, ListenerLog log) {
    Poco::Net::ServerSocket socket;
    if (secure) socket = Poco::Net::SecureServerSocket(MakeTlsContext(config));
    Listen(socket, config.BindAddress, port,
           std::string(secure ? "HTTPS" : "HTTP") + " port " + std::to_string(port) +
               " (server.ini [KorvelMobile] " + (secure ? "uriPortSSL" : "uriPort") + ")");
    auto core = std::make_shared<ListenerCore>(std::move(serve), MakeParams(config), std::move(book), pool,
                                               config.MinWorkers, config.MaxWorkers, secure);
    return std::unique_ptr<Listener>(new Listener(std::move(core), socket, std::move(log)));
}

Listener::~Listener() {
    try {
        StopAll(true);
    } catch (...) {
    }
    if (spare_ >= 0) ::close(spare_);
}

void Listener::Start() {
    core_->Start();
    acceptor_ = std::thread([this] { Accept(); });
}

void Listener::Accept() {
    const int fd = socket_.impl()->sockfd();
    while (!stopped_) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 250);
        if (ready <= 0 || stopped_) continue;
        try {
            core_->Admit(socket_.acceptConnection());
        } catch (const Poco::Exception& e) {
            if (stopped_) break;
            const int code = e.code();
            if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                ++core_->Book().Counts().RefusedDescriptors;
                ShedOne();
                Note("cannot accept connections: out of descriptors (" + Reason(e) +
                     "); raise LimitNOFILE or lower MaxConnections");
            } else {
                ++core_->Book().Counts().AcceptErrors;
                Note("accepting a connection failed: " + Reason(e));
                // Whatever it is, the loop does not spin on it.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
}

void Listener::ShedOne() {
    if (spare_ >= 0) {
        ::close(spare_);
        const int fd = ::accept4(socket_.impl()->sockfd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // Without a spare the connection waits in the backlog; the loop backs off meanwhile.
    if (spare_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void Listener::Note(const std::string& message) {
    const auto now = std::chrono::steady_clock::now();
    ++notesHeld_;
    if (now - lastNote_ < std::chrono::seconds(1)) return;
    lastNote_ = now;
    if (log_) log_(message + (notesHeld_ > 1 ? " (" + std::to_string(notesHeld_) + " times)" : ""));
    notesHeld_ = 0;
}

void Listener::StopAll(bool abortCurrent) {
    stopped_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    // Closed at once, so that new connections are refused (a load balancer tries another
    // instance) instead of waiting in the backlog of a socket nobody accepts from.
    try {
        socket_.close();
    } catch (const Poco::Exception&) {
    }
    core_->Stop(abortCurrent);
    if (abortCurrent) core_->WaitUntilNoneServed(log_);
}

int Listener::IdleConnectionCount() const {
    return core_->IdleCount();
}

int Listener::RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 30) ? (1 << 30)
                                                                          : static_cast<int>(limit.rlim_cur);
}

} // namespace korvel::web
