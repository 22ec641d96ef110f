#include "web/Listener.h"

#include "web/ConnectionLoop.h"
#include "web/HttpReplies.h"
#include "web/Tls.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureServerSocket.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::web {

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

} // namespace

Listener::Listener(std::shared_ptr<ConnectionLoop> core, Poco::Net::ServerSocket socket, ListenerLog log)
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
    auto core = std::make_shared<ConnectionLoop>(std::move(serve), MakeParams(config), std::move(book), pool,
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
        } catch (const std::exception& e) {
            // No thread or memory for the connection: it is closed, and accepting goes on.
            ++core_->Book().Counts().AcceptErrors;
            Note(std::string("taking a connection failed: ") + e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    try {
        if (log_) log_(message + (notesHeld_ > 1 ? " (" + std::to_string(notesHeld_) + " times)" : ""));
    } catch (...) {
        // The accepting thread outlives any fault of the log.
    }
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
    if (!abortCurrent) return;
    core_->WaitUntilNoneServed(log_);
    // Workers leave within a tick of the stop once nothing is served.
    if (!core_->WaitForWorkers(std::chrono::seconds(10)) && log_)
        log_("workers still running 10 s after the stop");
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
