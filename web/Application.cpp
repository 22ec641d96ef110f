#include "web/Application.h"

#include "lib/UserError.h"
#include "web/ClientAddresses.h"
#include "web/Controls.h"
#include "web/HttpReplies.h"
#include "web/HttpRequests.h"
#include "web/Listener.h"
#include "web/StaticAssets.h"
#include "web/UploadReceiver.h"
#include "web/WebApp.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace korvel::web {

namespace {

ServerConfig WithDefaults(ServerConfig c) {
    if (c.LogDir.empty()) c.LogDir = "logs";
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

// One line per entry whatever the text holds: a line break in a message (a file name, a
// backend's answer) must not forge another entry in the journal.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

// The web layer's own pages, in the language of the session (data may be null: Spanish).
// The keys are those of the catalogue's [Server] section.
void SendBadRequest(HTTPServerResponse& resp, const SessionData* data, const char* whyKey,
                    const std::string& why) {
    SendHtml(resp, HTTPResponse::HTTP_BAD_REQUEST,
             SimplePage(TextOf(data, "Msg003", "Solicitud incorrecta"),
                        "<p>" + HtmlEscape(TextOf(data, whyKey, why)) + "</p>", LanguageOf(data)));
}

void SendFormTooLarge(HTTPServerResponse& resp, const SessionData* data) {
    resp.setKeepAlive(false);
    SendHtml(resp, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
             SimplePage(TextOf(data, "Msg012", "Solicitud demasiado grande"),
                        "<p>" +
                            HtmlEscape(TextOf(data, "Msg013",
                                              "El formulario es más grande de lo que acepta el "
                                              "servidor.")) +
                            "</p>",
                        LanguageOf(data)));
}

std::string NotFoundPage(const SessionData* data, const std::string& base) {
    return SimplePage(TextOf(data, "Msg005", "Página no encontrada"),
                      "<p>" + HtmlEscape(TextOf(data, "Msg006", "No hay ninguna página en esta dirección.")) +
                          "</p><p><a href=\"" + HtmlEscape(base) + "\">" +
                          HtmlEscape(TextOf(data, "Msg007", "Ir a la página principal")) + "</a></p>",
                      LanguageOf(data));
}

// The route of the request the thread serves, for the metrics: a page address, "assets", ...
thread_local std::string tRoute;

// Compares without stopping at the first difference, so the time taken tells nothing.
bool SameSecret(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i % (b.empty() ? 1 : b.size())]);
    return diff == 0 && !b.empty();
}

void SendText(HTTPServerResponse& resp, HTTPResponse::HTTPStatus status, const std::string& contentType,
              const std::string& text) {
    resp.setStatusAndReason(status);
    resp.setContentType(contentType);
    resp.set("Cache-Control", "no-store");
    resp.setContentLength(static_cast<std::streamsize>(text.size()));
    resp.send() << text;
}

// Notes the session's language when the request is done with it, while its lock is held.
struct LanguageNote {
    SessionData* Data;
    ~LanguageNote() { NoteLanguage(Data); }
};

} // namespace

Application::Application(ServerConfig config, PageTable pages, SessionDataFactory newSession)
    : config_(WithDefaults(std::move(config))), pages_(std::move(pages)),
      log_(config_.LogDir, config_.LogPurgeDays),
      store_(pages_, std::move(newSession),
             [this](const std::string& session, const std::string& page, const std::string& handler,
                    const std::string& message) { LogError(session, page, handler, message); },
             {config_.SessionTimeoutSeconds, config_.MaxSessionsPerAddress}),
      // The icon goes inside every page: the logo is then fetched once, by the login page.
      document_(config_.UrlBase, config_.DisplayName, AssetVersion(config_.AssetsDir),
                AssetDataAddress(config_.AssetsDir, "logo.svg")),
      pool_(std::make_unique<Poco::ThreadPool>(8, Listener::kMaxThreads * 2, 10, 256 * 1024)),
      connections_(MakeConnectionBook(config_)) {}

Application::~Application() {
    Stop();
}

void Application::Start() {
    const bool secure = !config_.CertFile.empty() && !config_.KeyFile.empty();
    if (secure && config_.HttpPort != 0 && config_.HttpPort == config_.HttpsPort)
        throw StartupError("server.ini [KorvelMobile] uriPort and uriPortSSL are both " +
                               std::to_string(config_.HttpPort) +
                               ": HTTP and HTTPS need a port each (or leave [SSL] CertFile/KeyFile empty "
                               "to serve HTTP only)",
                           true);
    draining_ = false;
    auto note = [this](const std::string& message) { LogError("", "", "listener", message); };
    http_ = Listener::Open(
        config_, config_.HttpPort, false, [this](auto& req, auto& resp) { Serve(req, resp, false); }, *pool_,
        connections_, note);
    http_->Start();
    if (secure) {
        try {
            https_ = Listener::Open(
                config_, config_.HttpsPort, true, [this](auto& req, auto& resp) { Serve(req, resp, true); },
                *pool_, connections_, note);
        } catch (...) {
            Stop();
            throw;
        }
        https_->Start();
    } else {
        std::clog
            << "HTTPS listener skipped: no certificate and key configured (section SSL, CertFile/KeyFile)"
            << std::endl;
    }
    store_.StartSweep();
}

void Application::Stop() {
    store_.StopSweep();
    if (https_) https_->StopAll(true);
    if (http_) http_->StopAll(true);
    https_.reset();
    http_.reset();
}

void Application::StopGracefully() {
    draining_ = true;
    // Stop accepting: a load balancer sends new connections to another instance; the open
    // ones end after the request they serve.
    if (https_) https_->StopAll(false);
    if (http_) http_->StopAll(false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(config_.DrainSeconds);
    while (metrics_.RequestsInFlight.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (const int left = metrics_.RequestsInFlight.load(); left > 0)
        LogError("", "", "stop",
                 std::to_string(left) + " request(s) still running after " +
                     std::to_string(config_.DrainSeconds) + " s were cut off");
    Stop();
}

int Application::HttpPort() const {
    return http_ ? http_->Port() : 0;
}

int Application::HttpsPort() const {
    return https_ ? https_->Port() : 0;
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
        return ServeAsset(config_.AssetsDir, rawRel, req, resp);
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
    if (!rel.empty() && !isFile && !pages_.Find(rel)) return sendNotFound();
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

    std::shared_ptr<WebSession> session = SessionOf(req, resp, secure);
    if (!session) return;
    // The id is copied before waiting: a login in the request holding the lock renews it.
    const std::string sessionId = session->Id();
    std::unique_lock<SessionLock> lock(session->Lock(), std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(config_.LockSessionTimeoutMs))) {
        LogError(sessionId, "", "lock",
                 "The session stayed busy for " + std::to_string(config_.LockSessionTimeoutMs) + " ms");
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
    WebSession::Binding bind(session.get());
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
    if (!isPost) return ShowPage(*session, rel.empty() ? pages_.MainPage() : rel, req, resp, secure);
    SetReceiveTimeout(req, config_.BodyTimeoutSeconds);
    if (req.getContentType().compare(0, 19, "multipart/form-data") == 0) {
        metrics_.UploadStarted();
        struct Counted {
            Metrics& M;
            uint64_t Bytes;
            ~Counted() { M.UploadFinished(Bytes); }
        } counted{metrics_, req.hasContentLength() ? static_cast<uint64_t>(req.getContentLength64()) : 0};
        UploadReceiver(*session, config_).Handle(req, resp);
    } else
        HandleEvent(*session, req, resp, secure);
    SetReceiveTimeout(req, config_.HeaderTimeoutSeconds);
}

std::shared_ptr<WebSession> Application::KnownSession(HTTPServerRequest& req) {
    Poco::Net::NameValueCollection cookies;
    req.getCookies(cookies);
    return store_.Find(cookies.get("KORVELSID", ""));
}

std::shared_ptr<WebSession> Application::SessionOf(HTTPServerRequest& req, HTTPServerResponse& resp,
                                                   bool secure) {
    Poco::Net::NameValueCollection cookies;
    req.getCookies(cookies);
    const std::string cookieId = cookies.get("KORVELSID", "");
    if (std::shared_ptr<WebSession> found = store_.Find(cookieId)) return found;
    std::shared_ptr<WebSession> session;
    try {
        session = store_.Create(ClientAddress(req));
    } catch (const std::exception& e) {
        LogError("", "", "IWServerControllerBaseNewSession", e.what());
        // No session, so no language but the product's own.
        SendHtml(
            resp, HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
            SimplePage("Servidor mal configurado",
                       "<p>El servidor no puede iniciar una sesión porque su configuración está "
                       "incompleta. El administrador encontrará la causa en el registro de errores.</p>"));
        return nullptr;
    }
    if (!session) {
        resp.setKeepAlive(false);
        resp.set("Retry-After", "60");
        SendHtml(resp, HTTPResponse::HTTP_TOO_MANY_REQUESTS,
                 SimplePage("Demasiadas sesiones",
                            "<p>Se abrieron demasiadas sesiones desde su dirección de red. "
                            "Inténtelo de nuevo en unos minutos.</p>"));
        return nullptr;
    }
    SetSessionCookie(resp, config_.UrlBase, session->Id(), secure);
    // An expired or unknown session starts again at the main page; so does a post that no
    // longer belongs to any session.
    const bool isPost = req.getMethod() == "POST";
    if (cookieId.empty() && !isPost) return session;
    if (isPost) Drain(req.stream(), 1 << 20);
    // A session this instance never ended is one it lost: the server restarted, or the
    // instance that held it stopped. Told, instead of a silent login page.
    const bool lost = !store_.WasEnded(cookieId);
    const std::string restarted = TextOf(
        session->Data(), "Msg026", "El servidor se reinició y su sesión se cerró; inicie sesión de nuevo.");
    // An upload is sent by the page script, which reads JSON: told in words, with the alert
    // waiting in the new session for the page it is led to. The same cause reads the same as
    // on a page.
    if (isPost && req.getContentType().compare(0, 19, "multipart/form-data") == 0) {
        const std::string text = lost && !cookieId.empty() ? restarted
                                 : session->Data()         ? session->Data()->SessionGoneMessage()
                                                           : SessionData().SessionGoneMessage();
        session->AddMessage(MessageKind::Alert, text);
        Poco::JSON::Object answer;
        answer.set("redirect", PageUrl(""));
        answer.set("error", text);
        resp.setKeepAlive(false);
        SendJson(resp, HTTPResponse::HTTP_UNAUTHORIZED, answer);
        return nullptr;
    }
    if (lost) session->AddMessage(MessageKind::Alert, restarted);
    Redirect(req, resp, PageUrl(""));
    return nullptr;
}

bool Application::MayReadOperations(const HTTPServerRequest& req) const {
    const std::string auth = req.get("Authorization", "");
    if (!config_.MetricsToken.empty() && auth.compare(0, 7, "Bearer ") == 0 &&
        SameSecret(auth.substr(7), config_.MetricsToken))
        return true;
    // A loopback client on this machine. A peer that is not a trusted proxy but forwards for
    // someone (a proxy on this machine nobody declared) does not make its clients local.
    return IsLoopbackAddress(ClientAddress(req)) &&
           (ViaTrustedProxy(req) || (!req.has("X-Forwarded-For") && !req.has("Forwarded")));
}

namespace {

std::string ConnectionMetrics(const ConnectionBook::Counters& c) {
    std::ostringstream out;
    auto counter = [&](const char* name, const char* help, const std::atomic<uint64_t>& value) {
        out << "# HELP " << name << " " << help << "\n# TYPE " << name << " counter\n"
            << name << " " << value.load() << "\n";
    };
    out << "# HELP korvel_refused_connections_total Connections closed as they arrived, by reason.\n"
           "# TYPE korvel_refused_connections_total counter\n"
        << "korvel_refused_connections_total{reason=\"per_client\"} " << c.RefusedPerClient.load() << "\n"
        << "korvel_refused_connections_total{reason=\"total\"} " << c.RefusedTotal.load() << "\n"
        << "korvel_refused_connections_total{reason=\"descriptors\"} " << c.RefusedDescriptors.load() << "\n";
    counter("korvel_evicted_connections_total",
            "Waiting connections closed to make room for a new one at MaxConnections.", c.Evicted);
    counter("korvel_failed_handshakes_total", "TLS handshakes that failed.", c.FailedHandshakes);
    counter("korvel_bad_framing_total",
            "Requests refused for their framing (400, 414, 431, 505), connection closed.", c.BadFraming);
    counter("korvel_unread_body_closes_total",
            "Answers that closed their connection because the request's body was left unread.",
            c.UnreadBodyCloses);
    counter("korvel_worker_failures_total", "Failures inside a worker outside any request's handling.",
            c.WorkerFailures);
    counter("korvel_accept_errors_total", "Failed accepts other than for lack of descriptors.",
            c.AcceptErrors);
    return out.str();
}

} // namespace

void Application::ServeOperations(const std::string& what, HTTPServerRequest& req, HTTPServerResponse& resp) {
    if (req.getMethod() != "GET" && req.getMethod() != "HEAD") {
        resp.set("Allow", "GET, HEAD");
        return SendText(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                        "GET or HEAD only\n");
    }
    const bool trusted = MayReadOperations(req);
    if (what == "health") return SendText(resp, HTTPResponse::HTTP_OK, "text/plain; charset=utf-8", "ok\n");
    if (what == "ready") {
        std::vector<std::string> problems;
        if (draining_) problems.push_back("stopping");
        if (!draining_ && readiness_) {
            try {
                problems = readiness_();
            } catch (const std::exception& e) {
                problems.push_back(e.what());
            }
        }
        if (problems.empty())
            return SendText(resp, HTTPResponse::HTTP_OK, "text/plain; charset=utf-8", "ready\n");
        // The reasons may name internal addresses: for the operator only.
        std::string text = "not ready\n";
        if (trusted)
            for (const auto& p : problems)
                text += p + "\n";
        return SendText(resp, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8", text);
    }
    if (!trusted)
        return SendText(resp, HTTPResponse::HTTP_FORBIDDEN, "text/plain; charset=utf-8",
                        "metrics are served to loopback clients or with the configured token\n");
    std::string text = metrics_.Render(
        {{"korvel_sessions", {"Live browser sessions.", static_cast<double>(store_.Count())}},
         {"korvel_draining", {"1 while the instance stops.", draining_ ? 1.0 : 0.0}},
         {"korvel_open_connections",
          {"Open client connections.", static_cast<double>(connections_->Total())}},
         {"korvel_idle_connections",
          {"Keep-alive connections waiting for their next request, without a thread.",
           static_cast<double>((http_ ? http_->IdleConnectionCount() : 0) +
                               (https_ ? https_->IdleConnectionCount() : 0))}},
         {"korvel_max_connections",
          {"Connections all clients may hold at once.", static_cast<double>(connections_->LimitTotal())}}});
    text += ConnectionMetrics(connections_->Counts());
    if (extraMetrics_) text += extraMetrics_();
    SendText(resp, HTTPResponse::HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", text);
}

void Application::ServeWebAppFile(const std::string& file, HTTPServerRequest& req, HTTPServerResponse& resp) {
    if (req.getMethod() != "GET" && req.getMethod() != "HEAD") {
        resp.set("Allow", "GET, HEAD");
        return SendText(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                        "GET or HEAD only\n");
    }
    const std::string version = AssetVersion(config_.AssetsDir);
    std::string body, contentType;
    if (file == "manifest.webmanifest") {
        body = WebAppManifest(config_.UrlBase, config_.DisplayName, config_.AssetsDir, version);
        contentType = "application/manifest+json";
    } else {
        const std::string source = AssetBytes(config_.AssetsDir, "service-worker.js");
        if (source.empty()) {
            const std::shared_ptr<WebSession> known = KnownSession(req);
            const std::string base = config_.UrlBase.empty() ? "/" : config_.UrlBase;
            return SendHtml(resp, HTTPResponse::HTTP_NOT_FOUND,
                            NotFoundPage(known ? known->Data() : nullptr, base));
        }
        // The page names its language in the address, so each language has its worker.
        std::string language;
        for (const auto& [name, value] : Poco::URI(req.getURI()).getQueryParameters())
            if (name == "lang") language = value;
        body = ServiceWorkerScript(source, config_.UrlBase, version, PageDocument::PageAssets(),
                                   OfflineTextsIn(language, config_.CatalogueText));
        contentType = "application/javascript; charset=utf-8";
    }
    // Checked again on every visit, so a new version or name reaches installed apps.
    resp.set("Cache-Control", "no-cache");
    const std::string encoding = ChooseContentEncoding(req.get("Accept-Encoding", ""), true);
    const std::string compressed = encoding.empty() ? "" : CompressBytes(body, encoding == "br", true);
    resp.set("Vary", "Accept-Encoding");
    if (!compressed.empty()) {
        resp.set("Content-Encoding", encoding);
        body = compressed;
    }
    resp.setStatusAndReason(HTTPResponse::HTTP_OK);
    resp.setContentType(contentType);
    resp.setContentLength64(body.size());
    std::ostream& out = resp.send();
    if (req.getMethod() != "HEAD") out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

namespace {

// The media type a file is shown with, by its extension; anything else is only saved. XML is
// shown as text: the browser then neither runs nor fetches anything it names.
std::pair<std::string, bool> ShownAs(const std::string& fileName) {
    const auto dot = fileName.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : Poco::toLower(fileName.substr(dot + 1));
    if (ext == "pdf") return {"application/pdf", true};
    if (ext == "jpg" || ext == "jpeg") return {"image/jpeg", true};
    if (ext == "png") return {"image/png", true};
    if (ext == "xml") return {"text/plain; charset=utf-8", true};
    return {"application/octet-stream", false};
}

// Content-Disposition with the name as a plain-ASCII fallback and exactly (RFC 6266, 5987).
std::string Disposition(const std::string& fileName, bool inlineShown) {
    std::string ascii, encoded;
    for (unsigned char c : fileName)
        ascii += (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '%' || c == ';')
                     ? '_'
                     : static_cast<char>(c);
    static const char* kHex = "0123456789ABCDEF";
    for (unsigned char c : fileName) {
        if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c))
            encoded += static_cast<char>(c);
        else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return std::string(inlineShown ? "inline" : "attachment") + "; filename=\"" + ascii +
           "\"; filename*=UTF-8''" + encoded;
}

} // namespace

void Application::ServeFile(WebSession& s, const std::string& spec, HTTPServerResponse& resp) {
    const auto first = spec.find('/');
    const auto second = first == std::string::npos ? first : spec.find('/', first + 1);
    // The instance is plain digits (no sign, no separator).
    const int instance = second == std::string::npos ? -1 : PlainNumber(spec.substr(0, first));
    Page* page = instance >= 0 ? s.FindInstance(instance) : nullptr;
    auto* files =
        page ? dynamic_cast<FileServer*>(page->FindControl(spec.substr(first + 1, second - first - 1)))
             : nullptr;
    const std::string base = config_.UrlBase.empty() ? "/" : config_.UrlBase;
    if (!files || !files->OnRequest || !files->Visible)
        return SendHtml(resp, HTTPResponse::HTTP_NOT_FOUND, NotFoundPage(s.Data(), base));
    std::string key;
    Poco::URI::decode(spec.substr(second + 1), key);
    std::ostream* out = nullptr;
    FileReply reply;
    reply.Begin = [&](const std::string& fileName, const std::string&) {
        if (out) return;
        const auto [mediaType, shown] = ShownAs(fileName);
        resp.setStatusAndReason(HTTPResponse::HTTP_OK);
        resp.setContentType(mediaType);
        resp.set("Content-Disposition", Disposition(fileName, shown));
        resp.set("Cache-Control", "private, no-store");
        // The file is shown on its own: it may load nothing, run nothing, and be framed by nobody.
        resp.set("Content-Security-Policy",
                 "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; object-src 'self'; "
                 "frame-ancestors 'none'");
        resp.setChunkedTransferEncoding(true);
        out = &resp.send();
    };
    reply.Write = [&](const char* data, size_t size) {
        if (!out) reply.Begin("", "");
        out->write(data, static_cast<std::streamsize>(size));
        if (!*out) throw std::runtime_error("The browser stopped reading the file");
    };
    const std::string pageName = page->Name();
    std::string shown;
    try {
        files->OnRequest(key, reply);
        if (out) out->flush();
        return;
    } catch (const lib::UserFacingError& e) {
        LogError(s.Id(), pageName, files->Name() + ".download", e.what());
        // Errors of the layers below speak English; their catalogue key gives the user's language.
        shown =
            e.TextKey().empty() || !s.Data() ? e.UserText() : s.Data()->ServerText(e.TextKey(), e.UserText());
    } catch (const std::exception& e) {
        const std::string reference = RandomHex(4);
        LogError(s.Id(), pageName, files->Name() + ".download", "[ref " + reference + "] " + e.what());
        shown = s.Data() ? s.Data()->FaultMessage(reference) : SessionData().FaultMessage(reference);
    }
    // Once the file has begun, the cut-off transfer is all the browser can be told.
    if (out) return;
    SendHtml(resp, HTTPResponse::HTTP_NOT_FOUND,
             SimplePage(TextOf(s.Data(), "Msg005", "Página no encontrada"),
                        "<p>" + HtmlEscape(shown) + "</p>", LanguageOf(s.Data())));
}

void Application::ShowPage(WebSession& s, const std::string& address, HTTPServerRequest& req,
                           HTTPServerResponse& resp, bool secure) {
    Page* page;
    // Right after a post the page is drawn again without its show handler running twice.
    if (s.RenderOnly && s.RenderOnly == s.Active() && s.RenderOnly->Address() == address) {
        page = s.RenderOnly;
        s.RunHandler(page, "OnRedraw", [page] { page->OnRedraw(); });
    } else
        page = s.ShowPage(address);
    s.RenderOnly = nullptr;
    s.FinishHandlers();
    Respond(s, req, resp, secure, page);
    s.DiscardFailedPages();
}

namespace {

// A post of the page script that takes the next page as its answer (one round trip per tap);
// a plain form post (no script) gets the redirect, and the browser asks for the page.
bool IsTap(const HTTPServerRequest& req) {
    return req.getMethod() == "POST" && req.get("X-Korvel-Tap", "") == "1";
}

// Pages shown within one tap: a show handler that sends the browser on is followed a few
// times, then the browser is told the address (as a redirect loop would end).
thread_local int tPagesShownForTap = 0;
constexpr int kMaxPagesShownForTap = 4;

// Below this size a page goes as it is: compressing would save less than a packet.
constexpr size_t kCompressPagesFrom = 2048;

} // namespace

void Application::SendPage(HTTPServerRequest& req, HTTPServerResponse& resp, const std::string& html) {
    const std::string encoding =
        html.size() < kCompressPagesFrom ? "" : ChooseContentEncoding(req.get("Accept-Encoding", ""), true);
    const std::string compressed = encoding.empty() ? "" : CompressBytes(html, encoding == "br", true);
    if (compressed.empty()) return SendHtml(resp, HTTPResponse::HTTP_OK, html);
    resp.set("Content-Encoding", encoding);
    resp.set("Vary", "Accept-Encoding");
    SendHtml(resp, HTTPResponse::HTTP_OK, compressed);
}

void Application::Redirect(HTTPServerRequest& req, HTTPServerResponse& resp, const std::string& location) {
    if (!IsTap(req)) return SendRedirect(resp, location);
    resp.set("X-Korvel-Redirect", location);
    resp.set("Cache-Control", "no-store");
    resp.setContentLength(0);
    resp.send();
}

void Application::Respond(WebSession& s, HTTPServerRequest& req, HTTPServerResponse& resp, bool secure,
                          Page* page) {
    if (!s.TerminateUrl().empty()) {
        store_.End(s);
        SetSessionCookie(resp, config_.UrlBase, "", secure);
        return Redirect(req, resp, s.TerminateUrl());
    }
    if (s.TakeRegenerateId()) {
        store_.RenewId(s);
        SetSessionCookie(resp, config_.UrlBase, s.Id(), secure);
    }
    const bool tap = IsTap(req) && tPagesShownForTap < kMaxPagesShownForTap;
    struct Count {
        bool On;
        ~Count() {
            if (On) --tPagesShownForTap;
        }
    } count{tap};
    if (tap) ++tPagesShownForTap;
    std::string redirect = s.TakePendingRedirect();
    // For a tap, the address is shown here as its own request would show it.
    if (!redirect.empty() && tap) return ShowPage(s, redirect, req, resp, secure);
    if (!redirect.empty()) return Redirect(req, resp, PageUrl(redirect));
    Page* active = s.Active();
    if (!active) {
        active = s.ShowPage(pages_.MainPage());
        s.FinishHandlers();
        const std::string again = s.TakePendingRedirect();
        if (!again.empty() && tap) return ShowPage(s, again, req, resp, secure);
        if (!again.empty()) return Redirect(req, resp, PageUrl(again));
    }
    if (page != active) {
        s.RenderOnly = active;
        if (tap) return ShowPage(s, active->Address(), req, resp, secure);
        return Redirect(req, resp, PageUrl(active->Address()));
    }
    // The address the page is shown at: the script puts it in the browser's address bar.
    if (IsTap(req)) resp.set("X-Korvel-Address", PageUrl(active->Address()));
    // A language chosen by this tap's handlers marks the page drawn in the same answer.
    NoteLanguage(s.Data());
    const std::string html = document_.Render(*active, s.FormToken(), s.TakeMessages());
    active->OnDrawn();
    SendPage(req, resp, html);
}

void Application::HandleEvent(WebSession& s, HTTPServerRequest& req, HTTPServerResponse& resp, bool secure) {
    // The limit holds for chunked bodies too: the body is read up to it, never further.
    if (req.hasContentLength() && static_cast<size_t>(req.getContentLength64()) > config_.MaxFormBytes)
        return SendFormTooLarge(resp, s.Data());
    std::string body;
    if (!ReadBounded(req.stream(), config_.MaxFormBytes, body)) return SendFormTooLarge(resp, s.Data());
    Poco::Net::HTMLForm form;
    form.setFieldLimit(200);
    try {
        std::istringstream in(body);
        form.load(req, in);
    } catch (const Poco::Exception&) {
        return SendBadRequest(resp, s.Data(), "Msg014", "No se pudo leer el formulario.");
    }
    const std::string event = form.get("_event", ""), arg = form.get("_arg", "");
    // The instance is plain digits (no sign, no separator).
    const int instance = PlainNumber(form.get("_page", ""));
    if (event.empty() || instance < 0)
        return SendBadRequest(resp, s.Data(), "Msg015", "El formulario no indica una página y un evento.");
    Page* page = s.FindInstance(instance);
    // Typed text is kept by the script whenever typing pauses or the page goes, not by a tap:
    // a save names no tap number and may come any number of times.
    const bool isSave = arg == "save";
    const int tap = PlainNumber(form.get("_tap", ""));
    // A forged post, one for a page that is no longer open, or a tap the page has already taken
    // (sent twice, replayed, made on an older view of the page) changes nothing.
    const bool genuine = form.get("_token", "") == s.FormToken() && page;
    if (!genuine || (!isSave && !page->TakeTap(tap))) {
        if (genuine) ++metrics_.StaleTaps;
        s.RenderOnly = s.Active();
        if (IsTap(req) && s.Active()) return ShowPage(s, s.Active()->Address(), req, resp, secure);
        return SendRedirect(resp, PageUrl(s.Active() ? s.Active()->Address() : ""));
    }
    for (Control* c : page->Controls())
        if (c->TakesPostedValue() && form.has(c->Name())) c->ApplyPostedValue(form.get(c->Name()));
    if (Control* c = page->FindControl(event))
        s.RunHandler(page, c->Name() + "." + arg, [&] { c->Dispatch(arg, arg); });
    s.FinishHandlers();
    Respond(s, req, resp, secure, nullptr);
    s.DiscardFailedPages();
}

} // namespace korvel::web
