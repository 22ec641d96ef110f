#include "web/ConnectionLoop.h"

#include "web/Exchange.h"
#include "web/Tls.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace korvel::web {

namespace {

std::string PeerHost(const Poco::Net::StreamSocket& socket) {
    try {
        return socket.peerAddress().host().toString();
    } catch (const Poco::Exception&) {
        return "";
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

ConnectionLoop::ConnectionLoop(RequestFunction serve, Poco::Net::HTTPServerParams::Ptr params,
                               std::shared_ptr<ConnectionBook> book, Poco::ThreadPool& pool, int minWorkers,
                               int maxWorkers, bool secure)
    : serve_(std::move(serve)), params_(std::move(params)), book_(std::move(book)), pool_(pool),
      maxWorkers_(std::max(1, maxWorkers)), minWorkers_(std::clamp(minWorkers, 1, maxWorkers_)),
      secure_(secure), idle_([this](const ConnectionState& st) { book_->Closed(st.Key); }) {}

ConnectionLoop::~ConnectionLoop() {
    Stop(true);
    // The ticker may hold the last reference itself for a moment.
    if (ticker_.joinable()) {
        if (ticker_.get_id() == std::this_thread::get_id())
            ticker_.detach();
        else
            ticker_.join();
    }
}

void ConnectionLoop::Start() {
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

void ConnectionLoop::Admit(Poco::Net::StreamSocket socket) {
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

void ConnectionLoop::Stop(bool abortCurrent) {
    idle_.Stop();
    if (!abortCurrent) return;
    std::lock_guard<std::mutex> g(mutex_);
    // On the descriptor: thread-safe, and it never writes (a TLS goodbye from this
    // thread would race with the worker inside the TLS library).
    for (auto* s : serving_)
        ::shutdown(s->Socket->impl()->sockfd(), SHUT_RDWR);
}

void ConnectionLoop::WaitUntilNoneServed(const std::function<void(const std::string&)>& log) {
    std::unique_lock<std::mutex> g(mutex_);
    for (int waited = 0; !serving_.empty(); ++waited) {
        if (servedChanged_.wait_for(g, std::chrono::seconds(5), [this] { return serving_.empty(); })) break;
        if (log)
            log(std::to_string(serving_.size()) + " request(s) still running " +
                std::to_string(5 * (waited + 1)) + " s after the stop; waiting for them");
    }
}

void ConnectionLoop::StartWorker() {
    try {
        auto worker = std::make_unique<Worker>(shared_from_this());
        pool_.start(*worker);
        worker.release(); // deletes itself when done
    } catch (const Poco::Exception&) {
        --workers_; // no thread to be had: the running workers carry on
    }
}

void ConnectionLoop::Work() {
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
        ready.reset(); // no second reference left behind once the connection is parked again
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

void ConnectionLoop::Unstick() {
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

void ConnectionLoop::Serve(Poco::Net::StreamSocket& socket, ConnectionState& state, bool& parked) {
    Serving serving{&socket, Poco::Timestamp().epochMicroseconds()};
    {
        std::lock_guard<std::mutex> g(mutex_);
        serving_.insert(&serving);
    }
    struct Unregister {
        ConnectionLoop& Core;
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

bool ConnectionLoop::ServeOne(Poco::Net::StreamSocket& socket, ConnectionState& state,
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

} // namespace korvel::web
