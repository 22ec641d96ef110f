#pragma once
// 10-character identifiers in base 35 from the current second, a counter and a mark
// of the session's start. Unique per generator, sortable by creation time.
#include <cstdint>
#include <functional>
#include <string>

// Seconds since 1970-01-01 of the local wall clock, read as if it were UTC.
int64_t LocalWallClockSeconds();

class TWQBIdManager {
  public:
    using TClock = std::function<int64_t()>;
    explicit TWQBIdManager(TClock clock = LocalWallClockSeconds);
    std::string NewId10();

  private:
    TClock FClock;
    int32_t FNewIdAutoCount = 0;
    int64_t FUserSessionStartDateTime; // local wall seconds since 1970
};
