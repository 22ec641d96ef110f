// Which session a request belongs to: the one its cookie names, or a new one; a post or an
// upload for a session that is gone starts over at the main page, told why.
#include "web/Application.h"
#include "web/ClientAddresses.h"
#include "web/Html.h"
#include "web/HttpReplies.h"
#include "web/HttpRequests.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/String.h>
#include <Poco/TextIterator.h>
#include <Poco/URI.h>
#include <Poco/UTF8Encoding.h>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace korvel::web {

namespace {

// What a page says a gone request was (a button's caption, a file's name), fit to quote in a
// message: valid UTF-8 without control characters, at most 100 characters.
std::string ActionName(const std::string& raw) {
    Poco::UTF8Encoding utf8;
    std::string text;
    for (Poco::TextIterator it(raw, utf8), end(raw); it != end; ++it) {
        const int c = *it;
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) continue; // invalid bytes are negative
        unsigned char bytes[4];
        text.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(utf8.convert(c, bytes, 4)));
    }
    return Utf8Prefix(text, 100, 400);
}

} // namespace

std::shared_ptr<WebSession> Application::KnownSession(HTTPServerRequest& req) {
    Poco::Net::NameValueCollection cookies;
    req.getCookies(cookies);
    return store_.Find(cookies.get("KORVELSID", ""));
}

std::shared_ptr<WebSession> Application::SessionOf(HTTPServerRequest& req, HTTPServerResponse& resp,
                                                   bool secure, bool postOpensSession) {
    Poco::Net::NameValueCollection cookies;
    req.getCookies(cookies);
    const std::string cookieId = cookies.get("KORVELSID", "");
    if (std::shared_ptr<WebSession> found = store_.Find(cookieId)) return found;
    // A post from another site's page makes no session: the browser withholds the user's
    // cookie from it, and a new session's cookie would replace that one and log the user out.
    if (req.getMethod() == "POST" && FromAnotherSite(req)) {
        Drain(req.stream(), 1 << 20);
        SendRedirect(resp, config_.UrlBase.empty() ? "/" : config_.UrlBase);
        return nullptr;
    }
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
    // A new session reads the offered language the browser prefers; after a tap, the page's.
    std::string language = req.get("Accept-Language", "");
    // An expired or unknown session starts again at the main page; so does a post that no
    // longer belongs to any session.
    const bool isPost = req.getMethod() == "POST";
    if (cookieId.empty() && !isPost) {
        if (SessionData* data = session->Data()) data->StartInLanguage(language);
        return session;
    }
    if (isPost && postOpensSession) {
        if (SessionData* data = session->Data()) {
            data->StartInLanguage(language);
            // The user who comes back may go on where the expired session was.
            if (!cookieId.empty()) data->ResumeFrom(store_.TakeJourneyNote(cookieId));
        }
        return session;
    }
    // What the tap was, as the page named it, to say that it was not done.
    std::string action;
    if (isPost && req.getContentType().compare(0, 33, "application/x-www-form-urlencoded") == 0) {
        std::string body;
        if (ReadBounded(req.stream(), config_.MaxFormBytes, body)) {
            Poco::Net::HTMLForm form;
            try {
                ReadEventForm(req, body, form);
                action = ActionName(form.get("_label", ""));
                if (form.has("_lang")) language = form.get("_lang");
            } catch (const Poco::Exception&) {
                action.clear();
            }
        }
    }
    if (isPost) Drain(req.stream(), 1 << 20);
    if (SessionData* data = session->Data()) data->StartInLanguage(language);
    // The user who comes back may go on where the expired session was.
    if (SessionData* data = session->Data(); data && !cookieId.empty())
        data->ResumeFrom(store_.TakeJourneyNote(cookieId));
    NoteLanguage(session->Data());
    // A session this instance never ended is one it lost: the server restarted, or the
    // instance that held it stopped. Told, instead of a silent login page.
    const bool lost = !store_.WasEnded(cookieId);
    const std::string restarted = TextOf(
        session->Data(), "Msg026", "El servidor se reinició y su sesión se cerró; inicie sesión de nuevo.");
    // An upload is sent by the page script, which reads JSON: told in words, with the alert
    // waiting in the new session for the page it is led to. The same cause reads the same as
    // on a page.
    if (isPost && req.getContentType().compare(0, 19, "multipart/form-data") == 0) {
        std::string text = lost && !cookieId.empty() ? restarted
                           : session->Data()         ? session->Data()->SessionGoneMessage()
                                                     : SessionData().SessionGoneMessage();
        // The page script names the file it sent: "«factura.pdf» no se adjuntó."
        std::string fileName;
        try {
            Poco::URI::decode(req.get("X-Korvel-Label", ""), fileName);
        } catch (const Poco::Exception&) {
            fileName.clear();
        }
        if (fileName = ActionName(fileName); !fileName.empty())
            text += " " + Poco::replace(TextOf(session->Data(), "Msg039", "«%1» no se adjuntó."),
                                        std::string("%1"), fileName);
        session->AddMessage(MessageKind::Alert, text);
        Poco::JSON::Object answer;
        answer.set("redirect", PageUrl(""));
        answer.set("error", text);
        resp.setKeepAlive(false);
        SendJson(resp, HTTPResponse::HTTP_UNAUTHORIZED, answer);
        return nullptr;
    }
    // A tap says what was not done: "«Enviar Solicitud» no se realizó."
    const std::string notDone =
        action.empty() ? ""
                       : " " + Poco::replace(TextOf(session->Data(), "Msg037", "«%1» no se realizó."),
                                             std::string("%1"), action);
    if (lost)
        session->AddMessage(MessageKind::Alert, restarted + notDone);
    else if (!notDone.empty() && isPost)
        session->AddMessage(MessageKind::Alert,
                            TextOf(session->Data(), "Msg002", "La sesión expiró; inicie sesión de nuevo.") +
                                notDone);
    Redirect(req, resp, PageUrl(""));
    return nullptr;
}

} // namespace korvel::web
