/*
 * Support code for the tests: launching the programs under test, reaching the test database,
 * temporary folders and configuration, a backend process shared across a test run, and an HTTP
 * client that drives server-rendered forms. Browser::Send handles every request: it follows
 * relative redirects, keeps the session cookie and records the last final response. Token, PageId,
 * TapNumber and Action scrape hidden fields from that response, so Event and Upload need a page to
 * have been fetched first. The free functions at the end pull parts out of HTML with regular
 * expressions and string searches.
 */
#include "tests/support/TestSupport.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <Poco/Net/StreamSocket.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

// The program and log path reach the shell as $0 and $1, so neither is re-parsed as shell text;
// exec replaces the shell, so Handle's pid is the program itself and signals reach it. The program
// runs in folder with -GUI, and its stdout and stderr both go to the log.
ForegroundProgram::ForegroundProgram(const std::string& program, const std::filesystem::path& log,
                                     const std::string& folder, const Poco::Process::Env& env)
    : Handle(Poco::Process::launch("/bin/sh", {"-c", "exec \"$0\" -GUI >\"$1\" 2>&1", program, log.string()},
                                   folder, nullptr, nullptr, nullptr, env)) {}

// A program still running at destruction is killed outright and then waited for, so it is reaped
// rather than left behind.
ForegroundProgram::~ForegroundProgram() {
    if (Poco::Process::isRunning(Handle)) {
        ::kill(Handle.id(), SIGKILL);
        Handle.wait();
    }
}

// Asks the program to end and returns the exit status reported by wait.
int ForegroundProgram::Stop() {
    ::kill(Handle.id(), SIGTERM);
    return Handle.wait();
}

Finished RunToEnd(const std::string& program, const std::vector<std::string>& args,
                  const Poco::Process::Env& env) {
    Poco::Pipe out;
    // stdout and stderr share one pipe, and the working directory is "/".
    Poco::ProcessHandle ph = Poco::Process::launch(program, args, "/", nullptr, &out, &out, env);
    Poco::PipeInputStream in(out);
    std::string text;
    // The pipe is read to its end before waiting, so the child can never block on a full pipe
    // while the parent waits.
    Poco::StreamCopier::copyToString(in, text);
    return {ph.wait(), text};
}

int DbPort() {
    const char* p = std::getenv("KORVEL_TEST_DB_PORT");
    // An unset variable, or one atoi cannot read, gives 0.
    return p ? std::atoi(p) : 0;
}

std::string DbSocket() {
    const char* p = std::getenv("KORVEL_TEST_DB_SOCKET");
    return p ? p : "";
}

std::string BinDir() {
    const char* p = std::getenv("KORVEL_TEST_BIN");
    if (p) return p;
    std::error_code ec;
    // Without the variable, the folder of the running test binary is used, found through the Linux
    // /proc/self/exe link; if that fails the path is empty.
    return fs::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string Sql(const std::string& sql) {
    TempDir d;
    const auto file = d.Path / "q.sql";
    std::ofstream(file) << sql;
    const auto out = d.Path / "out.txt";
    // Runs the mariadb client as root over DbSocket; -N drops the column names, -B prints
    // tab-separated rows, and -r leaves values unescaped. Output and errors go to the same file,
    // so the thrown message carries the client's complaint.
    std::string cmd = "mariadb --no-defaults --socket='" + DbSocket() + "' -uroot -N -B -r < '" +
                      file.string() + "' > '" + out.string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (rc != 0) throw std::runtime_error("SQL failed: " + text);
    return text;
}

int FreePort() {
    // Port 0 makes the system choose a free loopback port; the socket closes on return, so the
    // caller binds that port afterwards.
    Poco::Net::ServerSocket s(Poco::Net::SocketAddress("127.0.0.1", 0));
    return s.address().port();
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates a directory that only its owner can use.
    Path = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
    std::error_code ec;
    // Errors are ignored, so the destructor never throws.
    fs::remove_all(Path, ec);
}

AppFolder::AppFolder(const std::string& backendUri, const std::string& extraServerIni) {
    // extraServerIni is appended after the [Path] section, so any lines it has before their own
    // section header land in [Path].
    std::ofstream(Path / "server.ini") << "[KorvelMobile]\nAPIRestServer_uriFull=" << backendUri
                                       << "\n[Path]\nTempDir=" << (Path / "tmp").string() << "/\n"
                                       << extraServerIni;
    WriteDbIni("[DatabaseConnection]\nProvider=MySQL\nServer=127.0.0.1\nPort=" + std::to_string(DbPort()) +
               "\nUser=korvel\nPassword=korvel-demo\n[GlobalDatabase]\nDatabase=korvel_global\n");
    for (const char* f : {"Vantora_Language_sp.ini", "Vantora_Language_en.ini", "Vantora_Messages_sp.ini",
                          "Vantora_Messages_en.ini"}) {
        std::error_code ec;
        // Errors are ignored, so a missing language file, or one already present, does not stop
        // the setup.
        fs::copy_file(fs::path(BinDir()) / f, Path / f, ec);
    }
}

void AppFolder::WriteDbIni(const std::string& text) {
    std::ofstream(Path / "db.ini") << text;
    // Readable by its owner alone, as an installation keeps it: the server then starts
    // without a warning, whatever the umask of the machine running the tests.
    fs::permissions(Path / "db.ini", fs::perms::owner_read | fs::perms::owner_write);
}

namespace {
void RunMariaDbScript(const std::string& args, const fs::path& log) {
    const char* sql = std::getenv("KORVEL_TEST_SQL");
    if (!sql) throw std::runtime_error("KORVEL_TEST_SQL names no schema folder");
    // The script is found two levels above the path in KORVEL_TEST_SQL, under scripts/mariadb.sh;
    // its output is appended to the log.
    const fs::path script = fs::path(sql).parent_path().parent_path() / "scripts" / "mariadb.sh";
    const std::string cmd = "'" + script.string() + "' " + args + " >>'" + log.string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mariadb.sh " + args + " failed");
}
} // namespace

// The port is chosen before Start, which hands it to the script.
SpareDatabaseServer::SpareDatabaseServer() : Port(FreePort()) {
    Start();
}

SpareDatabaseServer::~SpareDatabaseServer() {
    try {
        // Errors are swallowed so that destruction never throws, even during stack unwinding.
        Stop();
    } catch (...) {
    }
}

void SpareDatabaseServer::Start() {
    RunMariaDbScript("start '" + (Dir.Path / "db").string() + "' " + std::to_string(Port), Dir.Path / "log");
}

void SpareDatabaseServer::Stop() {
    RunMariaDbScript("stop '" + (Dir.Path / "db").string() + "'", Dir.Path / "log");
}

Backend::Backend(int maxFileMB) {
    int port = FreePort();
    TokenKey = "test-token-key-0123456789abcdef";
    std::ofstream(Dir.Path / "backend.ini")
        << "[Backend]\nPort=" << port << "\nTokenKey=" << TokenKey
        << "\nStorageDir=" << (Dir.Path / "files").string() << "\nMaxFileMB=" << maxFileMB
        << "\n[Database]\nServer=127.0.0.1\nPort=" << DbPort() << "\nUser=korvel\nPassword=korvel-demo\n";
    // The child points stdout at /dev/null and execs the backend with the ini path; if exec fails
    // it leaves with _exit(127), skipping the parent's exit handlers.
    Pid = fork();
    if (Pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        std::string exe = BinDir() + "/korvel-backend", ini = (Dir.Path / "backend.ini").string();
        execl(exe.c_str(), exe.c_str(), ini.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    Uri = "http://127.0.0.1:" + std::to_string(port);
    // The backend counts as started once a TCP connection succeeds, which is tried up to 100 times
    // at 50 ms intervals, about five seconds in all.
    for (int i = 0; i < 100; ++i) {
        try {
            Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
            return;
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    throw std::runtime_error("the reference backend did not start");
}

Backend::~Backend() {
    if (Pid > 0) {
        kill(Pid, SIGTERM);
        waitpid(Pid, nullptr, 0);
    }
}

BackendEnvironment& BackendEnvironment::Instance() {
    // GoogleTest owns and deletes registered environments.
    static BackendEnvironment* const environment =
        static_cast<BackendEnvironment*>(::testing::AddGlobalTestEnvironment(new BackendEnvironment));
    return *environment;
}

Backend& BackendEnvironment::Shared() {
    // The backend starts lazily on first use, and every later caller shares that one process.
    if (!backend_) backend_ = std::make_unique<Backend>();
    return *backend_;
}

void BackendEnvironment::TearDown() {
    // Destroying the Backend stops its process when the whole run ends.
    backend_.reset();
}

Backend& SharedBackend() {
    return BackendEnvironment::Instance().Shared();
}

Response Browser::Send(const std::string& method, const std::string& path, const std::string& contentType,
                       const std::string& body, bool follow) {
    std::string target = path;
    std::string m = method, ct = contentType, b = body;
    // At most ten requests are sent, each over a new session with a 60-second timeout.
    for (int hops = 0; hops < 10; ++hops) {
        Poco::URI uri(origin_ + target);
        Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
        session.setTimeout(Poco::Timespan(60, 0));
        Poco::Net::HTTPRequest req(m, uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
        if (!Cookie.empty()) req.set("Cookie", "KORVELSID=" + Cookie);
        if (!AcceptEncoding.empty()) req.set("Accept-Encoding", AcceptEncoding);
        // The X-Korvel-Tap header goes only on POST requests; the extra Headers are set after the
        // built-in ones, so they can replace them.
        if (m == "POST" && Tap) req.set("X-Korvel-Tap", "1");
        for (const auto& [name, value] : Headers)
            req.set(name, value);
        if (m == "POST") {
            req.setContentType(ct);
            req.setContentLength(static_cast<std::streamsize>(b.size()));
        }
        session.sendRequest(req) << b;
        Poco::Net::HTTPResponse resp;
        std::istream& in = session.receiveResponse(resp);
        Response r;
        r.Status = resp.getStatus();
        r.Url = target;
        Poco::StreamCopier::copyToString(in, r.Body);
        for (const auto& [k, v] : resp) {
            r.Headers[k] = v;
            if (k == "Set-Cookie") {
                std::smatch mm;
                // A KORVELSID cookie in any response replaces the stored one, even on a redirect
                // hop.
                if (std::regex_search(v, mm, std::regex("KORVELSID=([^;]*)"))) Cookie = mm[1];
            }
        }
        r.Location = resp.get("Location", "");
        // Only relative Location values on 301, 302 or 303 are followed, as a GET with an empty
        // body; an absolute address is returned to the caller as it is.
        if (follow && (r.Status == 302 || r.Status == 303 || r.Status == 301) && !r.Location.empty() &&
            r.Location.compare(0, 4, "http") != 0) {
            target = r.Location;
            m = "GET";
            b.clear();
            continue;
        }
        // Only the final response is kept, which is what the form-scraping getters read.
        last_ = r;
        return r;
    }
    throw std::runtime_error("too many redirects");
}

Response Browser::Get(const std::string& path, bool follow) {
    return Send("GET", path, "", "", follow);
}

Response Browser::PostForm(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& fields, bool follow) {
    std::string body;
    for (const auto& [k, v] : fields) {
        std::string ek, ev;
        // "&=+;" are encoded along with the characters Poco::URI always encodes, e.g. "a b&c"
        // becomes "a%20b%26c".
        Poco::URI::encode(k, "&=+;", ek);
        Poco::URI::encode(v, "&=+;", ev);
        body += (body.empty() ? "" : "&") + ek + "=" + ev;
    }
    return Send("POST", path, "application/x-www-form-urlencoded", body, follow);
}

// Returns capture group 1 of the first match, or an empty string when nothing matches.
static std::string Attr(const std::string& html, const std::string& pattern) {
    std::smatch m;
    if (std::regex_search(html, m, std::regex(pattern))) return m[1];
    return "";
}

std::string Browser::Token() const {
    return Attr(last_.Body, "name=\"_token\" value=\"([^\"]*)\"");
}
std::string Browser::PageId() const {
    return Attr(last_.Body, "name=\"_page\" value=\"([^\"]*)\"");
}
std::string Browser::TapNumber() const {
    return Attr(last_.Body, "name=\"_tap\" value=\"([^\"]*)\"");
}
std::string Browser::Action() const {
    // The pattern needs these attributes in exactly this order on the form, or the action comes
    // back empty.
    std::string a =
        Attr(last_.Body, "id=\"kform\" method=\"post\" data-ajax=\"false\" hidden action=\"([^\"]*)\"");
    return a;
}

Response Browser::Event(const std::string& control, const std::string& arg,
                        const std::vector<std::pair<std::string, std::string>>& values) {
    // The hidden fields come from the last page, and values are added after them; the post goes to
    // the form's action, with redirects followed.
    std::vector<std::pair<std::string, std::string>> f = {
        {"_token", Token()}, {"_page", PageId()}, {"_tap", TapNumber()}, {"_event", control}, {"_arg", arg}};
    f.insert(f.end(), values.begin(), values.end());
    return PostForm(Action(), f);
}

Response Browser::Upload(const std::string& control, const std::string& fileName, const std::string& content,
                         const std::vector<std::pair<std::string, std::string>>& values) {
    // The boundary is fixed, so content must not contain it.
    const std::string boundary = "----korveltestboundary7MA4YWxkTrZu0gW";
    std::string body;
    auto field = [&](const std::string& n, const std::string& v) {
        body +=
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
    };
    // Unlike Event, no _tap field is sent, and redirects are not followed.
    field("_token", Token());
    field("_page", PageId());
    field("_event", control);
    field("_arg", "upload");
    for (const auto& [k, v] : values)
        field(k, v);
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
    return Send("POST", Action(), "multipart/form-data; boundary=" + boundary, body, false);
}

std::string B64Url(const std::string& s) {
    std::ostringstream o;
    Poco::Base64Encoder e(o, Poco::BASE64_URL_ENCODING | Poco::BASE64_NO_PADDING);
    // A line length of 0 turns off line breaks, and close flushes the last partial group of bytes.
    e.rdbuf()->setLineLength(0);
    e << s;
    e.close();
    return o.str();
}

std::string CompactJwt(const std::string& payload, const std::string& alg) {
    // The third segment is a fixed string, not a signature computed over the first two.
    return B64Url("{\"alg\":\"" + alg + "\",\"typ\":\"JWT\"}") + "." + B64Url(payload) + ".c2lnbmF0dXJl";
}

// Finds the id attribute, walks back to the '<' that opens its tag to get the tag name, then
// counts nested opening and closing tags of that name to find the matching close. E.g. <div
// id="a"><div>x</div></div> gives <div>x</div>. With no closing tag, the rest of the document is
// returned.
std::string ElementHtml(const std::string& html, const std::string& id) {
    auto start = html.find("id=\"" + id + "\"");
    if (start == std::string::npos) return "";
    auto open = html.rfind('<', start);
    auto nameEnd = html.find_first_of(" >", open);
    const std::string tag = html.substr(open + 1, nameEnd - open - 1);
    auto contentStart = html.find('>', start) + 1;
    int depth = 1;
    size_t pos = contentStart;
    while (depth > 0) {
        auto nextOpen = html.find("<" + tag, pos);
        auto nextClose = html.find("</" + tag + ">", pos);
        if (nextClose == std::string::npos) return html.substr(contentStart);
        if (nextOpen != std::string::npos && nextOpen < nextClose) {
            ++depth;
            pos = nextOpen + 1;
        } else {
            --depth;
            pos = nextClose + 1;
        }
    }
    return html.substr(contentStart, pos - 1 - contentStart);
}

std::string StripTags(const std::string& html) {
    return std::regex_replace(html, std::regex("<[^>]*>"), "");
}

std::vector<std::string> ListItems(const std::string& html, const std::string& listId) {
    // Each item is the whole li element, tags included, because group 0 is kept.
    std::string list = ElementHtml(html, listId);
    std::vector<std::string> items;
    std::regex li("<li[^>]*>(.*?)</li>");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), li); it != std::sregex_iterator(); ++it)
        items.push_back((*it)[0]);
    return items;
}

// Collects capture group 1 of every match.
static std::vector<std::string> All(const std::string& html, const std::string& pattern) {
    std::vector<std::string> out;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

std::vector<std::string> Alerts(const std::string& html) {
    // [\s\S] lets an alert span lines, and each <br> becomes a newline.
    auto all = All(html, "class=\"k-alert-text\">([\\s\\S]*?)</p>");
    for (auto& a : all)
        a = std::regex_replace(a, std::regex("<br>"), "\n");
    return all;
}
std::vector<std::string> Notes(const std::string& html) {
    // Only divs with a 10000 timeout and no markup inside are matched.
    return All(html, "data-ktimeout=\"10000\">([^<]*)</div>");
}
std::string H1(const std::string& html) {
    // Only the first h1 whose content has no tags is matched.
    return Attr(html, "<h1>([^<]*)</h1>");
}

} // namespace testsupport
