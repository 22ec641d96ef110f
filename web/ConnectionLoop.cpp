#include "web/ConnectionLoop.h"

#include <Poco/Exception.h>
#include <Poco/ThreadPool.h>

#include <sys/socket.h>

#include <algorithm>
#include <optional>

namespace korvel::web {

namespace {

std::string PeerHost(const Poco::Net::StreamSocket& socket) {
    try {
        return socket.peerAddress().host().toString();
    } catch (const Poco::Exception&) {
        return "";
    }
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

bool ConnectionLoop::WaitForWorkers(std::chrono::milliseconds atMost) {
    std::unique_lock<std::mutex> g(mutex_);
    return servedChanged_.wait_for(g, atMost, [this] { return workers_ == 0; });
}

void ConnectionLoop::StartWorker() {
    try {
        auto worker = std::make_unique<Worker>(shared_from_this());
        pool_.start(*worker);
        worker.release(); // deletes itself when done
    } catch (const Poco::Exception&) {
        --workers_; // no thread to be had: the running workers carry on
        servedChanged_.notify_all();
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
                servedChanged_.notify_all();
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

} // namespace korvel::web
