#pragma once
// The error log: one line per fault, in daily files that are deleted after the purge age.
#include <string>

namespace Poco {
class Logger;
}

namespace korvel::web {

class ErrorLog {
  public:
    // Writes to <folder>/errors.log (the folder is created); a day's file is archived
    // under its date, and archives older than purgeDays go. An empty folder: no files (the
    // application writes its lines to standard error).
    ErrorLog(const std::string& folder, int purgeDays);
    ~ErrorLog();
    ErrorLog(const ErrorLog&) = delete;
    ErrorLog& operator=(const ErrorLog&) = delete;

    // One line: the session id's first characters, the page, the handler and the message
    // with its line breaks flattened.
    void Write(const std::string& session, const std::string& page, const std::string& handler,
               const std::string& message);

  private:
    Poco::Logger* logger_ = nullptr;
};

} // namespace korvel::web
