// Load benchmark against a running stack (see scripts/bench.sh, which starts a private one).
// Prints figures and their ratios to a bare HTTP engine measured in the same run; asserts
// nothing.
//   page-load ORIGIN URLBASE USER PASSWORD [--sessions N] [--seconds S] [--server-pid PID]
//             [--upload-mb M --parallel P]
// Views: N browsers log in, open the request list and ask for it again and again over one
// keep-alive connection each. Bare engine: a POCO server in this process answering a short
// text on every request, asked the same way. With --server-pid the server's CPU time per view
// and its memory are read from /proc. Uploads: P browsers at once send an M MB file to a new
// request; the server's peak memory growth is printed.
#include "tests/support/TestSupport.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double PerSecond = 0, P50 = 0, P99 = 0;
    long Requests = 0, Failures = 0;
};

// Keep-alive GETs of the path by `clients` threads for `seconds`; cookies[i] for client i.
Figures Hammer(const std::string& origin, const std::string& path, const std::vector<std::string>& cookies,
               double seconds, const std::string& mustContain) {
    const Poco::URI uri(origin);
    std::mutex m;
    std::vector<double> latencies;
    std::atomic<long> failures{0};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (const std::string& cookie : cookies)
        threads.emplace_back([&, cookie] {
            std::vector<double> mine;
            Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
            session.setKeepAlive(true);
            session.setTimeout(Poco::Timespan(30, 0));
            std::string body;
            while (Clock::now() < end) {
                const auto a = Clock::now();
                try {
                    Poco::Net::HTTPRequest req("GET", path, Poco::Net::HTTPMessage::HTTP_1_1);
                    req.setKeepAlive(true);
                    if (!cookie.empty()) req.set("Cookie", "KORVELSID=" + cookie);
                    session.sendRequest(req);
                    Poco::Net::HTTPResponse resp;
                    std::istream& in = session.receiveResponse(resp);
                    body.clear();
                    Poco::StreamCopier::copyToString(in, body);
                    if (resp.getStatus() != 200 || body.find(mustContain) == std::string::npos) ++failures;
                } catch (const std::exception&) {
                    ++failures;
                    session.reset();
                }
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
            }
            std::lock_guard<std::mutex> g(m);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    for (auto& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    Figures f;
    f.Requests = static_cast<long>(latencies.size());
    f.Failures = failures;
    f.PerSecond = static_cast<double>(latencies.size()) / elapsed;
    auto pct = [&](double p) {
        return latencies.empty()
                   ? 0
                   : latencies[static_cast<size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    f.P50 = pct(0.5);
    f.P99 = pct(0.99);
    return f;
}

// utime + stime of the process, in seconds.
double CpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/PID/status in KB (VmRSS, VmHWM, Threads as a count).
long StatusValue(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stol(line.substr(key.size() + 1));
    return 0;
}

void Print(const std::string& what, const Figures& f) {
    std::cout << std::left << std::setw(44) << what << std::right << std::fixed << std::setprecision(0)
              << std::setw(9) << f.PerSecond << " /s   p50 " << std::setprecision(2) << std::setw(7) << f.P50
              << " ms   p99 " << std::setw(7) << f.P99 << " ms   " << f.Requests << " requests, "
              << f.Failures << " failed\n";
}

// The bare engine: POCO's HTTP server answering a short text, with the thread and queue
// limits of the server's own listener, so both take the same number of connections.
class Hello : public Poco::Net::HTTPRequestHandler {
  public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& resp) override {
        resp.setContentType("text/plain");
        resp.setContentLength(6);
        resp.send() << "hello\n";
    }
};
class HelloFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Hello;
    }
};

// A browser logged in and standing on the request list; its cookie.
std::string ListSession(const std::string& origin, const std::string& base, const std::string& user,
                        const std::string& password) {
    Browser b(origin);
    b.Get(base);
    b.Event("btnLogin", "click", {{"ediUser", user}, {"ediPassword", password}});
    b.Event("listCompanies", "0");
    const auto list = b.Event("listActions", "0");
    if (list.Status != 200 || list.Body.find("k_listRequests") == std::string::npos)
        throw std::runtime_error("could not open the request list as " + user + " (" + list.Url + ")");
    return b.Cookie;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: page-load ORIGIN URLBASE USER PASSWORD [--sessions N] [--seconds S] "
                     "[--server-pid PID] [--upload-mb M --parallel P]\n";
        return 2;
    }
    const std::string origin = argv[1], base = argv[2], user = argv[3], password = argv[4];
    int sessions = 50, pid = 0, uploadMb = 0, parallel = 1;
    double seconds = 10;
    for (int i = 5; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--sessions")
            sessions = std::stoi(value);
        else if (option == "--seconds")
            seconds = std::stod(value);
        else if (option == "--server-pid")
            pid = std::stoi(value);
        else if (option == "--upload-mb")
            uploadMb = std::stoi(value);
        else if (option == "--parallel")
            parallel = std::stoi(value);
        else {
            std::cerr << "page-load: unknown option " << option << "\n";
            return 2;
        }
    }

    if (uploadMb > 0) {
        // Browsers on a new request each, then all files at once.
        std::vector<Browser> browsers;
        for (int i = 0; i < parallel; ++i) {
            Browser b(origin);
            b.Get(base);
            b.Event("btnLogin", "click", {{"ediUser", user}, {"ediPassword", password}});
            b.Event("listCompanies", "0");
            b.Event("listActions", "0");
            b.Event("btnRequestNew", "click");
            browsers.push_back(b);
        }
        const std::string content(static_cast<size_t>(uploadMb) << 20, 'x');
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
        const long before = pid ? StatusValue(pid, "VmRSS") : 0;
        std::atomic<bool> done{false};
        long peak = before;
        std::thread watch([&] {
            while (!done) {
                if (pid) peak = std::max(peak, StatusValue(pid, "VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto a = Clock::now();
        std::vector<std::thread> senders;
        std::atomic<int> stored{0};
        for (auto& b : browsers)
            senders.emplace_back([&] {
                const auto r = b.Upload("btnUploadFile", "big.pdf", content);
                if (r.Status == 200 && r.Body.find("\"error\"") == std::string::npos) ++stored;
            });
        for (auto& t : senders)
            t.join();
        done = true;
        watch.join();
        const double took = std::chrono::duration<double>(Clock::now() - a).count();
        const long hwm = pid ? StatusValue(pid, "VmHWM") : 0;
        std::cout << "uploads: " << parallel << " x " << uploadMb << " MB in " << std::fixed
                  << std::setprecision(1) << took << " s, " << stored << " stored\n"
                  << "server memory: " << before / 1024 << " MB before, peak growth "
                  << (std::max(peak, hwm) - before) / 1024.0 << " MB ("
                  << (std::max(peak, hwm) - before) / 1024.0 / parallel << " MB per upload)\n";
        return stored == parallel ? 0 : 1;
    }

    // The bare engine first, then the list page, the same number of keep-alive clients each.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(1024);
    params->setMaxQueued(2048);
    params->setMaxKeepAliveRequests(500);
    Poco::ThreadPool helloThreads(8, 2048);
    Poco::Net::HTTPServer hello(new HelloFactory, helloThreads, socket, params);
    hello.start();
    const std::string helloOrigin = "http://127.0.0.1:" + std::to_string(socket.address().port());
    const Figures bare =
        Hammer(helloOrigin, "/", std::vector<std::string>(static_cast<size_t>(sessions)), seconds, "hello");
    hello.stopAll(true);

    std::vector<std::string> cookies;
    for (int i = 0; i < sessions; ++i)
        cookies.push_back(ListSession(origin, base, user, password));
    const long rssBefore = pid ? StatusValue(pid, "VmRSS") : 0;
    const double cpuBefore = pid ? CpuSeconds(pid) : 0;
    const Figures list =
        Hammer(origin, base + "TreasuryPaymentsRequestList.html", cookies, seconds, "k_listRequests");
    const double cpu = pid ? CpuSeconds(pid) - cpuBefore : 0;

    std::cout << "clients: " << sessions << " keep-alive connections, " << seconds << " s each\n";
    Print("bare engine (POCO, short text)", bare);
    Print("request list page (20 rows)", list);
    std::cout << std::fixed << std::setprecision(1)
              << "list / bare engine: " << 100.0 * list.PerSecond / bare.PerSecond << " %\n";
    if (pid) {
        std::cout << std::setprecision(3) << "server CPU per list view: "
                  << (list.Requests ? 1000.0 * cpu / static_cast<double>(list.Requests) : 0) << " ms\n"
                  << "server: " << rssBefore / 1024 << " MB resident with " << sessions << " sessions, "
                  << StatusValue(pid, "Threads") << " threads\n";
    }
    return list.Failures == 0 ? 0 : 1;
}
