// The bare engine of the benchmark: POCO's HTTP server answering one fixed page on every
// request, and nothing else. scripts/bench.sh runs it as a process of its own beside the
// real server and drives both with the same load generator, so that the ratio of the two
// compares servers, not a server with the load tool's own threads.
//   bare-engine PORT [PAGE-FILE]
// Listens on 127.0.0.1:PORT until SIGTERM or SIGINT; without a file the page is a short
// HTML text. Prints "bare engine on http://127.0.0.1:PORT/" once it accepts connections.
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/ThreadPool.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <pthread.h>
#include <string>

namespace {

class FixedPage : public Poco::Net::HTTPRequestHandler {
  public:
    explicit FixedPage(const std::string& page) : page_(page) {}
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& resp) override {
        resp.setContentType("text/html; charset=utf-8");
        resp.setContentLength(static_cast<std::streamsize>(page_.size()));
        resp.sendBuffer(page_.data(), page_.size());
    }

  private:
    const std::string& page_;
};

class FixedPageFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    explicit FixedPageFactory(std::string page) : page_(std::move(page)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new FixedPage(page_);
    }

  private:
    const std::string page_;
};

} // namespace

int main(int argc, char** argv) {
    unsigned port = 0;
    if (argc < 2 || argc > 3 || !Poco::NumberParser::tryParseUnsigned(argv[1], port) || port == 0 ||
        port > 65535) {
        std::cerr << "usage: bare-engine PORT [PAGE-FILE]\n";
        return 2;
    }
    std::string page =
        "<!DOCTYPE html><html><head><title>bare</title></head><body><p>hello</p></body></html>\n";
    if (argc == 3) {
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) {
            std::cerr << "bare-engine: cannot read " << argv[2] << "\n";
            return 2;
        }
        page.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The signals are taken by sigwait below, not by whichever thread they land on.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)),
                                   1024);
    // POCO serves a keep-alive connection on one thread for its whole life: room for as many
    // threads as the load opens connections, so that none waits in the queue.
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(1024);
    params->setMaxQueued(2048);
    params->setMaxKeepAliveRequests(0); // no limit
    params->setKeepAliveTimeout(Poco::Timespan(10, 0));
    Poco::ThreadPool threads(8, 1024);
    Poco::Net::HTTPServer server(new FixedPageFactory(page), threads, socket, params);
    server.start();
    std::cout << "bare engine on http://127.0.0.1:" << port << "/" << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
    server.stopAll(true);
    return 0;
}
