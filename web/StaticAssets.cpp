#include "web/StaticAssets.h"

#include "web/HttpReplies.h"

#include <Poco/Ascii.h>
#include <Poco/Base64Encoder.h>
#include <Poco/DeflatingStream.h>
#include <Poco/DigestEngine.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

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

// Files up to this size are kept in memory with their compressed forms; larger ones are
// sent from the disk as they are.
constexpr uintmax_t kMaxKeptAssetBytes = 4u << 20;

bool Compressible(const std::string& file) {
    const std::string ext = fs::path(file).extension().string();
    return ext == ".css" || ext == ".js" || ext == ".svg" || ext == ".html" || ext == ".json" ||
           ext == ".txt" || ext == ".ico" || ext == ".xml" || ext == ".webmanifest";
}

std::string ReadWholeFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open the asset " + file);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read the asset " + file);
    return bytes.str();
}

std::string Sha1Hex(const std::string& bytes) {
    Poco::SHA1Engine sha1;
    sha1.update(bytes);
    return Poco::DigestEngine::digestToHex(sha1.digest());
}

// One asset as it is sent: its bytes, their compressed forms (empty when not worth it) and
// the ETag, taken from the bytes so that every instance gives the same one.
struct KeptAsset {
    fs::file_time_type Modified;
    uintmax_t Size = 0;
    std::string Bytes, Brotli, Gzip, Tag;
};

std::mutex gKeptAssetsMutex;
std::unordered_map<std::string, std::shared_ptr<const KeptAsset>> gKeptAssets;
std::map<std::string, std::string> gAssetVersions;
std::string gServedAssetVersion;

// The kept form of the file, read again when its time or size changed.
std::shared_ptr<const KeptAsset> KeptAssetOf(const std::string& file) {
    std::error_code ec;
    const auto modified = fs::last_write_time(file, ec);
    const auto size = fs::file_size(file, ec);
    if (ec || size > kMaxKeptAssetBytes) return nullptr;
    {
        std::lock_guard<std::mutex> lock(gKeptAssetsMutex);
        auto it = gKeptAssets.find(file);
        if (it != gKeptAssets.end() && it->second->Modified == modified && it->second->Size == size)
            return it->second;
    }
    // Compressed outside the lock: two first requests may both do it, and one result stays.
    auto kept = std::make_shared<KeptAsset>();
    kept->Modified = modified;
    kept->Bytes = ReadWholeFile(file);
    kept->Size = kept->Bytes.size();
    if (kept->Size != size) return nullptr; // changing under our feet: send it from the disk
    if (Compressible(file)) {
        kept->Brotli = CompressBytes(kept->Bytes, true);
        kept->Gzip = CompressBytes(kept->Bytes, false);
    }
    kept->Tag = Sha1Hex(kept->Bytes).substr(0, 20);
    std::lock_guard<std::mutex> lock(gKeptAssetsMutex);
    gKeptAssets[file] = kept;
    return kept;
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

std::string CompressBytes(const std::string& bytes, bool preferBrotli, bool quick) {
    std::string out;
    if (preferBrotli) {
        size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
        if (size == 0) return "";
        out.resize(size);
        // Pages are compressed on every view: the fastest quality costs about a tenth of
        // quality 5 in server time for some 300 more bytes of a 5 KB page.
        if (!BrotliEncoderCompress(quick ? 1 : BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                   bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                   reinterpret_cast<uint8_t*>(out.data())))
            return "";
        out.resize(size);
    } else {
        std::ostringstream compressed;
        Poco::DeflatingOutputStream gzip(compressed, Poco::DeflatingStreamBuf::STREAM_GZIP, quick ? 1 : 9);
        gzip.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        gzip.close();
        out = compressed.str();
    }
    return out.size() * 10 <= bytes.size() * 9 ? out : "";
}

namespace {
// A qvalue in thousandths (RFC 9110: "0" to "1", at most three decimals); -1 when it is none.
int QValue(const std::string& text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
    int value = text[0] == '1' ? 1000 : 0;
    if (text.size() == 1) return value;
    if (text[1] != '.' || text.size() > 5) return -1;
    int scale = 100;
    for (size_t i = 2; i < text.size(); ++i, scale /= 10) {
        if (!Poco::Ascii::isDigit(text[i])) return -1;
        value += (text[i] - '0') * scale;
    }
    return value > 1000 ? -1 : value;
}
} // namespace

std::string ChooseContentEncoding(const std::string& acceptEncoding, bool brotliAvailable) {
    // Weights in thousandths; -1: not named. A coding named more than once takes its lowest
    // weight, so a "q=0" anywhere refuses it.
    int br = -1, gzip = -1, any = -1;
    const auto weigh = [](int& weight, int q) { weight = weight < 0 ? q : std::min(weight, q); };
    Poco::StringTokenizer codings(acceptEncoding, ",",
                                  Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& coding : codings) {
        Poco::StringTokenizer parts(coding, ";", Poco::StringTokenizer::TOK_TRIM);
        const std::string name = Poco::toLower(parts[0]);
        int q = 1000;
        for (size_t i = 1; i < parts.count(); ++i) {
            const auto eq = parts[i].find('=');
            if (eq == std::string::npos || Poco::toLower(Poco::trim(parts[i].substr(0, eq))) != "q") continue;
            // A weight that is no qvalue accepts nothing: identity is always there to fall back on.
            q = std::max(QValue(Poco::trim(parts[i].substr(eq + 1))), 0);
        }
        if (name == "br") weigh(br, q);
        if (name == "gzip" || name == "x-gzip") weigh(gzip, q);
        if (name == "*") weigh(any, q);
    }
    // "*" stands for every coding not named.
    if (br < 0) br = std::max(any, 0);
    if (gzip < 0) gzip = std::max(any, 0);
    if (!brotliAvailable) br = 0;
    // Brotli when the browser likes it at least as well: it is the smaller.
    if (br > 0 && br >= gzip) return "br";
    return gzip > 0 ? "gzip" : "";
}

std::string AssetVersion(const std::string& assetsDir) {
    {
        std::lock_guard<std::mutex> lock(gKeptAssetsMutex);
        auto it = gAssetVersions.find(assetsDir);
        if (it != gAssetVersions.end()) return gServedAssetVersion = it->second;
    }
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(assetsDir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec))
            files.push_back(fs::relative(it->path(), assetsDir, ec).generic_string());
    std::sort(files.begin(), files.end());
    Poco::SHA1Engine sha1;
    for (const auto& f : files) {
        sha1.update(f);
        sha1.update('\0');
        try {
            sha1.update(ReadWholeFile(assetsDir + "/" + f));
        } catch (const std::exception&) {
            // An unreadable file is not served either; its name alone marks the version.
        }
    }
    const std::string version = "v" + Poco::DigestEngine::digestToHex(sha1.digest()).substr(0, 12);
    std::lock_guard<std::mutex> lock(gKeptAssetsMutex);
    return gServedAssetVersion = gAssetVersions.emplace(assetsDir, version).first->second;
}

std::string VersionedAssetPath(const std::string& file) {
    std::lock_guard<std::mutex> lock(gKeptAssetsMutex);
    return "assets/" + (gServedAssetVersion.empty() ? "" : gServedAssetVersion + "/") + file;
}

std::string AssetDataAddress(const std::string& assetsDir, const std::string& file) {
    const std::string path = ResolveAsset(assetsDir, file);
    if (path.empty()) return "";
    try {
        std::ostringstream encoded;
        Poco::Base64Encoder base64(encoded);
        base64.rdbuf()->setLineLength(0);
        base64 << ReadWholeFile(path);
        base64.close();
        return "data:" + AssetContentType(path) + ";base64," + encoded.str();
    } catch (const std::exception&) {
        return "";
    }
}

std::string AssetBytes(const std::string& assetsDir, const std::string& file) {
    const std::string path = ResolveAsset(assetsDir, file);
    if (path.empty()) return "";
    if (const auto kept = KeptAssetOf(path)) return kept->Bytes;
    try {
        return ReadWholeFile(path);
    } catch (const std::exception&) {
        return "";
    }
}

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
    // "<version>/<file>": the version of this run's files is kept for a year; another version
    // (a page from before a deployment) gets today's file, checked again like any other.
    std::string path = rawPath;
    bool versioned = false;
    const auto slash = rawPath.find('/');
    if (slash != std::string::npos && IsVersionSegment(rawPath.substr(0, slash))) {
        versioned = rawPath.compare(0, slash, AssetVersion(assetsDir)) == 0;
        path = rawPath.substr(slash + 1);
    }
    const std::string file = ResolveAsset(assetsDir, path);
    // Files are asked for by pages, not by people: these answers speak the design's language.
    if (file.empty())
        return SendHtml(
            resp, HTTPResponse::HTTP_NOT_FOUND,
            SimplePage("Archivo no encontrado", "<p>No hay ningún archivo en esta dirección.</p>"));
    resp.set("Cache-Control", versioned ? "public, max-age=31536000, immutable" : "public, max-age=3600");
    const auto kept = KeptAssetOf(file);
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
