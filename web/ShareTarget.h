#pragma once
// Files another app shares to the installed app (the manifest's share target): the phone posts
// them as a multipart form to <base>share. They come without a page's form token, so they are
// taken only as files to offer: spooled to the upload folder, one folder each, and held by the
// session; a page attaches them when the user says so (or drops them), and the session's end
// removes what is left. The answer sends the browser to the main page.
#include "web/ServerConfig.h"

#include <cstdint>
#include <istream>
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace korvel::web {

class WebSession;

class ShareTarget {
  public:
    // The address under the URL base the manifest names and the phone posts to.
    static constexpr const char* kRoute = "share";
    // The files one share may hold; a share of more is refused as a whole.
    static constexpr int kMaxFiles = 10;
    // The form fields the phone sends with them (title, text, url): read and not kept.
    static constexpr int kMaxFields = 10;

    // Spools under config.UploadTempDir; a file over config.UploadLimitBytes is not kept, only
    // noted (the page refuses it in the upload's words). The session's lock is held by the caller.
    ShareTarget(WebSession& session, const ServerConfig& config);

    // The whole exchange: on success the files replace those the session held, and the answer
    // is a redirect to the main page; a share of too many files, too large a body or an
    // unreadable one is answered with a page that says so, and nothing of it is kept.
    void Handle(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp);

    enum class Outcome { Held, TooMany, Unreadable };
    // Reads the body and, when it is whole and holds no more than kMaxFiles files, hands them
    // to the session.
    Outcome Receive(std::istream& body, const std::string& boundary);

  private:
    WebSession& session_;
    const ServerConfig& config_;
};

} // namespace korvel::web
