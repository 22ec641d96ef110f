#include "web/StaticAssets.h"

#include "web/HttpReplies.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace korvel::web {

namespace {

// Asset names are ours: nothing in them needs percent-encoding, so any "%" (an encoded
// "/", "\", "." or NUL among them), a backslash or an empty or dot segment is refused
// before the path reaches the file system.
bool PlainAssetPath(const std::string& path) {
    if (path.empty() || path.size() > 512) return false;
    size_t segmentStart = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (i == segmentStart || path[segmentStart] == '.') return false;
            segmentStart = i + 1;
            continue;
        }
        const char c = path[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.';
        if (!plain) return false;
    }
    return true;
}

} // namespace

std::string ResolveAsset(const std::string& assetsDir, const std::string& rawPath) {
    if (assetsDir.empty() || !PlainAssetPath(rawPath)) return "";
    std::error_code ec;
    const fs::path root = fs::canonical(assetsDir, ec);
    if (ec) return "";
    // Links are followed, and whatever they lead to must still lie inside the folder.
    const fs::path file = fs::canonical(root / rawPath, ec);
    if (ec) return "";
    auto r = root.begin();
    auto f = file.begin();
    for (; r != root.end(); ++r, ++f)
        if (f == file.end() || *r != *f) return "";
    if (f == file.end() || !fs::is_regular_file(file, ec)) return "";
    return file.string();
}

std::string AssetContentType(const std::string& file) {
    const std::string ext = fs::path(file).extension().string();
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".js") return "application/javascript; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".gif") return "image/gif";
    if (ext == ".ico") return "image/x-icon";
    return "application/octet-stream";
}

void ServeAsset(const std::string& assetsDir, const std::string& rawPath, Poco::Net::HTTPServerRequest& req,
                Poco::Net::HTTPServerResponse& resp) {
    using Poco::Net::HTTPResponse;
    if (req.getMethod() != "GET" && req.getMethod() != "HEAD") {
        resp.set("Allow", "GET, HEAD");
        return SendHtml(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, SimplePage("Método no permitido", ""));
    }
    const std::string file = ResolveAsset(assetsDir, rawPath);
    // Files are asked for by pages, not by people: these answers speak the design's language.
    if (file.empty())
        return SendHtml(
            resp, HTTPResponse::HTTP_NOT_FOUND,
            SimplePage("Archivo no encontrado", "<p>No hay ningún archivo en esta dirección.</p>"));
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

} // namespace korvel::web
