#pragma once
// The HTTP(S) host: it owns the listeners, their thread pool, the session store and the
// error log, and routes every request under the URL base to the static assets, a page,
// a page event or an upload.
#include "web/AssetFolder.h"
#include "web/ErrorLog.h"
#include "web/Metrics.h"
#include "web/PageDocument.h"
#include "web/PageTable.h"
#include "web/ServerConfig.h"
#include "web/SessionStore.h"
#include "web/WebSession.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace korvel::web {

class Listener;
class ConnectionBook;

class Application {
  public:
    using SessionDataFactory = web::SessionDataFactory;
    Application(ServerConfig config, PageTable pages, SessionDataFactory newSession);
    ~Application();

    // Opens the listeners; throws StartupError (the setting, port or file, and the reason).
    // HTTP and HTTPS on one port is a configuration error, and so is an HTTPS listener that
    // is configured but cannot run: the server does not start half of what it was told.
    void Start();
    void Stop();
    // A graceful stop: new connections are refused at once and <base>ready answers 503;
    // requests in flight may finish for up to DrainSeconds; then Stop().
    void StopGracefully();
    bool Draining() const { return draining_; }

    // What the instance needs to serve besides itself (database, backend): the problems
    // found, none when it is ready. Asked by <base>ready.
    using ReadinessCheck = std::function<std::vector<std::string>()>;
    void SetReadinessCheck(ReadinessCheck check) { readiness_ = std::move(check); }
    // More metrics in the text format, appended to the answer of <base>metrics.
    void SetExtraMetrics(std::function<std::string()> extra) { extraMetrics_ = std::move(extra); }
    const ServerConfig& Config() const { return config_; }
    bool HttpsRunning() const { return https_ != nullptr; }
    // The ports the listeners bound: the configured ones, or those the system chose for
    // port 0; 0 when the listener is not running.
    int HttpPort() const;
    int HttpsPort() const;
    // The asset folder it serves, with the version taken when it was made.
    const AssetFolder& Assets() const { return assets_; }
    size_t SessionCount() const { return store_.Count(); }
    size_t SessionCount(const std::string& clientAddress) const { return store_.Count(clientAddress); }
    size_t BusiestAddressSessions() const { return store_.BusiestAddressCount(); }
    // Ends sessions idle for longer than the timeout (also run by a background sweep).
    void ExpireSessions() { store_.ExpireIdle(); }
    void LogError(const std::string& session, const std::string& page, const std::string& handler,
                  const std::string& message);

    void HandleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool secure);

  private:
    // A file a page serves (FileServer): "<page instance>/<control>/<key>" after the route.
    void ServeFile(WebSession& s, const std::string& spec, Poco::Net::HTTPServerResponse& resp);
    // A request as a listener hands it over: the security headers, then HandleRequest.
    void Serve(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp, bool secure);
    // The session of the request, created when it has none; nullptr when the request has
    // been answered instead (no session could be made, or the browser starts over). A post
    // that opens a session (the share target's: the phone sends it whether or not a session
    // is open) goes on in a new one as a page's address does.
    std::shared_ptr<WebSession> SessionOf(Poco::Net::HTTPServerRequest& req,
                                          Poco::Net::HTTPServerResponse& resp, bool secure,
                                          bool postOpensSession = false);
    // The live session the request's cookie names, if any; never creates one. For the pages
    // refused before a session is bound, so they come in its language.
    std::shared_ptr<WebSession> KnownSession(Poco::Net::HTTPServerRequest& req);
    void ShowPage(WebSession& s, const std::string& address, Poco::Net::HTTPServerRequest& req,
                  Poco::Net::HTTPServerResponse& resp, bool secure);
    void HandleEvent(WebSession& s, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                     bool secure);
    // A page's upload, or files shared to the app (shared), received into the session.
    void ReceiveFiles(WebSession& s, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                      bool shared);
    // <base>health, <base>ready and <base>metrics: no session is made or touched.
    void ServeOperations(const std::string& what, Poco::Net::HTTPServerRequest& req,
                         Poco::Net::HTTPServerResponse& resp);
    // <base>manifest.webmanifest and <base>service-worker.js (see WebApp.h): no session is made.
    void ServeWebAppFile(const std::string& file, Poco::Net::HTTPServerRequest& req,
                         Poco::Net::HTTPServerResponse& resp);
    // A loopback client not behind a proxy, or one holding the metrics token.
    bool MayReadOperations(const Poco::Net::HTTPServerRequest& req) const;
    // Answers with the page that is active after the handlers (or the address they chose).
    // A tap of the page script (see IsTap) gets that page at once instead of a redirect to it.
    void Respond(WebSession& s, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                 bool secure, Page* page);
    // Sends the browser to the address: 303, or for a tap the address in X-Korvel-Redirect
    // (the script's request cannot show where a redirect leads).
    void Redirect(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                  const std::string& location);
    std::string PageUrl(const std::string& address) const;
    // A page view, compressed when it is larger than a few KB and the browser takes it.
    void SendPage(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                  const std::string& html);

    // Declared before everything requests use, so that all of it outlives the listeners,
    // which go first.
    ServerConfig config_;
    PageTable pages_;
    ErrorLog log_;
    Metrics metrics_;
    AssetFolder assets_;
    SessionStore store_;
    PageDocument document_;
    std::unique_ptr<Poco::ThreadPool> pool_; // serves both listeners; outlives them
    std::shared_ptr<ConnectionBook> connections_;
    std::unique_ptr<Listener> http_, https_;
    ReadinessCheck readiness_;
    std::function<std::string()> extraMetrics_;
    std::atomic<bool> draining_{false};
};

} // namespace korvel::web
