#include "web/Application.h"

#include "lib/Strings.h"
#include "web/HttpReplies.h"
#include "web/Listener.h"
#include "web/StaticAssets.h"
#include "web/UploadFiles.h"

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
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

namespace korvel::web {
using namespace korvel::lib;

namespace {

class RequestHandler : public Poco::Net::HTTPRequestHandler {
  public:
    RequestHandler(Application& app, bool secure) : app_(app), secure_(secure) {}
    void handleRequest(HTTPServerRequest& req, HTTPServerResponse& resp) override {
        SetSecurityHeaders(resp, secure_);
        try {
            app_.HandleRequest(req, resp, secure_);
        } catch (const std::exception& e) {
            // Last line of defence: nothing a request does may take the process down.
            app_.LogError("", "", "request", e.what());
            if (!resp.sent()) {
                resp.setStatusAndReason(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
                resp.setContentType("text/plain; charset=utf-8");
                resp.send() << "The request could not be served.";
            }
        }
    }

  private:
    Application& app_;
    bool secure_;
};

class HandlerFactory : public StoppableHandlerFactory {
  public:
    HandlerFactory(Application& app, bool secure) : app_(app), secure_(secure) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
        return new RequestHandler(app_, secure_);
    }

  private:
    Application& app_;
    bool secure_;
};

// Sizing for 500 concurrent connections: POCO serves each connection on one pooled
// thread for as long as it is kept alive, so an idle browser holds a thread until its
// keep-alive times out. With room for 1024 threads, 500 idle connections still leave
// free workers, and the short keep-alive hands idle threads back quickly; the queue
// absorbs bursts beyond that instead of dropping connections silently.
//
// One client address may hold at most MaxConnectionsPerAddress (128) of those threads:
// browsers open six connections per site, so 128 leaves room for about twenty phones
// behind one carrier NAT, while a client opening a thousand slow connections gets an
// eighth of the workers and everybody else keeps being served. Request headers must
// arrive within HeaderTimeoutSeconds (10 s: a phone on a poor link sends its few hundred
// bytes in well under that); a body may pause for BodyTimeoutSeconds (60 s) between two
// packets, as an upload on a weak link can.
constexpr int kMaxThreads = 1024;
constexpr int kMaxQueued = 2048;

Poco::Net::HTTPServerParams::Ptr MakeParams(const ServerConfig& c) {
    Poco::Net::HTTPServerParams::Ptr p = new Poco::Net::HTTPServerParams;
    p->setMaxThreads(kMaxThreads);
    p->setMaxQueued(kMaxQueued);
    p->setKeepAlive(true);
    p->setKeepAliveTimeout(Poco::Timespan(kKeepAliveSeconds, 0));
    p->setMaxKeepAliveRequests(500);
    p->setTimeout(Poco::Timespan(c.HeaderTimeoutSeconds, 0));
    return p;
}

// Listens on the configured address, or on every address of the machine: IPv6 and IPv4
// on one dual-stack socket where the host has IPv6, IPv4 alone otherwise.
template <class TSocket> void Listen(TSocket& socket, const std::string& bindAddress, int port) {
    const auto p = static_cast<Poco::UInt16>(port);
    if (bindAddress.empty()) {
        try {
            socket.bind6(Poco::Net::SocketAddress("::", p), true, false);
            socket.listen(256);
            return;
        } catch (const Poco::Exception&) {
            socket.close(); // the IPv4 bind below opens a new descriptor
        }
    }
    socket.bind(Poco::Net::SocketAddress(bindAddress.empty() ? "0.0.0.0" : bindAddress, p), true);
    socket.listen(256);
}

// TLS 1.2 and later with forward-secret AEAD suites only (TLS 1.3 suites are all such).
Poco::Net::Context::Ptr MakeTlsContext(const ServerConfig& c) {
    Poco::Net::Context::Ptr ctx =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, c.KeyFile, c.CertFile, "",
                               Poco::Net::Context::VERIFY_NONE, 9, false,
                               "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                               "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                               "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
    ctx->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    ctx->preferServerCiphers();
    return ctx;
}

std::string ClientAddress(const HTTPServerRequest& req) {
    try {
        return req.clientAddress().host().toString();
    } catch (const Poco::Exception&) {
        return "";
    }
}

// The socket under a request, to give its body more time than its header had.
void SetReceiveTimeout(HTTPServerRequest& req, int seconds) {
    if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req)) {
        try {
            impl->socket().setReceiveTimeout(Poco::Timespan(seconds, 0));
        } catch (const Poco::Exception&) {
        }
    }
}

void Drain(std::istream& in, uint64_t maxBytes) {
    char buf[16384];
    uint64_t total = 0;
    while (in && total < maxBytes) {
        in.read(buf, sizeof buf);
        total += static_cast<uint64_t>(in.gcount());
        if (in.gcount() == 0) break;
    }
}

// Reads a whole body, chunked or not, up to maxBytes; false when it is longer.
bool ReadBounded(std::istream& in, size_t maxBytes, std::string& body) {
    char buf[16384];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        body.append(buf, static_cast<size_t>(in.gcount()));
        if (body.size() > maxBytes) return false;
    }
    return true;
}

// The request body as the multipart reader sees it, noting whether the body ended. A
// part that ends at its boundary leaves the end unread; a body cut off (the client gone,
// the connection reset, the server stopping) reaches it first. The reader itself works on
// the buffer and never says which of the two ended a part.
class EndAwareBuffer : public std::streambuf {
  public:
    explicit EndAwareBuffer(std::streambuf* source) : source_(source) {}
    bool ReachedEnd() const { return end_; }

  protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const std::streamsize n = source_->sgetn(buffer_, sizeof buffer_);
        if (n <= 0) {
            end_ = true;
            return traits_type::eof();
        }
        setg(buffer_, buffer_, buffer_ + n);
        return traits_type::to_int_type(*gptr());
    }

  private:
    std::streambuf* source_;
    char buffer_[16384];
    bool end_ = false;
};

// A refusal of an upload: the user reads the text, the browser gets it in a JSON 422.
struct UploadRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

Application::Application(ServerConfig config, PageTable pages, SessionDataFactory newSession)
    : config_(std::move(config)), pages_(std::move(pages)), newSession_(std::move(newSession)),
      assetVersion_(RandomHex(4)) {
    pool_ = std::make_unique<Poco::ThreadPool>(8, kMaxThreads * 2, 60, 256 * 1024);
    connections_ = std::make_shared<AddressConnections>(config_.MaxConnectionsPerAddress);
    if (config_.LogDir.empty()) config_.LogDir = "logs";
    if (config_.UploadTempDir.empty())
        config_.UploadTempDir = (fs::temp_directory_path() / "korvel-uploads").string();
    fs::create_directories(config_.LogDir);
    // Daily files; files older than the purge age are deleted by the channel.
    Poco::AutoPtr<Poco::FileChannel> file(
        new Poco::FileChannel((fs::path(config_.LogDir) / "errors.log").string()));
    file->setProperty("rotation", "daily");
    file->setProperty("archive", "timestamp");
    file->setProperty("times", "local");
    file->setProperty("purgeAge", std::to_string(config_.LogPurgeDays) + " days");
    file->setProperty("flush", "true");
    Poco::AutoPtr<Poco::PatternFormatter> fmt(new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S %t"));
    fmt->setProperty("times", "local");
    Poco::AutoPtr<Poco::FormattingChannel> chan(new Poco::FormattingChannel(fmt, file));
    std::ostringstream name;
    name << "korvel.errors." << this;
    errorLog_ = &Poco::Logger::create(name.str(), chan, Poco::Message::PRIO_INFORMATION);
}

Application::~Application() {
    Stop();
    std::map<std::string, std::shared_ptr<WebSession>> sessions;
    {
        std::lock_guard<std::mutex> g(sessionsMutex_);
        sessions.swap(sessions_);
        sessionsPerAddress_.clear();
    }
    sessions.clear();
    if (errorLog_) Poco::Logger::destroy(errorLog_->name());
}

void Application::Start() {
    Poco::Net::ServerSocket httpSocket;
    Listen(httpSocket, config_.BindAddress, config_.HttpPort);
    http_ = std::make_unique<Listener>(new HandlerFactory(*this, false), *pool_, httpSocket,
                                       MakeParams(config_), connections_);
    http_->start();
    if (!config_.CertFile.empty() && !config_.KeyFile.empty()) {
        Poco::Net::SecureServerSocket httpsSocket(MakeTlsContext(config_));
        Listen(httpsSocket, config_.BindAddress, config_.HttpsPort);
        https_ = std::make_unique<Listener>(new HandlerFactory(*this, true), *pool_, httpsSocket,
                                            MakeParams(config_), connections_);
        https_->start();
    } else {
        std::clog
            << "HTTPS listener skipped: no certificate and key configured (section SSL, CertFile/KeyFile)"
            << std::endl;
    }
    stopping_ = false;
    sweeper_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(sweepMutex_);
        while (!stopping_) {
            sweepWake_.wait_for(lock, std::chrono::seconds(1));
            if (stopping_) break;
            lock.unlock();
            ExpireSessions();
            lock.lock();
        }
    });
}

void Application::Stop() {
    {
        std::lock_guard<std::mutex> g(sweepMutex_);
        stopping_ = true;
    }
    sweepWake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
    if (https_) https_->StopAll(true);
    if (http_) http_->StopAll(true);
    https_.reset();
    http_.reset();
}

size_t Application::SessionCount() const {
    std::lock_guard<std::mutex> g(sessionsMutex_);
    return sessions_.size();
}

size_t Application::SessionCount(const std::string& clientAddress) const {
    std::lock_guard<std::mutex> g(sessionsMutex_);
    auto it = sessionsPerAddress_.find(clientAddress);
    return it == sessionsPerAddress_.end() ? 0 : it->second;
}

std::shared_ptr<WebSession> Application::EraseSession(SessionMap::iterator it) {
    auto count = sessionsPerAddress_.find(it->second->ClientAddress());
    if (count != sessionsPerAddress_.end() && --count->second == 0) sessionsPerAddress_.erase(count);
    auto ended = std::move(it->second);
    sessions_.erase(it);
    return ended;
}

void Application::ExpireSessions() {
    const auto limit = std::chrono::seconds(config_.SessionTimeoutSeconds);
    std::vector<std::shared_ptr<WebSession>> ended;
    {
        std::lock_guard<std::mutex> g(sessionsMutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto next = std::next(it);
            if (now - it->second->LastAccess() > limit && it->second->Lock().try_lock()) {
                it->second->Lock().unlock();
                ended.push_back(EraseSession(it));
            }
            it = next;
        }
    }
    ended.clear(); // session objects end here, outside the container lock
}

void Application::LogError(const std::string& session, const std::string& page, const std::string& handler,
                           const std::string& message) {
    std::string oneLine = message;
    for (auto& c : oneLine)
        if (c == '\r' || c == '\n') c = ' ';
    errorLog_->error("session=" + session.substr(0, 8) + " page=" + page + " handler=" + handler +
                     " message=" + oneLine);
}

std::shared_ptr<WebSession> Application::NewSession(const std::string& clientAddress) {
    {
        std::lock_guard<std::mutex> g(sessionsMutex_);
        auto it = sessionsPerAddress_.find(clientAddress);
        if (config_.MaxSessionsPerAddress > 0 && it != sessionsPerAddress_.end() &&
            it->second >= static_cast<size_t>(config_.MaxSessionsPerAddress))
            return nullptr;
    }
    auto s = std::make_shared<WebSession>(RandomHex(32), pages_, clientAddress);
    s->OnError = [this](const std::string& session, const std::string& page, const std::string& handler,
                        const std::string& msg) { LogError(session, page, handler, msg); };
    {
        WebSession::Binding bind(s.get());
        s->SetData(newSession_ ? newSession_() : nullptr);
    }
    std::lock_guard<std::mutex> g(sessionsMutex_);
    sessions_[s->Id()] = s;
    ++sessionsPerAddress_[clientAddress];
    return s;
}

std::shared_ptr<WebSession> Application::FindSession(const std::string& id) {
    if (id.empty()) return nullptr;
    std::shared_ptr<WebSession> ended;
    std::lock_guard<std::mutex> g(sessionsMutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    if (std::chrono::steady_clock::now() - it->second->LastAccess() >
        std::chrono::seconds(config_.SessionTimeoutSeconds)) {
        ended = EraseSession(it);
        return nullptr;
    }
    return it->second;
}

void Application::RenewSessionId(WebSession& s) {
    std::lock_guard<std::mutex> g(sessionsMutex_);
    auto it = sessions_.find(s.Id());
    if (it == sessions_.end()) return;
    auto keep = std::move(it->second);
    sessions_.erase(it);
    s.RenewId();
    sessions_[s.Id()] = std::move(keep);
}

void Application::EndSession(WebSession& s) {
    std::shared_ptr<WebSession> ended; // released after the lock, by the caller's reference
    std::lock_guard<std::mutex> g(sessionsMutex_);
    auto it = sessions_.find(s.Id());
    if (it != sessions_.end()) ended = EraseSession(it);
}

void Application::HandleRequest(HTTPServerRequest& req, HTTPServerResponse& resp, bool secure) {
    std::string path;
    std::string rawPath;
    try {
        Poco::URI uri(req.getURI());
        path = uri.getPath();
        rawPath = req.getURI().substr(0, req.getURI().find('?'));
    } catch (const Poco::Exception&) {
        SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
                 SimplePage("Bad request", "<p>The address is malformed.</p>"));
        return;
    }
    const std::string base = config_.UrlBase.empty() ? "/" : config_.UrlBase;
    if (base.size() > 1 && path == base.substr(0, base.size() - 1)) return SendRedirect(resp, base);
    const std::string notFound =
        SimplePage("Page not found", "<p>There is no page at this address.</p><p><a href=\"" +
                                         HtmlEscape(base) + "\">Go to the main page</a></p>");
    if (path.compare(0, base.size(), base) != 0)
        return SendHtml(resp, HTTPResponse::HTTP_NOT_FOUND, notFound);
    const std::string rel = path.substr(base.size());
    const std::string assetsPrefix = base + "assets/";
    if (rawPath.compare(0, assetsPrefix.size(), assetsPrefix) == 0 || rel.compare(0, 7, "assets/") == 0) {
        // Matched on the raw address too, so that an encoded prefix cannot reach past it.
        const std::string rawRel = rawPath.compare(0, assetsPrefix.size(), assetsPrefix) == 0
                                       ? rawPath.substr(assetsPrefix.size())
                                       : "%";
        return ServeAsset(rawRel, req, resp);
    }
    if (!rel.empty() && !pages_.Find(rel)) return SendHtml(resp, HTTPResponse::HTTP_NOT_FOUND, notFound);
    const bool isPost = req.getMethod() == "POST";
    if (!isPost && req.getMethod() != "GET" && req.getMethod() != "HEAD") {
        resp.set("Allow", "GET, HEAD, POST");
        return SendHtml(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, SimplePage("Method not allowed", ""));
    }

    Poco::Net::NameValueCollection cookies;
    req.getCookies(cookies);
    const std::string cookieId = cookies.get("KORVELSID", "");
    std::shared_ptr<WebSession> session = FindSession(cookieId);
    if (!session) {
        const std::string client = ClientAddress(req);
        try {
            session = NewSession(client);
        } catch (const std::exception& e) {
            LogError("", "", "IWServerControllerBaseNewSession", e.what());
            return SendHtml(
                resp, HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                SimplePage("Server misconfigured",
                           "<p>The server cannot start a session because its configuration is "
                           "incomplete. The administrator will find the cause in the error log.</p>"));
        }
        if (!session) {
            resp.setKeepAlive(false);
            resp.set("Retry-After", "60");
            return SendHtml(resp, HTTPResponse::HTTP_TOO_MANY_REQUESTS,
                            SimplePage("Too many sessions",
                                       "<p>Too many sessions were opened from your network address. "
                                       "Please try again in a few minutes.</p>"));
        }
        SetSessionCookie(resp, config_.UrlBase, session->Id(), secure);
        // An expired or unknown session starts again at the main page; so does a post
        // that no longer belongs to any session.
        if (!cookieId.empty() || isPost) {
            if (isPost) Drain(req.stream(), 1 << 20);
            return SendRedirect(resp, base);
        }
    }

    // The id is copied before waiting: a login in the request holding the lock renews it.
    const std::string sessionId = session->Id();
    std::unique_lock<std::timed_mutex> lock(session->Lock(), std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(config_.LockSessionTimeoutMs))) {
        LogError(sessionId, "", "lock",
                 "The session stayed busy for " + std::to_string(config_.LockSessionTimeoutMs) + " ms");
        return SendHtml(
            resp, HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
            SimplePage("Please try again",
                       "<p>Your previous request is still being processed, so this one could not be "
                       "served. Wait a moment and try again.</p><p><a href=\"" +
                           HtmlEscape(base) + "\">Back to the application</a></p>"));
    }
    session->Touch();
    WebSession::Binding bind(session.get());

    if (isPost) {
        SetReceiveTimeout(req, config_.BodyTimeoutSeconds);
        const std::string ct = req.getContentType();
        if (ct.compare(0, 19, "multipart/form-data") == 0)
            HandleUpload(*session, req, resp, secure);
        else
            HandlePost(*session, req, resp, secure);
        SetReceiveTimeout(req, config_.HeaderTimeoutSeconds);
        return;
    }
    const std::string address = rel.empty() ? pages_.MainPage() : rel;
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

void Application::Respond(WebSession& s, HTTPServerResponse& resp, bool secure, Page* page) {
    if (!s.TerminateUrl().empty()) {
        EndSession(s);
        SetSessionCookie(resp, config_.UrlBase, "", secure);
        return SendRedirect(resp, s.TerminateUrl());
    }
    if (s.TakeRegenerateId()) {
        RenewSessionId(s);
        SetSessionCookie(resp, config_.UrlBase, s.Id(), secure);
    }
    const std::string redirect = s.TakePendingRedirect();
    if (!redirect.empty()) return SendRedirect(resp, PageUrl(redirect));
    Page* active = s.Active();
    if (!active) {
        active = s.ShowPage(pages_.MainPage());
        s.FinishHandlers();
        const std::string again = s.TakePendingRedirect();
        if (!again.empty()) return SendRedirect(resp, PageUrl(again));
    }
    if (page != active) {
        s.RenderOnly = active;
        return SendRedirect(resp, PageUrl(active->Address()));
    }
    RenderPage(s, *active, resp);
}

void Application::HandlePost(WebSession& s, HTTPServerRequest& req, HTTPServerResponse& resp, bool secure) {
    Poco::Net::HTMLForm form;
    form.setFieldLimit(200);
    // The limit holds for chunked bodies too: the body is read up to it, never further.
    if (req.hasContentLength() && static_cast<size_t>(req.getContentLength64()) > config_.MaxFormBytes) {
        resp.setKeepAlive(false);
        return SendHtml(
            resp, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
            SimplePage("Request too large", "<p>The form is larger than the server accepts.</p>"));
    }
    std::string body;
    if (!ReadBounded(req.stream(), config_.MaxFormBytes, body)) {
        resp.setKeepAlive(false);
        return SendHtml(
            resp, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
            SimplePage("Request too large", "<p>The form is larger than the server accepts.</p>"));
    }
    try {
        std::istringstream in(body);
        form.load(req, in);
    } catch (const Poco::Exception&) {
        return SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
                        SimplePage("Bad request", "<p>The form could not be read.</p>"));
    }
    const std::string event = form.get("_event", ""), arg = form.get("_arg", ""),
                      pageId = form.get("_page", "");
    int instance = 0;
    try {
        size_t used = 0;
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
    for (Control* c : page->Controls())
        if (c->TakesPostedValue() && form.has(c->Name())) c->ApplyPostedValue(form.get(c->Name()));
    if (Control* c = page->FindControl(event))
        s.RunHandler(page, c->Name() + "." + arg, [&] { c->Dispatch(arg, arg); });
    s.FinishHandlers();
    Respond(s, resp, secure, nullptr);
}

void Application::HandleUpload(WebSession& s, HTTPServerRequest& req, HTTPServerResponse& resp, bool) {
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
    const uint64_t limit = config_.UploadLimitBytes;
    const uint64_t overhead = 64 * 1024;
    FileUpload fallback("upload"); // its default texts, when no upload control can be named
    // A body far beyond the limit is not read at all; anything up to four times the limit is
    // read (and what exceeds the limit thrown away) so the browser gets the control's own message.
    if (req.hasContentLength() && static_cast<uint64_t>(req.getContentLength64()) > 4 * limit + overhead) {
        resp.setKeepAlive(false);
        return finish(ReplaceAll(fallback.MsgTooLarge, "%1", FormatLimit(limit)));
    }
    std::string boundary;
    {
        std::string mediaType;
        Poco::Net::NameValueCollection params;
        Poco::Net::MessageHeader::splitParameters(req.getContentType(), mediaType, params);
        boundary = params.get("boundary", "");
    }
    if (boundary.empty() || boundary.size() > 200)
        return SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
                        SimplePage("Bad request", "<p>No multipart boundary.</p>"));

    // Whatever this transfer wrote is removed unless the file arrived whole and was handed on.
    fs::path target, createdFolder;
    bool kept = false;
    struct Discard {
        fs::path& File;
        fs::path& Folder;
        bool& Kept;
        ~Discard() {
            if (Kept) return;
            std::error_code ec;
            if (!File.empty()) fs::remove(File, ec);
            if (!Folder.empty() && fs::is_empty(Folder, ec)) fs::remove(Folder, ec);
        }
    } discard{target, createdFolder, kept};

    std::map<std::string, std::string> fields;
    FileUpload* upload = nullptr;
    try {
        EndAwareBuffer tracked(req.stream().rdbuf());
        std::istream body(&tracked);
        Poco::Net::MultipartReader reader(body, boundary);
        int parts = 0;
        while (reader.hasNextPart()) {
            if (++parts > 100) throw Poco::Net::HTMLFormException("Too many form parts");
            Poco::Net::MessageHeader header;
            reader.nextPart(header);
            std::string disp;
            Poco::Net::NameValueCollection dispParams;
            Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disp,
                                                      dispParams);
            const std::string name = dispParams.get("name", "");
            const bool isFile = dispParams.has("filename");
            const std::string fileName = RawFileName(header.get("Content-Disposition", ""));
            std::istream& in = reader.stream();
            if (!isFile) {
                std::string value;
                char buf[4096];
                while (in.read(buf, sizeof buf) || in.gcount() > 0) {
                    value.append(buf, static_cast<size_t>(in.gcount()));
                    if (value.size() > 64 * 1024) throw Poco::Net::HTMLFormException("Form field too long");
                }
                fields[name] = value;
                continue;
            }
            // The file part: the form fields before it say which page and control it is for.
            int instance = -1;
            try {
                instance = std::stoi(fields["_page"]);
            } catch (...) {
            }
            Page* page = s.FindInstance(instance);
            upload = page ? dynamic_cast<FileUpload*>(page->FindControl(fields["_event"])) : nullptr;
            if (fields["_token"] != s.FormToken() || !page || !upload || !upload->Visible ||
                !upload->Enabled) {
                Drain(in, limit + overhead);
                throw UploadRefused(upload ? upload->MsgStale : fallback.MsgStale);
            }
            for (Control* c : page->Controls())
                if (c->TakesPostedValue() && fields.count(c->Name())) c->ApplyPostedValue(fields[c->Name()]);
            const std::string reduced = ShortenFileName(ReduceFileName(fileName));
            if (reduced.empty()) {
                Drain(in, limit + overhead);
                throw UploadRefused(upload->MsgBadName);
            }
            if (!upload->ExtensionAllowed(reduced)) {
                Drain(in, limit + overhead);
                throw UploadRefused(upload->BadTypeMessage());
            }
            s.RunHandler(page, upload->Name() + ".submit", [&] {
                if (upload->OnSubmit) upload->OnSubmit();
            });
            std::string folder = config_.UploadTempDir, storeName = reduced;
            s.RunHandler(page, upload->Name() + ".getfilename", [&] {
                if (upload->OnGetFileName) upload->OnGetFileName(folder, storeName);
            });
            // A folder of its own for every transfer, unless the page names one (and then
            // the page sees to it that the folder is fresh).
            if (folder == config_.UploadTempDir)
                folder = (fs::path(config_.UploadTempDir) / RandomHex(8)).string() + "/";
            storeName = ShortenFileName(ReduceFileName(storeName));
            std::error_code ec;
            if (!fs::is_directory(folder, ec)) {
                fs::create_directories(fs::path(folder).parent_path().parent_path(), ec);
                if (fs::create_directories(folder, ec)) createdFolder = fs::path(folder);
            } else if (fs::is_empty(folder, ec)) {
                createdFolder = fs::path(folder);
            }
            if (storeName.empty() || !fs::is_directory(folder, ec)) {
                Drain(in, limit + overhead);
                throw UploadRefused(upload->MsgNotStored);
            }
            const fs::path file = fs::path(folder) / storeName;
            if (fs::exists(file, ec) && !upload->Overwrite) {
                Drain(in, limit + overhead);
                throw UploadRefused(ReplaceAll(upload->MsgExists, "%1", storeName));
            }
            target = file;
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            if (!out) {
                Drain(in, limit + overhead);
                throw UploadRefused(upload->MsgNotStored);
            }
            char buf[65536];
            uint64_t total = 0;
            while (in.read(buf, sizeof buf) || in.gcount() > 0) {
                total += static_cast<uint64_t>(in.gcount());
                if (total > limit) {
                    out.close();
                    Drain(in, 4 * limit);
                    throw UploadRefused(ReplaceAll(upload->MsgTooLarge, "%1", FormatLimit(limit)));
                }
                out.write(buf, in.gcount());
            }
            // The part ends at its boundary only when the body arrived whole; a body cut off
            // (the client gone, the connection reset, the server stopping) ends at the end of
            // the stream instead, and nothing of it is taken.
            if (in.bad() || tracked.ReachedEnd()) {
                resp.setKeepAlive(false);
                throw UploadRefused(upload->MsgCutOff);
            }
            out.close();
            if (!out) throw UploadRefused(upload->MsgNotStored);
            kept = true;
            upload->ReceivedFiles.push_back(storeName + "=" + target.string());
            s.RunHandler(page, upload->Name() + ".complete", [&] {
                if (upload->OnComplete) upload->OnComplete();
            });
            // One file per request: whatever follows is ignored.
            Drain(body, overhead);
            return finish("");
        }
    } catch (const UploadRefused& e) {
        return finish(e.what());
    } catch (const Poco::TimeoutException&) {
        resp.setKeepAlive(false);
        return finish(upload ? upload->MsgCutOff : fallback.MsgCutOff);
    } catch (const Poco::Exception&) {
        resp.setKeepAlive(false);
        return SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
                        SimplePage("Bad request", "<p>The upload could not be read.</p>"));
    } catch (const std::ios_base::failure&) {
        resp.setKeepAlive(false);
        return finish(upload ? upload->MsgCutOff : fallback.MsgCutOff);
    }
    finish(fallback.MsgNoFile);
}

void Application::ServeAsset(const std::string& rawRel, HTTPServerRequest& req, HTTPServerResponse& resp) {
    if (req.getMethod() != "GET" && req.getMethod() != "HEAD") {
        resp.set("Allow", "GET, HEAD");
        return SendHtml(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, SimplePage("Method not allowed", ""));
    }
    const std::string file = ResolveAsset(config_.AssetsDir, rawRel);
    if (file.empty()) return SendHtml(resp, HTTPResponse::HTTP_NOT_FOUND, SimplePage("Not found", ""));
    // Versioned addresses never change content: let the browser keep them.
    const bool versioned = req.getURI().find("?v=") != std::string::npos;
    resp.set("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "public, max-age=3600");
    if (req.getMethod() == "HEAD") {
        std::error_code ec;
        resp.setContentType(AssetContentType(file));
        resp.setContentLength64(static_cast<Poco::UInt64>(fs::file_size(file, ec)));
        resp.send();
        return;
    }
    resp.sendFile(file, AssetContentType(file));
}

void Application::RenderPage(WebSession& s, Page& page, HTTPServerResponse& resp) {
    const std::string assets = (config_.UrlBase.empty() ? "/" : config_.UrlBase) + "assets/";
    const std::string v = "?v=" + assetVersion_;
    std::ostringstream out;
    std::string title = page.Title.empty() && page.Header ? page.Header->Caption : page.Title;
    if (title.empty()) title = config_.DisplayName;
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
    out << "<form id=\"kform\" method=\"post\" data-ajax=\"false\" hidden action=\""
        << HtmlEscape(PageUrl(page.Address())) << "\"><input type=\"hidden\" name=\"_token\" value=\""
        << s.FormToken() << "\">"
        << "<input type=\"hidden\" name=\"_page\" value=\"" << page.InstanceId() << "\">"
        << "<input type=\"hidden\" name=\"_event\" value=\"\"><input type=\"hidden\" name=\"_arg\" "
           "value=\"\"></form>";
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
    SendHtml(resp, HTTPResponse::HTTP_OK, out.str());
}

} // namespace korvel::web
