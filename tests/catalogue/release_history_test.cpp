// The name of a release-history document and which link targets name a product.

#include "catalogue/release_history.h"

#include <gtest/gtest.h>

#include <vector>

namespace revanto {
namespace {

std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(ReleaseHistoryFileName, TimeThenFourLettersFromTheGenerator) {
    struct Case {
        std::tm time;
        std::vector<int> randoms;
        const char* expected;
    };
    const Case cases[] = {
        // Every field two digits, the hour on the 24-hour clock.
        {LocalTime(2024, 3, 5, 14, 15, 2), {0, 1, 2, 3}, "20240305141502abcd.pdf"},
        {LocalTime(2031, 12, 31, 23, 59, 59), {23, 24, 47, 48}, "20311231235959xaxa.pdf"},
        {LocalTime(2024, 1, 1, 0, 0, 0), {2147483647, 1000, 25, 71}, "20240101000000hqbx.pdf"},
    };
    for (const Case& c : cases) {
        size_t next = 0;
        const std::string name = ReleaseHistoryFileName(c.time, [&] { return c.randoms.at(next++); });
        EXPECT_EQ(name, c.expected);
        EXPECT_EQ(next, 4u);  // exactly four numbers taken
    }
}

TEST(ReleaseHistoryLinks, OnlyTargetsWithAPercentSignAreProducts) {
    EXPECT_TRUE(IsProductLink("Belmora_KvUpdate%L1%"));
    EXPECT_TRUE(IsProductLink("%"));
    EXPECT_FALSE(IsProductLink("Belmora_Magazyn"));
    EXPECT_FALSE(IsProductLink("1"));
    EXPECT_FALSE(IsProductLink(""));
}

}  // namespace
}  // namespace revanto
