/*
 * Checks conversion between UTF-8 and the single-byte Windows-1250 code page, and between UTF-8
 * and UTF-16: Polish letters and every non-zero byte survive round trips, and unmappable, cut or
 * overlong input becomes question marks.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace revanto {
namespace {

TEST(Codepage, PolishLettersRoundTrip) {
    const std::string utf8 = "Zażółć gęślą jaźń ŁÓDŹ";
    std::string cp = Utf8ToCp1250(utf8);
    // The text has 22 characters, counting its three spaces, and each becomes one byte in
    // Windows-1250.
    EXPECT_EQ(cp.size(), 22u);  // one byte per letter
    EXPECT_EQ(static_cast<unsigned char>(cp[2]), 0xBF);  // ż
    EXPECT_EQ(Cp1250ToUtf8(cp), utf8);
}

TEST(Codepage, EveryByteSurvivesARoundTrip) {
    std::string all;
    // Bytes 1 to 255; byte 0 is not included.
    for (int b = 1; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    EXPECT_EQ(Utf8ToCp1250(Cp1250ToUtf8(all)), all);
}

TEST(Codepage, UnmappableAndMalformedBecomeQuestionMarks) {
    EXPECT_EQ(Utf8ToCp1250("a\xE6\x97\xA5" "b"), "a?b");  // a CJK letter
    EXPECT_EQ(Utf8ToCp1250("a\xC3"), "a?");                // cut sequence
    EXPECT_EQ(Utf8ToCp1250("\xC0\xAF"), "??");             // overlong form
}

TEST(Codepage, Utf16) {
    std::u16string u = u"Łódź \U0001F600";
    EXPECT_EQ(Utf16ToUtf8(u), "Łódź \U0001F600");
    EXPECT_EQ(Utf8ToUtf16("Łódź \U0001F600"), u);
    // A lone high surrogate 0xD800 has no pair, and comes out as EF BF BD, the UTF-8 form of the
    // replacement character U+FFFD.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace revanto
