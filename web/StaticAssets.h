#pragma once
// Static files under the URL base's "assets/" (served by AssetFolder): which request paths
// name a file that may be served, the media type each file is sent with, the folder's
// version, and the compressions answers are sent with.
#include <string>

namespace korvel::web {

// The file inside assetsDir that the raw (still percent-encoded) path after "assets/"
// names, or "" when that path must not be served: anything but plain names of letters,
// digits, "-", "_" and "." separated by single "/", a segment that starts with ".", or a
// file that is not a regular file inside the folder once links are resolved.
std::string ResolveAsset(const std::string& assetsDir, const std::string& rawPath);

std::string AssetContentType(const std::string& file);

// The version of the folder's contents: "v" and 12 hex digits of a digest over every file's
// name and bytes, so instances built from the same files agree, and any change gives new
// addresses.
std::string AssetVersion(const std::string& assetsDir);

// The whole file; throws when it cannot be read.
std::string ReadAssetFile(const std::string& file);

// Whether the file is text worth compressing (style sheets, scripts, SVG and the like).
bool CompressibleAsset(const std::string& file);

// Brotli (when preferBrotli) or gzip of the bytes; empty when compression would not pay
// (the result is not at least a tenth smaller). Quick: a lighter level, for answers made
// per request; otherwise the smallest result, for files compressed once.
std::string CompressBytes(const std::string& bytes, bool preferBrotli, bool quick = false);

// Which compression the request's Accept-Encoding takes: "br", "gzip" or "" (q=0 refuses).
std::string ChooseContentEncoding(const std::string& acceptEncoding, bool brotliAvailable);

} // namespace korvel::web
