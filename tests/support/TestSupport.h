#pragma once
// Shared pieces of the integration tests: the private MariaDB started by the test
// command, temporary application folders, the reference backend as a child process,
// and a small browser (cookies, redirects, page forms) over real HTTP.
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Process.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A program run to its end (it must end by itself): its exit code, and its standard output
// and error together.
struct Finished {
    int ExitCode;
    std::string Output;
};
Finished RunToEnd(const std::string& program, const std::vector<std::string>& args,
                  const Poco::Process::Env& env = {});

// A program started in the foreground (-GUI) from a folder, its standard output and error in
// a file; killed at the end if it is still running.
struct ForegroundProgram {
    Poco::ProcessHandle Handle;
    ForegroundProgram(const std::string& program, const std::filesystem::path& log,
                      const std::string& folder = "/", const Poco::Process::Env& env = {});
    ~ForegroundProgram();
    ForegroundProgram(const ForegroundProgram&) = delete;
    ForegroundProgram& operator=(const ForegroundProgram&) = delete;
    // Asks it to stop (SIGTERM); its exit code.
    int Stop();
};

// Port and socket of the private MariaDB; empty when the test command did not start one.
int DbPort();
std::string DbSocket();
#define REQUIRE_DATABASE()                                                                                   \
    if (testsupport::DbPort() == 0)                                                                          \
    GTEST_SKIP() << "no private MariaDB (run the tests through scripts/test.sh)"

// Runs SQL as root through the socket; returns tab-separated rows.
std::string Sql(const std::string& sql);
std::string BinDir();
int FreePort();

// A temporary folder removed at the end.
struct TempDir {
    std::filesystem::path Path;
    TempDir();
    ~TempDir();
    std::string Str() const { return Path.string() + "/"; }
};

// An application folder: server.ini, db.ini and the language files.
struct AppFolder : TempDir {
    explicit AppFolder(const std::string& backendUri = "", const std::string& extraServerIni = "");
    void WriteDbIni(const std::string& text);
};

// A MariaDB of a test's own that the test stops and starts (scripts/mariadb.sh): a fresh
// data folder with the schema and the application's user, on a free loopback port; stopped
// and removed at the end.
struct SpareDatabaseServer {
    SpareDatabaseServer();
    ~SpareDatabaseServer();
    void Start();
    void Stop();
    TempDir Dir;
    int Port = 0;
};

// The reference backend on a free loopback port, stopped at the end.
struct Backend {
    // The largest file it stores, in MB (the tests' uploads are small).
    explicit Backend(int maxFileMB = 2);
    ~Backend();
    std::string Uri;
    TempDir Dir;
    std::string TokenKey;
    int Pid = 0;
};

// One reference backend for all the tests of a program: started when a test first asks for
// it (tests that need none start none), stopped when the program's tests are over.
class BackendEnvironment : public ::testing::Environment {
  public:
    // The environment registered with GoogleTest on first use.
    static BackendEnvironment& Instance();
    // The running backend; starts it if no test has yet.
    Backend& Shared();
    void TearDown() override;

  private:
    std::unique_ptr<Backend> backend_;
};

// BackendEnvironment::Instance().Shared()
Backend& SharedBackend();

struct Response {
    int Status = 0;
    std::string Url; // after redirects
    std::string Body;
    std::string Location;
    std::map<std::string, std::string> Headers;
};

// A browser: keeps the cookie, follows redirects, and posts page events the way the
// page script does (see web/README.md).
class Browser {
  public:
    explicit Browser(std::string origin) : origin_(std::move(origin)) {}
    Response Get(const std::string& path, bool follow = true);
    Response PostForm(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                      bool follow = true);
    // Posts an event of the page last shown, with its token, instance, tap number and edit values.
    Response Event(const std::string& control, const std::string& arg,
                   const std::vector<std::pair<std::string, std::string>>& values = {});
    Response Upload(const std::string& control, const std::string& fileName, const std::string& content,
                    const std::vector<std::pair<std::string, std::string>>& values = {});
    const Response& Last() const { return last_; }
    std::string Cookie;
    // Posts as the page script taps (X-Korvel-Tap): the answer is the next page itself.
    bool Tap = false;
    // Accept-Encoding sent with every request; empty: none.
    std::string AcceptEncoding;
    // More headers sent with every request.
    std::map<std::string, std::string> Headers;
    std::string Token() const;
    std::string PageId() const;
    std::string TapNumber() const;
    std::string Action() const;

  private:
    Response Send(const std::string& method, const std::string& path, const std::string& contentType,
                  const std::string& body, bool follow);
    std::string origin_;
    Response last_;
};

// base64url without padding, and a compact token with that header algorithm and payload
// (the signature is not checked by the system, so a fixed one serves).
std::string B64Url(const std::string& s);
std::string CompactJwt(const std::string& payload, const std::string& alg = "HS256");

// Texts between tags of an element with the id, e.g. Text(html, "k_lblDocument").
std::string ElementHtml(const std::string& html, const std::string& id);
std::string StripTags(const std::string& html);
std::vector<std::string> ListItems(const std::string& html, const std::string& listId);
std::vector<std::string> Alerts(const std::string& html);
std::vector<std::string> Notes(const std::string& html);
std::string H1(const std::string& html);

} // namespace testsupport
