#include "web/Application.h"

#include "web/ClientAddresses.h"
#include "web/Controls.h"
#include "web/HttpReplies.h"
#include "web/HttpRequests.h"
#include "web/Listener.h"
#include "web/ShareTarget.h"
#include "web/StaticAssets.h"
#include "web/UploadReceiver.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <chrono>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace korvel::web {

namespace {

ServerConfig WithDefaults(ServerConfig c) {
    if (!c.LogFiles) {
        c.LogDir.clear();
        c.ErrorsToStandardError = true;
    } else if (c.LogDir.empty()) {
        c.LogDir = "logs";
    }
    if (c.UploadTempDir.empty()) c.UploadTempDir = (fs::temp_directory_path() / "korvel-uploads").string();
    return c;
}

// The connections' limits. All clients together get what the descriptor limit (raised to
// its hard limit first) leaves after room for the database pool, the backend's connections,
// uploads and logs.
std::shared_ptr<ConnectionBook> MakeConnectionBook(const ServerConfig& c) {
    TrustedProxies trusted;
    try {
        trusted = TrustedProxies(c.TrustedProxies);
    } catch (const std::invalid_argument& e) {
        throw StartupError(std::string("server.ini [KorvelMobile] TrustedProxies: ") + e.what(), true);
    }
    const int descriptors = Listener::RaiseDescriptorLimit();
    const int total =
        c.MaxConnections > 0 ? c.MaxConnections : std::max(16, descriptors - std::max(64, descriptors / 4));
    return std::make_shared<ConnectionBook>(c.MaxConnectionsPerAddress, total, std::move(trusted));
}

// The route of the request the thread serves, for the metrics: a page address, "assets", ...
thread_local std::string tRoute;

// Notes the session's language when the request is done with it, while its lock is held.
struct LanguageNote {
    SessionData* Data;
    ~LanguageNote() { NoteLanguage(Data); }
};

} // namespace

Application::Application(ServerConfig config, PageTable pages, SessionDataFactory newSession)
    : config_(WithDefaults(std::move(config))), pages_(std::move(pages)),
      log_(config_.LogDir, config_.LogPurgeDays), assets_(config_.AssetsDir),
      store_(
          pages_, std::move(newSession),
          [this](const std::string& session, const std::string& page, const std::string& handler,
                 const std::string& message) { LogError(session, page, handler, message); },
          {config_.SessionTimeoutSeconds, config_.MaxSessionsPerAddress}, &assets_),
      // The icon goes inside every page: the logo is then fetched once, by the login page.
      document_(config_.UrlBase, config_.DisplayName, assets_.Version(), assets_.DataAddress("logo.svg")),
      pool_(std::make_unique<Poco::ThreadPool>(8, Listener::kMaxThreads * 2, 10, 256 * 1024)),
      connections_(MakeConnectionBook(config_)) {}

Application::~Application() {
    Stop();
}

void Application::LogError(const std::string& session, const std::string& page, const std::string& handler,
                           const std::string& message) {
    log_.Write(session, page, handler, message);
    // "<3>": an error, as the journal reads standard error lines.
    if (config_.ErrorsToStandardError)
        std::cerr << "<3>" +
                         OneLine("error session=" + session.substr(0, 8) + " page=" + page +
                                 " handler=" + handler + " message=" + message) +
                         "\n"
                  << std::flush;
}

std::string Application::PageUrl(const std::string& address) const {
    return web::PageUrl(config_.UrlBase, address);
}

void Application::Serve(HTTPServerRequest& req, HTTPServerResponse& resp, bool secure) {
    const auto started = std::chrono::steady_clock::now();
    ++metrics_.RequestsInFlight;
    tRoute = "other";
    struct Done {
        Application& App;
        HTTPServerResponse& Resp;
        std::chrono::steady_clock::time_point Started;
        ~Done() {
            App.metrics_.RecordRequest(
                tRoute, static_cast<int>(Resp.getStatus()),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count());
            --App.metrics_.RequestsInFlight;
        }
    } done{*this, resp, started};
    SetSecurityHeaders(resp, secure);
    try {
        HandleRequest(req, resp, secure);
    } catch (const std::exception& e) {
        // Last line of defence: nothing a request does may take the process down.
        LogError("", "", "request", e.what());
        if (!resp.sent()) {
            resp.setStatusAndReason(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            resp.setContentType("text/plain; charset=utf-8");
            resp.send() << "The request could not be served.";
        }
    }
}

void Application::HandleRequest(HTTPServerRequest& req, HTTPServerResponse& resp, bool secure) {
    SetSendTimeout(req, config_.BodyTimeoutSeconds);
    std::string path;
    std::string rawPath;
    try {
        Poco::URI uri(req.getURI());
        path = uri.getPath();
        rawPath = req.getURI().substr(0, req.getURI().find('?'));
    } catch (const Poco::Exception&) {
        const std::shared_ptr<WebSession> known = KnownSession(req);
        return SendBadRequest(resp, known ? known->Data() : nullptr, "Msg004", "La dirección no es válida.");
    }
    const std::string base = config_.UrlBase.empty() ? "/" : config_.UrlBase;
    if (base.size() > 1 && path == base.substr(0, base.size() - 1)) return SendRedirect(resp, base);
    auto sendNotFound = [&] {
        const std::shared_ptr<WebSession> known = KnownSession(req);
        SendHtml(resp, HTTPResponse::HTTP_NOT_FOUND, NotFoundPage(known ? known->Data() : nullptr, base));
    };
    if (path.compare(0, base.size(), base) != 0) return sendNotFound();
    const std::string rel = path.substr(base.size());
    const std::string assetsPrefix = base + "assets/";
    if (rawPath.compare(0, assetsPrefix.size(), assetsPrefix) == 0 || rel.compare(0, 7, "assets/") == 0) {
        // Matched on the raw address too, so that an encoded prefix cannot reach past it.
        const std::string rawRel = rawPath.compare(0, assetsPrefix.size(), assetsPrefix) == 0
                                       ? rawPath.substr(assetsPrefix.size())
                                       : "%";
        tRoute = "assets";
        return assets_.Serve(rawRel, req, resp);
    }
    if (rel == "health" || rel == "ready" || rel == "metrics") {
        tRoute = rel;
        return ServeOperations(rel, req, resp);
    }
    if (rel == "manifest.webmanifest" || rel == "service-worker.js") {
        tRoute = rel;
        return ServeWebAppFile(rel, req, resp);
    }
    const std::string fileRoute = FileServer::kRoute;
    const bool isFile = rel.compare(0, fileRoute.size(), fileRoute) == 0;
    const bool isShare = rel == ShareTarget::kRoute;
    if (!rel.empty() && !isFile && !isShare && !pages_.Find(rel)) return sendNotFound();
    tRoute = rel.empty() ? "main" : rel;
    // A HEAD asks for headers only: it makes no session and runs no page handler (a
    // monitor or a link preview must not open a session or call the backend).
    if (req.getMethod() == "HEAD") {
        resp.setStatusAndReason(HTTPResponse::HTTP_OK);
        resp.setContentType("text/html; charset=utf-8");
        resp.set("Cache-Control", "no-store");
        resp.send().flush();
        return;
    }
    const bool isPost = req.getMethod() == "POST";
    if (!isPost && req.getMethod() != "GET" && req.getMethod() != "HEAD") {
        resp.set("Allow", "GET, HEAD, POST");
        const std::shared_ptr<WebSession> known = KnownSession(req);
        const SessionData* data = known ? known->Data() : nullptr;
        return SendHtml(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED,
                        SimplePage(TextOf(data, "Msg008", "Método no permitido"), "", LanguageOf(data)));
    }

    // Files are shared by the phone itself (no site sent them) or by a page of ours; another
    // site's form would hand its files to the user's session, or swap the session for one of its own.
    if (isShare && isPost && FromAnotherSite(req)) {
        const std::shared_ptr<WebSession> known = KnownSession(req);
        const SessionData* data = known ? known->Data() : nullptr;
        resp.setKeepAlive(false);
        return SendHtml(
            resp, HTTPResponse::HTTP_FORBIDDEN,
            SimplePage(TextOf(data, "Msg003", "Solicitud incorrecta"),
                       "<p>" + HtmlEscape(TextOf(data, "Msg017", "No se pudo leer la subida.")) + "</p>",
                       LanguageOf(data)));
    }
    std::shared_ptr<WebSession> session = SessionOf(req, resp, secure, isShare && isPost);
    if (!session) return;
    // The id is copied before waiting: a login in the request holding the lock renews it.
    const std::string sessionId = session->Id();
    std::unique_lock<SessionLock> lock(session->Lock(), std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(config_.LockSessionTimeoutMs))) {
        LogError(sessionId, "", "lock",
                 "The session stayed busy for " + std::to_string(config_.LockSessionTimeoutMs) + " ms");
        // A form's body is read before the refusal, so that the connection stays open: closed
        // with the body unread, it would be reset under the answer, and the client would see a
        // broken connection instead of it (an upload's body, too large to wait for, still is).
        if (req.getMethod() == "POST") Drain(req.stream(), config_.MaxFormBytes);
        // The texts were noted under the lock by an earlier request, so they are read safely.
        // A session that cannot answer texts (the web layer on its own) keeps the layer's
        // former English text here.
        const SessionData* data = session->Data();
        return SendHtml(
            resp, HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
            SimplePage(TextOf(data, "Msg009", "Please try again"),
                       "<p>" +
                           HtmlEscape(TextOf(data, "Msg010",
                                             "Your previous request is still being processed, so this one "
                                             "could not be served. Wait a moment and try again.")) +
                           "</p><p><a href=\"" + HtmlEscape(base) + "\">" +
                           HtmlEscape(TextOf(data, "Msg011", "Back to the application")) + "</a></p>",
                       LanguageOf(data)));
    }
    session->Touch();
    // Before the lock is released (declared after it): a language chosen in this request
    // applies to the refusals that follow.
    const LanguageNote note{session->Data()};

    if (isFile) {
        tRoute = "file";
        if (isPost) {
            resp.set("Allow", "GET, HEAD");
            return SendHtml(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED,
                            SimplePage(TextOf(session->Data(), "Msg008", "Método no permitido"), "",
                                       LanguageOf(session->Data())));
        }
        return ServeFile(*session, rel.substr(fileRoute.size()), resp);
    }
    if (isShare) {
        tRoute = "share";
        // Only the phone's post carries files; an address opened by hand shows the main page.
        if (!isPost) return SendRedirect(resp, base);
        return ReceiveFiles(*session, req, resp, true);
    }
    if (!isPost) return ShowPage(*session, rel.empty() ? pages_.MainPage() : rel, req, resp, secure);
    if (req.getContentType().compare(0, 19, "multipart/form-data") == 0)
        return ReceiveFiles(*session, req, resp, false);
    SetReceiveTimeout(req, config_.BodyTimeoutSeconds);
    HandleEvent(*session, req, resp, secure);
    SetReceiveTimeout(req, config_.HeaderTimeoutSeconds);
}

void Application::ReceiveFiles(WebSession& session, HTTPServerRequest& req, HTTPServerResponse& resp,
                               bool shared) {
    // The body may take as long as a phone needs to send it; counted as an upload throughout.
    SetReceiveTimeout(req, config_.BodyTimeoutSeconds);
    metrics_.UploadStarted();
    struct Counted {
        Metrics& M;
        uint64_t Bytes;
        ~Counted() { M.UploadFinished(Bytes); }
    } counted{metrics_, req.hasContentLength() ? static_cast<uint64_t>(req.getContentLength64()) : 0};
    if (shared)
        ShareTarget(session, config_).Handle(req, resp);
    else
        UploadReceiver(session, config_).Handle(req, resp);
    SetReceiveTimeout(req, config_.HeaderTimeoutSeconds);
}

} // namespace korvel::web
