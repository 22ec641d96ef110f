// Load benchmark against a running stack (see scripts/bench.sh, which starts a private one).
// Prints figures and their ratios to a bare HTTP engine measured in the same run; asserts
// nothing.
//   page-load ORIGIN URLBASE USER PASSWORD [--sessions N] [--seconds S] [--server-pid PID]
//             [--upload-mb M --parallel P]
// Views: N browsers log in and open the request list; wrk then asks for it again and again
// over N keep-alive connections, each request with one of the browsers' sessions. Bare
// engine: a POCO server in this process answering a short text on every request, asked the
// same way. With --server-pid the server's CPU time per view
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
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// A latency of wrk's report ("635.91us", "1.07ms", "2.01s") in milliseconds.
double Milliseconds(const std::string& text) {
    const double value = std::stod(text);
    if (text.find("us") != std::string::npos) return value / 1000;
    if (text.find("ms") != std::string::npos) return value;
    if (text.find("m") != std::string::npos) return value * 60000;
    return value * 1000;
}

// Keep-alive GETs of the path over `connections` connections for `seconds`, driven by wrk
// (Debian's wrk: one event loop per core, so the client's own threads do not crowd the
// two cores the server runs on). With cookies, each request carries the next one of its
// thread's share, so that no two connections of a thread take turns on one session.
Figures Wrk(const std::string& origin, const std::string& path, const std::vector<std::string>& cookies,
            int connections, double seconds) {
    constexpr int kThreads = 2;
    char scriptName[] = "/tmp/page-load-XXXXXX.lua";
    const int fd = ::mkstemps(scriptName, 4);
    if (fd < 0) throw std::runtime_error("cannot write the wrk script");
    ::close(fd);
    {
        std::ofstream script(scriptName);
        script << "local cookies = {";
        for (const auto& c : cookies)
            script << "\"" << c << "\",";
        script << "}\n"
                  "local n = 0\n"
                  "function setup(thread) thread:set(\"id\", n); n = n + 1 end\n"
                  "local i = 0\n"
                  "function request()\n"
                  "  if #cookies == 0 then return wrk.format(\"GET\", \""
               << path
               << "\") end\n"
                  "  local k = (i * "
               << kThreads
               << " + id) % #cookies + 1\n"
                  "  i = i + 1\n"
                  "  return wrk.format(\"GET\", \""
               << path
               << "\", {[\"Cookie\"] = \"KORVELSID=\" .. cookies[k]})\n"
                  "end\n";
    }
    const std::string command = "wrk -t" + std::to_string(kThreads) + " -c" + std::to_string(connections) +
                                " -d" + std::to_string(static_cast<int>(seconds)) + "s --latency -s " +
                                scriptName + " " + origin + path + " 2>&1";
    std::string report;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
            report.append(buffer, n);
        ::pclose(out);
    }
    std::remove(scriptName);
    Figures f;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first == "50%")
            f.P50 = Milliseconds(second);
        else if (first == "99%")
            f.P99 = Milliseconds(second);
        else if (first == "Requests/sec:")
            f.PerSecond = std::stod(second);
        else if (line.find("requests in") != std::string::npos)
            f.Requests = std::stol(first);
        else if (first == "Non-2xx")
            f.Failures += std::stol(line.substr(line.rfind(' ') + 1));
        else if (first == "Socket" && second == "errors:") {
            // "Socket errors: connect 0, read 0, write 0, timeout 0"
            for (std::string word; words >> word;)
                if (std::isdigit(static_cast<unsigned char>(word[0]))) f.Failures += std::stol(word);
        }
    }
    if (f.PerSecond == 0) throw std::runtime_error("wrk gave no figures:\n" + report);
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
    const Figures bare = Wrk(helloOrigin, "/", {}, sessions, seconds);
    hello.stopAll(true);

    std::vector<std::string> cookies;
    for (int i = 0; i < sessions; ++i)
        cookies.push_back(ListSession(origin, base, user, password));
    const long rssBefore = pid ? StatusValue(pid, "VmRSS") : 0;
    const double cpuBefore = pid ? CpuSeconds(pid) : 0;
    Figures list = Wrk(origin, base + "TreasuryPaymentsRequestList.html", cookies, sessions, seconds);
    // Every session still stands on its list after the run (not led to the login page).
    for (const auto& cookie : cookies) {
        Browser b(origin);
        b.Cookie = cookie;
        if (b.Get(base + "TreasuryPaymentsRequestList.html", false).Body.find("k_listRequests") ==
            std::string::npos)
            ++list.Failures;
    }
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
