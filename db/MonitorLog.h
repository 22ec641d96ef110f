#pragma once
// The statement monitor's file: one line per statement, in daily files that are deleted
// after the purge age, written the way the error log writes its own.
#include <memory>
#include <mutex>
#include <string>

namespace Poco {
class FileChannel;
}

namespace korvel::db {

class MonitorLog {
  public:
    // Its folder is created. Sessions share one through SharedResources.
    MonitorLog(const std::string& file, int purgeDays);
    ~MonitorLog();
    MonitorLog(const MonitorLog&) = delete;
    MonitorLog& operator=(const MonitorLog&) = delete;

    // Appends one whole line.
    void Write(const std::string& line);

  private:
    std::mutex mutex_;
    Poco::FileChannel* channel_;
};

} // namespace korvel::db
