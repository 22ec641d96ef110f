// The answers of the pages: a page shown, an event run and answered with the page that is
// active afterwards (at once for a tap of the page script, by a redirect otherwise).
#include "web/Application.h"
#include "web/HttpReplies.h"
#include "web/HttpRequests.h"
#include "web/StaticAssets.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <map>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace korvel::web {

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

// The event the page script posts for the browser's Back (no control has a name that starts
// with an underscore).
constexpr const char* kBackEvent = "_back";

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

namespace {
// A post from a view of a record the session no longer shows at that address: the user is
// told, and what was typed there is kept for its own record, never applied to another.
void TellStaleView(WebSession& s, const std::string& urlBase, HTTPServerRequest& req,
                   const Poco::Net::HTMLForm& form) {
    const std::string record = form.get("_record", "");
    const std::string path = Poco::URI(req.getURI()).getPath();
    const std::string base = urlBase.empty() ? "/" : urlBase;
    if (record.empty() || path.compare(0, base.size(), base) != 0) return;
    Page* open = s.FindOpen(path.substr(base.size()));
    if (!open || open->RecordId() == record) return;
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : form)
        if (name.empty() || name.front() != '_') values[name] = value;
    std::string kept;
    s.RunHandler(open, "KeepInputOfRecord", [&] { kept = open->KeepInputOfRecord(record, values); });
    const std::string text =
        TextOf(s.Data(), "Msg038", "Esta página cambió desde que la abriste; se muestra como está ahora.");
    s.AddMessage(MessageKind::Alert, kept.empty() ? text : text + " " + kept);
}
} // namespace

void Application::HandleEvent(WebSession& s, HTTPServerRequest& req, HTTPServerResponse& resp, bool secure) {
    // The limit holds for chunked bodies too: the body is read up to it, never further.
    if (req.hasContentLength() && static_cast<size_t>(req.getContentLength64()) > config_.MaxFormBytes)
        return SendFormTooLarge(resp, s.Data());
    std::string body;
    if (!ReadBounded(req.stream(), config_.MaxFormBytes, body)) return SendFormTooLarge(resp, s.Data());
    Poco::Net::HTMLForm form;
    try {
        ReadEventForm(req, body, form);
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
        if (form.get("_token", "") == s.FormToken() && !page) TellStaleView(s, config_.UrlBase, req, form);
        s.RenderOnly = s.Active();
        if (IsTap(req) && s.Active()) return ShowPage(s, s.Active()->Address(), req, resp, secure);
        return SendRedirect(resp, PageUrl(s.Active() ? s.Active()->Address() : ""));
    }
    for (Control* c : page->Controls())
        if (c->TakesPostedValue() && form.has(c->Name())) c->ApplyPostedValue(form.get(c->Name()));
    if (event == kBackEvent) {
        // The browser's Back, sent by the page script from the page it leaves: the address it
        // went back to is a path under the URL base.
        const std::string to = form.get("_to", ""), base = config_.UrlBase.empty() ? "/" : config_.UrlBase;
        s.RunHandler(page, "Back", [&] {
            page->KeepTyped();
            if (to.compare(0, base.size(), base) == 0) s.GoBack(page, to.substr(base.size()));
        });
    } else if (Control* c = page->FindControl(event))
        s.RunHandler(page, c->Name() + "." + arg, [&] { c->Dispatch(arg, arg); });
    s.FinishHandlers();
    Respond(s, req, resp, secure, nullptr);
    s.DiscardFailedPages();
}

} // namespace korvel::web
