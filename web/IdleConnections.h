#pragma once
// Connections waiting for their next request, in one epoll set. They hold no thread: the
// workers of a listener wait on the set together, and the kernel hands each connection
// whose request has arrived to exactly one of them, in order of arrival. Connections that
// stay quiet past their deadline are closed by Sweep(). Each wait has an identifier of its
// own, so that an event of a connection closed meanwhile never reaches a new connection
// that was given the same descriptor.
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvel::web {

// What a connection carries from one request to the next.
struct ConnectionState {
    std::string Address;       // the peer, as a plain address
    std::string Key;           // what ConnectionBook counts it under (ClientKey of the peer)
    bool TrustedProxy = false; // the peer may name the client (TrustedProxies)
    int RequestsLeft = 0;      // before the connection is closed; negative: no limit
    bool FirstRequest = true;
    bool Handshaking = false;      // TLS: the handshake is not complete yet
    bool Watched = false;          // its descriptor is in the epoll set (disarmed while served)
    Poco::Timestamp FirstDeadline; // by when the first request's head must be in
    // By when the head of the request begun in Input must be complete; 0: none begun.
    Poco::Timestamp::TimeVal HeadDeadline = 0;
    // Bytes received and not used yet: the start of the next request, or all of it.
    std::string Input;
};

// Bytes the kernel holds for the socket. For a TLS connection these are still encrypted:
// they only tell whether the client sent anything.
int PendingBytes(int fd);

// Closes the connection without waiting on the client: a TLS goodbye that cannot be sent
// at once (the client stopped reading) is dropped.
void CloseWithoutWaiting(Poco::Net::StreamSocket& socket);

struct ReadyConnection {
    Poco::Net::StreamSocket Socket;
    ConnectionState State;
};

class IdleConnections {
  public:
    // Called for every connection closed here (quiet too long, closed by the client, stop).
    using ClosedFunction = std::function<void(const ConnectionState&)>;

    explicit IdleConnections(ClosedFunction closed);
    ~IdleConnections();
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // Waits for the connection's next request for at most idleMicroseconds; takes the socket
    // (the caller's is left empty). After Stop(), the connection is closed at once.
    void Park(Poco::Net::StreamSocket& socket, ConnectionState state,
              Poco::Timestamp::TimeDiff idleMicroseconds);
    // For a worker: the next connection whose request has arrived, or nothing after
    // timeoutMilliseconds or once stopped.
    std::optional<ReadyConnection> Next(int timeoutMilliseconds);
    // Closes the connections whose deadline has passed.
    void Sweep();
    // Makes room for a new connection: closes the one that has waited longest without
    // sending anything, or else the longest idle keep-alive connection. False when every
    // waiting connection is in the middle of a request.
    bool EvictOne();
    // Closes every waiting connection and wakes every worker in Next().
    void Stop();
    bool Stopped() const { return stopped_; }
    int Count() const;

  private:
    struct Waiting {
        Poco::Net::StreamSocket Socket;
        ConnectionState State;
        Poco::Timestamp Deadline;
        int Fd = -1;
    };
    void Close(Waiting& waiting);

    ClosedFunction closed_;
    int epoll_ = -1;
    int stop_ = -1; // eventfd, readable once stopped: wakes every waiting worker
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Waiting> waiting_; // by wait
    std::uint64_t lastWait_ = 0;
    std::atomic<bool> stopped_{false};
};

} // namespace korvel::web
