#include "lib/IdGenerator.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <random>

namespace korvel::lib {

namespace {
const char kDigits[] = "0123456789abcdefghijklmnopqrstuvxyz";
constexpr int64_t kReferenceInstant = 946684800; // 2000-01-01 00:00:00

uint32_t RandomWord() {
    uint32_t r = 0;
    for (;;) {
        const ssize_t n = getrandom(&r, sizeof r, 0);
        if (n == static_cast<ssize_t>(sizeof r)) return r;
        if (n < 0 && errno != EINTR) break;
    }
    // The device object is about 5 KB: on the heap, as workers have small stacks.
    return (*std::make_unique<std::random_device>())();
}

// Drawn on first use, so a process that forks before handing out identifiers does not
// share its mark with its children.
struct ProcessIdState {
    ProcessIdState() : Mark(static_cast<int32_t>(RandomWord() % 100)), Count(RandomWord() % 10000) {}
    const int32_t Mark;
    // Starts at a random value too: two processes that drew the same mark are then unlikely
    // to reach the same counter value in the same second.
    std::atomic<uint64_t> Count;
};

ProcessIdState& ProcessState() {
    static ProcessIdState state;
    return state;
}
} // namespace

int64_t LocalWallClockSeconds() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<int64_t>(timegm(&local));
}

IdGenerator::IdGenerator(Clock clock, IdScope scope) : clock_(std::move(clock)), scope_(scope) {
    if (scope_ == IdScope::Generator) startSeconds_ = clock_();
}

int32_t IdGenerator::ProcessMark() {
    return ProcessState().Mark;
}

std::string IdGenerator::Format(int64_t wallSeconds, int32_t counter, int32_t mark) {
    const int64_t t = wallSeconds - kReferenceInstant;
    // T (last 10 decimal digits), counter (4 digits), mark (2 digits).
    uint64_t n = static_cast<uint64_t>(t % 10000000000LL) * 1000000ULL +
                 static_cast<uint64_t>(counter % 10000) * 100ULL + static_cast<uint64_t>(mark % 100);
    std::string id(10, '0');
    for (int i = 9; i >= 0; --i) {
        id[i] = kDigits[n % 35];
        n /= 35;
    }
    return id;
}

std::string IdGenerator::NewId() {
    if (scope_ == IdScope::Process) {
        ProcessIdState& state = ProcessState();
        const auto counter =
            static_cast<int32_t>((state.Count.fetch_add(1, std::memory_order_relaxed) + 1) % 10000);
        return Format(clock_(), counter, state.Mark);
    }
    counter_ = counter_ >= 9999 ? 0 : counter_ + 1;
    const auto sessionDigits = static_cast<int32_t>((startSeconds_ - kReferenceInstant) % 100);
    return Format(clock_(), counter_, sessionDigits);
}

} // namespace korvel::lib
