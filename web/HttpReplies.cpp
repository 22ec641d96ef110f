/*
 * Sends the web layer's own answers and sets the headers each answer carries. Each Send function
 * sets the status, the type, no-store caching and an exact Content-Length before calling send(),
 * so the text written is the whole framed body. Visible texts come from the session's catalogue
 * through TextOf, with Spanish fallbacks when there is no session. The fixed header values in
 * SetSecurityHeaders are static and built on first use only.
 */
#include "web/HttpReplies.h"

#include "web/Controls.h"
#include "web/WebSession.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <sstream>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerResponse;

namespace korvel::web {

namespace {
const char* kCookieName = "KORVELSID";
}

// jQuery 1.12 probes for focusin support by setting an inline handler whose whole text is
// "t" (never run); this hash allows exactly that text and no other inline script.
constexpr const char* kFeatureTestHandler = "sha256-47mKTaMaEn1L3m5DAz9muidMqw636xxw7EFAK/YnPdg=";

void SetSecurityHeaders(HTTPServerResponse& resp, bool secure) {
    // The same for every answer: made once.
    static const std::string policy = "default-src 'self'; script-src 'self' 'unsafe-hashes' '" +
                                      std::string(kFeatureTestHandler) +
                                      "'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                                      "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
    // Built from kKeepAliveSeconds, for example "timeout=5".
    static const std::string keepAlive = "timeout=" + std::to_string(kKeepAliveSeconds);
    static const std::string contentTypeOptions = "nosniff", frameOptions = "DENY",
                             referrerPolicy = "same-origin", transportSecurity = "max-age=31536000";
    resp.set("Content-Security-Policy", policy);
    resp.set("X-Content-Type-Options", contentTypeOptions);
    resp.set("X-Frame-Options", frameOptions);
    resp.set("Referrer-Policy", referrerPolicy);
    resp.set("Keep-Alive", keepAlive);
    // Strict-Transport-Security is only sent on secure answers; browsers ignore it when it arrives
    // over plain HTTP.
    if (secure) resp.set("Strict-Transport-Security", transportSecurity);
}

std::string PageUrl(const std::string& urlBase, const std::string& address) {
    // A non-empty base is joined without adding a separator, so "/app/" and "orders" give
    // "/app/orders". An empty base gives "/orders".
    return urlBase.empty() ? "/" + address : urlBase + address;
}

std::string TextOf(const SessionData* data, const std::string& key, const std::string& fallback) {
    return data ? data->ServerText(key, fallback) : fallback;
}

std::string LanguageOf(const SessionData* data) {
    return data ? data->HtmlLanguage() : "es";
}

void NoteLanguage(SessionData* data) {
    if (data) data->NoteLanguage();
}

std::string SimplePage(const std::string& title, const std::string& bodyHtml, const std::string& lang) {
    // The language and title are escaped here, but bodyHtml is inserted as it is, so callers must
    // escape their own texts, as each caller in this file does.
    return "<!DOCTYPE html><html lang=\"" + HtmlEscape(lang) +
           "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width, initial-scale=1\"><title>" +
           HtmlEscape(title) +
           "</title><style>body{font-family:sans-serif;margin:2em;}</style></head><body><h1>" +
           HtmlEscape(title) + "</h1>" + bodyHtml + "</body></html>";
}

void SendHtml(HTTPServerResponse& resp, HTTPResponse::HTTPStatus status, const std::string& html) {
    resp.setStatusAndReason(status);
    resp.setContentType("text/html; charset=utf-8");
    resp.set("Cache-Control", "no-store");
    // The length is set from the finished HTML before send(), so the head can state it exactly.
    resp.setContentLength(static_cast<std::streamsize>(html.size()));
    resp.send() << html;
}

void SendRedirect(HTTPServerResponse& resp, const std::string& location) {
    // 303 makes the browser follow the redirect with a GET. The zero length frames an empty body.
    resp.setStatusAndReason(HTTPResponse::HTTP_SEE_OTHER);
    resp.set("Location", location);
    resp.set("Cache-Control", "no-store");
    resp.setContentLength(0);
    resp.send();
}

void SendJson(HTTPServerResponse& resp, HTTPResponse::HTTPStatus status, const Poco::JSON::Object& obj) {
    std::ostringstream s;
    // The JSON is written to a string first, so its length is known before the head goes.
    obj.stringify(s);
    resp.setStatusAndReason(status);
    resp.setContentType("application/json; charset=utf-8");
    resp.set("Cache-Control", "no-store");
    resp.setContentLength(static_cast<std::streamsize>(s.str().size()));
    resp.send() << s.str();
}

void SetSessionCookie(HTTPServerResponse& resp, const std::string& urlBase, const std::string& id,
                      bool secure) {
    const std::string path = urlBase.empty() ? "/" : urlBase;
    // An empty id sends Max-Age=0, which deletes the cookie. Path limits the cookie to the URL
    // base. HttpOnly keeps it from scripts. Secure is added only when the answer goes over HTTPS.
    resp.add("Set-Cookie", std::string(kCookieName) + "=" + id + "; Path=" + path +
                               (id.empty() ? "; Max-Age=0" : "") + "; HttpOnly; SameSite=Lax" +
                               (secure ? "; Secure" : ""));
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

void SendText(Poco::Net::HTTPServerResponse& resp, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& contentType, const std::string& text) {
    resp.setStatusAndReason(status);
    resp.setContentType(contentType);
    resp.set("Cache-Control", "no-store");
    resp.setContentLength(static_cast<std::streamsize>(text.size()));
    resp.send() << text;
}

void SendBadRequest(Poco::Net::HTTPServerResponse& resp, const SessionData* data, const char* whyKey,
                    const std::string& why) {
    SendHtml(resp, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
             SimplePage(TextOf(data, "Msg003", "Solicitud incorrecta"),
                        "<p>" + HtmlEscape(TextOf(data, whyKey, why)) + "</p>", LanguageOf(data)));
}

void SendFormTooLarge(Poco::Net::HTTPServerResponse& resp, const SessionData* data) {
    // The connection closes after this answer, so the unread rest of the oversized form can never
    // be taken for the next request.
    resp.setKeepAlive(false);
    SendHtml(resp, Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE,
             SimplePage(TextOf(data, "Msg012", "Solicitud demasiado grande"),
                        "<p>" +
                            HtmlEscape(TextOf(data, "Msg013",
                                              "El formulario es más grande de lo que acepta el "
                                              "servidor.")) +
                            "</p>",
                        LanguageOf(data)));
}

std::string NotFoundPage(const SessionData* data, const std::string& base) {
    // The base is escaped because it stands inside the href attribute.
    return SimplePage(TextOf(data, "Msg005", "Página no encontrada"),
                      "<p>" + HtmlEscape(TextOf(data, "Msg006", "No hay ninguna página en esta dirección.")) +
                          "</p><p><a href=\"" + HtmlEscape(base) + "\">" +
                          HtmlEscape(TextOf(data, "Msg007", "Ir a la página principal")) + "</a></p>",
                      LanguageOf(data));
}

} // namespace korvel::web
