#pragma once
// The application's pages served from an application folder on a free loopback port.
#include "server/PageRegistry.h"
#include "server/ServerSettings.h"
#include "tests/support/TestSupport.h"

#include <memory>
#include <string>

namespace testsupport {
using namespace korvel;
using namespace korvel::server;

inline std::unique_ptr<web::Application> StartPages(const AppFolder& app, std::string& origin) {
    ServerSettings c;
    c.AppFolder = app.Str();
    c.LoadServerIni();
    web::ServerConfig wc = c.WebConfig();
    wc.HttpPort = 0; // any free port; the server says which
    wc.BindAddress = "127.0.0.1";
    wc.UrlBase = "/m/";
    wc.LogDir = (app.Path / "logs").string();
    auto web = std::make_unique<web::Application>(wc, RegisterPages(), [c] { return c.NewUserSession(); });
    web->Start();
    origin = "http://127.0.0.1:" + std::to_string(web->HttpPort());
    return web;
}

} // namespace testsupport
