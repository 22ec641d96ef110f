#include "web/ErrorLog.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;

namespace korvel::web {

ErrorLog::ErrorLog(const std::string& folder, int purgeDays) {
    if (folder.empty()) return;
    fs::create_directories(folder);
    // Daily files; files older than the purge age are deleted by the channel.
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel((fs::path(folder) / "errors.log").string()));
    file->setProperty("rotation", "daily");
    file->setProperty("archive", "timestamp");
    file->setProperty("times", "local");
    file->setProperty("purgeAge", std::to_string(purgeDays) + " days");
    file->setProperty("flush", "true");
    Poco::AutoPtr<Poco::PatternFormatter> format(new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S %t"));
    format->setProperty("times", "local");
    Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(format, file));
    // Opened now, not at the first fault: that may come when the process is out of
    // descriptors, and is the one to tell.
    file->open();
    // A logger of its own per log: several applications (tests) may run in one process.
    std::ostringstream name;
    name << "korvel.errors." << this;
    logger_ = &Poco::Logger::create(name.str(), channel, Poco::Message::PRIO_INFORMATION);
}

ErrorLog::~ErrorLog() {
    if (logger_) Poco::Logger::destroy(logger_->name());
}

void ErrorLog::Write(const std::string& session, const std::string& page, const std::string& handler,
                     const std::string& message) {
    std::string oneLine = message;
    // One entry, one line: no control character of a message (a file name, a backend's
    // answer) may start another.
    std::replace_if(
        oneLine.begin(), oneLine.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    const std::string line =
        "session=" + session.substr(0, 8) + " page=" + page + " handler=" + handler + " message=" + oneLine;
    // Writing the log never becomes a fault of its own (a full disk, no descriptor left for
    // the next day's file): the line goes to standard error instead.
    if (!logger_) return;
    try {
        logger_->error(line);
    } catch (const Poco::Exception& e) {
        std::cerr << "<3>error log not written (" << e.displayText() << "): " << line << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "<3>error log not written (" << e.what() << "): " << line << std::endl;
    } catch (...) {
        std::cerr << "<3>error log not written: " << line << std::endl;
    }
}

} // namespace korvel::web
