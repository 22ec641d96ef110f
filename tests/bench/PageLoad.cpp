// Load benchmark against a running stack (see scripts/bench.sh, which starts a private one).
// Prints figures and their ratios to a bare HTTP engine measured in the same run; asserts
// nothing.
//   page-load ORIGIN URLBASE USER PASSWORD [--sessions N] [--seconds S] [--server-pid PID]
//             [--db-pid PID] [--list-only] [--upload-mb M --parallel P]
//   page-load ORIGIN URLBASE USER PASSWORD --make-sessions N --cookies FILE [--parallel P]
//   page-load ORIGIN URLBASE USER PASSWORD --check-sessions FILE
//   page-load ORIGIN URLBASE USER PASSWORD --handoff-mb M
// Views: N browsers log in and open the request list, then ask for it again and again over
// one keep-alive connection each (two event loops drive them all). Bare
// engine: a POCO server in this process answering a short text on every request, asked the
// same way. With --server-pid the server's CPU time per view
// and its memory are read from /proc. Uploads: P browsers at once send an M MB file to a new
// request; the server's peak memory growth is printed. --list-only measures the list page
// alone: the server's and the database's (--db-pid) CPU and the bytes per view, plain and
// compressed.
// --make-sessions: N browsers (P at a time) log in, pick the first company and open the
// request list; their cookies go to FILE, one a line, for a load generator (see
// scripts/bench.sh). --check-sessions: every cookie of FILE still stands on the request list;
// prints how many do not. --handoff-mb: one browser sends an M MB file (every byte value) to a
// new request over its own socket and times the answer from the moment the body's last byte
// was handed to the kernel: the server storing the file and passing it on to the backend.
#include "tests/support/TestSupport.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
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
    double BytesPerAnswer = 0; // head and body as they travelled
};

// One keep-alive connection of the load: its request (with its own session's cookie) and
// what has arrived of the answer.
struct LoadConnection {
    int Fd = -1;
    std::string Request, In;
    Clock::time_point Sent, Due; // Due: when its next request is scheduled (at a fixed rate)
    bool Waiting = false;        // answered, its next request not yet due
};

// The status and the length of a complete answer at the start of `in`, or 0 while it is
// incomplete; closing when the server ends the connection after it. Answers without Content-Length are not
// expected here and count as failed.
size_t CompleteAnswer(const std::string& in, int& status, bool& closing) {
    const auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    status = in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
    std::string head = in.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    closing = head.find("\r\nconnection: close") != std::string::npos;
    const auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        status = 0;
        return end + 4;
    }
    const size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    return in.size() >= end + 4 + length ? end + 4 + length : 0;
}

// Keep-alive GETs of the path over one connection per cookie (or `connections` without
// cookies) for `seconds`. Without a rate each connection sends its next request when its
// answer is in (as many as the server takes); with one, the connections together send
// `rate` requests a second on a fixed schedule, and a request's time counts from when it
// was due, so that a late answer also counts against the requests held up behind it.
// Two event loops, one per core, so that the client's own threads do not crowd the cores
// the server runs on; each connection keeps its own session, as a browser does.
Figures Load(const std::string& origin, const std::string& path, std::vector<std::string> cookies,
             int connections, double seconds, double rate = 0, const std::string& acceptEncoding = "") {
    constexpr int kLoops = 2;
    if (cookies.empty()) cookies.assign(static_cast<size_t>(connections), "");
    const Poco::URI uri(origin);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uri.getPort());
    ::inet_pton(AF_INET, uri.getHost().c_str(), &address.sin_addr);
    std::mutex m;
    std::vector<double> latencies;
    std::atomic<long> failures{0};
    std::atomic<uint64_t> bytes{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> loops;
    for (int loop = 0; loop < kLoops; ++loop)
        loops.emplace_back([&, loop] {
            std::vector<double> mine;
            std::vector<LoadConnection> conns;
            for (size_t i = static_cast<size_t>(loop); i < cookies.size(); i += kLoops) {
                LoadConnection c;
                c.Request = "GET " + path + " HTTP/1.1\r\nHost: " + uri.getHost() + "\r\n" +
                            (cookies[i].empty() ? "" : "Cookie: KORVELSID=" + cookies[i] + "\r\n") +
                            (acceptEncoding.empty() ? "" : "Accept-Encoding: " + acceptEncoding + "\r\n") +
                            "\r\n";
                conns.push_back(std::move(c));
            }
            const int ep = ::epoll_create1(0);
            const auto interval = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(rate > 0 ? static_cast<double>(cookies.size()) / rate : 0));
            for (size_t i = 0; i < conns.size(); ++i) // spread over one interval
                conns[i].Due =
                    Clock::now() + interval * static_cast<long>(i) / static_cast<long>(conns.size());
            auto send = [&](LoadConnection& c) {
                c.Sent = rate > 0 ? c.Due : Clock::now();
                c.Due += interval;
                c.Waiting = false;
                return ::send(c.Fd, c.Request.data(), c.Request.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(c.Request.size());
            };
            auto open = [&](LoadConnection& c, size_t index) {
                c.Fd = ::socket(AF_INET, SOCK_STREAM, 0);
                const int one = 1;
                ::setsockopt(c.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (::connect(c.Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = index;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, c.Fd, &ev);
                c.In.clear();
                if (rate > 0 && Clock::now() < c.Due) {
                    c.Waiting = true;
                    return true;
                }
                return send(c);
            };
            for (size_t i = 0; i < conns.size(); ++i)
                if (!open(conns[i], i)) ++failures;
            std::vector<epoll_event> events(conns.size() + 1);
            char buffer[65536];
            while (Clock::now() < end) {
                int wait = 100;
                if (rate > 0) {
                    const auto now = Clock::now();
                    for (auto& c : conns)
                        if (c.Waiting) {
                            if (c.Due <= now) {
                                if (!send(c)) ++failures;
                            } else {
                                wait = std::min<int>(
                                    wait,
                                    static_cast<int>(
                                        std::chrono::duration_cast<std::chrono::milliseconds>(c.Due - now)
                                            .count()));
                            }
                        }
                }
                const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), wait);
                for (int e = 0; e < n; ++e) {
                    const size_t index = events[static_cast<size_t>(e)].data.u64;
                    LoadConnection& c = conns[index];
                    const ssize_t got = ::recv(c.Fd, buffer, sizeof buffer, 0);
                    if (got <= 0) { // closed by the server: counted, and opened again
                        ++failures;
                        ::close(c.Fd);
                        open(c, index);
                        continue;
                    }
                    c.In.append(buffer, static_cast<size_t>(got));
                    int status = 0;
                    bool closing = false;
                    if (const size_t length = CompleteAnswer(c.In, status, closing); length > 0) {
                        mine.push_back(
                            std::chrono::duration<double, std::milli>(Clock::now() - c.Sent).count());
                        if (status != 200) ++failures;
                        bytes += length;
                        c.In.erase(0, length);
                        if (closing) { // the server's limit of requests per connection: a new one
                            ::close(c.Fd);
                            if (!open(c, index)) ++failures;
                        } else if (rate > 0 && Clock::now() < c.Due) {
                            c.Waiting = true;
                        } else if (!send(c)) {
                            ++failures;
                        }
                    }
                }
            }
            for (auto& c : conns)
                ::close(c.Fd);
            ::close(ep);
            std::lock_guard<std::mutex> g(m);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    for (auto& t : loops)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    Figures f;
    f.Requests = static_cast<long>(latencies.size());
    f.BytesPerAnswer = f.Requests ? static_cast<double>(bytes.load()) / static_cast<double>(f.Requests) : 0;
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

// N sessions standing on the request list, made `parallel` at a time; their cookies.
std::vector<std::string> MakeSessions(const std::string& origin, const std::string& base,
                                      const std::string& user, const std::string& password, int count,
                                      int parallel) {
    std::vector<std::string> cookies(static_cast<size_t>(count));
    std::atomic<int> next{0};
    std::mutex m;
    std::string failure;
    std::vector<std::thread> makers;
    for (int t = 0; t < std::max(1, parallel); ++t)
        makers.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                try {
                    cookies[static_cast<size_t>(i)] = ListSession(origin, base, user, password);
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> g(m);
                    if (failure.empty()) failure = e.what();
                    next = count;
                }
            }
        });
    for (auto& t : makers)
        t.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    return cookies;
}

// The sessions of the cookies that no longer stand on the request list.
int SessionsLost(const std::string& origin, const std::string& base,
                 const std::vector<std::string>& cookies) {
    int lost = 0;
    for (const auto& cookie : cookies) {
        Browser b(origin);
        b.Cookie = cookie;
        const auto r = b.Get(base + "TreasuryPaymentsRequestList.html", false);
        if (r.Status != 200 || r.Body.find("k_listRequests") == std::string::npos) ++lost;
    }
    return lost;
}

// One upload of `megabytes` MB to a new request over a socket of its own: the seconds from
// the body's last byte handed to the kernel to the whole answer, and whether it was stored.
int HandOff(const std::string& origin, const std::string& base, const std::string& user,
            const std::string& password, int megabytes) {
    Browser b(origin);
    b.Get(base);
    b.Event("btnLogin", "click", {{"ediUser", user}, {"ediPassword", password}});
    b.Event("listCompanies", "0");
    b.Event("listActions", "0");
    b.Event("btnRequestNew", "click");
    if (b.Action().empty()) throw std::runtime_error("could not open a new request as " + user);
    std::string content(static_cast<size_t>(megabytes) << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) // every byte value, in no short cycle
        content[i] = static_cast<char>((i * 7 + (i >> 8)) & 0xFF);
    const std::string boundary = "----korvelbenchboundaryQ7x3kP0wZ";
    std::string body;
    auto field = [&](const std::string& n, const std::string& v) {
        body +=
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
    };
    field("_token", b.Token());
    field("_page", b.PageId());
    field("_event", "btnUploadFile");
    field("_arg", "upload");
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.pdf\"\r\nContent-Type: "
            "application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const Poco::URI uri(origin);
    const std::string head =
        "POST " + b.Action() + " HTTP/1.1\r\nHost: " + uri.getHost() + ":" + std::to_string(uri.getPort()) +
        "\r\nCookie: KORVELSID=" + b.Cookie + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
        "\r\nContent-Length: " + std::to_string(body.size() + content.size() + tail.size()) +
        "\r\nConnection: close\r\n\r\n";
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uri.getPort());
    ::inet_pton(AF_INET, uri.getHost().c_str(), &address.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to " + origin);
    auto sendAll = [&](const std::string& s) {
        for (size_t at = 0; at < s.size();) {
            const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("the server closed the connection while the file was sent");
            at += static_cast<size_t>(n);
        }
    };
    const auto start = Clock::now();
    sendAll(head);
    sendAll(body);
    sendAll(content);
    sendAll(tail);
    const auto sent = Clock::now();
    std::string answer;
    std::vector<char> buffer(65536);
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
        answer.append(buffer.data(), static_cast<size_t>(n));
    const auto answered = Clock::now();
    ::close(fd);
    const int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
    const bool stored = status == 200 && answer.find("\"error\"") == std::string::npos;
    const double sending = std::chrono::duration<double>(sent - start).count(),
                 handOff = std::chrono::duration<double>(answered - sent).count();
    std::cout << std::fixed << std::setprecision(3) << "handoff: " << megabytes << " MB, body sent in "
              << sending << " s, answer " << handOff << " s after it: " << std::setprecision(1)
              << static_cast<double>(megabytes) / handOff << " MB/s, " << (stored ? "stored" : "NOT stored")
              << " (status " << status << ")\n";
    if (!stored) std::cerr << answer.substr(0, 2000) << "\n";
    return stored ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: page-load ORIGIN URLBASE USER PASSWORD [--sessions N] [--seconds S] "
                     "[--server-pid PID] [--db-pid PID] [--list-only] [--upload-mb M --parallel P]\n";
        return 2;
    }
    const std::string origin = argv[1], base = argv[2], user = argv[3], password = argv[4];
    int sessions = 50, pid = 0, dbPid = 0, uploadMb = 0, parallel = 1, makeSessions = 0, handOffMb = 0;
    std::string cookieFile, checkFile;
    double seconds = 10;
    bool listOnly = false;
    for (int i = 5; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--list-only") {
            listOnly = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "page-load: " << option << " needs a value\n";
            return 2;
        }
        const std::string value = argv[i + 1];
        if (option == "--db-pid")
            dbPid = std::stoi(value);
        else if (option == "--sessions")
            sessions = std::stoi(value);
        else if (option == "--seconds")
            seconds = std::stod(value);
        else if (option == "--server-pid")
            pid = std::stoi(value);
        else if (option == "--upload-mb")
            uploadMb = std::stoi(value);
        else if (option == "--parallel")
            parallel = std::stoi(value);
        else if (option == "--make-sessions")
            makeSessions = std::stoi(value);
        else if (option == "--cookies")
            cookieFile = value;
        else if (option == "--check-sessions")
            checkFile = value;
        else if (option == "--handoff-mb")
            handOffMb = std::stoi(value);
        else {
            std::cerr << "page-load: unknown option " << option << "\n";
            return 2;
        }
    }

    if (makeSessions > 0) {
        if (cookieFile.empty()) {
            std::cerr << "page-load: --make-sessions needs --cookies FILE\n";
            return 2;
        }
        std::ofstream out(cookieFile);
        for (const auto& cookie : MakeSessions(origin, base, user, password, makeSessions, parallel))
            out << cookie << "\n";
        out.close();
        if (!out) {
            std::cerr << "page-load: cannot write " << cookieFile << "\n";
            return 1;
        }
        return 0;
    }
    if (!checkFile.empty()) {
        std::ifstream in(checkFile);
        std::vector<std::string> cookies;
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) cookies.push_back(line);
        const int lost = SessionsLost(origin, base, cookies);
        std::cout << "sessions: " << cookies.size() << " checked, " << lost << " not on the request list\n";
        return lost == 0 && !cookies.empty() ? 0 : 1;
    }
    if (handOffMb > 0) return HandOff(origin, base, user, password, handOffMb);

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

    if (listOnly) {
        // The list page alone: what one view costs the server and the database, and what it
        // sends, plain and as a browser asks.
        std::vector<std::string> cookies;
        for (int i = 0; i < sessions; ++i)
            cookies.push_back(ListSession(origin, base, user, password));
        Browser one(origin);
        one.Cookie = cookies.front();
        const std::string page = one.Get(base + "TreasuryPaymentsRequestList.html", false).Body;
        size_t items = 0;
        for (size_t at = page.find("data-kid="); at != std::string::npos; at = page.find("data-kid=", at + 1))
            ++items;
        const double cpuBefore = pid ? CpuSeconds(pid) : 0, dbBefore = dbPid ? CpuSeconds(dbPid) : 0;
        const Figures list =
            Load(origin, base + "TreasuryPaymentsRequestList.html", cookies, sessions, seconds);
        const double cpu = pid ? CpuSeconds(pid) - cpuBefore : 0,
                     db = dbPid ? CpuSeconds(dbPid) - dbBefore : 0;
        const Figures compressed = Load(origin, base + "TreasuryPaymentsRequestList.html", cookies, sessions,
                                        seconds, 0, "gzip, deflate, br, zstd");
        Print("request list page (" + std::to_string(items) + " items shown)", list);
        const double views = list.Requests ? static_cast<double>(list.Requests) : 1;
        std::cout << std::fixed << std::setprecision(3) << "per list view: server CPU "
                  << 1000.0 * cpu / views << " ms, MariaDB CPU " << 1000.0 * db / views << " ms, together "
                  << 1000.0 * (cpu + db) / views << " ms; " << std::setprecision(0) << list.BytesPerAnswer
                  << " bytes (" << compressed.BytesPerAnswer << " compressed)\n";
        return list.Failures + compressed.Failures == 0 ? 0 : 1;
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
    const Figures bare = Load(helloOrigin, "/", {}, sessions, seconds);

    std::vector<std::string> cookies;
    for (int i = 0; i < sessions; ++i)
        cookies.push_back(ListSession(origin, base, user, password));
    const long rssBefore = pid ? StatusValue(pid, "VmRSS") : 0;
    const double cpuBefore = pid ? CpuSeconds(pid) : 0;
    Figures list = Load(origin, base + "TreasuryPaymentsRequestList.html", cookies, sessions, seconds);
    const double cpu = pid ? CpuSeconds(pid) - cpuBefore : 0;
    // Every session still stands on its list after the run (not led to the login page).
    for (const auto& cookie : cookies) {
        Browser b(origin);
        b.Cookie = cookie;
        if (b.Get(base + "TreasuryPaymentsRequestList.html", false).Body.find("k_listRequests") ==
            std::string::npos)
            ++list.Failures;
    }
    // The same connections at half that rate, on a fixed schedule: the latency a user meets
    // on a busy server that is not overloaded.
    const Figures paced = Load(origin, base + "TreasuryPaymentsRequestList.html", cookies, sessions, seconds,
                               list.PerSecond / 2);
    // As a browser asks (Chromium's Accept-Encoding): the page compressed on each view.
    const double cpuBeforeCompressed = pid ? CpuSeconds(pid) : 0;
    const Figures compressed = Load(origin, base + "TreasuryPaymentsRequestList.html", cookies, sessions,
                                    seconds, 0, "gzip, deflate, br, zstd");
    const double cpuCompressed = pid ? CpuSeconds(pid) - cpuBeforeCompressed : 0;
    // The bare engine at that rate: what the client and the kernel alone add to the times.
    const Figures barePaced = Load(helloOrigin, "/", {}, sessions, seconds, list.PerSecond / 2);
    hello.stopAll(true);

    std::cout << "clients: " << sessions << " keep-alive connections, " << seconds << " s each\n";
    Print("bare engine (POCO, short text)", bare);
    Print("request list page (20 rows)", list);
    Print("the same at half that rate, fixed schedule", paced);
    Print("bare engine at that rate, fixed schedule", barePaced);
    Print("list page as a browser asks (compressed)", compressed);
    std::cout << std::fixed << std::setprecision(1)
              << "list / bare engine: " << 100.0 * list.PerSecond / bare.PerSecond << " %\n";
    if (pid) {
        std::cout << std::setprecision(3) << "server CPU per list view: "
                  << (list.Requests ? 1000.0 * cpu / static_cast<double>(list.Requests) : 0)
                  << " ms; compressed as a browser asks: "
                  << (compressed.Requests ? 1000.0 * cpuCompressed / static_cast<double>(compressed.Requests)
                                          : 0)
                  << " ms\n"
                  << "server: " << rssBefore / 1024 << " MB resident with " << sessions << " sessions, "
                  << StatusValue(pid, "Threads") << " threads\n";
    }
    return list.Failures + paced.Failures + compressed.Failures == 0 ? 0 : 1;
}
