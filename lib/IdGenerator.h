#pragma once
// 10-character identifiers in base 35 (digits "0"-"9", "a"-"v", "x"-"z"; no "w"), built from
// N = seconds since 2000-01-01 * 1,000,000 + counter (4 digits) * 100 + mark (2 digits).
// Every identifier has 10 characters and the digits rise with their character codes, so
// sorting identifiers as text sorts them by the second they were made.
#include <cstdint>
#include <functional>
#include <string>

namespace korvel::lib {

// Seconds since 1970-01-01 of the local wall clock, read as if it were UTC.
int64_t LocalWallClockSeconds();

// Where the counter and the two-digit mark of a generator come from.
enum class IdScope {
    // One counter shared by every generator of the process and a mark drawn at random once
    // per process. Each session has its own generator, and sessions started in seconds
    // ending in the same two digits used to hand out the same identifiers in the same
    // second; sharing the counter makes identifiers of one process unique (up to 10,000 a
    // second), and the random mark keeps processes and machines apart.
    Process,
    // The generator's own counter (its first identifier uses 1) and the last two digits of
    // the second it was made: unique per generator only.
    Generator,
};

class IdGenerator {
  public:
    using Clock = std::function<int64_t()>;
    explicit IdGenerator(Clock clock = LocalWallClockSeconds, IdScope scope = IdScope::Process);
    // Safe to call from several threads when the scope is Process.
    std::string NewId();

    // The random mark (0 to 99) of this process.
    static int32_t ProcessMark();
    // The identifier of a wall-clock second, a counter (0 to 9999) and a mark (0 to 99).
    static std::string Format(int64_t wallSeconds, int32_t counter, int32_t mark);

  private:
    Clock clock_;
    IdScope scope_;
    int32_t counter_ = 0;
    int64_t startSeconds_ = 0; // local wall seconds since 1970
};

} // namespace korvel::lib
