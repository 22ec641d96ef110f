// <base>manifest.webmanifest and <base>service-worker.js, made from the assets and the
// catalogue (see WebApp.h); no session is made for them.
#include "web/Application.h"
#include "web/HttpReplies.h"
#include "web/StaticAssets.h"
#include "web/WebApp.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace korvel::web {

void Application::ServeWebAppFile(const std::string& file, HTTPServerRequest& req, HTTPServerResponse& resp) {
    if (req.getMethod() != "GET" && req.getMethod() != "HEAD") {
        resp.set("Allow", "GET, HEAD");
        return SendText(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                        "GET or HEAD only\n");
    }
    const std::string& version = assets_.Version();
    std::string body, contentType;
    if (file == "manifest.webmanifest") {
        body = WebAppManifest(config_.UrlBase, config_.DisplayName, config_.AssetsDir, version);
        contentType = "application/manifest+json";
    } else {
        const std::string source = assets_.Bytes("service-worker.js");
        if (source.empty()) {
            const std::shared_ptr<WebSession> known = KnownSession(req);
            const std::string base = config_.UrlBase.empty() ? "/" : config_.UrlBase;
            return SendHtml(resp, HTTPResponse::HTTP_NOT_FOUND,
                            NotFoundPage(known ? known->Data() : nullptr, base));
        }
        // The same script whatever its address asks (installed apps may still name a
        // language there, as their worker's address once did).
        body = ServiceWorkerScript(source, config_.UrlBase, version, PageDocument::PageAssets(),
                                   config_.Languages, config_.CatalogueText);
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

} // namespace korvel::web
