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

IdleConnections::IdleConnections(ResumeFunction resume, ClosedFunction closed, std::function<void()> tick)
    : resume_(std::move(resume)), closed_(std::move(closed)), tick_(std::move(tick)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0)
        throw std::runtime_error(std::string("cannot watch idle connections: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { Run(); });
}

IdleConnections::~IdleConnections() {
    Stop();
    ::close(epoll_);
    ::close(wake_);
}

void IdleConnections::Park(const Poco::Net::StreamSocket& socket, ConnectionState state,
                           Poco::Timestamp::TimeDiff idleMicroseconds) {
    const int fd = socket.impl()->sockfd();
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!stopped_ && fd >= 0) {
            Poco::Timestamp deadline;
            deadline += idleMicroseconds;
            auto [it, added] = waiting_.emplace(fd, Waiting{socket, std::move(state), deadline});
            epoll_event ev{};
            // One shot: the connection leaves the set with its first event, so that two
            // events can never hand it to two workers.
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
            ev.data.fd = fd;
            if (added && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) return;
            if (!added) return; // cannot happen: a descriptor is parked once
            state = std::move(it->second.State);
            waiting_.erase(it);
        }
    }
    // Stopping, or the connection could not be watched: it ends here.
    try {
        Poco::Net::StreamSocket(socket).close();
    } catch (const Poco::Exception&) {
    }
    closed_(state);
}

void IdleConnections::Stop() {
    if (stopped_.exchange(true)) {
        if (thread_.joinable()) thread_.join();
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    std::unordered_map<int, Waiting> left;
    {
        std::lock_guard<std::mutex> g(mutex_);
        left.swap(waiting_);
    }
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

void IdleConnections::CloseExpired() {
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

void IdleConnections::Run() {
    std::vector<epoll_event> events(256);
    Poco::Timestamp lastTick;
    while (!stopped_) {
        const int n =
            ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), kTickMilliseconds);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<size_t>(i)].data.fd;
            if (fd == wake_) continue;
            Waiting waiting;
            {
                std::lock_guard<std::mutex> g(mutex_);
                auto it = waiting_.find(fd);
                if (it == waiting_.end()) continue;
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                waiting = std::move(it->second);
                waiting_.erase(it);
            }
            // Readable with nothing to read: the client closed the connection or it failed.
            if (PendingBytes(fd) == 0) {
                Close(waiting);
                continue;
            }
            try {
                resume_(waiting.Socket, std::move(waiting.State));
            } catch (...) {
                Close(waiting);
            }
        }
        if (lastTick.isElapsed(kTickMilliseconds * 1000)) {
            lastTick.update();
            CloseExpired();
            if (tick_) tick_();
        }
    }
}

} // namespace korvel::web
