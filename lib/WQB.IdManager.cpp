#include "WQB.IdManager.h"

#include <ctime>

namespace {
const char vCaracteres[] = "0123456789abcdefghijklmnopqrstuvxyz";
constexpr int64_t kReferenceInstant = 946684800; // 2000-01-01 00:00:00
} // namespace

int64_t LocalWallClockSeconds() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<int64_t>(timegm(&local));
}

TWQBIdManager::TWQBIdManager(TClock clock) : FClock(std::move(clock)), FUserSessionStartDateTime(FClock()) {}

std::string TWQBIdManager::NewId10() {
    FNewIdAutoCount = FNewIdAutoCount >= 9999 ? 0 : FNewIdAutoCount + 1;
    const int64_t t = FClock() - kReferenceInstant;
    const int64_t sessionDigits = (FUserSessionStartDateTime - kReferenceInstant) % 100;
    // T (last 10 decimal digits), counter (4 digits), session mark (2 digits).
    uint64_t n = static_cast<uint64_t>(t % 10000000000LL) * 1000000ULL +
                 static_cast<uint64_t>(FNewIdAutoCount) * 100ULL + static_cast<uint64_t>(sessionDigits);
    std::string id(10, '0');
    for (int i = 9; i >= 0; --i) {
        id[i] = vCaracteres[n % 35];
        n /= 35;
    }
    return id;
}
