#include "WQB.IdManager.h"

#include <gtest/gtest.h>

namespace {
constexpr int64_t kReference = 946684800;
}

TEST(IdManager, ReferenceInstantExample) {
    // At the reference instant, counter 1 and session digits 00: N = 100 = 2*35 + 30.
    TWQBIdManager ids([] { return kReference; });
    EXPECT_EQ(ids.NewId10(), "000000002u");
}

TEST(IdManager, CounterWrapsFrom9999ToZero) {
    TWQBIdManager ids([] { return kReference; });
    std::string id9999, id0;
    for (int i = 1; i <= 10000; ++i) {
        auto id = ids.NewId10();
        if (i == 9999) id9999 = id;
        if (i == 10000) id0 = id;
    }
    // N = counter*100 at T=0.
    auto decode = [](const std::string& id) {
        const std::string digits = "0123456789abcdefghijklmnopqrstuvxyz";
        uint64_t n = 0;
        for (char c : id)
            n = n * 35 + digits.find(c);
        return n;
    };
    EXPECT_EQ(decode(id9999), 999900u);
    EXPECT_EQ(decode(id0), 0u);
}

TEST(IdManager, SessionDigitsAndOrdering) {
    int64_t now = kReference + 123456789;
    TWQBIdManager ids([&] { return now; });
    std::vector<std::string> made;
    for (int i = 0; i < 10; ++i)
        made.push_back(ids.NewId10());
    for (size_t i = 1; i < made.size(); ++i) {
        EXPECT_LT(made[i - 1], made[i]);
        EXPECT_EQ(made[i].substr(0, 6), made[0].substr(0, 6));
    }
    for (const auto& id : made) {
        EXPECT_EQ(id.size(), 10u);
        EXPECT_EQ(id.find('w'), std::string::npos);
    }
    now += 1;
    EXPECT_GT(ids.NewId10(), made.back()); // later second sorts later even with a wrapped counter

    // Two generators started in seconds ending in the same two digits collide in the same second.
    int64_t t = kReference + 500;
    TWQBIdManager a([&] { return t; });
    t += 100;
    TWQBIdManager b([&] { return t; });
    EXPECT_EQ(a.NewId10(), b.NewId10());
}

TEST(IdManager, LargestTimeStillFitsTenDigits) {
    TWQBIdManager ids([] { return kReference + 2758547352LL; });
    EXPECT_EQ(ids.NewId10().size(), 10u);
}
