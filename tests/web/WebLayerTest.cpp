// The web layer over real HTTP on loopback, with test pages.
#include "server/ServerSettings.h"
#include "tests/support/TestSupport.h"
#include "tests/web/WebFixture.h"
#include "web/Application.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace korvel {}
using namespace korvel;
using namespace korvel::web;
using namespace korvel::server;

using namespace testsupport;
using namespace webtest;
namespace fs = std::filesystem;

TEST(ServerSettings, UrlBaseAndPorts) {
    struct {
        const char *uri, *base;
    } bases[] = {{"http://+:8888/Korvel/Mobile", "/http/8888/Korvel/Mobile/"},
                 {"/Sales/App", "/Sales/App/"},
                 {"/", ""},
                 {"  //a//b//  ", "/a/b/"},
                 {"/$/", ""},
                 {"x y?z", "/xyz/"},
                 {"", ""}};
    for (const auto& b : bases)
        EXPECT_EQ(ServerSettings::DeriveUrlBase(b.uri), b.base) << b.uri;
    for (const char* bad : {"0", "-5", "abc", "", "12x"})
        EXPECT_EQ(ServerSettings::ParsePort(bad, 8888), 8888);
    EXPECT_EQ(ServerSettings::ParsePort(" 9000 ", 8888), 9000);

    TempDir d;
    std::ofstream(d.Path / "server.ini")
        << "[korvelmobile]\nURI=/Sales/App\nuriPort=0\nuriPortSSL=abc\nServiceName=Svc\n";
    ServerSettings c;
    c.AppFolder = d.Str();
    c.LoadServerIni();
    EXPECT_EQ(c.UrlBase, "/Sales/App/");
    EXPECT_EQ(c.HttpPort, 8888);
    EXPECT_EQ(c.HttpsPort, 8889);
    EXPECT_EQ(c.AppName, "Svc");
    EXPECT_EQ(c.DisplayName, "Korvel Mobile");
    ServerSettings none;
    none.AppFolder = (d.Path / "missing").string() + "/";
    none.LoadServerIni();
    EXPECT_EQ(none.UrlBase, "/http/8888/Korvel/Mobile/");
}

TEST(WebLayer, AddressesUnderTheUrlBase) {
    Server s;
    Browser b(s.Origin);
    auto r = b.Get("/T/App/");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(H1(r.Body), "main");
    EXPECT_EQ(b.Get("/T/App", false).Status, 303);
    auto nf = b.Get("/T/App/Nope.html");
    EXPECT_EQ(nf.Status, 404);
    EXPECT_NE(nf.Body.find("href=\"/T/App/\""), std::string::npos);
    EXPECT_EQ(b.Get("/Other/").Status, 404);
    EXPECT_EQ(b.Get("/T/App/assets/korvel.css").Status, 200);
    EXPECT_EQ(b.Get("/T/App/assets/../x").Status, 404);
}

TEST(WebLayer, TheCookieCarriesTheSession) {
    Server s;
    // HttpOnly, SameSite=Lax, 256 random bits.
    Browser fresh(s.Origin);
    auto first = fresh.Get("/T/App/", false);
    EXPECT_NE(first.Headers["Set-Cookie"].find("HttpOnly; SameSite=Lax"), std::string::npos);
    EXPECT_EQ(fresh.Cookie.size(), 64u);
}

TEST(WebLayer, NavigationCreatesShowsAndCloses) {
    Server s;
    Browser b(s.Origin);
    Trace().clear();
    b.Get("/T/App/");
    b.Event("btnGo", "click", {{"ediText", "A.html"}});
    EXPECT_EQ(H1(b.Last().Body), "pageA");
    b.Event("btnGo", "click", {{"ediText", "B.html"}});
    b.Event("btnGo", "click", {{"ediText", "A.html"}}); // open instance: shown again, not created
    EXPECT_EQ(H1(b.Last().Body), "pageA");
    b.Event("header", "left"); // close A: B (beneath) shows again
    EXPECT_EQ(H1(b.Last().Body), "pageB");
    b.Event("header", "left");
    EXPECT_EQ(H1(b.Last().Body), "main");
    std::vector<std::string> expected = {"create:main", "show:main",    "create:pageA",
                                         "show:pageA",  "create:pageB", "show:pageB",
                                         "show:pageA",  "show:pageB",   "show:main"};
    EXPECT_EQ(Trace(), expected);
}

TEST(WebLayer, GoingToANewInstanceDiscardsTheOpenOne) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    b.Event("btnGo", "click", {{"ediText", "A.html"}});
    const std::string opened = b.PageId();
    b.Get("/T/App/"); // the browser's Back: A stays open beneath
    Trace().clear();
    b.Event("btnGoNew", "click", {{"ediText", "A.html"}});
    EXPECT_EQ(H1(b.Last().Body), "pageA");
    EXPECT_NE(b.PageId(), opened);
    EXPECT_EQ(Trace(), (std::vector<std::string>{"create:pageA", "show:pageA"}));
}

TEST(WebLayer, APageWhoseCreationFailedIsCreatedAgainOnTheNextVisit) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    FailingCreate() = "pageA";
    Trace().clear();
    auto r = b.Get("/T/App/A.html");
    FailingCreate().clear();
    EXPECT_EQ(H1(r.Body), "pageA"); // drawn once, with what went wrong
    ASSERT_EQ(Alerts(r.Body).size(), 1u);
    EXPECT_EQ(Alerts(r.Body)[0], "Create failed");
    EXPECT_EQ(Trace(), (std::vector<std::string>{"create:pageA", "show:pageA"}));
    // A post to the half-made page changes nothing and leads to the page beneath.
    r = b.Event("btnCount", "click");
    EXPECT_EQ(H1(r.Body), "main");
    Trace().clear();
    r = b.Get("/T/App/A.html");
    EXPECT_EQ(H1(r.Body), "pageA");
    EXPECT_TRUE(Alerts(r.Body).empty());
    EXPECT_EQ(Trace(), (std::vector<std::string>{"create:pageA", "show:pageA"}));
    // Created whole this time: it stays open.
    r = b.Event("btnCount", "click");
    EXPECT_EQ(H1(r.Body), "pageA");
    EXPECT_EQ(StripTags(ElementHtml(r.Body, "k_lblOut")), "1");
}

TEST(WebLayer, ASecondTabSharesTheSession) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    b.Event("btnCount", "click");
    Browser tab(s.Origin);
    tab.Cookie = b.Cookie;
    tab.Get("/T/App/");
    tab.Event("btnCount", "click");
    EXPECT_NE(ElementHtml(tab.Last().Body, "k_lblOut").find("2"), std::string::npos);
    EXPECT_EQ(s.App->SessionCount(), 1u);
}

TEST(WebLayer, AForgedPostChangesNothing) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    const std::string page = b.PageId();
    auto forged = b.PostForm(
        "/T/App/", {{"_token", "wrong"}, {"_page", page}, {"_event", "btnCount"}, {"_arg", "click"}});
    EXPECT_EQ(forged.Status, 200);
    EXPECT_EQ(ElementHtml(forged.Body, "k_lblOut"), "");
}

TEST(WebLayer, APostForAClosedPageChangesNothing) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    auto stale = b.PostForm(
        "/T/App/", {{"_token", b.Token()}, {"_page", "999"}, {"_event", "btnCount"}, {"_arg", "click"}});
    EXPECT_EQ(ElementHtml(stale.Body, "k_lblOut"), "");
}

TEST(WebLayer, APostWithoutPageAndEventIsABadRequest) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    EXPECT_EQ(b.PostForm("/T/App/", {{"_token", b.Token()}}, false).Status, 400);
    EXPECT_EQ(b.PostForm("/T/App/", {{"_token", b.Token()}, {"_page", "x"}, {"_event", "a"}}, false).Status,
              400);
}

// An error of a lower layer names its catalogue text: the user reads it in the session's
// language, the log keeps the whole English text; without a catalogue text, the error's own.
TEST(WebLayer, HandlerErrorWithACatalogueKeyIsShownInTheSessionsLanguage) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    EXPECT_EQ(Alerts(b.Event("btnUnreachable", "click").Body), std::vector<std::string>{"Texto Msg027"});
    EXPECT_NE(s.Log().find("db at 10.1.2.3 refused"), std::string::npos);
    EXPECT_EQ(Alerts(b.Event("btnUnknownKey", "click").Body), std::vector<std::string>{"Only English"});
}

TEST(WebLayer, HandlerErrorIsLoggedShownEscapedAndTheSessionGoesOn) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    auto r = b.Event("btnFail", "click", {{"ediText", "<script>x</script>"}});
    ASSERT_EQ(Alerts(r.Body).size(), 1u);
    EXPECT_EQ(Alerts(r.Body)[0], "Boom &lt;b&gt;&amp;&lt;/b&gt;");
    EXPECT_NE(r.Body.find("value=\"&lt;script&gt;x&lt;/script&gt;\""), std::string::npos);
    EXPECT_NE(s.Log().find("page=main handler=btnFail.click message=Boom <b>&</b>"), std::string::npos);
    b.Event("btnCount", "click");
    EXPECT_EQ(StripTags(ElementHtml(b.Last().Body, "k_lblOut")), "1");
    EXPECT_TRUE(Alerts(b.Last().Body).empty()); // shown once
}

TEST(WebLayer, IdleSessionRestartsAtTheMainPage) {
    Server s([](ServerConfig& c) { c.SessionTimeoutSeconds = 1; });
    Browser b(s.Origin);
    b.Get("/T/App/");
    b.Event("btnCount", "click");
    b.Event("btnGo", "click", {{"ediText", "A.html"}});
    const std::string old = b.Cookie;
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    auto r = b.Get("/T/App/A.html");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(H1(r.Body), "main");
    EXPECT_NE(b.Cookie, old);
    b.Event("btnCount", "click");
    EXPECT_EQ(StripTags(ElementHtml(b.Last().Body, "k_lblOut")), "1");
}

TEST(WebLayer, OneSessionSerialisedTwoSessionsInParallel) {
    Server s([](ServerConfig& c) { c.LockSessionTimeoutMs = 5000; });
    Browser a(s.Origin), b(s.Origin);
    a.Get("/T/App/");
    b.Get("/T/App/");
    // The second tab taps on a page of its own: the same tap of one page runs once.
    Browser a2(s.Origin);
    a2.Cookie = a.Cookie;
    a2.Get("/T/App/A.html");
    auto slow = [](Browser& br) {
        return std::async(std::launch::async, [&br] { br.Event("btnSlow", "click"); });
    };
    // The slow handlers' beginnings and ends, in the order they happened.
    auto order = [] {
        std::vector<std::string> seen;
        for (const auto& t : Trace())
            if (t.rfind("slow ", 0) == 0) seen.push_back(t);
        return seen;
    };
    // Two slow taps of one session: one after the other, never overlapping.
    Trace().clear();
    auto fa = slow(a), fa2 = slow(a2);
    fa.get();
    fa2.get();
    EXPECT_EQ(order(), (std::vector<std::string>{"slow start", "slow done", "slow start", "slow done"}));
    // Of two sessions: side by side, the second begun before the first is done.
    a.Get("/T/App/");
    Trace().clear();
    auto fb = slow(a), fc = slow(b);
    fb.get();
    fc.get();
    EXPECT_EQ(order(), (std::vector<std::string>{"slow start", "slow start", "slow done", "slow done"}));
}

TEST(WebLayer, LockWaitFailsForThatRequestAlone) {
    Server s([](ServerConfig& c) { c.LockSessionTimeoutMs = 200; });
    Browser a(s.Origin);
    a.Get("/T/App/");
    Browser a2(s.Origin);
    a2.Cookie = a.Cookie;
    a2.Get("/T/App/");
    auto slow = std::async(std::launch::async, [&] { return a.Event("btnSlow", "click"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto waited = a2.Get("/T/App/");
    EXPECT_EQ(waited.Status, 503);
    EXPECT_NE(waited.Body.find("still being processed"), std::string::npos);
    EXPECT_EQ(slow.get().Status, 200);
    EXPECT_EQ(a2.Get("/T/App/").Status, 200);
}

TEST(WebLayer, EndingTheSessionRedirectsOutside) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    auto r = b.Event("btnEnd", "click");
    EXPECT_EQ(r.Status, 303);
    EXPECT_EQ(r.Location, "https://outside.example/");
    EXPECT_EQ(s.App->SessionCount(), 0u);
}

// An upload that is taken: the control's handlers in order, the file where they put it.
void UploadFactura(Server& s, Browser& b) {
    b.Get("/T/App/");
    Trace().clear();
    auto ok = b.Upload("upFile", "C:\\docs\\..\\factura.pdf", "%PDF small");
    EXPECT_EQ(ok.Status, 200);
    const std::string stored = (s.Dir.Path / "uploads" / "sub" / "factura.pdf").string();
    ASSERT_EQ(Trace().size(), 3u);
    EXPECT_EQ(Trace()[0], "submit");
    EXPECT_EQ(Trace()[1], "getfilename");
    EXPECT_EQ(Trace()[2], "complete:factura.pdf=" + stored);
    EXPECT_TRUE(fs::exists(stored));
}

TEST(WebLayer, AnUploadRunsTheControlsEventsAndIsStored) {
    Server s;
    Browser b(s.Origin);
    UploadFactura(s, b);
}

TEST(WebLayer, RefusedUploadsSayWhyAndLeaveNoPartialFile) {
    Server s;
    Browser b(s.Origin);
    UploadFactura(s, b);
    struct {
        const char *name, *content, *message;
    } refused[] = {{"../..", "x", "not valid"},
                   {"a/b/..", "x", "not valid"},
                   {"run.exe", "x", "pdf, txt"},
                   {"big.pdf", nullptr, "larger than the allowed 1 KB"}};
    for (const auto& c : refused) {
        b.Get("/T/App/");
        Trace().clear();
        Response r;
        try {
            r = b.Upload("upFile", c.name, c.content ? c.content : std::string(3000, 'x'));
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
            continue;
        }
        EXPECT_EQ(r.Status, 422) << c.name;
        EXPECT_NE(r.Body.find(c.message), std::string::npos) << r.Body;
        EXPECT_TRUE(Trace().empty() || Trace().back() != "complete") << c.name;
    }
    EXPECT_FALSE(fs::exists(s.Dir.Path / "uploads" / "sub" / "big.pdf")); // no partial file
    EXPECT_TRUE(
        fs::exists(s.Dir.Path / "uploads" / "sub" / "factura.pdf")); // the folder held an earlier file
}

TEST(WebLayer, AnUploadForAGoneSessionIsToldInJsonAndLedToTheMainPage) {
    Server s;
    // The cookie deleted: the session expired as far as anyone can tell. A session this
    // instance never had (a restart, another instance): told as the pages tell it.
    const std::pair<std::string, std::string> cases[] = {
        {"", "La sesión expiró; inicie sesión de nuevo."},
        {"0123456789abcdef", "El servidor se reinició y su sesión se cerró; inicie sesión de nuevo."},
    };
    for (const auto& [cookie, text] : cases) {
        Browser b(s.Origin);
        b.Get("/T/App/");
        b.Cookie = cookie;
        Trace().clear();
        auto r = b.Upload("upFile", "factura.pdf", "%PDF");
        EXPECT_EQ(r.Status, 401);
        EXPECT_NE(r.Headers["Content-Type"].find("application/json"), std::string::npos);
        EXPECT_NE(r.Body.find("\"redirect\":\"/T/App/\""), std::string::npos) << r.Body;
        EXPECT_NE(r.Body.find("\"error\":\"" + text.substr(0, 12)), std::string::npos) << r.Body;
        EXPECT_TRUE(Trace().empty()); // no page saw the file
        EXPECT_EQ(FilesUnder(s.Dir.Path / "uploads"), 0u);
        // The new session shows the message on the page it was led to.
        r = b.Get("/T/App/");
        EXPECT_EQ(H1(r.Body), "main");
        ASSERT_EQ(Alerts(r.Body).size(), 1u);
        EXPECT_EQ(Alerts(r.Body)[0], text);
    }
}

TEST(WebLayer, AnUploadDeclaredLargerThanTheLimitIsRefusedUnstored) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    auto r = b.Upload("upFile", "big.pdf", std::string(60000, 'x'));
    EXPECT_EQ(r.Status, 422);
    EXPECT_NE(r.Body.find("larger than"), std::string::npos);
}

TEST(WebLayer, ABrokenMultipartBodyIsABadRequest) {
    Server s;
    Browser b(s.Origin);
    b.Get("/T/App/");
    auto broken = b.PostForm("/T/App/", {}, false);
    EXPECT_EQ(broken.Status, 400);
}

namespace {

// The value of one metric in the text of <base>metrics.
double MetricIn(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

// The value of one metric of <base>metrics.
double Metric(const std::string& origin, const std::string& name) {
    return MetricIn(Browser(origin).Get("/T/App/metrics").Body, name);
}

// Reads what the server sends until it closes the connection (or 15 s pass).
std::string ReadToClose(Poco::Net::StreamSocket& socket) {
    socket.setReceiveTimeout(Poco::Timespan(15, 0));
    std::string all;
    char buffer[4096];
    for (int n; (n = socket.receiveBytes(buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<size_t>(n));
    return all;
}

// A GET on a kept-alive connection; the answer's status.
int KeptAliveGet(Poco::Net::HTTPClientSession& c, const std::string& path, std::string* body = nullptr) {
    Poco::Net::HTTPRequest req("GET", path, Poco::Net::HTTPMessage::HTTP_1_1);
    req.setKeepAlive(true);
    c.sendRequest(req);
    Poco::Net::HTTPResponse resp;
    std::string text;
    Poco::StreamCopier::copyToString(c.receiveResponse(resp), text);
    if (body) *body = text;
    return resp.getStatus();
}

int GetStylesheet(Poco::Net::HTTPClientSession& c, std::string* body = nullptr) {
    return KeptAliveGet(c, "/T/App/assets/korvel.css", body);
}

// `count` keep-alive connections, each after one answered request.
std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>> OpenServed(const Server& s, int count) {
    std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>> open;
    for (int i = 0; i < count; ++i) {
        auto c = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1",
                                                                static_cast<Poco::UInt16>(s.HttpPort()));
        c->setKeepAlive(true);
        if (GetStylesheet(*c) != 200) return {};
        open.push_back(std::move(c));
    }
    return open;
}

} // namespace

TEST(WebLayer, IdleKeepAliveConnectionsDoNotStarveNewRequests) {
    // One address holding many connections: the per-address cap is tested on its own.
    Server s([](ServerConfig& c) { c.MaxConnectionsPerAddress = 0; });
    const auto idle = OpenServed(s, 500); // kept open and idle
    ASSERT_EQ(idle.size(), 500u);
    // Served while they are all open (a thread per connection would wait for one to go).
    EXPECT_EQ(Browser(s.Origin).Get("/T/App/").Status, 200);
}

TEST(WebLayer, IdleKeepAliveConnectionsHoldNoThread) {
    Server s([](ServerConfig& c) { c.MaxConnectionsPerAddress = 0; });
    auto idle = OpenServed(s, 300);
    ASSERT_EQ(idle.size(), 300u);
    // Each connection had a request served: they are open and wait in the idle set, where a
    // connection holds no thread.
    EXPECT_GE(Metric(s.Origin, "korvel_idle_connections"), 300);
    // And each is served again when its next request comes.
    for (auto& c : idle) {
        std::string body;
        ASSERT_EQ(GetStylesheet(*c, &body), 200);
        ASSERT_EQ(body, "body{}");
    }
    // Stopping closes them all.
    s.App->Stop();
    EXPECT_ANY_THROW(GetStylesheet(*idle.front()));
}

TEST(WebLayer, RequestsSentTogetherAreAnsweredInOrder) {
    Server s;
    Poco::Net::StreamSocket socket(
        Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(s.HttpPort())));
    const std::string one = "GET /T/App/assets/korvel.css HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string last = "GET /T/App/nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string all = one + one + last;
    socket.sendBytes(all.data(), static_cast<int>(all.size()));
    const std::string answer = ReadToClose(socket);
    const auto first = answer.find("HTTP/1.1 200");
    const auto second = answer.find("HTTP/1.1 200", first + 1);
    ASSERT_NE(second, std::string::npos) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 404", second), std::string::npos) << answer;
}

TEST(WebLayer, AConnectionThatSendsNothingIsClosedAfterTheHeaderTimeout) {
    Server s([](ServerConfig& c) { c.HeaderTimeoutSeconds = 1; });
    Poco::Net::StreamSocket quiet(
        Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(s.HttpPort())));
    // A request's headers that never end are cut off the same way.
    Poco::Net::StreamSocket partial(
        Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(s.HttpPort())));
    const std::string start = "GET /T/App/ HTTP/1.1\r\nHost: x\r\n";
    partial.sendBytes(start.data(), static_cast<int>(start.size()));
    EXPECT_EQ(ReadToClose(quiet), "");
    ReadToClose(partial);
    // Until only the metrics request's own connection is open (an earlier metrics request's
    // connection is counted until the server sees it closed).
    double open = 0;
    for (int i = 0; i < 50 && (open = Metric(s.Origin, "korvel_open_connections")) > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(open, 1);
}

TEST(WebLayer, HeadersTrickledInAreCutOffAtTheHeaderTimeout) {
    // Each byte comes well within the socket's time-out; the headers as a whole never end.
    Server s([](ServerConfig& c) { c.HeaderTimeoutSeconds = 1; });
    Poco::Net::StreamSocket socket(
        Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(s.HttpPort())));
    const std::string head = "GET /T/App/ HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    bool cut = false;
    for (int i = 0; i < 40 && !cut; ++i) {
        try {
            socket.sendBytes(i < static_cast<int>(head.size()) ? &head[static_cast<size_t>(i)] : "a", 1);
            char c;
            if (socket.poll(Poco::Timespan(0, 200 * 1000), Poco::Net::Socket::SELECT_READ))
                cut = socket.receiveBytes(&c, 1) <= 0;
        } catch (const Poco::Exception&) {
            cut = true;
        }
    }
    EXPECT_TRUE(cut) << "8 s of trickled headers were still being read";
}

TEST(WebLayer, ASlowClientDoesNotHoldUpTheOthersEvenWithOneWorker) {
    Server s([](ServerConfig& c) { c.MaxWorkers = 1; });
    const auto port = static_cast<Poco::UInt16>(s.HttpPort());
    // Every connection has had a request: the next ones come through the workers.
    Poco::Net::HTTPClientSession other("127.0.0.1", port);
    other.setKeepAlive(true);
    other.setTimeout(Poco::Timespan(20, 0)); // well before the slow forms time out (60 s)
    ASSERT_EQ(GetStylesheet(other), 200);
    Browser visitor(s.Origin);
    ASSERT_EQ(visitor.Get("/T/App/").Status, 200);
    std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>> slow;
    for (int i = 0; i < 3; ++i) {
        auto c = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port);
        c->setKeepAlive(true);
        ASSERT_EQ(GetStylesheet(*c), 200);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(100)); // the connection waits for its next request
        // A form announced and only begun keeps a worker reading it (or waiting for the
        // session the others hold).
        Poco::Net::HTTPRequest post("POST", "/T/App/", Poco::Net::HTTPMessage::HTTP_1_1);
        post.set("Cookie", "KORVELSID=" + visitor.Cookie);
        post.setContentType("application/x-www-form-urlencoded");
        post.setContentLength(1000);
        c->sendRequest(post) << "IW_Form" << std::flush;
        slow.push_back(std::move(c));
    }
    EXPECT_EQ(GetStylesheet(other), 200);
}

TEST_F(HttpsTest, ServedBesidePlainHttp) {
    auto s = StartHttps();
    ASSERT_TRUE(s->App->HttpsRunning());
    Poco::Net::Context::Ptr ctx = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                         Poco::Net::Context::VERIFY_NONE);
    Poco::Net::HTTPSClientSession https("127.0.0.1", static_cast<Poco::UInt16>(s->HttpsPort()), ctx);
    Poco::Net::HTTPRequest req("GET", "/T/App/", Poco::Net::HTTPMessage::HTTP_1_1);
    https.sendRequest(req);
    Poco::Net::HTTPResponse resp;
    std::string body;
    Poco::StreamCopier::copyToString(https.receiveResponse(resp), body);
    EXPECT_EQ(resp.getStatus(), 200);
    EXPECT_NE(resp.get("Set-Cookie", "").find("; Secure"), std::string::npos);
    // Plain HTTP is still served beside it.
    Browser b(s->Origin);
    EXPECT_EQ(b.Get("/T/App/").Status, 200);
}

TEST_F(HttpsTest, AConnectionThatOnlyShakesHandsWaitsWithoutAWorker) {
    auto s = StartHttps([](ServerConfig& c) { c.MaxWorkers = 1; });
    // A browser's preconnect: the TLS handshake, then nothing yet.
    Poco::Net::Context::Ptr ctx = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                         Poco::Net::Context::VERIFY_NONE);
    Poco::Net::SecureStreamSocket preconnect(ctx);
    preconnect.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(s->HttpsPort())));
    preconnect.completeHandshake();
    // Asked on one kept-alive connection, which is being served while it asks.
    Poco::Net::HTTPClientSession metrics("127.0.0.1", static_cast<Poco::UInt16>(s->HttpPort()));
    metrics.setKeepAlive(true);
    auto idle = [&] {
        std::string text;
        KeptAliveGet(metrics, "/T/App/metrics", &text);
        return MetricIn(text, "korvel_idle_connections");
    };
    double waiting = 0;
    for (int i = 0; i < 30 && (waiting = idle()) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(waiting, 1);
    // Its request, when it comes, is served.
    const std::string request = "GET /T/App/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    preconnect.sendBytes(request.data(), static_cast<int>(request.size()));
    char buffer[64] = {};
    preconnect.setReceiveTimeout(Poco::Timespan(10, 0));
    ASSERT_GT(preconnect.receiveBytes(buffer, sizeof buffer - 1), 12);
    EXPECT_EQ(std::string(buffer, 12), "HTTP/1.1 200");
}

TEST_F(HttpsTest, NoListenerWithoutACertificate) {
    Server plain;
    EXPECT_FALSE(plain.App->HttpsRunning());
}

// Workers handed to the thread pool at the start and not yet begun when the stop comes are
// waited for, not dropped with the pool (LeakSanitizer reports a dropped one in the sanitizer
// build; the plain build checks that each stop still ends).
TEST(WebLayer, AStopRightAfterTheStartLeavesNoWorkerBehind) {
    for (int i = 0; i < 20; ++i) {
        Server s;
        s.App->Stop();
        EXPECT_EQ(s.HttpPort(), 0);
    }
}

TEST(WebLayer, PortZeroListensOnAFreePortAndSaysWhich) {
    Server s;
    EXPECT_GT(s.HttpPort(), 0);
    EXPECT_EQ(s.HttpsPort(), 0); // no certificate: no HTTPS listener
    EXPECT_EQ(Browser("http://127.0.0.1:" + std::to_string(s.HttpPort())).Get("/T/App/").Status, 200);
    s.App->Stop();
    EXPECT_EQ(s.HttpPort(), 0);
}
