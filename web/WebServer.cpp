/*
 * Serves a session-based web application over HTTP and, when a certificate and key are configured,
 * HTTPS, on one shared thread pool. Each connection's requests reach HandleRequest through a
 * per-request handler. HandleRequest serves assets directly, ties every other request to a session
 * found by cookie or newly made, and locks that session for the request's duration. GETs show a
 * page; form posts and multipart uploads apply values, run control handlers, and answer by
 * redirect, following post-redirect-get. Start opens the listeners and a sweeper thread that
 * expires idle sessions. Stop ends both and must run before the session map is torn down.
 */
#include "WebServer.h"

#include "WQB.Strings.h"

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/PatternFormatter.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace web {

namespace {

// Used both to read the session id from requests and to set or clear the cookie in responses.
const char* kCookieName = "KORVELSID";

// Made fresh for each request by HandlerFactory; FSecure records which listener accepted the
// connection.
class RequestHandler : public Poco::Net::HTTPRequestHandler {
  public:
    RequestHandler(Application& app, bool secure) : FApp(app), FSecure(secure) {}
    void handleRequest(HTTPServerRequest& req, HTTPServerResponse& resp) override {
        try {
            FApp.HandleRequest(req, resp, FSecure);
        } catch (const std::exception& e) {
            // Last line of defence: nothing a request does may take the process down.
            FApp.LogError("", "", "request", e.what());
            // Once send() has run, the status and headers are already on the wire, so a late
            // failure can only be logged, not turned into a 500.
            if (!resp.sent()) {
                resp.setStatusAndReason(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
                resp.setContentType("text/plain; charset=utf-8");
                resp.send() << "The request could not be served.";
            }
        }
    }

  private:
    Application& FApp;
    bool FSecure;
};

// One factory per listener: the HTTP server gets secure=false and the HTTPS server secure=true,
// and the flag decides whether cookies carry Secure.
class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    HandlerFactory(Application& app, bool secure) : FApp(app), FSecure(secure) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
        return new RequestHandler(FApp, FSecure);
    }

  private:
    Application& FApp;
    bool FSecure;
};

// Sizing for 500 concurrent connections: POCO serves each connection on one pooled
// thread for as long as it is kept alive, so an idle browser holds a thread until its
// keep-alive times out. With room for 1024 threads, 500 idle connections still leave
// free workers, and the short keep-alive (5 s) hands idle threads back quickly; the
// queue absorbs bursts beyond that instead of dropping connections silently.
constexpr int kMaxThreads = 1024;
constexpr int kMaxQueued = 2048;
constexpr int kKeepAliveSeconds = 5;
constexpr int kSocketTimeoutSeconds = 30;

// Builds a fresh parameter object on each call, so the HTTP and HTTPS servers each own their own
// copy.
Poco::Net::HTTPServerParams::Ptr MakeParams() {
    Poco::Net::HTTPServerParams::Ptr p = new Poco::Net::HTTPServerParams;
    p->setMaxThreads(kMaxThreads);
    p->setMaxQueued(kMaxQueued);
    p->setKeepAlive(true);
    p->setKeepAliveTimeout(Poco::Timespan(kKeepAliveSeconds, 0));
    // After 500 requests on one connection the server closes it, which returns its thread to the
    // pool even for a busy client.
    p->setMaxKeepAliveRequests(500);
    // Limits how long a read or write on a stalled client may block a pooled thread.
    p->setTimeout(Poco::Timespan(kSocketTimeoutSeconds, 0));
    return p;
}

// Listens on the configured address, or on every address of the machine: IPv6 and IPv4
// on one dual-stack socket where the host has IPv6, IPv4 alone otherwise.
template <class TSocket> void Listen(TSocket& socket, const std::string& bindAddress, int port) {
    // The port is narrowed to 16 bits, so a configured value above 65535 wraps instead of failing.
    const auto p = static_cast<Poco::UInt16>(port);
    if (bindAddress.empty()) {
        try {
            // Reuse-address on, IPv6-only off: one socket that also accepts IPv4 clients as mapped
            // addresses.
            socket.bind6(Poco::Net::SocketAddress("::", p), true, false);
            // Backlog of 256 pending connections the kernel holds before the server accepts them.
            socket.listen(256);
            return;
        } catch (const Poco::Exception&) {
            socket.close(); // the IPv4 bind below opens a new descriptor
        }
    }
    // Reached with an explicit address, or when the IPv6 attempt failed; the empty address becomes
    // the IPv4 wildcard.
    socket.bind(Poco::Net::SocketAddress(bindAddress.empty() ? "0.0.0.0" : bindAddress, p), true);
    socket.listen(256);
}

// The title is escaped in both places it appears, but bodyHtml is inserted as given, so callers
// escape any user text in it first.
std::string SimplePage(const std::string& title, const std::string& bodyHtml) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width, initial-scale=1\"><title>" +
           HtmlEscape(title) +
           "</title><style>body{font-family:sans-serif;margin:2em;}</style></head><body><h1>" +
           HtmlEscape(title) + "</h1>" + bodyHtml + "</body></html>";
}

// Content length is set before sending so the connection can stay alive for the next request;
// no-store keeps session pages out of caches.
void SendHtml(HTTPServerResponse& resp, HTTPResponse::HTTPStatus status, const std::string& html) {
    resp.setStatusAndReason(status);
    resp.setContentType("text/html; charset=utf-8");
    resp.set("Cache-Control", "no-store");
    resp.setContentLength(static_cast<std::streamsize>(html.size()));
    resp.send() << html;
}

// 303 makes the browser fetch the location with GET, so reloading after a post never repeats it.
void SendRedirect(HTTPServerResponse& resp, const std::string& location) {
    resp.setStatusAndReason(HTTPResponse::HTTP_SEE_OTHER);
    resp.set("Location", location);
    resp.set("Cache-Control", "no-store");
    resp.setContentLength(0);
    resp.send();
}

// The object is serialised into a buffer first because the length must be known before send().
void SendJson(HTTPServerResponse& resp, HTTPResponse::HTTPStatus status, const Poco::JSON::Object& obj) {
    std::ostringstream s;
    obj.stringify(s);
    resp.setStatusAndReason(status);
    resp.setContentType("application/json; charset=utf-8");
    resp.set("Cache-Control", "no-store");
    resp.setContentLength(static_cast<std::streamsize>(s.str().size()));
    resp.send() << s.str();
}

// Chosen by extension alone and case-sensitively: "style.CSS" falls through to
// application/octet-stream.
std::string ContentTypeFor(const std::string& path) {
    auto ext = fs::path(path).extension().string();
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".js") return "application/javascript; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".gif") return "image/gif";
    if (ext == ".ico") return "image/x-icon";
    return "application/octet-stream";
}

// The browser's file name reduced to its last path component ("/" and "\").
std::string ReduceFileName(const std::string& name) {
    // Cuts at the last slash of either kind: "C:\docs\a.txt" gives "a.txt", while "dir/" gives the
    // empty string.
    auto cut = name.find_last_of("/\\");
    std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
    // An empty result is how callers learn the name is unusable; "." and ".." would name
    // directories rather than a file.
    if (base == "." || base == "..") return "";
    // Any control character, such as a newline or NUL, rejects the whole name.
    for (char c : base)
        if (static_cast<unsigned char>(c) < 0x20) return "";
    return base;
}

// Picks the largest unit that divides exactly: 2097152 gives "2 MB", 3072 gives "3 KB", 1536 gives
// "1536 bytes", and 0 gives "0 MB".
std::string FormatLimit(uint64_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KB";
    return std::to_string(bytes) + " bytes";
}

// Reads and discards request body so the browser finishes sending and can read the reply. It stops
// at end of stream or once about maxBytes were read, and may overrun by at most one buffer.
void Drain(std::istream& in, uint64_t maxBytes) {
    char buf[16384];
    uint64_t total = 0;
    while (in && total < maxBytes) {
        in.read(buf, sizeof buf);
        total += static_cast<uint64_t>(in.gcount());
        if (in.gcount() == 0) break;
    }
}

// The file name as the browser wrote it: backslashes of a Windows path are kept, so
// that the name can be cut at its last path component.
std::string RawFileName(const std::string& disposition) {
    // Only the quoted form is found: an unquoted filename= or a filename* parameter yields the
    // empty string.
    auto pos = disposition.find("filename=\"");
    if (pos == std::string::npos) return "";
    // Skips the ten characters of filename=" to reach the first character of the name.
    pos += 10;
    auto end = disposition.find('"', pos);
    // Without a closing quote the name runs to the end of the header.
    return disposition.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// Marks failures that go back to the browser as the JSON error of finish(), unlike Poco
// exceptions, which produce a 400 page.
struct UploadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

// FAssetVersion is a random token made at construction; RenderPage appends it as ?v= to asset
// addresses, so each new Application gets fresh asset URLs that ServeAsset then lets browsers
// cache for a year.
Application::Application(ServerConfig config, PageTable pages, SessionDataFactory newSession)
    : FConfig(std::move(config)), FPages(std::move(pages)), FNewSession(std::move(newSession)),
      FAssetVersion(RandomHex(4)) {
    // Minimum 8 threads, maximum twice kMaxThreads because both listeners draw on this pool, 60 s
    // idle time, 256 KB stack per thread.
    FPool = std::make_unique<Poco::ThreadPool>(8, kMaxThreads * 2, 60, 256 * 1024);
    if (FConfig.LogDir.empty()) FConfig.LogDir = "logs";
    if (FConfig.UploadTempDir.empty())
        FConfig.UploadTempDir = (fs::temp_directory_path() / "korvel-uploads").string();
    // Throws if the directory cannot be made, so an unwritable log location stops construction.
    fs::create_directories(FConfig.LogDir);
    // Daily files; files older than the purge age are deleted by the channel.
    Poco::AutoPtr<Poco::FileChannel> file(
        new Poco::FileChannel((fs::path(FConfig.LogDir) / "errors.log").string()));
    file->setProperty("rotation", "daily");
    file->setProperty("archive", "timestamp");
    file->setProperty("times", "local");
    // LogPurgeDays sets how many days of rotated files the channel keeps.
    file->setProperty("purgeAge", std::to_string(FConfig.LogPurgeDays) + " days");
    file->setProperty("flush", "true");
    Poco::AutoPtr<Poco::PatternFormatter> fmt(new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S %t"));
    fmt->setProperty("times", "local");
    Poco::AutoPtr<Poco::FormattingChannel> chan(new Poco::FormattingChannel(fmt, file));
    std::ostringstream name;
    // The instance address makes the logger name unique, since Poco::Logger::create needs a name
    // that is not yet registered.
    name << "korvel.errors." << this;
    // The information threshold lets every error() call through to the file.
    FErrorLog = &Poco::Logger::create(name.str(), chan, Poco::Message::PRIO_INFORMATION);
}

// Stop runs first so that neither request threads nor the sweeper can reach the map while it is
// emptied.
Application::~Application() {
    Stop();
    std::map<std::string, std::shared_ptr<WebSession>> sessions;
    {
        std::lock_guard<std::mutex> g(FSessionsMutex);
        // Swapping under the lock and clearing outside it keeps session destructors from running
        // while FSessionsMutex is held.
        sessions.swap(FSessions);
    }
    sessions.clear();
    // Removes the logger from Poco's registry so the name is not left behind after this object is
    // gone.
    if (FErrorLog) Poco::Logger::destroy(FErrorLog->name());
}

void Application::Start() {
    Poco::Net::ServerSocket httpSocket;
    Listen(httpSocket, FConfig.BindAddress, FConfig.HttpPort);
    // Ownership of the factory passes to the server, which deletes it.
    FHttp = std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(*this, false), *FPool, httpSocket,
                                                    MakeParams());
    FHttp->start();
    if (!FConfig.CertFile.empty() && !FConfig.KeyFile.empty()) {
        // VERIFY_NONE: clients are never asked for a certificate; only the server presents one.
        Poco::Net::Context::Ptr ctx =
            new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, FConfig.KeyFile, FConfig.CertFile, "",
                                   Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SecureServerSocket httpsSocket(ctx);
        Listen(httpsSocket, FConfig.BindAddress, FConfig.HttpsPort);
        FHttps = std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(*this, true), *FPool, httpsSocket,
                                                         MakeParams());
        FHttps->start();
    } else {
        std::clog
            << "HTTPS listener skipped: no certificate and key configured (section SSL, CertFile/KeyFile)"
            << std::endl;
    }
    // Reset before the sweeper starts, so a Start after Stop runs the loop again.
    FStopping = false;
    FSweeper = std::thread([this] {
        std::unique_lock<std::mutex> lock(FSweepMutex);
        while (!FStopping) {
            // Wakes once a second, or at once when Stop notifies.
            FSweepWake.wait_for(lock, std::chrono::seconds(1));
            if (FStopping) break;
            // FSweepMutex is released during the sweep so Stop can set FStopping without waiting
            // for a whole pass.
            lock.unlock();
            ExpireSessions();
            lock.lock();
        }
    });
}

// Order matters: the sweeper is joined before the servers stop, and both servers end before the
// destructor clears sessions. Running it twice is harmless because joinable() and the null checks
// guard every step.
void Application::Stop() {
    {
        std::lock_guard<std::mutex> g(FSweepMutex);
        FStopping = true;
    }
    FSweepWake.notify_all();
    if (FSweeper.joinable()) FSweeper.join();
    if (FHttps) FHttps->stopAll(true);
    // stopAll(true) also aborts connections still being served instead of waiting for them.
    if (FHttp) FHttp->stopAll(true);
    FHttps.reset();
    FHttp.reset();
}

size_t Application::SessionCount() const {
    std::lock_guard<std::mutex> g(FSessionsMutex);
    return FSessions.size();
}

// A session whose lock is taken is in the middle of a request, so it is skipped this pass even
// when idle too long; the try_lock is only a probe and is released straight away.
void Application::ExpireSessions() {
    const auto limit = std::chrono::seconds(FConfig.SessionTimeoutSeconds);
    std::vector<std::shared_ptr<WebSession>> ended;
    {
        std::lock_guard<std::mutex> g(FSessionsMutex);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = FSessions.begin(); it != FSessions.end();) {
            if (now - it->second->LastAccess() > limit && it->second->Lock().try_lock()) {
                it->second->Lock().unlock();
                // Moved into ended so the last reference, and with it the session's destruction,
                // comes only after the container lock is released.
                ended.push_back(std::move(it->second));
                it = FSessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    ended.clear(); // session objects end here, outside the container lock
}

// Only the first 8 characters of the session id are written, so the full cookie value never
// reaches the log.
void Application::LogError(const std::string& session, const std::string& page, const std::string& handler,
                           const std::string& message) {
    std::string oneLine = message;
    // Line breaks become spaces so each error stays one log record: "a\r\nb" is logged as "a  b".
    for (auto& c : oneLine)
        if (c == '\r' || c == '\n') c = ' ';
    FErrorLog->error("session=" + session.substr(0, 8) + " page=" + page + " handler=" + handler +
                     " message=" + oneLine);
}

// The 32-hex-digit id doubles as the cookie value.
std::shared_ptr<WebSession> Application::NewSession() {
    auto s = std::make_shared<WebSession>(RandomHex(32), FPages);
    // The lambda captures the id by value, so Respond must rebuild OnError whenever it gives the
    // session a new id.
    s->OnError = [this, id = s->Id()](const std::string& page, const std::string& handler,
                                      const std::string& msg) { LogError(id, page, handler, msg); };
    {
        // The application's data is created while the new session is bound, as handlers run during
        // a request.
        WebSession::Binding bind(s.get());
        s->SetData(FNewSession ? FNewSession() : nullptr);
    }
    std::lock_guard<std::mutex> g(FSessionsMutex);
    // The session is stored only after its data exists, so a throwing factory leaves nothing in
    // the map.
    FSessions[s->Id()] = s;
    return s;
}

// An expired entry is erased during lookup instead of waiting for the sweeper, so an old cookie
// never revives its session.
std::shared_ptr<WebSession> Application::FindSession(const std::string& id) {
    if (id.empty()) return nullptr;
    // Declared before the lock guard, so it is destroyed after the guard releases the mutex and
    // the removed session ends outside the lock.
    std::shared_ptr<WebSession> ended;
    std::lock_guard<std::mutex> g(FSessionsMutex);
    auto it = FSessions.find(id);
    if (it == FSessions.end()) return nullptr;
    if (std::chrono::steady_clock::now() - it->second->LastAccess() >
        std::chrono::seconds(FConfig.SessionTimeoutSeconds)) {
        ended = std::move(it->second);
        FSessions.erase(it);
        return nullptr;
    }
    return it->second;
}

// No Max-Age or Expires, so the cookie lasts for the browser session; Path limits it to the
// application's base address.
void Application::SetCookie(HTTPServerResponse& resp, const std::string& id, bool secure) {
    std::string path = FConfig.UrlBase.empty() ? "/" : FConfig.UrlBase;
    resp.add("Set-Cookie", std::string(kCookieName) + "=" + id + "; Path=" + path +
                               "; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : ""));
}

// Steps, in order: parse the path, fix the base address, serve assets, reject unknown pages and
// methods, find or make the session, lock it, then post or show a page.
void Application::HandleRequest(HTTPServerRequest& req, HTTPServerResponse& resp, bool secure) {
    std::string path;
    try {
        // Poco::URI throws on a malformed request target; getPath drops the query and decodes
        // percent escapes.
        path = Poco::URI(req.getURI()).getPath();
    } catch (const Poco::Exception&) {
        SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
                 SimplePage("Bad request", "<p>The address is malformed.</p>"));
        return;
    }
    const std::string base = FConfig.UrlBase.empty() ? "/" : FConfig.UrlBase;
    // With base "/app/", a request for "/app" is redirected to "/app/" so relative addresses and
    // the cookie path match.
    if (base.size() > 1 && path == base.substr(0, base.size() - 1)) return SendRedirect(resp, base);
    const std::string notFound =
        SimplePage("Page not found", "<p>There is no page at this address.</p><p><a href=\"" +
                                         HtmlEscape(base) + "\">Go to the main page</a></p>");
    // With base "/" every path passes this prefix test.
    if (path.compare(0, base.size(), base) != 0)
        return SendHtml(resp, HTTPResponse::HTTP_NOT_FOUND, notFound);
    const std::string rel = path.substr(base.size());
    // Assets are served before any session work, so they never create or touch a session and are
    // answered whatever the method.
    if (rel.compare(0, 7, "assets/") == 0) return ServeAsset(rel.substr(7), req, resp);
    // An empty rel means the main page; unknown addresses are refused before a session is made for
    // them.
    if (!rel.empty() && !FPages.Find(rel)) return SendHtml(resp, HTTPResponse::HTTP_NOT_FOUND, notFound);
    const bool isPost = req.getMethod() == "POST";
    if (!isPost && req.getMethod() != "GET" && req.getMethod() != "HEAD") {
        resp.set("Allow", "GET, HEAD, POST");
        return SendHtml(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, SimplePage("Method not allowed", ""));
    }

    Poco::Net::NameValueCollection cookies;
    req.getCookies(cookies);
    const std::string cookieId = cookies.get(kCookieName, "");
    std::shared_ptr<WebSession> session = FindSession(cookieId);
    if (!session) {
        try {
            session = NewSession();
        } catch (const std::exception& e) {
            LogError("", "", "IWServerControllerBaseNewSession", e.what());
            return SendHtml(
                resp, HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                SimplePage("Server misconfigured",
                           "<p>The server cannot start a session because its configuration is "
                           "incomplete. The administrator will find the cause in the error log.</p>"));
        }
        SetCookie(resp, session->Id(), secure);
        // An expired or unknown session starts again at the main page; so does a post
        // that no longer belongs to any session.
        if (!cookieId.empty() || isPost) {
            // Up to 1 MB of the dead post is read so the redirect is not sent while the browser is
            // still uploading.
            if (isPost) Drain(req.stream(), 1 << 20);
            return SendRedirect(resp, base);
        }
    }

    // The timed lock keeps one request per session at a time; a second request waits at most
    // LockSessionTimeoutMs.
    std::unique_lock<std::timed_mutex> lock(session->Lock(), std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(FConfig.LockSessionTimeoutMs))) {
        LogError(session->Id(), "", "lock",
                 "The session stayed busy for " + std::to_string(FConfig.LockSessionTimeoutMs) + " ms");
        return SendHtml(
            resp, HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
            SimplePage("Please try again",
                       "<p>Your previous request is still being processed, so this one could not be "
                       "served. Wait a moment and try again.</p><p><a href=\"" +
                           HtmlEscape(base) + "\">Back to the application</a></p>"));
    }
    // Refreshed only once the lock is held, so the expiry checks in ExpireSessions and FindSession
    // count from the last served request.
    session->Touch();
    WebSession::Binding bind(session.get());

    if (isPost) {
        const std::string ct = req.getContentType();
        // Any other post content type is read as an ordinary form by HandlePost.
        if (ct.compare(0, 19, "multipart/form-data") == 0)
            HandleUpload(*session, req, resp, secure);
        else
            HandlePost(*session, req, resp, secure);
        return;
    }
    // RenderOnly marks a page that the preceding redirect pointed at; it is rendered as is,
    // without ShowPage, only if it is still active and at this address. Cleared right after, so it
    // serves one GET only.
    const std::string address = rel.empty() ? FPages.MainPage() : rel;
    Page* page;
    if (session->RenderOnly && session->RenderOnly == session->Active() &&
        session->RenderOnly->Address() == address)
        page = session->RenderOnly;
    else
        page = session->ShowPage(address);
    session->RenderOnly = nullptr;
    session->FinishHandlers();
    Respond(*session, resp, secure, page);
}

// Decides, in order: end the session, change its id, follow a pending redirect, make sure a page
// is active, redirect to the active page if it is not the one asked for, or render. HandlePost
// passes nullptr, so a post always ends in a redirect.
void Application::Respond(WebSession& s, HTTPServerResponse& resp, bool secure, Page* page) {
    if (!s.TerminateUrl().empty()) {
        std::string url = s.TerminateUrl();
        std::shared_ptr<WebSession> ended;
        {
            std::lock_guard<std::mutex> g(FSessionsMutex);
            auto it = FSessions.find(s.Id());
            if (it != FSessions.end()) {
                // The session object lives on through the caller's reference; only the map entry
                // goes here.
                ended = it->second; // released by the caller's reference after the lock
                FSessions.erase(it);
            }
        }
        std::string path = FConfig.UrlBase.empty() ? "/" : FConfig.UrlBase;
        // Max-Age=0 with the same Path and flags makes the browser delete the session cookie.
        resp.add("Set-Cookie", std::string(kCookieName) + "=; Path=" + path +
                                   "; Max-Age=0; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : ""));
        return SendRedirect(resp, url);
    }
    // A new id and form token while the map entry is moved to the new key under the lock; a form
    // rendered before the change no longer matches the token.
    if (s.TakeRegenerateId()) {
        std::lock_guard<std::mutex> g(FSessionsMutex);
        auto it = FSessions.find(s.Id());
        if (it != FSessions.end()) {
            auto keep = it->second;
            FSessions.erase(it);
            s.FId = RandomHex(32);
            s.FFormToken = RandomHex(16);
            // Rebuilt because the previous lambda still holds the old id.
            s.OnError = [this, id = s.Id()](const std::string& p, const std::string& h,
                                            const std::string& m) { LogError(id, p, h, m); };
            FSessions[s.Id()] = keep;
        }
        // Sent even when the session was no longer in the map, in which case the id is unchanged.
        SetCookie(resp, s.Id(), secure);
    }
    const std::string redirect = s.TakePendingRedirect();
    if (!redirect.empty()) return SendRedirect(resp, PageUrl(redirect));
    Page* active = s.Active();
    if (!active) {
        // Showing the main page may itself ask for a redirect, which wins over rendering.
        active = s.ShowPage(FPages.MainPage());
        s.FinishHandlers();
        const std::string again = s.TakePendingRedirect();
        if (!again.empty()) return SendRedirect(resp, PageUrl(again));
    }
    if (page != active) {
        // The browser's next GET of that address then renders this page without showing it anew.
        s.RenderOnly = active;
        return SendRedirect(resp, PageUrl(active->Address()));
    }
    RenderPage(s, *active, resp);
}

// Rejects a declared body above 1 MB before reading; setFieldLimit caps the form at 200 fields.
void Application::HandlePost(WebSession& s, HTTPServerRequest& req, HTTPServerResponse& resp, bool secure) {
    Poco::Net::HTMLForm form;
    form.setFieldLimit(200);
    try {
        if (req.hasContentLength() && req.getContentLength64() > (1 << 20))
            throw Poco::Net::HTMLFormException("Form too large");
        form.load(req, req.stream());
    } catch (const Poco::Exception& e) {
        return SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
                        SimplePage("Bad request",
                                   "<p>The form could not be read: " + HtmlEscape(e.displayText()) + "</p>"));
    }
    // These hidden fields come from the kform that RenderPage writes into every page.
    const std::string event = form.get("_event", ""), arg = form.get("_arg", ""),
                      pageId = form.get("_page", "");
    int instance = 0;
    try {
        size_t used = 0;
        // The whole field must be a number: "12" is accepted, while "12a" and "" become -1, and
        // negative values fail the check below.
        instance = std::stoi(pageId, &used);
        if (used != pageId.size()) throw std::invalid_argument("page");
    } catch (...) {
        instance = -1;
    }
    if (event.empty() || instance < 0)
        return SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
                        SimplePage("Bad request", "<p>The form does not name a page and an event.</p>"));
    Page* page = s.FindInstance(instance);
    // A forged post, or one for a page that is no longer open, changes nothing.
    if (form.get("_token", "") != s.FormToken() || !page) {
        s.RenderOnly = s.Active();
        if (!s.Active()) return SendRedirect(resp, PageUrl(""));
        return SendRedirect(resp, PageUrl(s.Active()->Address()));
    }
    // Values are applied before the handler runs, and only for controls whose name appears in the
    // form.
    for (Control* c : page->Controls())
        if (c->TakesPostedValue() && form.has(c->Name())) c->ApplyPostedValue(form.get(c->Name()));
    // An event naming no control of the page runs nothing, but the answer is still a redirect.
    if (Control* c = page->FindControl(event))
        s.RunHandler(page, c->Name() + "." + arg, [&] { c->Dispatch(arg, arg); });
    s.FinishHandlers();
    Respond(s, resp, secure, nullptr);
}

// Answers with JSON naming a redirect address, unlike HandlePost's 303, so the browser's script
// navigates after the upload.
void Application::HandleUpload(WebSession& s, HTTPServerRequest& req, HTTPServerResponse& resp, bool) {
    // Any error also becomes an alert message, which the page at the redirect address shows.
    auto finish = [&](const std::string& error) {
        s.FinishHandlers();
        if (!error.empty()) s.AddMessage(MessageKind::Alert, error);
        Poco::JSON::Object result;
        if (!error.empty()) result.set("error", error);
        // The browser follows this address; the page shows the outcome and any message.
        std::string target;
        if (!s.TerminateUrl().empty())
            target = s.TerminateUrl();
        else if (std::string r = s.TakePendingRedirect(); !r.empty())
            target = PageUrl(r);
        else if (s.Active()) {
            s.RenderOnly = s.Active();
            target = PageUrl(s.Active()->Address());
        } else
            target = PageUrl("");
        result.set("redirect", target);
        SendJson(resp, error.empty() ? HTTPResponse::HTTP_OK : HTTPResponse::HTTP_UNPROCESSABLE_ENTITY,
                 result);
    };
    const uint64_t limit = FConfig.UploadLimitBytes;
    const uint64_t overhead = 64 * 1024;
    // A body far beyond the limit is not read at all; anything up to four times the limit is
    // read (and what exceeds the limit thrown away) so the browser gets the control's own message.
    if (req.hasContentLength() && static_cast<uint64_t>(req.getContentLength64()) > 4 * limit + overhead) {
        resp.setKeepAlive(false);
        return finish("The file is larger than the allowed " + FormatLimit(limit) + ".");
    }
    std::string boundary;
    {
        std::string mediaType;
        Poco::Net::NameValueCollection params;
        // The boundary comes from the parameters of the Content-Type header.
        Poco::Net::MessageHeader::splitParameters(req.getContentType(), mediaType, params);
        boundary = params.get("boundary", "");
    }
    if (boundary.empty())
        return SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
                        SimplePage("Bad request", "<p>No multipart boundary.</p>"));

    std::map<std::string, std::string> fields;
    std::string storedPath;
    try {
        Poco::Net::MultipartReader reader(req.stream(), boundary);
        int parts = 0;
        while (reader.hasNextPart()) {
            // More than 100 parts counts as malformed and ends in a 400 page.
            if (++parts > 100) throw Poco::Net::HTMLFormException("Too many form parts");
            Poco::Net::MessageHeader header;
            reader.nextPart(header);
            std::string disp, name, fileName;
            Poco::Net::NameValueCollection dispParams;
            Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disp,
                                                      dispParams);
            name = dispParams.get("name", "");
            const bool isFile = dispParams.has("filename");
            // isFile comes from the parsed parameters, while the name itself is taken raw so
            // Windows backslashes survive for ReduceFileName.
            fileName = RawFileName(header.get("Content-Disposition", ""));
            std::istream& in = reader.stream();
            if (!isFile) {
                std::string value;
                char buf[4096];
                // The loop also keeps the final short read, whose gcount is positive even after
                // the stream fails.
                while (in.read(buf, sizeof buf) || in.gcount() > 0) {
                    value.append(buf, static_cast<size_t>(in.gcount()));
                    if (value.size() > 64 * 1024) throw Poco::Net::HTMLFormException("Form field too long");
                }
                // A repeated field name keeps its last value.
                fields[name] = value;
                continue;
            }
            // The file part: the form fields before it say which page and control it is for.
            int instance = -1;
            try {
                // A missing _page is inserted as empty, which makes stoi throw and leaves -1, so
                // no page is found.
                instance = std::stoi(fields["_page"]);
            } catch (...) {
            }
            Page* page = s.FindInstance(instance);
            // The event field must name a FileUpload control on that page.
            auto* upload = page ? dynamic_cast<FileUpload*>(page->FindControl(fields["_event"])) : nullptr;
            if (fields["_token"] != s.FormToken() || !page || !upload || !upload->Visible ||
                !upload->Enabled) {
                // The body is drained before the error so the browser finishes sending and can
                // read the JSON answer.
                Drain(in, limit + overhead);
                throw UploadError("This page has changed since it was opened; the file was not uploaded.");
            }
            // Only fields that came before the file part are applied.
            for (Control* c : page->Controls())
                if (c->TakesPostedValue() && fields.count(c->Name())) c->ApplyPostedValue(fields[c->Name()]);
            std::string reduced = ReduceFileName(fileName);
            if (reduced.empty()) {
                Drain(in, limit + overhead);
                throw UploadError(upload->MsgBadName);
            }
            if (!upload->ExtensionAllowed(reduced)) {
                Drain(in, limit + overhead);
                throw UploadError(upload->BadTypeMessage());
            }
            s.RunHandler(page, upload->Name() + ".submit", [&] {
                if (upload->OnSubmit) upload->OnSubmit();
            });
            std::string folder = FConfig.UploadTempDir, storeName = reduced;
            // The handler may change the folder and the stored name; the folder is created within
            // the same handler scope.
            s.RunHandler(page, upload->Name() + ".getfilename", [&] {
                if (upload->OnGetFileName) upload->OnGetFileName(folder, storeName);
                fs::create_directories(folder);
            });
            // Reduced a second time so a name supplied by the handler cannot reach outside the
            // folder.
            storeName = ReduceFileName(storeName);
            if (storeName.empty() || !fs::is_directory(folder)) {
                Drain(in, limit + overhead);
                throw UploadError("The file could not be stored on the server.");
            }
            fs::path target = fs::path(folder) / storeName;
            // A transfer that fails leaves nothing behind: no partial file, no empty folder.
            auto discard = [&] {
                std::error_code ec;
                fs::remove(target, ec);
                // Removes the folder only when it is empty and is not the base temporary folder
                // itself.
                if (fs::is_empty(folder, ec) && fs::path(folder) != fs::path(FConfig.UploadTempDir))
                    fs::remove(folder, ec);
            };
            // With Overwrite set, an existing file is truncated and replaced.
            if (fs::exists(target) && !upload->Overwrite) {
                Drain(in, limit + overhead);
                throw UploadError("A file named " + storeName + " was already uploaded.");
            }
            {
                std::ofstream out(target, std::ios::binary | std::ios::trunc);
                if (!out) {
                    Drain(in, limit + overhead);
                    discard();
                    throw UploadError("The file could not be stored on the server.");
                }
                char buf[65536];
                uint64_t total = 0;
                // The total is checked before each write, so the file never grows past the limit:
                // with a 100000-byte limit and 65536-byte reads, the second read reaches 131072
                // and the file is discarded.
                while (in.read(buf, sizeof buf) || in.gcount() > 0) {
                    total += static_cast<uint64_t>(in.gcount());
                    if (total > limit) {
                        out.close();
                        discard();
                        // Drains up to four times the limit, the same bound as the refusal before
                        // reading.
                        Drain(in, 4 * limit);
                        throw UploadError(ReplaceAll(upload->MsgTooLarge, "%1", FormatLimit(limit)));
                    }
                    out.write(buf, in.gcount());
                }
                // bad() marks a broken stream, unlike the plain end of the part, which only sets
                // eof and fail.
                if (in.bad()) {
                    out.close();
                    discard();
                    throw Poco::Net::HTMLFormException("The upload was cut off");
                }
                out.close();
                // Closing flushes buffered bytes, so a full disk may show up only here.
                if (!out) {
                    discard();
                    throw UploadError("The file could not be stored on the server.");
                }
            }
            storedPath = target.string();
            // Recorded as "storedName=fullPath".
            upload->ReceivedFiles.push_back(storeName + "=" + storedPath);
            s.RunHandler(page, upload->Name() + ".complete", [&] {
                if (upload->OnComplete) upload->OnComplete();
            });
            // One file per request: whatever follows is ignored.
            Drain(req.stream(), overhead);
            return finish("");
        }
    } catch (const UploadError& e) {
        return finish(e.what());
    } catch (const Poco::Exception& e) {
        // A stored file is removed when reading the rest of the request fails after it was
        // written.
        if (!storedPath.empty()) fs::remove(storedPath);
        return SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
                        SimplePage("Bad request", "<p>The upload could not be read: " +
                                                      HtmlEscape(e.displayText()) + "</p>"));
    } catch (const std::ios_base::failure&) {
        return SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
                        SimplePage("Bad request", "<p>The upload was cut off.</p>"));
    }
    // Reached when the parts ran out without a file part.
    finish("No file was received.");
}

// Any ".." anywhere is refused, so "a..b.css" also gives 404; backslashes are refused too. No
// session or method check applies.
void Application::ServeAsset(const std::string& rel, HTTPServerRequest& req, HTTPServerResponse& resp) {
    const std::string notFound = SimplePage("Not found", "");
    if (rel.empty() || rel.find("..") != std::string::npos || rel.find('\\') != std::string::npos)
        return SendHtml(resp, HTTPResponse::HTTP_NOT_FOUND, notFound);
    fs::path file = fs::path(FConfig.AssetsDir) / rel;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return SendHtml(resp, HTTPResponse::HTTP_NOT_FOUND, notFound);
    // Versioned addresses never change content: let the browser keep them.
    const bool versioned = req.getURI().find("?v=") != std::string::npos;
    resp.set("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "public, max-age=3600");
    resp.sendFile(file.string(), ContentTypeFor(file.string()));
}

// The title falls back from the page's Title to its header caption, then to the configured display
// name.
void Application::RenderPage(WebSession& s, Page& page, HTTPServerResponse& resp) {
    const std::string assets = (FConfig.UrlBase.empty() ? "/" : FConfig.UrlBase) + "assets/";
    const std::string v = "?v=" + FAssetVersion;
    std::ostringstream out;
    std::string title = page.Title.empty() && page.Header ? page.Header->Caption : page.Title;
    if (title.empty()) title = FConfig.DisplayName;
    out << "<!DOCTYPE html><html lang=\"es\"><head><meta charset=\"utf-8\">"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        << "<title>" << HtmlEscape(title) << "</title>"
        << "<link rel=\"icon\" href=\"" << assets << "logo.svg" << v << "\">"
        << "<link rel=\"stylesheet\" href=\"" << assets << "vendor/jquery-mobile/jquery.mobile-1.4.5.min.css"
        << v << "\">"
        << "<link rel=\"stylesheet\" href=\"" << assets << "korvel.css" << v << "\">"
        << "<script src=\"" << assets << "vendor/jquery/jquery.min.js" << v << "\"></script>"
        << "<script src=\"" << assets << "korvel-init.js" << v << "\"></script>"
        << "<script src=\"" << assets << "vendor/jquery-mobile/jquery.mobile-1.4.5.min.js" << v
        << "\"></script>"
        << "<script src=\"" << assets << "korvel.js" << v << "\"></script>"
        << "</head><body><div data-role=\"page\" id=\"kpage\""
        << " data-kpage=\"" << HtmlEscape(page.Name()) << "\">";
    RenderContext ctx;
    page.Render(out, ctx);
    // The hidden form carries the token, page instance, event and argument that HandlePost and
    // HandleUpload read back.
    out << "<form id=\"kform\" method=\"post\" data-ajax=\"false\" hidden action=\""
        << HtmlEscape(PageUrl(page.Address())) << "\"><input type=\"hidden\" name=\"_token\" value=\""
        << s.FormToken() << "\">"
        << "<input type=\"hidden\" name=\"_page\" value=\"" << page.InstanceId() << "\">"
        << "<input type=\"hidden\" name=\"_event\" value=\"\"><input type=\"hidden\" name=\"_arg\" "
           "value=\"\"></form>";
    // Messages are taken from the session, so each appears in exactly one rendered page.
    for (const auto& m : s.TakeMessages()) {
        if (m.Kind == MessageKind::Alert)
            out << "<div class=\"k-alert\" data-role=\"popup\" data-overlay-theme=\"b\" data-theme=\"a\" "
                   "data-dismissible=\"false\"><div role=\"main\" class=\"ui-content\"><p "
                   "class=\"k-alert-text\">"
                << HtmlEscapeLines(m.Text)
                << "</p><a href=\"#\" class=\"ui-btn ui-btn-b ui-corner-all k-alert-ok\">OK</a></div></div>";
        else
            out << "<div class=\"k-notify\" role=\"status\" data-ktimeout=\"10000\">"
                << HtmlEscapeLines(m.Text) << "</div>";
    }
    out << "<div class=\"k-busy\" hidden></div></div></body></html>";
    // SendHtml marks the page no-store, so a back navigation asks the server again instead of
    // showing a stale form token.
    SendHtml(resp, HTTPResponse::HTTP_OK, out.str());
}

} // namespace web
