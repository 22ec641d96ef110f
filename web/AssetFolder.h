#pragma once
// The folder of static files a server serves under the URL base's "assets/": its version,
// the versioned addresses of its files, and the answers, from the files kept in memory
// (with their compressed forms) as they are first asked for. Each application owns its own.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace korvel::web {

class AssetFolder {
  public:
    // The version is taken from the folder's contents once, here (see AssetVersion).
    explicit AssetFolder(std::string dir);
    AssetFolder(const AssetFolder&) = delete;
    AssetFolder& operator=(const AssetFolder&) = delete;

    const std::string& Dir() const { return dir_; }
    const std::string& Version() const { return version_; }

    // The address of an asset relative to the URL base: "assets/<version>/<file>". Versioned
    // addresses never change content, so browsers keep them for a year without asking again;
    // relative addresses inside a versioned style sheet (its images) are versioned with it.
    std::string VersionedPath(const std::string& file) const;

    // The file as a data: address (Base64), for a small file every page names (the icon), so
    // it costs no request of its own; "" when the file cannot be served.
    std::string DataAddress(const std::string& file) const;

    // The bytes of an asset file (kept in memory, as served); "" when it cannot be served.
    std::string Bytes(const std::string& file) const;

    // Answers a GET or HEAD of the asset at the raw path (see ResolveAsset; a leading version
    // segment is taken away first): the file, Brotli- or gzip-compressed when the browser
    // offers it and it pays, with an ETag (If-None-Match gives 304); 404 or 405 otherwise.
    // Only this folder's version is kept by browsers for good; another one (a page from before
    // a deployment) gets today's file, checked again like any other.
    void Serve(const std::string& rawPath, Poco::Net::HTTPServerRequest& req,
               Poco::Net::HTTPServerResponse& resp) const;

  private:
    // One asset as it is sent: its bytes, their compressed forms (empty when not worth it) and
    // the ETag, taken from the bytes so that every instance gives the same one.
    struct KeptAsset {
        std::filesystem::file_time_type Modified;
        uintmax_t Size = 0;
        std::string Bytes, Brotli, Gzip, Tag;
    };
    // The kept form of the file, read again when its time or size changed; nullptr for a file
    // too large to keep (sent from the disk) or changing under our feet.
    std::shared_ptr<const KeptAsset> Kept(const std::string& file) const;

    const std::string dir_;
    const std::string version_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, std::shared_ptr<const KeptAsset>> kept_;
};

} // namespace korvel::web
