#include "web/IdleConnections.h"

#include <Poco/Exception.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvel::web {

namespace {

constexpr std::uint64_t kStopEvent = 0; // waits are numbered from 1

} // namespace

int PendingBytes(int fd) {
    int pending = 0;
    return ::ioctl(fd, FIONREAD, &pending) == 0 ? pending : 0;
}

void CloseWithoutWaiting(Poco::Net::StreamSocket& socket) {
    try {
        socket.setBlocking(false);
    } catch (const Poco::Exception&) {
    }
    try {
        socket.close();
    } catch (const Poco::Exception&) {
    }
}

IdleConnections::IdleConnections(ClosedFunction closed) : closed_(std::move(closed)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || stop_ < 0)
        throw std::runtime_error(std::string("cannot watch idle connections: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN; // level-triggered and never read: once stopped, every wait returns
    ev.data.u64 = kStopEvent;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &ev);
}

IdleConnections::~IdleConnections() {
    Stop();
    ::close(epoll_);
    ::close(stop_);
}

void IdleConnections::Park(Poco::Net::StreamSocket& socket, ConnectionState state,
                           Poco::Timestamp::TimeDiff idleMicroseconds) {
    const int fd = socket.impl()->sockfd();
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!stopped_ && fd >= 0) {
            Poco::Timestamp deadline;
            deadline += idleMicroseconds;
            const bool watched = state.Watched;
            state.Watched = true;
            const std::uint64_t wait = ++lastWait_;
            auto it = waiting_.emplace(wait, Waiting{socket, std::move(state), deadline, fd}).first;
            // The caller lets go of the connection here, under the lock and before any worker
            // can take it: its release never races with the worker that serves and closes it.
            socket = Poco::Net::StreamSocket();
            epoll_event ev{};
            // One shot: the connection is disarmed by its first event, so that no two
            // workers ever get it; parking it again re-arms it.
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.u64 = wait;
            if (::epoll_ctl(epoll_, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) return;
            socket = it->second.Socket;
            state = std::move(it->second.State);
            waiting_.erase(it);
        }
    }
    // Stopping, or the connection could not be watched: it ends here.
    Waiting gone{socket, std::move(state), Poco::Timestamp(), fd};
    Close(gone);
}

std::optional<ReadyConnection> IdleConnections::Next(int timeoutMilliseconds) {
    epoll_event ev{};
    for (;;) {
        const int n = ::epoll_wait(epoll_, &ev, 1, timeoutMilliseconds);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || stopped_ || ev.data.u64 == kStopEvent) return std::nullopt;
        Waiting waiting;
        {
            std::lock_guard<std::mutex> g(mutex_);
            auto it = waiting_.find(ev.data.u64);
            if (it == waiting_.end()) continue; // closed by Sweep() in between
            waiting = std::move(it->second);
            waiting_.erase(it);
        }
        // Readable with nothing to read: the client closed the connection, or it failed.
        if (PendingBytes(waiting.Fd) == 0) {
            Close(waiting);
            continue;
        }
        return ReadyConnection{std::move(waiting.Socket), std::move(waiting.State)};
    }
}

void IdleConnections::Sweep() {
    const Poco::Timestamp now;
    std::vector<Waiting> expired;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->second.Deadline <= now) {
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.Fd, nullptr);
                expired.push_back(std::move(it->second));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& waiting : expired)
        Close(waiting);
}

bool IdleConnections::EvictOne() {
    Waiting evicted;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto chosen = waiting_.end();
        bool chosenSilent = false;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            const ConnectionState& st = it->second.State;
            if (!st.Input.empty()) continue; // in the middle of a request head
            const bool silent = st.FirstRequest;
            // Waits are numbered in order: the lowest has waited longest.
            if (chosen == waiting_.end() || (silent && !chosenSilent) ||
                (silent == chosenSilent && it->first < chosen->first)) {
                chosen = it;
                chosenSilent = silent;
            }
        }
        if (chosen == waiting_.end()) return false;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, chosen->second.Fd, nullptr);
        evicted = std::move(chosen->second);
        waiting_.erase(chosen);
    }
    Close(evicted);
    return true;
}

void IdleConnections::Stop() {
    std::unordered_map<std::uint64_t, Waiting> left;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (stopped_.exchange(true)) return;
        left.swap(waiting_);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
    for (auto& [wait, waiting] : left) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, waiting.Fd, nullptr);
        Close(waiting);
    }
}

int IdleConnections::Count() const {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<int>(waiting_.size());
}

void IdleConnections::Close(Waiting& waiting) {
    CloseWithoutWaiting(waiting.Socket);
    closed_(waiting.State);
}

} // namespace korvel::web
