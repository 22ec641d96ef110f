#pragma once
// The requests of a listener's connections. A connection holds a pooled thread only while one
// of its requests is served; between requests, and while a request's head is still coming
// in, it waits in IdleConnections, which costs a descriptor and no thread. The workers wait
// there together and each takes the next connection with something to read
// (leader/followers: no hand-over between threads). Each request is read and answered by
// Exchange, one answer per request, in order.
#include "web/ConnectionBook.h"
#include "web/IdleConnections.h"
#include "web/RequestHead.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Runnable.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace korvel::web {

// Serves one request; a listener calls it on a pooled thread for each.
using RequestFunction =
    std::function<void(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)>;

class ConnectionLoop : public std::enable_shared_from_this<ConnectionLoop> {
  public:
    // Threads the pool needs for the listeners of one application; the workers of one
    // listener, slow clients' included, take at most half, so the other always finds threads.
    static constexpr int kMaxThreads = 1024;

    ConnectionLoop(RequestFunction serve, Poco::Net::HTTPServerParams::Ptr params,
                   std::shared_ptr<ConnectionBook> book, Poco::ThreadPool& pool, int minWorkers,
                   int maxWorkers, bool secure);
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    // Starts the first workers and the thread that closes quiet connections.
    void Start();
    // A connection just accepted: admitted or refused at once, on the accepting thread, then
    // it waits for its first request's head as long as a head may take.
    void Admit(Poco::Net::StreamSocket socket);
    // Stops taking requests; with abortCurrent the connections being served are cut as well.
    void Stop(bool abortCurrent);
    // After Stop: waits until no worker serves a request any more, so that nothing the
    // requests use may go while one still runs. Their connections were cut, so most end at
    // once; a handler inside a long database or backend call is waited for.
    void WaitUntilNoneServed(const std::function<void(const std::string&)>& log);
    // After a stop: until every worker handed to the pool has run and left (at most the
    // given time). A worker the pool has not begun yet would otherwise be dropped with the
    // pool, and never freed.
    bool WaitForWorkers(std::chrono::milliseconds atMost);

    int IdleCount() const { return idle_.Count(); }
    ConnectionBook& Book() { return *book_; }

  private:
    // A connection being served, and since when its current request runs.
    struct Serving {
        Poco::Net::StreamSocket* Socket;
        std::atomic<Poco::Timestamp::TimeVal> Since;
    };
    // Runs Work() on a pooled thread, keeping the core alive while it does.
    class Worker : public Poco::Runnable {
      public:
        explicit Worker(std::shared_ptr<ConnectionLoop> core) : core_(std::move(core)) {}
        void run() override {
            core_->Work();
            delete this;
        }

      private:
        std::shared_ptr<ConnectionLoop> core_;
    };

    // Serves the requests the connection has, then lets it wait for more or closes it.
    void Serve(Poco::Net::StreamSocket& socket, ConnectionState& state, bool& parked);
    // One request whose head is complete: false when the connection must close after it.
    bool ServeOne(Poco::Net::StreamSocket& socket, ConnectionState& state, const RequestHead& head);

    // Called with mutex_ held and workers_ already counted.
    void StartWorker();
    void Work();
    // Workers busy with slow clients (an upload over a weak link takes minutes) must not
    // hold up everybody else: when no worker waits, a worker whose request has run for long
    // does not count against MaxWorkers, and one more starts. Extra workers go once quiet.
    void Unstick();

    static constexpr int kTickMilliseconds = 100;
    static constexpr int kQuietRounds = 10; // of a second each
    static constexpr Poco::Timestamp::TimeDiff kStuckMicroseconds = 1000 * 1000;
    static constexpr int kMaxWorkersWithSlowClients = kMaxThreads / 2;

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
    std::condition_variable servedChanged_; // serving_ or workers_ changed
    std::thread ticker_;
    IdleConnections idle_;
};

} // namespace korvel::web
