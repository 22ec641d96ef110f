#pragma once
// Receives an upload for a session: a multipart body of form fields and then one file part
// for an upload control of one of its open pages (web/README.md). The file is streamed to
// disk, never held whole in memory, and kept only when the body arrived whole.
#include "web/ServerConfig.h"

#include <istream>
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace korvel::web {

class WebSession;

struct UploadOutcome {
    enum class Kind {
        Stored,      // the file is in its folder and the control's handlers have run
        Refused,     // Message says why, in the control's words
        Unavailable, // refused because the backend or the database is out of reach (Message)
        Unreadable   // not a multipart body, or one whose parts are not delimited by CR LF
    };
    Kind Result = Kind::Refused;
    std::string Message;
    // The body may not have been read to its end: the connection cannot serve another request.
    bool CloseConnection = false;
};

class UploadReceiver {
  public:
    // Stores under config.UploadTempDir, up to config.UploadLimitBytes; the session is the
    // one whose lock the caller holds.
    UploadReceiver(WebSession& session, const ServerConfig& config);

    // The whole exchange: reads the request and answers JSON with the address the browser
    // goes to next, and the refusal if any (status 422, or 503 when the backend or the
    // database is out of reach); 400 when the body is unreadable.
    void Handle(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp);

    // Reads a multipart body with that boundary: the fields, then the file part, which is
    // checked against the page and control the fields name, stored, and handed to the
    // control. Whatever follows the file part is read no further than a little. Stored only
    // when every handler of the control succeeded; a handler's failure is the refusal, in the
    // words it showed, and the file goes.
    UploadOutcome Receive(std::istream& body, const std::string& boundary);

    // The boundary a multipart content type names; "" when there is none or it is too long.
    static std::string Boundary(const std::string& contentType);

  private:
    void Reply(Poco::Net::HTTPServerResponse& resp, const std::string& error, bool unavailable = false);

    WebSession& session_;
    const ServerConfig& config_;
};

} // namespace korvel::web
