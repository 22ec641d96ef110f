/*
 * Turns the executable's location and server.ini into the settings the server runs with, then
 * hands them to the web layer and to each new browser session. ForExecutable picks a folder
 * layout, and Places joins that layout (or the single folder beside the executable) with any log
 * folder server.ini names. Other methods call Places afresh rather than keeping its result, so a
 * LogDir read by LoadServerIni reaches every later call. LoadServerIni reads each number through
 * ParsePort or ParseCount, which keep the current value when the text is not a valid number, and
 * builds the login throttle that NewUserSession passes to every session. The rest clears stale
 * upload folders and checks the permissions of the files holding secrets.
 */
#include "server/ServerSettings.h"

#include "i18n/PageTranslation.h"
#include "lib/IniFile.h"
#include "session/UserSession.h"

#include <Poco/NumberParser.h>

#include <algorithm>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::server {

using namespace korvel::lib;
using namespace korvel::session;

namespace {
// A list part larger than this is no longer a part: a phone draws it no faster than the whole.
constexpr int kMaxListPageSize = 500;
} // namespace

// Linux's /proc/self/exe link gives the executable's real path; if it cannot be read, "./" (the
// working folder) stands in.
std::string ExecutableFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "./";
    return exe.parent_path().string() + "/";
}

// Every path is made by appending to folder, so folder must already end with "/".
ProgramFolders ProgramFolders::Beside(const std::string& folder) {
    return ProgramFolders{folder, folder, folder, folder + "logs/", false};
}

// A server.ini beside the executable wins over the installed layout, so a copy placed under a lib
// folder can still be run as a build.
ProgramFolders ProgramFolders::ForExecutable(const std::string& folder) {
    const std::string installed = "/lib/korvel-mobile/";
    if (folder.size() < installed.size() ||
        folder.compare(folder.size() - installed.size(), installed.size(), installed) != 0 ||
        std::filesystem::exists(folder + "server.ini"))
        return Beside(folder);
    // The "+ 1" keeps the slash before "lib", so the prefix ends with "/": a folder of 23
    // characters ending in the 19-character suffix gives the 5-character prefix "/usr/".
    const std::string prefix = folder.substr(0, folder.size() - installed.size() + 1);
    // The prefix <root>/usr keeps configuration and state under <root>, as Debian's packages
    // do (the root is "/" but for a staged copy).
    const bool usr = prefix.size() >= 5 && prefix.compare(prefix.size() - 5, 5, "/usr/") == 0;
    // Dropping the last four characters removes "usr/" but keeps the slash: "/usr/" gives the root
    // "/", and "/stage/usr/" gives "/stage/", so configuration goes to "/etc/…" and state to
    // "/var/lib/…". Another prefix, such as "/opt/", serves as its own root.
    const std::string root = usr ? prefix.substr(0, prefix.size() - 4) : prefix;
    return ProgramFolders{root + "etc/korvel-mobile/", prefix + "share/korvel-mobile/",
                          root + "var/lib/korvel-mobile/", "", true};
}

// An empty Folders.Config means Folders was never filled in. LogDir gets a trailing slash, so
// "logs" becomes "logs/"; it is not made absolute.
ProgramFolders ServerSettings::Places() const {
    ProgramFolders f = Folders.Config.empty() ? ProgramFolders::Beside(AppFolder) : Folders;
    if (!LogDir.empty()) f.Logs = LogDir.back() == '/' ? LogDir : LogDir + "/";
    return f;
}

std::string ServerSettings::DeriveUrlBase(const std::string& uri) {
    std::string kept;
    for (char c : TrimBlanks(uri))
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '~' ||
            c == '-' || c == '$' || c == '/')
            kept += c;
    std::string collapsed;
    for (char c : kept)
        if (!(c == '/' && !collapsed.empty() && collapsed.back() == '/')) collapsed += c;
    if (collapsed == "/") collapsed.clear();
    if (!collapsed.empty()) {
        if (collapsed.front() != '/') collapsed = "/" + collapsed;
        if (collapsed.back() != '/') collapsed += "/";
    }
    if (collapsed == "/$/") collapsed.clear();
    return collapsed;
}

// Serves for every positive setting, not only ports, so counts and minutes are capped at 65535
// too; 0 and negatives fall back.
int ServerSettings::ParsePort(const std::string& value, int fallback) {
    int v;
    // No thousands separator: "8,889" is not a whole number.
    if (!Poco::NumberParser::tryParse(TrimBlanks(value), v, '\0') || v <= 0 || v > 65535) return fallback;
    return v;
}

// Only the exact text "0" gives 0: "00" parses to 0 in ParsePort and is refused there, so the
// fallback applies.
int ServerSettings::ParseCount(const std::string& value, int fallback) {
    return TrimBlanks(value) == "0" ? 0 : ParsePort(value, fallback);
}

// Order matters: Places is taken before LogDir is read, and only its Config is used here.
// AddressFreeAttempts falls back to the FreeAttempts just read, and the throttle is built after
// every rule is set. Each call replaces the throttle.
void ServerSettings::LoadServerIni() {
    const ProgramFolders places = Places();
    IniDocument ini = IniDocument::FromFile(places.Config + "server.ini", true);
    const std::string sec = "KorvelMobile";
    UrlBase = DeriveUrlBase(ini.ReadString(sec, "uri", "http://+:8888/Korvel/Mobile"));
    HttpPort = ParsePort(ini.ReadString(sec, "uriPort", "8888"), 8888);
    HttpsPort = ParsePort(ini.ReadString(sec, "uriPortSSL", "8889"), 8889);
    AppName = ini.ReadString(sec, "ServiceName", AppName);
    DisplayName = ini.ReadString(sec, "ServiceDisplayName", DisplayName);
    Description = ini.ReadString(sec, "ServiceDescription", Description);
    ExitUrl = ini.ReadString(sec, "ExitURL", ExitUrl);
    BindAddress = ini.ReadString(sec, "BindAddress", BindAddress);
    // An absent or bad value yields 0 and keeps the default. The cast to uint64_t comes before the
    // multiplication: 65535 MB is about 68.7 billion bytes, more than an int holds.
    int mb = ParsePort(ini.ReadString(sec, "UploadMaxMB", ""), 0);
    if (mb > 0) UploadLimitBytes = static_cast<uint64_t>(mb) * 1024 * 1024;
    // Minutes a session may stay idle; the program's own value unless the file says otherwise.
    SessionTimeout = ParsePort(ini.ReadString(sec, "SessionTimeout", ""), SessionTimeout);
    ApiConnectTimeout = ParsePort(ini.ReadString(sec, "APIConnectTimeout", ""), ApiConnectTimeout);
    ApiCallTimeout = ParsePort(ini.ReadString(sec, "APICallTimeout", ""), ApiCallTimeout);
    MaxConnectionsPerAddress =
        ParsePort(ini.ReadString(sec, "MaxConnectionsPerAddress", ""), MaxConnectionsPerAddress);
    MaxSessionsPerAddress =
        ParsePort(ini.ReadString(sec, "MaxSessionsPerAddress", ""), MaxSessionsPerAddress);
    // A larger value is cut rather than refused: 800 gives 500.
    if (const int size = ParsePort(ini.ReadString(sec, "ListPageSize", ""), 0); size > 0)
        ListPageSize = std::min(size, kMaxListPageSize);
    if (const int workers = ParsePort(ini.ReadString(sec, "MaxWorkers", ""), 0); workers > 0)
        MaxWorkers = workers;
    if (const int workers = ParsePort(ini.ReadString(sec, "MinWorkers", ""), 0); workers > 0)
        MinWorkers = workers;
    MaxConnections = ParsePort(ini.ReadString(sec, "MaxConnections", ""), MaxConnections);
    TrustedProxies = ini.ReadString(sec, "TrustedProxies", TrustedProxies);
    ServiceUser = ini.ReadString(sec, "ServiceUser", ServiceUser);
    StopTimeout = ParsePort(ini.ReadString(sec, "StopTimeout", ""), StopTimeout);
    SessionTimeoutSeconds =
        ParsePort(ini.ReadString(sec, "SessionTimeoutSeconds", ""), SessionTimeoutSeconds);
    // Unlike the keys around it, an absent MetricsToken empties the token instead of keeping the
    // previous one.
    MetricsToken = ini.ReadString(sec, "MetricsToken", "");
    LoginRules.FreeAttempts =
        ParseCount(ini.ReadString(sec, "LoginFreeAttempts", ""), LoginRules.FreeAttempts);
    // Unless told otherwise, an address is allowed what a user name is.
    LoginRules.AddressFreeAttempts =
        ParseCount(ini.ReadString(sec, "LoginAddressFreeAttempts", ""), LoginRules.FreeAttempts);
    // Both delays go through ParseCount, so 0 seconds can be set.
    LoginRules.Delay = std::chrono::seconds(
        ParseCount(ini.ReadString(sec, "LoginDelaySeconds", ""), static_cast<int>(LoginRules.Delay.count())));
    LoginRules.MaxDelay = std::chrono::seconds(ParseCount(ini.ReadString(sec, "LoginMaxDelaySeconds", ""),
                                                          static_cast<int>(LoginRules.MaxDelay.count())));
    Throttle = std::make_shared<session::LoginThrottle>(LoginRules);
    UploadTempDir = ini.ReadString("Path", "TempDir", "");
    LogDir = ini.ReadString("Path", "LogDir", "");
    // A relative TLS file name is taken from the configuration folder, an absolute one as written;
    // an empty name stays empty.
    auto resolve = [&](const std::string& f) {
        if (f.empty() || f.front() == '/') return f;
        return places.Config + f;
    };
    CertFile = resolve(ini.ReadString("SSL", "CertFile", ""));
    KeyFile = resolve(ini.ReadString("SSL", "KeyFile", ""));
}

// Throttle and Databases are shared pointers, so every session made here shares one login throttle
// and one set of connection pools. The session's AppFolder is the configuration folder, not the
// executable's.
std::unique_ptr<web::SessionData> ServerSettings::NewUserSession() const {
    const ProgramFolders places = Places();
    SessionSettings session;
    session.AppFolder = places.Config;
    session.ApiConnectTimeout = ApiConnectTimeout;
    session.ApiCallTimeout = ApiCallTimeout;
    session.ExitUrl = ExitUrl;
    session.LogPurgeDays = PurgeAfterDays;
    session.Throttle = Throttle;
    session.Databases = Databases;
    session.UploadLimitBytes = UploadLimitBytes;
    session.ListPageSize = ListPageSize;
    session.DataFolder = places.Data;
    session.StateFolder = places.State;
    // Installed, the statement monitor is state; in a build folder it lies with the logs.
    session.MonitorFile = (places.Installed ? places.State : places.Logs) + "sql-monitor.log";
    return std::make_unique<UserSession>(session);
}

web::ServerConfig ServerSettings::WebConfig() const {
    web::ServerConfig c;
    c.UrlBase = UrlBase;
    c.HttpPort = HttpPort;
    c.HttpsPort = HttpsPort;
    c.BindAddress = BindAddress;
    c.CertFile = CertFile;
    c.KeyFile = KeyFile;
    c.DisplayName = DisplayName;
    // SessionTimeoutSeconds wins when positive; otherwise minutes are converted, so the default 10
    // gives 600.
    c.SessionTimeoutSeconds = SessionTimeoutSeconds > 0 ? SessionTimeoutSeconds : SessionTimeout * 60;
    c.LockSessionTimeoutMs = LockSessionTimeout;
    const ProgramFolders places = Places();
    c.AssetsDir = places.Data + "assets";
    c.LogDir = places.Logs;
    // Installed with no LogDir, Logs is empty and the log goes to standard error only.
    c.LogFiles = !places.Logs.empty();
    c.LogPurgeDays = PurgeAfterDays;
    c.UploadLimitBytes = UploadLimitBytes;
    c.MaxConnectionsPerAddress = MaxConnectionsPerAddress;
    c.MaxSessionsPerAddress = MaxSessionsPerAddress;
    c.MaxWorkers = MaxWorkers;
    c.MinWorkers = MinWorkers;
    c.MaxConnections = MaxConnections;
    c.TrustedProxies = TrustedProxies;
    c.MetricsToken = MetricsToken;
    c.DrainSeconds = StopTimeout;
    c.Languages = {"es", "en"};
    // The catalogues name Spanish "sp"; HTML names it "es".
    c.CatalogueText = [folder = places.Data](const std::string& language, const std::string& section,
                                             const std::string& key) {
        return i18n::CatalogueMessage(folder, language == "es" ? "sp" : language, section, key);
    };
    return c;
}

// Returns how many folders were removed. The default root is the system temporary folder's
// "korvel-uploads".
int ServerSettings::RemoveStaleUploadFolders() const {
    namespace fs = std::filesystem;
    const fs::path root =
        UploadTempDir.empty() ? fs::temp_directory_path() / "korvel-uploads" : fs::path(UploadTempDir);
    auto uploadName = [](const std::string& n) {
        // The name must be 10 characters of digits and lowercase letters other than "w".
        if (n.size() != 10) return false;
        for (char c : n)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z' && c != 'w'))) return false;
        return true;
    };
    int removed = 0;
    std::error_code ec;
    // The error code makes an unreadable root yield no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        if (!entry.is_directory(ec) || entry.is_symlink(ec) || !uploadName(entry.path().filename().string()))
            continue;
        bool plainFiles = true;
        // A folder holding anything but regular files, such as a subfolder or a symlink, is left
        // in place.
        for (const auto& f : fs::directory_iterator(entry.path(), ec))
            if (!f.is_regular_file(ec) || f.is_symlink(ec)) plainFiles = false;
        if (!plainFiles) continue;
        if (fs::remove_all(entry.path(), ec) > 0 && !ec) ++removed;
    }
    return removed;
}

std::vector<std::string> ServerSettings::ExposedSecretFiles() const {
    std::vector<std::string> exposed;
    for (const std::string& f : {Places().Config + "db.ini", KeyFile}) {
        struct stat st {};
        // A missing file or an empty KeyFile is skipped; only the "others may read" bit counts.
        if (!f.empty() && ::stat(f.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) exposed.push_back(f);
    }
    return exposed;
}

std::vector<std::string> ServerSettings::SecretFileProblems() const {
    std::vector<std::string> problems;
    // getpwnam yields null for an unknown user; then only the world-writable test can flag a file.
    const passwd* user = ::getpwnam(ServiceUser.c_str());
    for (const std::string& f : {Places().Config + "db.ini", KeyFile}) {
        struct stat st {};
        if (f.empty() || ::stat(f.c_str(), &st) != 0) continue;
        if (st.st_mode & S_IROTH)
            problems.push_back(f +
                               " holds secrets and is readable by every user of this machine; restrict it: "
                               "chmod o-rwx " +
                               f);
        // Owning the file is enough, since the owner may chmod it. A group match counts only when
        // group write is set.
        const bool writable = (st.st_mode & S_IWOTH) ||
                              (user && st.st_uid == user->pw_uid) || // its owner may change its mode
                              (user && st.st_gid == user->pw_gid && (st.st_mode & S_IWGRP));
        if (writable)
            problems.push_back(
                f + " holds secrets and the service's user " + ServiceUser +
                " may change it; make it root's, readable by the service's group: chown root:" + ServiceUser +
                " " + f + " && chmod 640 " + f);
    }
    return problems;
}

bool ServerSettings::RefusesExposedSecrets() const {
    const passwd* user = ::getpwnam(ServiceUser.c_str());
    // Run by root from a build folder, problems stay warnings; running as the service user, or
    // from the installed layout, refuses.
    return Places().Installed || (user && user->pw_uid == ::geteuid() && user->pw_uid != 0);
}

} // namespace korvel::server
