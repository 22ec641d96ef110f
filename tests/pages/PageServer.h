#pragma once
// The application's pages served from an application folder on a free loopback port.
#include "server/PageRegistry.h"
#include "server/ServerSettings.h"
#include "session/UserSession.h"
#include "tests/support/TestSupport.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {
using namespace korvel;
using namespace korvel::server;

// The user sessions an application made, for tests that look inside them.
struct MadeSessions {
    std::mutex Mutex;
    std::vector<session::UserSession*> Sessions;
};

inline std::unique_ptr<web::Application> StartPages(const AppFolder& app, std::string& origin,
                                                    MadeSessions* made = nullptr) {
    ServerSettings c;
    c.AppFolder = app.Str();
    c.LoadServerIni();
    web::ServerConfig wc = c.WebConfig();
    wc.HttpPort = 0; // any free port; the server says which
    wc.BindAddress = "127.0.0.1";
    wc.UrlBase = "/m/";
    wc.LogDir = (app.Path / "logs").string();
    auto web = std::make_unique<web::Application>(wc, RegisterPages(), [c, made] {
        auto s = c.NewUserSession();
        if (made) {
            std::lock_guard<std::mutex> g(made->Mutex);
            made->Sessions.push_back(static_cast<session::UserSession*>(s.get()));
        }
        return s;
    });
    web->Start();
    origin = "http://127.0.0.1:" + std::to_string(web->HttpPort());
    return web;
}

// The whole stack for page tests: a reference backend, an application folder whose uploads
// may be 4 MB, and the pages served over loopback. The request list shows a user's requests
// whole, however many drafts the tests have added before the demo's own.
struct Stack {
    Backend Back;
    // Every test browser comes from 127.0.0.1: the address may fail logins as a carrier NAT would.
    AppFolder App{Back.Uri,
                  "[KorvelMobile]\nUploadMaxMB=4\nLoginAddressFreeAttempts=1000\nListPageSize=500\n"};
    std::string Origin;
    std::unique_ptr<web::Application> Web;
    Stack() : Web(StartPages(App, Origin)) {}
    Browser LoggedIn(const std::string& user, const std::string& password) {
        Browser b(Origin);
        b.Get("/m/");
        b.Event("btnLogin", "click", {{"ediUser", user}, {"ediPassword", password}});
        return b;
    }
    // Logged in, on the request list of the user's first company.
    Browser OnRequestList(const std::string& user, const std::string& password) {
        Browser b = LoggedIn(user, password);
        b.Event("listCompanies", "0");
        b.Event("listActions", "0");
        return b;
    }
};

// One stack per test program, started when a test first needs it.
inline Stack& TheStack() {
    static std::unique_ptr<Stack> s;
    if (!s) s = std::make_unique<Stack>();
    return *s;
}

} // namespace testsupport
