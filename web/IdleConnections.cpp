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

// Bytes the kernel holds for the socket. For a TLS connection these are still encrypted:
// what matters here is only whether the client sent anything.
int PendingBytes(int fd) {
    int pending = 0;
    return ::ioctl(fd, FIONREAD, &pending) == 0 ? pending : 0;
}

} // namespace

IdleConnections::IdleConnections(ClosedFunction closed) : closed_(std::move(closed)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || stop_ < 0)
        throw std::runtime_error(std::string("cannot watch idle connections: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN; // level-triggered and never read: once stopped, every wait returns
    ev.data.fd = stop_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &ev);
}

IdleConnections::~IdleConnections() {
    Stop();
    ::close(epoll_);
    ::close(stop_);
}

void IdleConnections::Park(const Poco::Net::StreamSocket& socket, ConnectionState state,
                           Poco::Timestamp::TimeDiff idleMicroseconds) {
    const int fd = socket.impl()->sockfd();
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!stopped_ && fd >= 0) {
            Poco::Timestamp deadline;
            deadline += idleMicroseconds;
            const bool watched = state.Watched;
            state.Watched = true;
            auto [it, added] = waiting_.emplace(fd, Waiting{socket, std::move(state), deadline});
            epoll_event ev{};
            // One shot: the connection is disarmed by its first event, so that no two
            // workers ever get it; parking it again re-arms it.
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.fd = fd;
            if (added && ::epoll_ctl(epoll_, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) return;
            if (!added) return; // cannot happen: a descriptor waits once
            state = std::move(it->second.State);
            waiting_.erase(it);
        }
    }
    // Stopping, or the connection could not be watched: it ends here.
    Waiting gone{socket, std::move(state), Poco::Timestamp()};
    Close(gone);
}

std::optional<ReadyConnection> IdleConnections::Next(int timeoutMilliseconds) {
    epoll_event ev{};
    for (;;) {
        const int n = ::epoll_wait(epoll_, &ev, 1, timeoutMilliseconds);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || stopped_ || ev.data.fd == stop_) return std::nullopt;
        Waiting waiting;
        {
            std::lock_guard<std::mutex> g(mutex_);
            auto it = waiting_.find(ev.data.fd);
            if (it == waiting_.end()) continue; // closed by Sweep() in between
            waiting = std::move(it->second);
            waiting_.erase(it);
        }
        // Readable with nothing to read: the client closed the connection, or it failed.
        if (PendingBytes(ev.data.fd) == 0) {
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
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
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

void IdleConnections::Stop() {
    std::unordered_map<int, Waiting> left;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (stopped_.exchange(true)) return;
        left.swap(waiting_);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
    for (auto& [fd, waiting] : left) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        Close(waiting);
    }
}

int IdleConnections::Count() const {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<int>(waiting_.size());
}

void IdleConnections::Close(Waiting& waiting) {
    try {
        waiting.Socket.close();
    } catch (const Poco::Exception&) {
    }
    closed_(waiting.State);
}

} // namespace korvel::web
