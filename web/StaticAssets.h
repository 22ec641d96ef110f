#pragma once
// Static files under the URL base's "assets/": which request paths name a file that may
// be served, and the media type each file is sent with.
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

// Answers a GET or HEAD of the asset at the raw path (see ResolveAsset): the file, kept by
// the browser for a year when the address is versioned; 404 or 405 otherwise.
void ServeAsset(const std::string& assetsDir, const std::string& rawPath, Poco::Net::HTTPServerRequest& req,
                Poco::Net::HTTPServerResponse& resp);

} // namespace korvel::web
