#pragma once
// What the web layer is told at start: where it listens, its URL base, and its limits.
#include <cstddef>
#include <cstdint>
#include <string>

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
    int LogPurgeDays = 7;
    uint64_t UploadLimitBytes = 25ull * 1024 * 1024;
    std::string UploadTempDir; // where a transfer is received before the page stores it

    // Limits that keep one client from locking others out (the reasons are in Listener.cpp).
    int MaxConnectionsPerAddress = 128;
    int MaxSessionsPerAddress = 1000;
    int HeaderTimeoutSeconds = 10;
    int BodyTimeoutSeconds = 60;
    size_t MaxFormBytes = 1 << 20;
};

} // namespace korvel::web
