#pragma once
// The answers the web layer sends itself: small HTML pages, redirects, JSON, the session
// cookie, and the headers every answer carries.
#include <Poco/Net/HTTPResponse.h>

#include <string>

namespace Poco {
namespace JSON {
class Object;
}
namespace Net {
class HTTPServerResponse;
}
} // namespace Poco

namespace korvel::web {

class SessionData;

// The session's text for the key; the fallback (Spanish, the product's own language) when
// there is no session or it cannot tell.
std::string TextOf(const SessionData* data, const std::string& key, const std::string& fallback);
// The HTML language of the session's pages; "es" without a session.
std::string LanguageOf(const SessionData* data);
// SessionData::NoteLanguage, when there is a session.
void NoteLanguage(SessionData* data);

// How long the server keeps an idle connection open; advertised so that clients do not
// reuse a connection the server is about to close.
constexpr int kKeepAliveSeconds = 5;
// How much longer than advertised the server actually keeps it.
constexpr int kKeepAliveGraceSeconds = 2;

// Headers of every answer: a strict content policy (scripts and styles from the server
// only; inline style attributes stay allowed for texts that carry colours), no sniffing,
// no framing, no referrer beyond this site; HSTS over HTTPS.
void SetSecurityHeaders(Poco::Net::HTTPServerResponse& resp, bool secure);

// The address of a page under the URL base ("" for the main page).
std::string PageUrl(const std::string& urlBase, const std::string& address);

std::string SimplePage(const std::string& title, const std::string& bodyHtml, const std::string& lang = "es");
void SendHtml(Poco::Net::HTTPServerResponse& resp, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& html);
void SendRedirect(Poco::Net::HTTPServerResponse& resp, const std::string& location);
void SendJson(Poco::Net::HTTPServerResponse& resp, Poco::Net::HTTPResponse::HTTPStatus status,
              const Poco::JSON::Object& obj);

// The session cookie under the URL base; an empty id removes it.
void SetSessionCookie(Poco::Net::HTTPServerResponse& resp, const std::string& urlBase, const std::string& id,
                      bool secure);

// A message on one line whatever it holds: a line break in a message (a file name, a
// backend's answer) must not forge another entry in a log or the journal.
std::string OneLine(std::string text);

// Plain text that is never cached (the operations routes, the web-app files' refusals).
void SendText(Poco::Net::HTTPServerResponse& resp, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& contentType, const std::string& text);

// The layer's own refusals, in the language of the session (data may be null: Spanish). The
// keys are those of the catalogue's [Server] section: 400 with the reason's text (whyKey,
// or why where the catalogue has none), 413 for a form over the limit (the connection then
// closes), and the page of a 404.
void SendBadRequest(Poco::Net::HTTPServerResponse& resp, const SessionData* data, const char* whyKey,
                    const std::string& why);
void SendFormTooLarge(Poco::Net::HTTPServerResponse& resp, const SessionData* data);
std::string NotFoundPage(const SessionData* data, const std::string& base);

} // namespace korvel::web
