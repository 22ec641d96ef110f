#pragma once
// The HTTP(S) host: listeners under the URL base, the session container, page
// requests and events, uploads, static assets and the error log.
#include "web/WebSession.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Poco {
class Logger;
class ThreadPool;
namespace Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

namespace korvel::web {

class Listener;
class AddressConnections;

struct ServerConfig {
    std::string UrlBase; // "" (site root) or "/A/B/"
    int HttpPort = 8888;
    int HttpsPort = 8889;
    std::string BindAddress;       // empty: every address of the machine
    std::string CertFile, KeyFile; // HTTPS only when both are set
    std::string DisplayName = "Korvel Mobile";
    int SessionTimeoutSeconds = 600;
    int LockSessionTimeoutMs = 30000;
    std::string AssetsDir; // static files served under <base>assets/
    std::string LogDir;    // error log folder
    int LogPurgeDays = 7;
    uint64_t UploadLimitBytes = 25ull * 1024 * 1024;
    std::string UploadTempDir; // where a transfer is received before the page stores it

    // Limits that keep one client from locking others out (the reasons are in WebServer.cpp).
    int MaxConnectionsPerAddress = 128;
    int MaxSessionsPerAddress = 1000;
    int HeaderTimeoutSeconds = 10;
    int BodyTimeoutSeconds = 60;
    size_t MaxFormBytes = 1 << 20;
};

class Application {
  public:
    using SessionDataFactory = std::function<std::unique_ptr<SessionData>()>;
    Application(ServerConfig config, PageTable pages, SessionDataFactory newSession);
    ~Application();

    void Start();
    void Stop();
    const ServerConfig& Config() const { return config_; }
    bool HttpsRunning() const { return https_ != nullptr; }
    size_t SessionCount() const;
    size_t SessionCount(const std::string& clientAddress) const;
    // Ends sessions idle for longer than the timeout (also run by a background sweep).
    void ExpireSessions();
    void LogError(const std::string& session, const std::string& page, const std::string& handler,
                  const std::string& message);

    void HandleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool secure);

  private:
    std::shared_ptr<WebSession> NewSession(const std::string& clientAddress);
    void RenewSessionId(WebSession& s);
    void EndSession(WebSession& s);
    std::shared_ptr<WebSession> FindSession(const std::string& id);
    void Respond(WebSession& s, Poco::Net::HTTPServerResponse& resp, bool secure, Page* page);
    void HandlePost(WebSession& s, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                    bool secure);
    void HandleUpload(WebSession& s, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                      bool secure);
    void ServeAsset(const std::string& rel, Poco::Net::HTTPServerRequest& req,
                    Poco::Net::HTTPServerResponse& resp);
    void RenderPage(WebSession& s, Page& page, Poco::Net::HTTPServerResponse& resp);
    std::string PageUrl(const std::string& address) const {
        return config_.UrlBase.empty() ? "/" + address : config_.UrlBase + address;
    }

    ServerConfig config_;
    PageTable pages_;
    SessionDataFactory newSession_;
    using SessionMap = std::map<std::string, std::shared_ptr<WebSession>>;
    // Removes a session from the store (the lock held); the caller releases it after the lock.
    std::shared_ptr<WebSession> EraseSession(SessionMap::iterator it);

    mutable std::mutex sessionsMutex_;
    SessionMap sessions_;
    std::map<std::string, size_t> sessionsPerAddress_;
    std::unique_ptr<Poco::ThreadPool> pool_; // serves both listeners; outlives them
    std::shared_ptr<AddressConnections> connections_;
    std::unique_ptr<Listener> http_, https_;
    std::thread sweeper_;
    std::mutex sweepMutex_;
    std::condition_variable sweepWake_;
    bool stopping_ = false;
    Poco::Logger* errorLog_ = nullptr;
    std::string assetVersion_;
};

} // namespace korvel::web
