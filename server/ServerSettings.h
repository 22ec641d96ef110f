#pragma once
// Server settings, server.ini, the page table and the session factory.
#include "session/LoginThrottle.h"
#include "web/Application.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvel::server {

class ServerSettings {
  public:
    // Settings before server.ini is applied.
    std::string AppName = "KorvelMobile";
    std::string Description = "Korvel Mobile Frontend";
    std::string DisplayName = "Korvel Mobile";
    int SessionTimeout = 10;        // minutes
    int LockSessionTimeout = 30000; // ms
    int PurgeAfterDays = 7;

    std::string UrlBase = "/http/8888/Korvel/Mobile/";
    int HttpPort = 8888;
    int HttpsPort = 8889;
    std::string CertFile, KeyFile;                       // [SSL] CertFile, KeyFile
    std::string ExitUrl = "https://www.korvel.example/"; // [KorvelMobile] ExitURL: where "Cerrar" leads
    uint64_t UploadLimitBytes = 25ull * 1024 * 1024;     // [KorvelMobile] UploadMaxMB
    int ApiConnectTimeout = 10, ApiCallTimeout = 60;     // seconds
    std::string BindAddress;                             // [KorvelMobile] BindAddress (empty: all)
    int MaxConnectionsPerAddress = 128;                  // [KorvelMobile] MaxConnectionsPerAddress
    int MaxConnections = 0;                              // [KorvelMobile] MaxConnections (0: by descriptors)
    std::string TrustedProxies;                          // [KorvelMobile] TrustedProxies
    int MinWorkers = 4;                                  // [KorvelMobile] MinWorkers
    int MaxWorkers = 16;                                 // [KorvelMobile] MaxWorkers
    int MaxSessionsPerAddress = 1000;                    // [KorvelMobile] MaxSessionsPerAddress
    std::string UploadTempDir;          // [Path] TempDir as read at start-up (empty: the system's)
    std::string ServiceUser = "korvel"; // [KorvelMobile] ServiceUser: the service runs as this user
    int StopTimeout = 20;               // [KorvelMobile] StopTimeout: seconds a stop waits for requests
    std::string MetricsToken;           // [KorvelMobile] MetricsToken: lets non-loopback clients read metrics
    // [KorvelMobile] LoginFreeAttempts, LoginAddressFreeAttempts, LoginDelaySeconds, LoginMaxDelaySeconds.
    session::LoginThrottleRules LoginRules;
    // The login throttle, made by LoadServerIni from LoginRules; every copy of these settings, and so every
    // session they create, shares it.
    std::shared_ptr<session::LoginThrottle> Throttle;

    // Folder of the executable (ends with a path separator); the files it reads lie there.
    std::string AppFolder;

    // Applies server.ini from AppFolder.
    void LoadServerIni();
    // Creates the user session object of a new browser session.
    std::unique_ptr<web::SessionData> NewUserSession() const;

    web::ServerConfig WebConfig() const;

    // Upload folders a crash left behind under the temporary folder; removed at start-up.
    // Only folders named like an upload folder (10 identifier characters) holding plain
    // files are touched, so a shared folder such as /tmp is safe.
    int RemoveStaleUploadFolders() const;
    // Files holding secrets (db.ini, the TLS key) that other users of the machine can read.
    std::vector<std::string> ExposedSecretFiles() const;

    static std::string DeriveUrlBase(const std::string& uri);
    // A whole number from 1 to 65535 written in plain digits; anything else ("8,889", "80a",
    // "") is not one, and the fallback applies.
    static int ParsePort(const std::string& value, int fallback);
    // The same, 0 allowed.
    static int ParseCount(const std::string& value, int fallback);
};

// Folder of the running executable, ending with "/".
std::string ExecutableFolder();

} // namespace korvel::server
