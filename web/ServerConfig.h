#pragma once
// What the web layer is told at start: where it listens, its URL base, and its limits.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::web {

struct ServerConfig {
    std::string UrlBase; // "" (site root) or "/A/B/"
    int HttpPort = 8888; // 0: a free port, reported by Application::HttpPort()
    int HttpsPort = 8889;
    std::string BindAddress;       // empty: every address of the machine
    std::string CertFile, KeyFile; // HTTPS only when both are set
    std::string DisplayName = "Korvel Mobile";
    int SessionTimeoutSeconds = 600;
    int LockSessionTimeoutMs = 30000;
    std::string AssetsDir; // static files served under <base>assets/
    std::string LogDir;    // error log folder
    bool LogFiles = true;  // false: no error log files, its lines go to standard error only
    int LogPurgeDays = 7;
    uint64_t UploadLimitBytes = 25ull * 1024 * 1024;
    std::string UploadTempDir; // where a transfer is received before the page stores it

    // Limits that keep one client from locking others out (the reasons are in Listener.cpp).
    // A client is the connection's peer or, when the peer is one of TrustedProxies
    // (addresses and CIDR ranges), the client its X-Forwarded-For names; IPv6 clients count
    // per /64.
    std::string TrustedProxies;
    int MaxConnectionsPerAddress = 128;
    // Connections of all clients together; 0: from the descriptor limit, with room left for
    // the database pool, the backend and files.
    int MaxConnections = 0;
    // Workers started ahead, waiting for the first requests.
    int MinWorkers = 4;
    // Requests served at once per listener; more wait their turn in order of arrival.
    int MaxWorkers = 16;
    int MaxSessionsPerAddress = 1000;
    int HeaderTimeoutSeconds = 10;
    int BodyTimeoutSeconds = 60;
    size_t MaxFormBytes = 1 << 20;

    // Who may read <base>metrics besides loopback clients: a request carrying
    // "Authorization: Bearer <token>" (empty: loopback only).
    std::string MetricsToken;
    // How long a stop waits for requests in flight before it cuts their connections.
    int DrainSeconds = 20;
    // Error log lines also go to standard error, which a service manager keeps in its journal.
    bool ErrorsToStandardError = false;
    // The languages pages are offered in, as HTML names them; the first is the one shown when
    // nothing else is known.
    std::vector<std::string> Languages = {"es"};
    // The message catalogue's text of [section] key in a language as HTML names it ("es", "en"),
    // "" when it has none; for texts shown without a session (the "no connection" page).
    // Unset: the layer's own Spanish texts.
    std::function<std::string(const std::string& language, const std::string& section,
                              const std::string& key)>
        CatalogueText;
};

// Why the server could not start, naming the setting, the port or file and the system's
// reason; Configuration when the settings themselves are wrong (starting again will not help).
class StartupError : public std::runtime_error {
  public:
    explicit StartupError(const std::string& what, bool configuration = false)
        : std::runtime_error(what), Configuration(configuration) {}
    bool Configuration;
};

} // namespace korvel::web
