#include "lib/IdGenerator.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace korvel::lib;

namespace {
constexpr int64_t kReference = 946684800;

uint64_t Decode(const std::string& id) {
    const std::string digits = "0123456789abcdefghijklmnopqrstuvxyz";
    uint64_t n = 0;
    for (char c : id)
        n = n * 35 + digits.find(c);
    return n;
}
} // namespace

TEST(IdGenerator, ReferenceInstantExample) {
    // At the reference instant, counter 1 and session digits 00: N = 100 = 2*35 + 30.
    IdGenerator ids([] { return kReference; }, IdScope::Generator);
    EXPECT_EQ(ids.NewId(), "000000002u");
}

TEST(IdGenerator, CounterWrapsFrom9999ToZero) {
    IdGenerator ids([] { return kReference; }, IdScope::Generator);
    std::string id9999, id0;
    for (int i = 1; i <= 10000; ++i) {
        auto id = ids.NewId();
        if (i == 9999) id9999 = id;
        if (i == 10000) id0 = id;
    }
    // N = counter*100 at T=0.
    EXPECT_EQ(Decode(id9999), 999900u);
    EXPECT_EQ(Decode(id0), 0u);
}

namespace {
// Ten identifiers of one generator in one second.
std::vector<std::string> TenInOneSecond(IdGenerator& ids) {
    std::vector<std::string> made;
    for (int i = 0; i < 10; ++i)
        made.push_back(ids.NewId());
    return made;
}
} // namespace

TEST(IdGenerator, IdsOfOneSecondShareTheirStartAndRise) {
    IdGenerator ids([] { return kReference + 123456789; }, IdScope::Generator);
    const auto made = TenInOneSecond(ids);
    for (size_t i = 1; i < made.size(); ++i) {
        EXPECT_LT(made[i - 1], made[i]);
        EXPECT_EQ(made[i].substr(0, 6), made[0].substr(0, 6));
    }
}

TEST(IdGenerator, IdsHaveTenCharactersWithoutW) {
    IdGenerator ids([] { return kReference + 123456789; }, IdScope::Generator);
    for (const auto& id : TenInOneSecond(ids)) {
        EXPECT_EQ(id.size(), 10u);
        EXPECT_EQ(id.find('w'), std::string::npos);
    }
}

TEST(IdGenerator, ALaterSecondSortsLater) {
    int64_t now = kReference + 123456789;
    IdGenerator ids([&] { return now; }, IdScope::Generator);
    const auto made = TenInOneSecond(ids);
    now += 1;
    EXPECT_GT(ids.NewId(), made.back()); // later second sorts later even with a wrapped counter
}

TEST(IdGenerator, GeneratorsStartedInMatchingSecondsCollide) {
    // Two generators started in seconds ending in the same two digits collide in the same second.
    int64_t t = kReference + 500;
    IdGenerator a([&] { return t; }, IdScope::Generator);
    t += 100;
    IdGenerator b([&] { return t; }, IdScope::Generator);
    EXPECT_EQ(a.NewId(), b.NewId());
}

TEST(IdGenerator, LargestTimeStillFitsTenDigits) {
    IdGenerator ids([] { return kReference + 2758547352LL; }, IdScope::Generator);
    EXPECT_EQ(ids.NewId().size(), 10u);
}

// The generators of a process share one counter and one random mark, so sessions never
// draw the same identifier, whatever second they started in.
TEST(IdGenerator, SessionsOfOneProcessNeverCollide) {
    int64_t t = kReference + 500;
    IdGenerator a([&] { return t; });
    t += 100; // started in a second ending in the same two digits
    IdGenerator b([&] { return t; });
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        EXPECT_TRUE(seen.insert(a.NewId()).second);
        EXPECT_TRUE(seen.insert(b.NewId()).second);
    }
    // The classic per-generator pair at the same instants does collide.
    int64_t c = kReference + 500;
    IdGenerator classicA([&] { return c; }, IdScope::Generator);
    c += 100;
    IdGenerator classicB([&] { return c; }, IdScope::Generator);
    EXPECT_EQ(classicA.NewId(), classicB.NewId());
}

TEST(IdGenerator, ManyThreadsInOneSecondDrawDistinctIds) {
    constexpr int kThreads = 8, kEach = 1200; // under the 10,000 a second the counter allows
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&made, i] {
            IdGenerator ids([] { return kReference + 777777; }); // one session per thread
            for (int k = 0; k < kEach; ++k)
                made[i].push_back(ids.NewId());
        });
    for (auto& th : threads)
        th.join();
    std::set<std::string> all;
    for (const auto& list : made)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(IdGenerator, ProcessMarkHasTwoDigits) {
    const int32_t mark = IdGenerator::ProcessMark();
    EXPECT_GE(mark, 0);
    EXPECT_LT(mark, 100);
}

TEST(IdGenerator, FormatOfTheReferenceInstant) {
    EXPECT_EQ(IdGenerator::Format(kReference, 1, 0), "000000002u");
}

TEST(IdGenerator, ProcessIdsKeepTheFormatAndSortByTime) {
    const int32_t mark = IdGenerator::ProcessMark();
    int64_t now = kReference + 123456789;
    IdGenerator ids([&] { return now; });
    std::vector<std::string> made;
    for (int second = 0; second < 3; ++second, ++now)
        for (int i = 0; i < 5; ++i)
            made.push_back(ids.NewId());
    for (size_t i = 0; i < made.size(); ++i) {
        const std::string& id = made[i];
        ASSERT_EQ(id.size(), 10u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvxyz"), std::string::npos) << id;
        const uint64_t n = Decode(id);
        EXPECT_EQ(n / 1000000, 123456789u + i / 5) << id; // the second
        EXPECT_EQ(n % 100, static_cast<uint64_t>(mark)) << id;
        EXPECT_EQ(IdGenerator::Format(now - 3 + static_cast<int64_t>(i / 5), (n / 100) % 10000, mark), id);
        if (i > 0) {
            EXPECT_EQ((Decode(made[i - 1]) / 100 + 1) % 10000, (n / 100) % 10000); // one counter, one step
            if (i % 5 == 0) {
                EXPECT_LT(made[i - 1], made[i]); // a later second sorts later
            }
        }
    }
}
