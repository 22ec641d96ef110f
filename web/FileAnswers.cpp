// The files a page serves (a FileServer control): shown or saved by their type, named
// exactly, and isolated from the pages.
#include "lib/UserError.h"
#include "web/Application.h"
#include "web/Controls.h"
#include "web/HttpReplies.h"
#include "web/HttpRequests.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cctype>
#include <cstring>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace korvel::web {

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

} // namespace korvel::web
