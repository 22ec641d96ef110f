#include "web/StaticAssets.h"

#include <Poco/Ascii.h>
#include <Poco/DeflatingStream.h>
#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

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

bool CompressibleAsset(const std::string& file) {
    const std::string ext = fs::path(file).extension().string();
    return ext == ".css" || ext == ".js" || ext == ".svg" || ext == ".html" || ext == ".json" ||
           ext == ".txt" || ext == ".ico" || ext == ".xml" || ext == ".webmanifest";
}

std::string ReadAssetFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open the asset " + file);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Cannot read the asset " + file);
    return bytes.str();
}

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
            sha1.update(ReadAssetFile(assetsDir + "/" + f));
        } catch (const std::exception&) {
            // An unreadable file is not served either; its name alone marks the version.
        }
    }
    return "v" + Poco::DigestEngine::digestToHex(sha1.digest()).substr(0, 12);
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

} // namespace korvel::web
