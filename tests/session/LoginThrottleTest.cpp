// The login throttle's rules, on a clock the test moves.
#include "session/LoginThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace korvel::session;
using namespace std::chrono_literals;

namespace {

enum class Then { Fails, Succeeds, Nothing };

// A throttle on a clock of the test's own.
struct Rig {
    std::chrono::steady_clock::time_point Now{std::chrono::hours(1000)};
    LoginThrottle Throttle;
    explicit Rig(LoginThrottleRules rules = {}) : Throttle(rules, [this] { return Now; }) {}
    // One login attempt, finished as told when it is let through; whether it was.
    bool Login(const std::string& user, const std::string& address, Then then = Then::Fails) {
        auto attempt = Throttle.Begin(user, address);
        if (!attempt.Allowed()) return false;
        if (then == Then::Fails) attempt.Failed();
        if (then == Then::Succeeds) attempt.Succeeded();
        return true;
    }
};

TEST(LoginThrottle, TheWindowDoublesFromOneSecondUpToThirtyAfterFiveFreeFailures) {
    // Failures in a row, each let through once the window before it had passed, and the
    // window then open: refused just before its end, let through at its end.
    const struct {
        int failures;
        std::chrono::milliseconds window;
    } rows[] = {{1, 0s}, {4, 0s},  {5, 1s},   {6, 2s},   {7, 4s},
                {8, 8s}, {9, 16s}, {10, 30s}, {11, 30s}, {40, 30s}};
    for (const auto& row : rows) {
        Rig rig;
        for (int i = 0; i < row.failures; ++i) {
            ASSERT_TRUE(rig.Login("demo", "10.0.0.1")) << row.failures << " failures, attempt " << i + 1;
            rig.Now += rig.Throttle.DelayAfter(i + 1, 5);
        }
        rig.Now -= rig.Throttle.DelayAfter(row.failures, 5); // back to the moment of the last failure
        if (row.window > 0s) {
            rig.Now += row.window - 1ms;
            EXPECT_FALSE(rig.Login("demo", "10.0.0.1", Then::Nothing)) << row.failures << " failures";
            rig.Now += 1ms;
        }
        EXPECT_TRUE(rig.Login("demo", "10.0.0.1", Then::Nothing)) << row.failures << " failures";
    }
}

// A step of a scenario: the clock moves on, then the attempt is made (Times times).
struct Step {
    std::chrono::milliseconds After;
    std::string User, Address;
    Then Outcome;
    bool Allowed;
    int Times = 1;
};

TEST(LoginThrottle, Scenarios) {
    const struct {
        const char* name;
        std::vector<Step> steps;
    } scenarios[] = {
        {"the right password is refused too inside the window, and logs in after it",
         {{0s, "demo", "a", Then::Fails, true, 5},
          {500ms, "demo", "a", Then::Succeeds, false},
          {500ms, "demo", "a", Then::Succeeds, true}}},
        {"refusals inside the window do not lengthen it",
         {{0s, "demo", "a", Then::Fails, true, 5},
          {100ms, "demo", "a", Then::Fails, false, 20},
          {900ms, "demo", "a", Then::Fails, true},
          {1999ms, "demo", "a", Then::Fails, false},
          {1ms, "demo", "a", Then::Fails, true}}},
        {"a success clears the user name's count",
         {{0s, "demo", "a", Then::Fails, true, 4},
          {0s, "demo", "b", Then::Succeeds, true},
          {0s, "demo", "c", Then::Fails, true, 4},
          {0s, "demo", "d", Then::Fails, true},
          {0s, "demo", "e", Then::Fails, false}}},
        {"a success keeps the address's count: one account of one's own does not reset it",
         {{0s, "x1", "a", Then::Fails, true},
          {0s, "x2", "a", Then::Fails, true},
          {0s, "x3", "a", Then::Fails, true},
          {0s, "x4", "a", Then::Fails, true},
          {0s, "x5", "a", Then::Fails, true},
          {1s, "mine", "a", Then::Succeeds, true},
          {0s, "x6", "a", Then::Fails, true},
          {1999ms, "x7", "a", Then::Fails, false},
          {1ms, "x7", "a", Then::Fails, true}}},
        {"a user name is counted from every address",
         {{0s, "demo", "a", Then::Fails, true},
          {0s, "demo", "b", Then::Fails, true},
          {0s, "demo", "c", Then::Fails, true},
          {0s, "demo", "d", Then::Fails, true},
          {0s, "demo", "e", Then::Fails, true},
          {0s, "demo", "f", Then::Succeeds, false},
          {0s, "ana", "a", Then::Succeeds, true}}},
        {"an address is counted for every user name, existing or not",
         {{0s, "u1", "a", Then::Fails, true},
          {0s, "u2", "a", Then::Fails, true},
          {0s, "nobody", "a", Then::Fails, true},
          {0s, "u4", "a", Then::Fails, true},
          {0s, "u5", "a", Then::Fails, true},
          {0s, "ana", "a", Then::Succeeds, false},
          {0s, "ana", "b", Then::Succeeds, true}}},
        {"letter case and blanks at the ends are the same user name",
         {{0s, " Demo", "a", Then::Fails, true},
          {0s, "DEMO ", "b", Then::Fails, true},
          {0s, "demo", "c", Then::Fails, true},
          {0s, "\tdEmO", "d", Then::Fails, true},
          {0s, "demo", "e", Then::Fails, true},
          {0s, "demo", "f", Then::Succeeds, false},
          {0s, "ÁNGEL", "g", Then::Fails, true, 5},
          {0s, "ángel", "h", Then::Succeeds, false}}},
        {"a count is forgotten 15 minutes after the last failure",
         {{0s, "demo", "a", Then::Fails, true, 5},
          {30s, "demo", "a", Then::Fails, true},
          {30s, "demo", "a", Then::Fails, true},
          // still counted: this eighth failure opens an 8 s window
          {14min + 59s, "demo", "a", Then::Fails, true},
          {7s, "demo", "a", Then::Fails, false},
          // forgotten: five free failures again
          {15min - 7s, "demo", "a", Then::Fails, true, 5},
          {0s, "demo", "a", Then::Fails, false}}},
        {"an attempt the backend could not answer counts as nothing",
         {{0s, "demo", "a", Then::Nothing, true, 50}, {0s, "demo", "a", Then::Fails, true, 5}}},
        {"a session that knows no address is throttled by its user name alone",
         {{0s, "u1", "", Then::Fails, true},
          {0s, "u2", "", Then::Fails, true},
          {0s, "u3", "", Then::Fails, true},
          {0s, "u4", "", Then::Fails, true},
          {0s, "u5", "", Then::Fails, true},
          {0s, "u6", "", Then::Fails, true},
          {0s, "u1", "", Then::Fails, true, 4},
          {0s, "u1", "", Then::Fails, false}}},
    };
    for (const auto& s : scenarios) {
        Rig rig;
        int n = 0;
        for (const auto& step : s.steps) {
            ++n;
            rig.Now += step.After;
            for (int i = 0; i < step.Times; ++i)
                ASSERT_EQ(rig.Login(step.User, step.Address, step.Outcome), step.Allowed)
                    << s.name << ": step " << n << " (" << step.User << " from " << step.Address << "), try "
                    << i + 1;
        }
    }
}

TEST(LoginThrottle, AnAddressMayHaveAnAllowanceOfItsOwn) {
    // Many phones behind one carrier address: the address allows more than a user name does.
    LoginThrottleRules rules;
    rules.AddressFreeAttempts = 20;
    Rig rig(rules);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(rig.Login("user" + std::to_string(i), "carrier")) << i;
    EXPECT_FALSE(rig.Login("someone", "carrier", Then::Nothing));
    EXPECT_TRUE(rig.Login("someone", "home", Then::Nothing));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(rig.Login("demo", "elsewhere" + std::to_string(i))) << i;
    EXPECT_FALSE(rig.Login("demo", "home", Then::Nothing)); // the user name keeps its own five
    rig.Now += 1s;
    EXPECT_TRUE(rig.Login("someone", "carrier", Then::Nothing));
}

TEST(LoginThrottle, AttemptsInFlightCountAsFailuresToCome) {
    // Many sessions asking at once must not all pass the check before the first failure is
    // known: past the free attempts only one attempt at a time is let through.
    Rig rig;
    std::vector<LoginThrottle::Attempt> running;
    for (int i = 0; i < 5; ++i) {
        running.push_back(rig.Throttle.Begin("demo", "addr" + std::to_string(i)));
        ASSERT_TRUE(running.back().Allowed()) << i;
    }
    EXPECT_FALSE(rig.Throttle.Begin("demo", "another").Allowed());
    running.front().Failed();
    EXPECT_FALSE(rig.Throttle.Begin("demo", "another").Allowed()); // four still running
    running.clear();                                               // no outcome: nothing counted
    EXPECT_TRUE(rig.Login("demo", "another", Then::Fails));
    // A finished attempt finishes once: a later outcome changes nothing.
    auto attempt = rig.Throttle.Begin("demo", "a");
    attempt.Succeeded();
    attempt.Failed();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(rig.Login("demo", "b" + std::to_string(i))) << i;
}

TEST(LoginThrottle, AFloodOfNamesKeepsMemoryBoundedAndDropsTheOldestFirst) {
    LoginThrottleRules rules;
    rules.MaxEntries = 100;
    Rig rig(rules);
    for (int i = 0; i < 5; ++i)
        rig.Login("target", "attacker-1");
    ASSERT_FALSE(rig.Login("target", "elsewhere", Then::Nothing));
    // A flood from many addresses, each name once, and a very long name at that.
    for (int i = 0; i < 10000; ++i) {
        rig.Now += 1ms;
        rig.Login("random" + std::to_string(i) + std::string(i % 7 == 0 ? 100000 : 0, 'x'),
                  "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        ASSERT_LE(rig.Throttle.UserEntries(), 100u);
        ASSERT_LE(rig.Throttle.AddressEntries(), 100u);
    }
    // The oldest entry went first; the newest are still counted.
    EXPECT_TRUE(rig.Login("target", "elsewhere", Then::Nothing));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(rig.Login("random9999", "b" + std::to_string(i))) << i;
    EXPECT_FALSE(rig.Login("random9999", "c", Then::Nothing));
}

TEST(LoginThrottle, VeryLongNamesAreCutWithoutSplittingACharacter) {
    const struct {
        std::string typed, same;
    } rows[] = {
        {std::string(300, 'a'), std::string(256, 'a') + "b"},
        // the 256th byte starts a two-byte letter: the whole letter goes
        {"  " + std::string(255, 'n') + "Ñandú", std::string(255, 'n')},
        {"ÁRBOL Ñandú", "árbol ñANDÚ"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(LoginThrottle::UserKey(row.typed), LoginThrottle::UserKey(row.same)) << row.typed.size();
}

TEST(LoginThrottle, MetricsCountFailuresAndRefusals) {
    Rig rig;
    for (int i = 0; i < 5; ++i)
        rig.Login("demo", "a");
    rig.Login("demo", "a", Then::Succeeds); // refused
    rig.Login("demo", "b", Then::Succeeds); // refused
    rig.Login("ana", "b", Then::Succeeds);
    const std::string m = rig.Throttle.Metrics();
    for (const char* line :
         {"# TYPE korvel_login_failures_total counter\n", "\nkorvel_login_failures_total 5\n",
          "# TYPE korvel_login_throttled_total counter\n", "\nkorvel_login_throttled_total 2\n",
          "\nkorvel_login_throttle_entries{kind=\"user\"} 1\n",
          "\nkorvel_login_throttle_entries{kind=\"address\"} 1\n"})
        EXPECT_NE(m.find(line), std::string::npos) << line << "\n" << m;
}

} // namespace
