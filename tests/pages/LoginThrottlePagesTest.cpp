// Login throttling through the login page: private MariaDB, reference backend, HTTP. The
// throttle keeps server.ini's rules and runs on a clock the test moves.
#include "api/BackendClient.h"
#include "server/PageRegistry.h"
#include "server/ServerSettings.h"
#include "session/LoginThrottle.h"
#include "session/UserSession.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

using namespace korvel;
using namespace korvel::server;
using namespace testsupport;

namespace {

// The pages served with a throttle of their own, as the server makes it, but on the test's clock.
struct ThrottledPages {
    std::atomic<std::chrono::steady_clock::duration::rep> Elapsed{0};
    AppFolder App;
    ServerSettings Settings;
    std::unique_ptr<web::Application> Web;
    std::string Origin;

    explicit ThrottledPages(const std::string& serverIni) : App(SharedBackend().Uri, serverIni) {
        Settings.AppFolder = App.Str();
        Settings.LoadServerIni();
        const auto start = std::chrono::steady_clock::now();
        Settings.Throttle = std::make_shared<session::LoginThrottle>(Settings.LoginRules, [this, start] {
            return start + std::chrono::steady_clock::duration(Elapsed.load());
        });
        web::ServerConfig wc = Settings.WebConfig();
        wc.HttpPort = 0;
        wc.BindAddress = "127.0.0.1";
        wc.UrlBase = "/m/";
        wc.LogDir = (App.Path / "logs").string();
        ServerSettings settings = Settings;
        Web = std::make_unique<web::Application>(wc, RegisterPages(),
                                                 [settings] { return settings.NewUserSession(); });
        Web->SetExtraMetrics([throttle = Settings.Throttle] { return throttle->Metrics(); });
        Web->Start();
        Origin = "http://127.0.0.1:" + std::to_string(Web->HttpPort());
    }
    void Advance(std::chrono::milliseconds by) {
        Elapsed += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
    }
    // A new browser on the login page, in that language.
    Browser OnLoginPage(const std::string& language) {
        Browser b(Origin);
        b.Get("/m/");
        if (language != "sp") b.Event("selectLanguage", "change", {{"selectLanguage", language}});
        return b;
    }
};

uint64_t TokenCreateCalls() {
    return api::BackendCallTotals()["AuthTokens/TokenCreate"].Calls;
}

TEST(LoginThrottle, AfterFiveWrongPasswordsEvenTheRightOneIsRefusedUntilTheWindowHasPassed) {
    REQUIRE_DATABASE();
    const struct {
        const char *language, *heading, *refusal;
    } rows[] = {
        {"sp", "Bienvenido", "El usuario o la contraseña no son correctos."},
        {"en", "Welcome", "The user name or the password is not correct."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.language);
        ThrottledPages pages(
            "[KorvelMobile]\nLoginFreeAttempts=5\nLoginDelaySeconds=1\nLoginMaxDelaySeconds=30\n");
        Browser b = pages.OnLoginPage(row.language);
        for (int i = 0; i < 5; ++i) {
            auto r = b.Event("btnLogin", "click", {{"ediUser", "demo"}, {"ediPassword", "wrong"}});
            EXPECT_EQ(H1(r.Body), row.heading) << i;
            EXPECT_EQ(Alerts(r.Body), std::vector<std::string>{row.refusal}) << i;
        }
        // Another browser (another session) with the right password: the same refusal, and the
        // backend is not asked.
        Browser other = pages.OnLoginPage(row.language);
        const uint64_t calls = TokenCreateCalls();
        auto r = other.Event("btnLogin", "click", {{"ediUser", " Demo "}, {"ediPassword", "demo1234"}});
        EXPECT_EQ(TokenCreateCalls(), calls);
        EXPECT_EQ(H1(r.Body), row.heading);
        EXPECT_EQ(Alerts(r.Body), std::vector<std::string>{row.refusal});
        EXPECT_NE(r.Body.find("value=\" Demo \""),
                  std::string::npos); // what was typed stays, as after any refusal
        // Refused attempts do not lengthen the window: one second after the fifth failure it is over.
        pages.Advance(std::chrono::milliseconds(999));
        r = other.Event("btnLogin", "click", {{"ediUser", "demo"}, {"ediPassword", "demo1234"}});
        EXPECT_EQ(Alerts(r.Body), std::vector<std::string>{row.refusal});
        pages.Advance(std::chrono::milliseconds(1));
        r = other.Event("btnLogin", "click", {{"ediUser", "demo"}, {"ediPassword", "demo1234"}});
        EXPECT_TRUE(Alerts(r.Body).empty()) << Alerts(r.Body).front();
        EXPECT_EQ(H1(r.Body), "Empresas");
        EXPECT_EQ(TokenCreateCalls(), calls + 1);

        Browser metrics(pages.Origin);
        const std::string text = metrics.Get("/m/metrics").Body;
        EXPECT_NE(text.find("\nkorvel_login_failures_total 5\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nkorvel_login_throttled_total 2\n"), std::string::npos) << text;
    }
}

TEST(LoginThrottle, UnknownUsersAndTheClientAddressAreThrottledAlike) {
    REQUIRE_DATABASE();
    ThrottledPages pages(
        "[KorvelMobile]\nLoginFreeAttempts=2\nLoginDelaySeconds=4\nLoginMaxDelaySeconds=6\n");
    const std::string refusal = "El usuario o la contraseña no son correctos.";
    // Every browser of these comes from loopback: the address's count grows with each user name's.
    const struct {
        int afterMs;
        const char *user, *password;
        bool loggedIn;
    } steps[] = {
        {0, "nobody", "wrong", false},    // 1st failure of the name and the address
        {0, "nobody", "wrong", false},    // 2nd: a window of 4 s opens
        {0, "ana", "ana12345", false},    // refused by the address's window
        {3999, "ana", "ana12345", false}, //
        {1, "ana", "wrong", false},       // 3rd from the address: 6 s (the cap)
        {5999, "ana", "ana12345", false}, //
        {1, "ana", "ana12345", true},     // and then the right password logs in
    };
    int n = 0;
    for (const auto& step : steps) {
        ++n;
        pages.Advance(std::chrono::milliseconds(step.afterMs));
        Browser b = pages.OnLoginPage("sp");
        auto r = b.Event("btnLogin", "click", {{"ediUser", step.user}, {"ediPassword", step.password}});
        if (step.loggedIn) {
            EXPECT_TRUE(Alerts(r.Body).empty()) << "step " << n;
            EXPECT_EQ(H1(r.Body), "Companies") << "step " << n; // ana reads English
        } else {
            EXPECT_EQ(Alerts(r.Body), std::vector<std::string>{refusal}) << "step " << n;
            EXPECT_EQ(H1(r.Body), "Bienvenido") << "step " << n;
        }
    }
}

TEST(LoginThrottle, RulesComeFromServerIni) {
    const struct {
        const char* ini;
        int freeAttempts, addressFreeAttempts, delay, maxDelay;
    } rows[] = {
        {"", 5, 5, 1, 30},
        {"[KorvelMobile]\nLoginFreeAttempts=3\nLoginDelaySeconds=2\nLoginMaxDelaySeconds=60\n", 3, 3, 2, 60},
        {"[KorvelMobile]\nLoginAddressFreeAttempts=40\n", 5, 40, 1, 30},
        {"[KorvelMobile]\nLoginFreeAttempts=0\nLoginDelaySeconds=0\n", 0, 0, 0, 30},
        {"[KorvelMobile]\nLoginFreeAttempts=five\nLoginDelaySeconds=-1\nLoginMaxDelaySeconds=1,000\n", 5, 5,
         1, 30},
    };
    for (const auto& row : rows) {
        AppFolder app("", row.ini);
        ServerSettings s;
        s.AppFolder = app.Str();
        s.LoadServerIni();
        EXPECT_EQ(s.LoginRules.FreeAttempts, row.freeAttempts) << row.ini;
        EXPECT_EQ(s.LoginRules.AddressFreeAttempts, row.addressFreeAttempts) << row.ini;
        EXPECT_EQ(s.LoginRules.Delay.count(), row.delay) << row.ini;
        EXPECT_EQ(s.LoginRules.MaxDelay.count(), row.maxDelay) << row.ini;
        ASSERT_TRUE(s.Throttle) << row.ini;
        // Every session these settings create shares the one throttle.
        auto first = s.NewUserSession(), second = s.NewUserSession();
        EXPECT_EQ(&dynamic_cast<session::UserSession&>(*first).Throttle(),
                  &dynamic_cast<session::UserSession&>(*second).Throttle());
        EXPECT_EQ(&dynamic_cast<session::UserSession&>(*first).Throttle(), s.Throttle.get());
    }
}

} // namespace
