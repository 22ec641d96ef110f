// Requests framed as a proxy in front would frame them, and nothing else: every early answer
// leaves its body read or its connection closed, malformed framings are refused and close
// the connection, and the client behind a trusted proxy is the one the limits count.
#include "tests/web/WebFixture.h"
#include "web/ClientAddresses.h"

#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace webtest {
namespace {

// A connection to the test server from a loopback address of our choosing (all of 127/8 is
// this machine), so that one test can play several clients.
Poco::Net::StreamSocket Connect(int port, const std::string& from = "127.0.0.1") {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    socket.impl()->bind(Poco::Net::SocketAddress(from, 0), false);
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    return socket;
}

void SendText(Poco::Net::StreamSocket& socket, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size())
        sent += static_cast<size_t>(socket.sendBytes(
            text.data() + sent, static_cast<int>(std::min<size_t>(text.size() - sent, 65536))));
}

// Everything the server sends until it closes the connection.
std::string ReadAll(Poco::Net::StreamSocket& socket) {
    socket.setReceiveTimeout(Poco::Timespan(15, 0));
    std::string all;
    char buffer[4096];
    try {
        for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
            all.append(buffer, static_cast<size_t>(n));
    } catch (const Poco::Exception&) {
        // reset: what came before it is the answer
    }
    return all;
}

struct Answer {
    int Status = 0;
    std::string Head, Body;
};

// The answers in a byte stream, framed by their Content-Length (the routes used here send one).
std::vector<Answer> Answers(const std::string& bytes, bool headOnly = false) {
    std::vector<Answer> answers;
    size_t pos = 0;
    while (pos < bytes.size()) {
        const auto end = bytes.find("\r\n\r\n", pos);
        if (end == std::string::npos || bytes.compare(pos, 5, "HTTP/") != 0) {
            answers.push_back({-1, bytes.substr(pos), ""}); // not an answer: counted as one
            break;
        }
        Answer a;
        a.Head = bytes.substr(pos, end + 4 - pos);
        a.Status = std::stoi(a.Head.substr(9, 3));
        size_t length = 0;
        for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
            if (const auto at = a.Head.find(name); at != std::string::npos)
                length = std::stoul(a.Head.substr(at + std::strlen(name)));
        if (headOnly) length = 0;
        a.Body = bytes.substr(end + 4, length);
        pos = end + 4 + length;
        answers.push_back(a);
    }
    return answers;
}

double MetricIn(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

// Asked after the request under test on the same connection; it closes the connection.
const std::string kCanary = "GET /T/App/assets/korvel.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// Hidden in bodies: it must never be answered.
const std::string kHidden = "GET /T/App/manifest.webmanifest HTTP/1.1\r\nHost: x\r\n\r\n";

// One answer (the request's own, with the expected status), then the canary's or nothing.
void ExpectOneAnswerThenCanaryOrClose(const std::string& bytes, int status, const std::string& what) {
    const auto answers = Answers(bytes);
    ASSERT_FALSE(answers.empty()) << what;
    EXPECT_EQ(answers[0].Status, status) << what << "\n" << answers[0].Head << answers[0].Body;
    ASSERT_LE(answers.size(), 2u) << what << ": more answers than requests\n" << bytes;
    if (answers.size() == 2) {
        EXPECT_EQ(answers[1].Status, 200) << what << ": the second answer is not the canary's\n" << bytes;
        EXPECT_EQ(answers[1].Body, "body{}") << what;
    }
}

std::string WithBody(const std::string& method, const std::string& path, const std::string& body,
                     const std::string& extraHeaders = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

TEST(Framing, EveryEarlyAnswerLeavesNoBodyBytesForTheNextRequest) {
    Server s;
    const std::string big(100 * 1024, 'x'); // more than is ever drained: the connection closes
    struct Case {
        std::string Request;
        int Status;
    } cases[] = {
        {WithBody("POST", "/T/App/health", kHidden), 405},
        {WithBody("POST", "/T/App/ready", kHidden), 405},
        {WithBody("POST", "/T/App/metrics", kHidden), 405},
        {WithBody("POST", "/T/App/manifest.webmanifest", kHidden), 405},
        {WithBody("POST", "/T/App/service-worker.js", kHidden), 405},
        {WithBody("POST", "/T/App/assets/korvel.css", kHidden), 405},
        {WithBody("POST", "/T/App/assets/x/../../etc", kHidden), 405},
        {WithBody("POST", "/T/App/nowhere.html", kHidden), 404},
        {WithBody("POST", "/elsewhere", kHidden), 404},
        {WithBody("PUT", "/T/App/", kHidden), 405},
        // A GET or HEAD with a body is framed by its Content-Length like any request.
        {WithBody("GET", "/T/App/health", kHidden), 200},
        {WithBody("POST", "/T/App/health", big + kHidden), 405},
        // Chunked: the body is read chunk by chunk to its last one.
        {"POST /T/App/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             [] {
                 std::ostringstream hex;
                 hex << std::hex << kHidden.size();
                 return hex.str();
             }() +
             "\r\n" + kHidden + "\r\n0\r\n\r\n",
         405},
        // A post without a session: it gets one, its body read, and the main page.
        {WithBody("POST", "/T/App/A.html", kHidden, "Content-Type: application/x-www-form-urlencoded\r\n"),
         303},
    };
    for (const auto& c : cases) {
        auto socket = Connect(s.HttpPort());
        SendText(socket, c.Request + kCanary);
        ExpectOneAnswerThenCanaryOrClose(ReadAll(socket), c.Status, c.Request.substr(0, 60));
    }
    // A HEAD's answer has no body: its head alone, then the canary.
    auto socket = Connect(s.HttpPort());
    SendText(socket, WithBody("HEAD", "/T/App/", kHidden) + kCanary);
    const std::string bytes = ReadAll(socket);
    const auto head = bytes.substr(0, bytes.find("\r\n\r\n") + 4);
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << bytes;
    ExpectOneAnswerThenCanaryOrClose(bytes.substr(head.size()), 200, "after HEAD");
}

TEST(Framing, TheBusySessionAnswerLeavesNoBodyBytesEither) {
    Server s([](ServerConfig& c) { c.LockSessionTimeoutMs = 100; });
    Browser a(s.Origin);
    a.Get("/T/App/");
    auto slow = std::async(std::launch::async, [&] { return a.Event("btnSlow", "click"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto socket = Connect(s.HttpPort());
    SendText(socket, WithBody("POST", "/T/App/", kHidden,
                              "Cookie: KORVELSID=" + a.Cookie +
                                  "\r\nContent-Type: application/x-www-form-urlencoded\r\n") +
                         kCanary);
    const std::string bytes = ReadAll(socket);
    ExpectOneAnswerThenCanaryOrClose(bytes, 503, "busy session");
    // A form's body is read before the refusal: the connection stays open and its next request
    // is answered, instead of a reset under the refusal.
    EXPECT_EQ(Answers(bytes).size(), 2u) << bytes;
    EXPECT_EQ(slow.get().Status, 200);
}

TEST(Framing, MalformedFramingIsRefusedAndClosesTheConnection) {
    Server s;
    const std::string post = "POST /T/App/health HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        std::string Request;
        int Status;
    } cases[] = {
        {post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
        {post + "Content-Length: 0\r\nContent-Length: 55\r\n\r\n" + kHidden, 400},
        {post + "Content-Length: +5\r\n\r\nhello", 400},
        {post + "Content-Length: 5 \r\nX: 1\r\nContent-Length: 5,5\r\n\r\nhello", 400},
        {post + "Content-Length : 5\r\n\r\nhello", 400},
        {post + "Content-Length:\t-1\r\n\r\n", 400},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400},
        {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {post + "X-Note: a" + std::string(1, '\0') + "b\r\nContent-Length: 0\r\n\r\n", 400},
        {post + "X-Note: a\rb\r\nContent-Length: 0\r\n\r\n", 400},
        {post + "X-Note: a\r\n folded\r\nContent-Length: 0\r\n\r\n", 400},
        {post + "No colon here\r\nContent-Length: 0\r\n\r\n", 400},
        {"GET /T/App/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET /T/App/health\r\n\r\n", 400},
        {"GET  /T/App/health HTTP/1.1\r\n\r\n", 400},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
        {"GET /T/App/health HTTP/1.2\r\nHost: x\r\n\r\n", 505},
        {"GET /T/App/health HTTP/3.0\r\nHost: x\r\n\r\n", 505},
        {"GET /T/App/" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"GET /T/App/health HTTP/1.1\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        auto socket = Connect(s.HttpPort());
        SendText(socket, c.Request + kCanary);
        const auto answers = Answers(ReadAll(socket));
        const std::string what = c.Request.substr(0, 80);
        ASSERT_EQ(answers.size(), 1u) << what;
        EXPECT_EQ(answers[0].Status, c.Status) << what;
        EXPECT_NE(answers[0].Head.find("Connection: close"), std::string::npos) << what;
    }
    // A chunked body that breaks its framing (a bare LF after a chunk size; a trailer that
    // hides a request) ends the connection after the answer.
    for (const std::string& body : {std::string("5\nhello\r\n0\r\n\r\n"),
                                    std::string("0\r\nX: y\r\n") + kHidden.substr(0, kHidden.size() - 2)}) {
        auto socket = Connect(s.HttpPort());
        SendText(socket, post + "Transfer-Encoding: chunked\r\n\r\n" + body + kCanary);
        const auto answers = Answers(ReadAll(socket));
        ASSERT_EQ(answers.size(), 1u) << body;
        EXPECT_EQ(answers[0].Status, 405) << body;
    }
    EXPECT_GE(MetricIn(Browser(s.Origin).Get("/T/App/metrics").Body, "korvel_bad_framing_total"), 22);
}

TEST(Framing, UploadsLeaveNothingOfTheirBodyForTheNextRequest) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    const std::string boundary = "----framingboundary";
    auto upload = [&](const std::string& token, const std::string& fileName, const std::string& after) {
        std::string body;
        auto field = [&](const std::string& n, const std::string& v) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v +
                    "\r\n";
        };
        field("_token", token);
        field("_page", b.PageId());
        field("_event", "upFile");
        field("_arg", "upload");
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n%PDF-1.4 tiny\r\n--" +
                boundary + "--\r\n" + after;
        return WithBody("POST", "/T/App/", body,
                        "Cookie: KORVELSID=" + b.Cookie +
                            "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n");
    };
    const std::string epilogue = kHidden + std::string(5000, 'e'); // after the closing boundary
    struct Case {
        std::string Request;
        int Status;
    } cases[] = {
        {upload(b.Token(), "stored.pdf", epilogue), 200},
        {upload(b.Token(), "refused.exe", epilogue), 422},
        {upload("stale", "stale.pdf", epilogue), 422},
        // Declared far beyond the limit: refused unread, and the connection closes.
        {upload(b.Token(), "big.pdf", std::string(80 * 1024, 'e') + kHidden), 422},
    };
    for (const auto& c : cases) {
        auto socket = Connect(s.HttpPort());
        SendText(socket, c.Request + kCanary);
        ExpectOneAnswerThenCanaryOrClose(ReadAll(socket), c.Status,
                                         c.Request.substr(c.Request.find("filename")));
    }
}

TEST(Framing, PipelinedRequestsAreAnsweredInOrderOneAnswerEach) {
    Server s;
    auto socket = Connect(s.HttpPort());
    const std::string health = "GET /T/App/health HTTP/1.1\r\nHost: x\r\n\r\n";
    SendText(socket, health + WithBody("POST", "/T/App/health", "abc") + health + kCanary);
    const auto answers = Answers(ReadAll(socket));
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].Status, 200);
    EXPECT_EQ(answers[1].Status, 405);
    EXPECT_EQ(answers[2].Status, 200);
    EXPECT_EQ(answers[3].Body, "body{}");
}

TEST(Admission, ABurstFromOneClientGetsNoMoreThanItsCap) {
    Server s([](ServerConfig& c) { c.MaxConnectionsPerAddress = 4; });
    std::vector<Poco::Net::StreamSocket> burst;
    for (int i = 0; i < 20; ++i)
        burst.push_back(Connect(s.HttpPort(), "127.0.0.2"));
    // Every connection of the burst is admitted or refused before any is served: a served one
    // that closed early would make room for a later one of the burst.
    const std::string refused = "korvel_refused_connections_total{reason=\"per_client\"} 16";
    for (int i = 0;
         i < 300 && Browser(s.Origin).Get("/T/App/metrics").Body.find(refused) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int served = 0;
    for (auto& socket : burst) {
        try {
            SendText(socket, kCanary);
            const auto answers = Answers(ReadAll(socket));
            if (!answers.empty() && answers[0].Status == 200) ++served;
        } catch (const Poco::Exception&) {
            // refused: closed before it could ask
        }
    }
    EXPECT_EQ(served, 4);
    // Another client is not held to the first one's count.
    EXPECT_EQ(Browser(s.Origin).Get("/T/App/health").Status, 200);
    const std::string metrics = Browser(s.Origin).Get("/T/App/metrics").Body;
    EXPECT_NE(metrics.find("korvel_refused_connections_total{reason=\"per_client\"} 16"), std::string::npos)
        << metrics;
}

TEST(Admission, AtTheTotalCapANewConnectionTakesTheRoomOfOneThatOnlyWaits) {
    Server s([](ServerConfig& c) {
        c.MaxConnections = 10;
        c.MaxConnectionsPerAddress = 0;
    });
    std::vector<Poco::Net::StreamSocket> silent;
    for (int i = 0; i < 30; ++i)
        silent.push_back(Connect(s.HttpPort(), "127.0.0.3"));
    // A fresh client is served although silent connections took all the room.
    auto fresh = Connect(s.HttpPort(), "127.0.0.4");
    SendText(fresh, kCanary);
    const auto answers = Answers(ReadAll(fresh));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Body, "body{}");
    EXPECT_LE(MetricIn(Browser(s.Origin).Get("/T/App/metrics").Body, "korvel_open_connections"), 10);
}

namespace {

// A GET of the URL base without a session, as a trusted proxy forwards it for `client`.
int NewSessionFor(const Server& s, const std::string& from, const std::string& forwardedFor) {
    auto socket = Connect(s.HttpPort(), from);
    SendText(socket, "GET /T/App/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                         (forwardedFor.empty() ? "" : "X-Forwarded-For: " + forwardedFor + "\r\n") + "\r\n");
    const auto answers = Answers(ReadAll(socket));
    return answers.empty() ? 0 : answers[0].Status;
}

} // namespace

TEST(TrustedProxy, LimitsCountTheClientItNamesAndNobodyElseNamesOne) {
    Server s([](ServerConfig& c) {
        c.TrustedProxies = "127.0.0.1, 10.0.0.0/8";
        c.MaxSessionsPerAddress = 3;
    });
    // Through the proxy: each client has its own sessions; the proxy's other hops are skipped.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(NewSessionFor(s, "127.0.0.1", "198.51.100.9, 203.0.113.5, 10.1.2.3"), 200);
    EXPECT_EQ(NewSessionFor(s, "127.0.0.1", "203.0.113.5"), 429);
    EXPECT_EQ(NewSessionFor(s, "127.0.0.1", "203.0.113.6"), 200);
    // IPv6 clients count per /64.
    for (const char* client : {"2001:db8:1:2::1", "2001:db8:1:2::2", "[2001:db8:1:2:ffff::9]:4711"})
        EXPECT_EQ(NewSessionFor(s, "127.0.0.1", client), 200);
    EXPECT_EQ(NewSessionFor(s, "127.0.0.1", "2001:db8:1:2::3"), 429);
    EXPECT_EQ(NewSessionFor(s, "127.0.0.1", "2001:db8:1:3::1"), 200);
    // A peer that is not trusted names nobody: its own address is counted, whatever it says.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(NewSessionFor(s, "127.0.0.5", "192.0.2." + std::to_string(i)), 200);
    EXPECT_EQ(NewSessionFor(s, "127.0.0.5", "192.0.2.77"), 429);
    EXPECT_EQ(s.App->SessionCount("127.0.0.5"), 3u);

    // Metrics: for a client on this machine, not for one a proxy forwards, nor for a forger.
    auto metricsStatus = [&](const std::string& from, const std::string& forwardedFor) {
        auto socket = Connect(s.HttpPort(), from);
        SendText(socket, "GET /T/App/metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                             (forwardedFor.empty() ? "" : "X-Forwarded-For: " + forwardedFor + "\r\n") +
                             "\r\n");
        return Answers(ReadAll(socket))[0].Status;
    };
    EXPECT_EQ(metricsStatus("127.0.0.1", ""), 200);
    EXPECT_EQ(metricsStatus("127.0.0.1", "203.0.113.5"), 403);
    EXPECT_EQ(metricsStatus("127.0.0.5", "127.0.0.1"), 403);
}

TEST(TrustedProxy, TheClientIsTheRightMostHopNotTrusted) {
    const TrustedProxies trusted("127.0.0.1 10.0.0.0/8 2001:db8:ffff::/48");
    struct Case {
        std::string Peer;
        std::vector<std::string> ForwardedFor, Forwarded;
        std::string Client;
    } cases[] = {
        {"127.0.0.1", {"203.0.113.5"}, {}, "203.0.113.5"},
        {"::ffff:127.0.0.1", {"1.1.1.1, 203.0.113.5"}, {}, "203.0.113.5"},
        {"127.0.0.1", {"203.0.113.5", "10.0.0.7"}, {}, "203.0.113.5"}, // two headers, in order
        {"127.0.0.1", {"203.0.113.5:4711"}, {}, "203.0.113.5"},
        {"127.0.0.1", {"garbage, 10.0.0.8"}, {}, "10.0.0.8"}, // nothing vouched for left of it
        {"127.0.0.1", {"10.0.0.8"}, {}, "10.0.0.8"},          // every hop trusted
        {"127.0.0.1", {}, {"for=192.0.2.60;proto=http"}, "192.0.2.60"},
        {"127.0.0.1", {}, {"for=\"[2001:db8:cafe::17]:4711\""}, "2001:db8:cafe::17"},
        {"127.0.0.1", {}, {}, "127.0.0.1"},            // the proxy's own request
        {"192.0.2.1", {"127.0.0.1"}, {}, "192.0.2.1"}, // not trusted: ignored
        {"::ffff:192.0.2.1", {}, {}, "192.0.2.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveClient(c.Peer, c.ForwardedFor, c.Forwarded, trusted), c.Client) << c.Peer;
    EXPECT_EQ(ClientKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(ClientKey("::ffff:192.0.2.1"), "192.0.2.1");
    EXPECT_THROW(TrustedProxies("10.0.0.0/33"), std::invalid_argument);
    EXPECT_THROW(TrustedProxies("proxy.example"), std::invalid_argument);
}

} // namespace webtest

namespace webtest {

TEST(FormNumbers, PageAndTapNumbersArePlainDigits) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    const std::string page = b.PageId(), tap = b.TapNumber(), token = b.Token();
    struct Case {
        std::string Page, Tap;
        int Status;
    } cases[] = {
        {"+" + page, tap, 400}, {" " + page, tap, 400}, {page + " ", tap, 400},
        {"0x1", tap, 400},      {page, "+" + tap, 303}, // a stale tap: nothing runs, the page is shown again
    };
    for (const auto& c : cases) {
        // The form as the page wrote it (the browser's last answer is not a page any more).
        const auto r = b.PostForm("/T/App/",
                                  {{"_token", token},
                                   {"_page", c.Page},
                                   {"_tap", c.Tap},
                                   {"_event", "btnCount"},
                                   {"_arg", "click"}},
                                  false);
        EXPECT_EQ(r.Status, c.Status) << c.Page << " / " << c.Tap;
    }
    // None of them counted; the plain number does.
    EXPECT_EQ(StripTags(ElementHtml(b.Get("/T/App/").Body, "k_lblOut")), "");
    b.Event("btnCount", "click");
    EXPECT_EQ(StripTags(ElementHtml(b.Get("/T/App/").Body, "k_lblOut")), "1");
}

} // namespace webtest
