#include "WQB.IdManager.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <random>

namespace {
const char vCaracteres[] = "0123456789abcdefghijklmnopqrstuvxyz";
constexpr int64_t kReferenceInstant = 946684800; // 2000-01-01 00:00:00

uint32_t RandomWord() {
    uint32_t r = 0;
    for (;;) {
        const ssize_t n = getrandom(&r, sizeof r, 0);
        if (n == static_cast<ssize_t>(sizeof r)) return r;
        if (n < 0 && errno != EINTR) break;
    }
    return std::random_device{}();
}

// Drawn on first use, so a process that forks before handing out identifiers does not
// share its mark with its children.
struct TProcessState {
    TProcessState() : Mark(static_cast<int32_t>(RandomWord() % 100)), Count(RandomWord() % 10000) {}
    const int32_t Mark;
    // Starts at a random value too: two processes that drew the same mark are then unlikely
    // to reach the same counter value in the same second.
    std::atomic<uint64_t> Count;
};

TProcessState& ProcessState() {
    static TProcessState state;
    return state;
}
} // namespace

int64_t LocalWallClockSeconds() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<int64_t>(timegm(&local));
}

TWQBIdManager::TWQBIdManager(TClock clock, TIdScope scope) : FClock(std::move(clock)), FScope(scope) {
    if (FScope == TIdScope::Generator) FUserSessionStartDateTime = FClock();
}

int32_t TWQBIdManager::ProcessMark() {
    return ProcessState().Mark;
}

std::string TWQBIdManager::Format(int64_t wallSeconds, int32_t counter, int32_t mark) {
    const int64_t t = wallSeconds - kReferenceInstant;
    // T (last 10 decimal digits), counter (4 digits), mark (2 digits).
    uint64_t n = static_cast<uint64_t>(t % 10000000000LL) * 1000000ULL +
                 static_cast<uint64_t>(counter % 10000) * 100ULL + static_cast<uint64_t>(mark % 100);
    std::string id(10, '0');
    for (int i = 9; i >= 0; --i) {
        id[i] = vCaracteres[n % 35];
        n /= 35;
    }
    return id;
}

std::string TWQBIdManager::NewId10() {
    if (FScope == TIdScope::Process) {
        TProcessState& state = ProcessState();
        const auto counter =
            static_cast<int32_t>((state.Count.fetch_add(1, std::memory_order_relaxed) + 1) % 10000);
        return Format(FClock(), counter, state.Mark);
    }
    FNewIdAutoCount = FNewIdAutoCount >= 9999 ? 0 : FNewIdAutoCount + 1;
    const auto sessionDigits = static_cast<int32_t>((FUserSessionStartDateTime - kReferenceInstant) % 100);
    return Format(FClock(), FNewIdAutoCount, sessionDigits);
}
