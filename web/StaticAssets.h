#pragma once
// Static files under the URL base's "assets/": which request paths name a file that may
// be served, and the media type each file is sent with.
#include <string>

namespace korvel::web {

// The file inside assetsDir that the raw (still percent-encoded) path after "assets/"
// names, or "" when that path must not be served: anything but plain names of letters,
// digits, "-", "_" and "." separated by single "/", a segment that starts with ".", or a
// file that is not a regular file inside the folder once links are resolved.
std::string ResolveAsset(const std::string& assetsDir, const std::string& rawPath);

std::string AssetContentType(const std::string& file);

} // namespace korvel::web
