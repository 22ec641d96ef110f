#pragma once
// Keep-alive connections waiting for their next request, watched by one thread with epoll
// instead of holding a worker thread each. A connection whose next request arrives goes
// back to the workers; one that stays quiet past its deadline, or that the client closes,
// is closed here.
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace korvel::web {

// What a connection carries from one request to the next.
struct ConnectionState {
    std::string Address;  // the client's address, as counted by AddressConnections
    int RequestsLeft = 0; // before the connection is closed; negative: no limit
    bool FirstRequest = true;
};

class IdleConnections {
  public:
    // Called on the watching thread for a connection whose next request has arrived.
    using ResumeFunction = std::function<void(const Poco::Net::StreamSocket&, ConnectionState)>;
    // Called for every connection closed here (quiet too long, closed by the client, stop).
    using ClosedFunction = std::function<void(const ConnectionState&)>;

    // tick runs on the watching thread about every kTickMilliseconds.
    static constexpr int kTickMilliseconds = 100;
    IdleConnections(ResumeFunction resume, ClosedFunction closed, std::function<void()> tick = {});
    ~IdleConnections();
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // Watches the connection until its next request arrives or idleMicroseconds pass. After
    // Stop(), the connection is closed at once.
    void Park(const Poco::Net::StreamSocket& socket, ConnectionState state,
              Poco::Timestamp::TimeDiff idleMicroseconds);
    // Closes every waiting connection and ends the watching thread.
    void Stop();
    int Count() const;

  private:
    struct Waiting {
        Poco::Net::StreamSocket Socket;
        ConnectionState State;
        Poco::Timestamp Deadline;
    };
    void Run();
    void CloseExpired();
    void Close(Waiting& waiting);

    ResumeFunction resume_;
    ClosedFunction closed_;
    std::function<void()> tick_;
    int epoll_ = -1;
    int wake_ = -1; // eventfd: tells the thread to stop
    mutable std::mutex mutex_;
    std::unordered_map<int, Waiting> waiting_; // by file descriptor
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

} // namespace korvel::web
