#include "web/AssetFolder.h"

#include "web/HttpReplies.h"
#include "web/StaticAssets.h"

#include <Poco/Base64Encoder.h>
#include <Poco/DigestEngine.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/SHA1Engine.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <sstream>

namespace fs = std::filesystem;

namespace korvel::web {

namespace {

// Files up to this size are kept in memory with their compressed forms; larger ones are
// sent from the disk as they are.
constexpr uintmax_t kMaxKeptAssetBytes = 4u << 20;

std::string Sha1Hex(const std::string& bytes) {
    Poco::SHA1Engine sha1;
    sha1.update(bytes);
    return Poco::DigestEngine::digestToHex(sha1.digest());
}

// Whether an If-None-Match list names the tag (weak comparison, "*" matches anything).
bool TagListed(const std::string& ifNoneMatch, const std::string& tag) {
    Poco::StringTokenizer tags(ifNoneMatch, ",",
                               Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (std::string t : tags) {
        if (t == "*") return true;
        if (t.compare(0, 2, "W/") == 0) t = t.substr(2);
        if (t == tag) return true;
    }
    return false;
}

// A leading "v" and 12 hex digits: the version segment of a versioned address.
bool IsVersionSegment(const std::string& segment) {
    return segment.size() == 13 && segment[0] == 'v' &&
           std::all_of(segment.begin() + 1, segment.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

AssetFolder::AssetFolder(std::string dir) : dir_(std::move(dir)), version_(AssetVersion(dir_)) {}

std::string AssetFolder::VersionedPath(const std::string& file) const {
    return "assets/" + version_ + "/" + file;
}

// The kept form of the file, read again when its time or size changed.
std::shared_ptr<const AssetFolder::KeptAsset> AssetFolder::Kept(const std::string& file) const {
    std::error_code ec;
    const auto modified = fs::last_write_time(file, ec);
    const auto size = fs::file_size(file, ec);
    if (ec || size > kMaxKeptAssetBytes) return nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = kept_.find(file);
        if (it != kept_.end() && it->second->Modified == modified && it->second->Size == size)
            return it->second;
    }
    // Compressed outside the lock: two first requests may both do it, and one result stays.
    auto kept = std::make_shared<KeptAsset>();
    kept->Modified = modified;
    kept->Bytes = ReadAssetFile(file);
    kept->Size = kept->Bytes.size();
    if (kept->Size != size) return nullptr; // changing under our feet: send it from the disk
    if (CompressibleAsset(file)) {
        kept->Brotli = CompressBytes(kept->Bytes, true);
        kept->Gzip = CompressBytes(kept->Bytes, false);
    }
    kept->Tag = Sha1Hex(kept->Bytes).substr(0, 20);
    std::lock_guard<std::mutex> lock(mutex_);
    kept_[file] = kept;
    return kept;
}

std::string AssetFolder::DataAddress(const std::string& file) const {
    const std::string path = ResolveAsset(dir_, file);
    if (path.empty()) return "";
    try {
        std::ostringstream encoded;
        Poco::Base64Encoder base64(encoded);
        base64.rdbuf()->setLineLength(0);
        base64 << ReadAssetFile(path);
        base64.close();
        return "data:" + AssetContentType(path) + ";base64," + encoded.str();
    } catch (const std::exception&) {
        return "";
    }
}

std::string AssetFolder::Bytes(const std::string& file) const {
    const std::string path = ResolveAsset(dir_, file);
    if (path.empty()) return "";
    if (const auto kept = Kept(path)) return kept->Bytes;
    try {
        return ReadAssetFile(path);
    } catch (const std::exception&) {
        return "";
    }
}

void AssetFolder::Serve(const std::string& rawPath, Poco::Net::HTTPServerRequest& req,
                        Poco::Net::HTTPServerResponse& resp) const {
    using Poco::Net::HTTPResponse;
    if (req.getMethod() != "GET" && req.getMethod() != "HEAD") {
        resp.set("Allow", "GET, HEAD");
        return SendHtml(resp, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, SimplePage("Método no permitido", ""));
    }
    // "<version>/<file>": the version of this run's files is kept for a year; another version
    // (a page from before a deployment) gets today's file, checked again like any other.
    std::string path = rawPath;
    bool versioned = false;
    const auto slash = rawPath.find('/');
    if (slash != std::string::npos && IsVersionSegment(rawPath.substr(0, slash))) {
        versioned = rawPath.compare(0, slash, version_) == 0;
        path = rawPath.substr(slash + 1);
    }
    const std::string file = ResolveAsset(dir_, path);
    // Files are asked for by pages, not by people: these answers speak the design's language.
    if (file.empty())
        return SendHtml(
            resp, HTTPResponse::HTTP_NOT_FOUND,
            SimplePage("Archivo no encontrado", "<p>No hay ningún archivo en esta dirección.</p>"));
    resp.set("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "public, max-age=3600");
    const auto kept = Kept(file);
    if (!kept) {
        if (req.getMethod() == "HEAD") {
            std::error_code ec;
            resp.setContentType(AssetContentType(file));
            resp.setContentLength64(static_cast<Poco::UInt64>(fs::file_size(file, ec)));
            resp.send();
            return;
        }
        return resp.sendFile(file, AssetContentType(file));
    }
    const std::string encoding =
        kept->Brotli.empty() && kept->Gzip.empty()
            ? ""
            : ChooseContentEncoding(req.get("Accept-Encoding", ""), !kept->Brotli.empty());
    const std::string& body = encoding == "br" ? kept->Brotli : encoding == "gzip" ? kept->Gzip : kept->Bytes;
    const std::string tag = "\"" + kept->Tag + (encoding.empty() ? "" : "-" + encoding) + "\"";
    if (!kept->Brotli.empty() || !kept->Gzip.empty()) resp.set("Vary", "Accept-Encoding");
    resp.set("ETag", tag);
    if (TagListed(req.get("If-None-Match", ""), tag)) {
        resp.setStatusAndReason(HTTPResponse::HTTP_NOT_MODIFIED);
        resp.send();
        return;
    }
    resp.setContentType(AssetContentType(file));
    if (!encoding.empty()) resp.set("Content-Encoding", encoding);
    resp.setContentLength64(body.size());
    std::ostream& out = resp.send();
    if (req.getMethod() != "HEAD") out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

} // namespace korvel::web
