#pragma once
// Server settings, server.ini, the page table and the session factory.
#include "db/SharedResources.h"
#include "session/LoginThrottle.h"
#include "web/Application.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvel::server {

// Where the program's files lie, each folder ending with "/". Run from a build folder everything
// lies beside the executable (error logs in logs/); installed (the executable in
// <prefix>/lib/korvel-mobile/), each kind has the place a Debian system gives it.
struct ProgramFolders {
    std::string Config; // server.ini, db.ini, the TLS files
    std::string Data;   // assets/, language files and message catalogues (read only)
    std::string State;  // what the server writes: the language base file, the statement monitor, uploads
    std::string Logs;   // the error log's files; empty: standard error only (the journal)
    bool Installed = false;

    // Everything in one folder, as a build puts it.
    static ProgramFolders Beside(const std::string& folder);
    // The layout of the executable's folder: installed when it is <prefix>/lib/korvel-mobile/
    // with no server.ini beside it. Data then lies in <prefix>/share/korvel-mobile/; with the
    // prefix <root>/usr (Debian's /usr, or a staged copy's), configuration in
    // <root>/etc/korvel-mobile/ and state in <root>/var/lib/korvel-mobile/; with another prefix,
    // in <prefix>/etc/... and <prefix>/var/lib/....
    static ProgramFolders ForExecutable(const std::string& folder);
};

class ServerSettings {
  public:
    // Settings before server.ini is applied.
    std::string AppName = "KorvelMobile";
    std::string Description = "Korvel Mobile Frontend";
    std::string DisplayName = "Korvel Mobile";
    int SessionTimeout = 10; // minutes
    // [KorvelMobile] SessionTimeoutSeconds: the idle time that ends a session, in seconds where
    // minutes are too coarse (tests); 0: SessionTimeout.
    int SessionTimeoutSeconds = 0;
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
    int ListPageSize = 30;     // [KorvelMobile] ListPageSize: requests a list shows at a time (1 to 500)
    std::string UploadTempDir; // [Path] TempDir as read at start-up (empty: the system's)
    std::string ServiceUser = "korvel"; // [KorvelMobile] ServiceUser: the service runs as this user
    int StopTimeout = 20;               // [KorvelMobile] StopTimeout: seconds a stop waits for requests
    std::string MetricsToken;           // [KorvelMobile] MetricsToken: lets non-loopback clients read metrics
    // [KorvelMobile] LoginFreeAttempts, LoginAddressFreeAttempts, LoginDelaySeconds, LoginMaxDelaySeconds.
    session::LoginThrottleRules LoginRules;
    // The login throttle, made by LoadServerIni from LoginRules; every copy of these settings, and so every
    // session they create, shares it.
    std::shared_ptr<session::LoginThrottle> Throttle;
    // The connection pools and statement monitor files every session (and the readiness
    // check) of this server shares.
    std::shared_ptr<db::SharedResources> Databases = std::make_shared<db::SharedResources>();

    // Folder of the executable (ends with a path separator); the files it reads lie there
    // unless Folders says otherwise.
    std::string AppFolder;
    // The program's folders; where Folders.Config is empty, everything lies in AppFolder.
    ProgramFolders Folders;
    std::string LogDir; // [Path] LogDir: the error log's files go there (empty: the layout's default)

    // The folders in use: Folders, or AppFolder's, with the log folder server.ini names.
    ProgramFolders Places() const;
    // Applies server.ini from the configuration folder.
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
    // What is wrong with the secret files' permissions, one sentence each: readable by other
    // users, or changeable by the service's user (ServiceUser: it owns the file, its group or
    // anyone may write it), who could then point the server at another database.
    std::vector<std::string> SecretFileProblems() const;
    // Whether a secret file's fault stops the start: when the program runs from its installed
    // folders or as the service's user. Run by hand from a build folder it is only a warning.
    bool RefusesExposedSecrets() const;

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
