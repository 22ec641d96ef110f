#include "db/MonitorLog.h"

#include <Poco/FileChannel.h>
#include <Poco/Message.h>

#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace korvel::db {

MonitorLog::MonitorLog(const std::string& file, int purgeDays) {
    const fs::path parent = fs::path(file).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    // The same rotation as the error log: a day's file archived under its date, archives
    // older than the purge age deleted when the file rotates.
    channel_ = new Poco::FileChannel(file);
    channel_->setProperty("rotation", "daily");
    channel_->setProperty("archive", "timestamp");
    channel_->setProperty("times", "local");
    channel_->setProperty("purgeAge", std::to_string(purgeDays < 1 ? 1 : purgeDays) + " days");
    channel_->setProperty("flush", "true");
}

MonitorLog::~MonitorLog() {
    channel_->release();
}

void MonitorLog::Write(const std::string& line) {
    const Poco::Message message("korvel.sql", line, Poco::Message::PRIO_INFORMATION);
    // The file is opened per line, so one moved or deleted meanwhile (by an operator) is
    // made again; a monitor that cannot write never fails the statement it watches.
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        channel_->log(message);
    } catch (const Poco::Exception&) {
        std::error_code ec;
        fs::create_directories(fs::path(channel_->path()).parent_path(), ec);
        try {
            channel_->log(message);
        } catch (const Poco::Exception&) {
        }
    }
    channel_->close();
}

} // namespace korvel::db
