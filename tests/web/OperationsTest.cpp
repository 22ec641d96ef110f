// What operators and load balancers ask an instance: HEAD, health, readiness and metrics,
// none of which makes or touches a session; and what a user is told when the session the
// browser names is one this instance never had.
#include "WebFixture.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>

#include <future>

using namespace webtest;

namespace {

Response Ask(Server& s, const std::string& method, const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Poco::Net::HTTPClientSession c("127.0.0.1", static_cast<Poco::UInt16>(s.HttpPort()));
    Poco::Net::HTTPRequest req(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : headers)
        req.set(name, value);
    c.sendRequest(req);
    Poco::Net::HTTPResponse resp;
    Response r;
    Poco::StreamCopier::copyToString(c.receiveResponse(resp), r.Body);
    r.Status = resp.getStatus();
    for (const auto& [name, value] : resp)
        r.Headers[name] = value;
    return r;
}

} // namespace

TEST(Operations, HeadMakesNoSessionAndRunsNoHandler) {
    Server s;
    Trace().clear();
    for (const char* path : {"/T/App/", "/T/App/A.html"}) {
        const Response r = Ask(s, "HEAD", path);
        EXPECT_EQ(r.Status, 200) << path;
        EXPECT_EQ(r.Body, "");
        EXPECT_EQ(r.Headers.count("Set-Cookie"), 0u) << path;
    }
    EXPECT_EQ(s.App->SessionCount(), 0u);
    EXPECT_TRUE(Trace().empty());

    // A live session's HEAD runs no handler either.
    Browser b(s.Origin);
    b.Get("/T/App/");
    Trace().clear();
    EXPECT_EQ(Ask(s, "HEAD", "/T/App/A.html", {{"Cookie", "KORVELSID=" + b.Cookie}}).Status, 200);
    EXPECT_TRUE(Trace().empty());
    EXPECT_EQ(s.App->SessionCount(), 1u);
    EXPECT_EQ(Ask(s, "HEAD", "/T/App/nowhere.html").Status, 404);
}

TEST(Operations, HealthAndReadinessTellALoadBalancerWithoutASession) {
    std::vector<std::string> problems;
    Server s;
    s.App->SetReadinessCheck([&problems] { return problems; });
    Response r = Ask(s, "GET", "/T/App/health");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "ok\n");
    r = Ask(s, "GET", "/T/App/ready");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "ready\n");

    problems = {"database: Cannot connect to the database server 10.1.2.3:3306"};
    r = Ask(s, "GET", "/T/App/ready");
    EXPECT_EQ(r.Status, 503);
    EXPECT_EQ(r.Body, "not ready\n" + problems[0] + "\n");
    // Through a proxy the reasons, which may name internal addresses, stay with the operator.
    r = Ask(s, "GET", "/T/App/ready", {{"X-Forwarded-For", "203.0.113.9"}});
    EXPECT_EQ(r.Status, 503);
    EXPECT_EQ(r.Body, "not ready\n");
    EXPECT_EQ(Ask(s, "POST", "/T/App/health").Status, 405);
    EXPECT_EQ(s.App->SessionCount(), 0u);
}

TEST(Operations, MetricsInTheTextFormatForLoopbackOrTheToken) {
    Server s([](ServerConfig& c) { c.MetricsToken = "s3cret-token"; });
    s.App->SetExtraMetrics([] { return std::string("korvel_test_extra 7\n"); });
    Browser b(s.Origin);
    b.Get("/T/App/nowhere.html");
    b.Get("/T/App/");
    b.Upload("upFile", "factura.pdf", "%PDF-1.4");

    Response r = Ask(s, "GET", "/T/App/metrics");
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
    for (const std::string& line : {
             "# TYPE korvel_sessions gauge\nkorvel_sessions 1\n",
             "korvel_http_requests_total{page=\"main\",status=\"200\"} ",
             "korvel_http_requests_total{page=\"other\",status=\"404\"} 1\n",
             "# TYPE korvel_http_request_duration_seconds histogram\n",
             "korvel_http_request_duration_seconds_bucket{le=\"+Inf\"} ",
             "korvel_http_request_duration_seconds_count ",
             "korvel_uploads_in_flight 0\n",
             "korvel_uploads_total 1\n",
             "korvel_requests_in_flight 1\n", // this one
             "korvel_test_extra 7\n",
         })
        EXPECT_NE(r.Body.find(line), std::string::npos) << line << "\n" << r.Body;
    EXPECT_EQ(r.Body.find("korvel_upload_bytes_total 0\n"), std::string::npos);

    const struct {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Headers;
        int Status;
    } cases[] = {
        {"through a proxy", {{"X-Forwarded-For", "203.0.113.9"}}, 403},
        {"with a wrong token",
         {{"X-Forwarded-For", "203.0.113.9"}, {"Authorization", "Bearer s3cret-tokem"}},
         403},
        {"with the token",
         {{"X-Forwarded-For", "203.0.113.9"}, {"Authorization", "Bearer s3cret-token"}},
         200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ask(s, "GET", "/T/App/metrics", c.Headers).Status, c.Status) << c.Name;
    EXPECT_EQ(s.App->SessionCount(), 1u); // none of the above made a session
}

TEST(Operations, ASessionThisInstanceNeverHadIsToldTheServerRestarted) {
    Server s;
    const std::string restarted = "El servidor se reinició y su sesión se cerró; inicie sesión de nuevo.";
    Browser lost(s.Origin);
    lost.Cookie = "0123456789abcdef0123456789abcdef"; // from an earlier run or another instance
    Response r = lost.Get("/T/App/A.html");
    EXPECT_EQ(H1(r.Body), "main");
    EXPECT_EQ(Alerts(r.Body), std::vector<std::string>{restarted});

    // A session this instance ended itself is not news of a restart.
    Browser ended(s.Origin);
    ended.Get("/T/App/");
    const std::string old = ended.Cookie;
    ended.Event("btnEnd", "click", {});
    ended.Cookie = old;
    r = ended.Get("/T/App/");
    EXPECT_EQ(H1(r.Body), "main");
    EXPECT_TRUE(Alerts(r.Body).empty()) << r.Body;
}

TEST(Operations, AGracefulStopLetsTheRequestInFlightFinishAndRefusesNewOnes) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    // The event as the page posts it, its redirect not followed: the listener is gone by then.
    const std::vector<std::pair<std::string, std::string>> event{{"_event", "btnSlow"},
                                                                 {"_arg", "click"},
                                                                 {"_page", b.PageId()},
                                                                 {"_tap", b.TapNumber()},
                                                                 {"_token", b.Token()}};
    auto slow = std::async(std::launch::async, [&b, &event] { return b.PostForm(b.Action(), event, false); });
    // Until the slow request is being served (the metrics request counts itself too).
    while (Ask(s, "GET", "/T/App/metrics").Body.find("korvel_requests_in_flight 2\n") == std::string::npos)
        std::this_thread::yield();
    const int port = s.HttpPort();
    s.App->StopGracefully();
    EXPECT_EQ(slow.get().Status, 303); // answered whole
    EXPECT_TRUE(s.App->Draining());
    EXPECT_EQ(s.App->HttpPort(), 0);
    Poco::Net::StreamSocket refused;
    EXPECT_THROW(refused.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port))),
                 Poco::Exception);
}

TEST(Operations, AStopWaitsForTheRequestsStillRunningBeforeAnythingGoes) {
    // No time to drain: the slow request outlives it, and the application goes right after.
    Server s([](ServerConfig& c) { c.DrainSeconds = 0; });
    Browser b(s.Origin);
    b.Get("/T/App/");
    Trace().clear();
    const std::vector<std::pair<std::string, std::string>> event{{"_event", "btnSlow"},
                                                                 {"_arg", "click"},
                                                                 {"_page", b.PageId()},
                                                                 {"_tap", b.TapNumber()},
                                                                 {"_token", b.Token()}};
    auto slow = std::async(std::launch::async, [&b, &event] {
        try {
            return b.PostForm(b.Action(), event, false).Status;
        } catch (const Poco::Exception&) {
            return 0; // cut off by the stop
        }
    });
    while (Ask(s, "GET", "/T/App/metrics").Body.find("korvel_requests_in_flight 2\n") == std::string::npos)
        std::this_thread::yield();
    s.App->StopGracefully();
    s.App.reset();
    // The handler ran to its end before the application and its sessions were released.
    EXPECT_NE(std::find(Trace().begin(), Trace().end(), "slow done"), Trace().end());
    slow.get();
}
