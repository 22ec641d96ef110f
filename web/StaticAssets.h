#pragma once
// Static files under the URL base's "assets/": which request paths name a file that may
// be served, the media type each file is sent with, and the answer: compressed where the
// browser takes it, validated by ETag, kept by the browser for good at versioned addresses.
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace korvel::web {

// The file inside assetsDir that the raw (still percent-encoded) path after "assets/"
// names, or "" when that path must not be served: anything but plain names of letters,
// digits, "-", "_" and "." separated by single "/", a segment that starts with ".", or a
// file that is not a regular file inside the folder once links are resolved.
std::string ResolveAsset(const std::string& assetsDir, const std::string& rawPath);

std::string AssetContentType(const std::string& file);

// The version of the folder's contents: "v" and 12 hex digits of a digest over every file's
// name and bytes, so instances built from the same files agree, and any change gives new
// addresses. Computed once per folder and process; the folder last asked for is the one the
// server serves (see VersionedAssetPath).
std::string AssetVersion(const std::string& assetsDir);

// The address of an asset relative to the URL base: "assets/<version>/<file>", with the
// version of the served folder ("assets/<file>" before there is one). Versioned addresses
// never change content, so browsers keep them for a year without asking again; relative
// addresses inside a versioned style sheet (its images) are versioned with it.
std::string VersionedAssetPath(const std::string& file);

// The file as a data: address (Base64), for a small file every page names (the icon), so it
// costs no request of its own; "" when the file cannot be served.
std::string AssetDataAddress(const std::string& assetsDir, const std::string& file);

// The bytes of an asset file (kept in memory, as served); "" when it cannot be served.
std::string AssetBytes(const std::string& assetsDir, const std::string& file);

// Answers a GET or HEAD of the asset at the raw path (see ResolveAsset; a leading version
// segment is taken away first): the file, Brotli- or gzip-compressed when the browser
// offers it and it pays, with an ETag (If-None-Match gives 304); 404 or 405 otherwise.
void ServeAsset(const std::string& assetsDir, const std::string& rawPath, Poco::Net::HTTPServerRequest& req,
                Poco::Net::HTTPServerResponse& resp);

// Brotli (when preferBrotli) or gzip of the bytes; empty when compression would not pay
// (the result is not at least a tenth smaller). Quick: a lighter level, for answers made
// per request; otherwise the smallest result, for files compressed once.
std::string CompressBytes(const std::string& bytes, bool preferBrotli, bool quick = false);

// Which compression the request's Accept-Encoding takes: "br", "gzip" or "" (q=0 refuses).
std::string ChooseContentEncoding(const std::string& acceptEncoding, bool brotliAvailable);

} // namespace korvel::web
