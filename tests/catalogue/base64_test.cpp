#include "catalogue/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace revanto {
namespace {

std::vector<uint8_t> Decode(std::string_view text) {
    MemoryStream stream;
    DecodeBase64(text, stream);
    return stream.Data();
}

std::vector<uint8_t> Bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> data(size);
    for (uint8_t& b : data) {
        b = static_cast<uint8_t>(random());
    }
    return data;
}

// ----- Groups and padding -----

struct DecodeCase {
    const char* text;
    std::vector<uint8_t> bytes;
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, YieldsTheBytesOfEachGroup) {
    EXPECT_EQ(Decode(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Padding, DecodeTable,
    ::testing::Values(DecodeCase{"", {}},                               // nothing
                      DecodeCase{"QQ==", {'A'}},                        // two pad characters: one byte
                      DecodeCase{"QUI=", {'A', 'B'}},                   // one pad character: two bytes
                      DecodeCase{"QUJD", {'A', 'B', 'C'}},              // a full group
                      DecodeCase{"QUJDRA==", {'A', 'B', 'C', 'D'}},     // groups in a row
                      DecodeCase{"QQ", {'A'}},                          // no third character: no second byte
                      DecodeCase{"QUI", {'A', 'B'}},                    // no fourth character: no third byte
                      DecodeCase{"QQ=", {'A'}},                         // a third "=" and nothing after it
                      DecodeCase{"Q", {0x40}},                          // a missing second character counts as 0
                      DecodeCase{"AB=C", {0x00, 0x02}},                 // each later byte looks at its own character
                      DecodeCase{"QQ==QQ==", {'A', 'A'}},               // padding does not end the text
                      DecodeCase{"!!!!", {0x00, 0x00, 0x00}},           // outside the alphabet: 0, not rejected
                      DecodeCase{"Q!==", {0x40}},                       // ... also as a second character
                      DecodeCase{"\r\n\r\nQUJD\r\n", {'A', 'B', 'C'}},  // breaks before a group and at the end
                      DecodeCase{"\n\n\n", {}}));                       // only breaks

TEST(DecodeBase64, EmptiesTheStreamFirst) {
    MemoryStream stream;
    const std::vector<uint8_t> old = Bytes("old content that is longer");
    stream.WriteBuffer(old.data(), static_cast<int64_t>(old.size()));
    DecodeBase64("QUJD", stream);
    EXPECT_EQ(stream.Data(), Bytes("ABC"));
    DecodeBase64("", stream);
    EXPECT_EQ(stream.Size(), 0);
}

TEST(DecodeBase64, ReadsEveryLengthBackFromTheEncoder) {
    for (size_t size = 0; size < 64; ++size) {
        const std::vector<uint8_t> data = RandomBytes(size, static_cast<unsigned>(size));
        EXPECT_EQ(Decode(EncodeBase64(data)), data) << "size " << size;
    }
}

TEST(EncodeBase64, KnownTexts) {
    EXPECT_EQ(EncodeBase64(std::string_view("")), "");
    EXPECT_EQ(EncodeBase64(std::string_view("f")), "Zg==");
    EXPECT_EQ(EncodeBase64(std::string_view("fo")), "Zm8=");
    EXPECT_EQ(EncodeBase64(std::string_view("foo")), "Zm9v");
    EXPECT_EQ(EncodeBase64(std::string_view("foobar")), "Zm9vYmFy");
    const std::vector<uint8_t> high = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(EncodeBase64(high), "+/+/");
}

// ----- Line breaks -----

TEST(DecodeBase64, LinesOf76WithCrLfEqualTheUnbrokenText) {
    const std::vector<uint8_t> data = RandomBytes(1000, 7);
    const std::string unbroken = EncodeBase64(data);
    const std::string broken = EncodeBase64(data, 76);
    ASSERT_NE(broken.find("\r\n"), std::string::npos);
    EXPECT_EQ(broken.find("\r\n"), 76u);
    EXPECT_EQ(Decode(broken), Decode(unbroken));
    EXPECT_EQ(Decode(broken), data);
}

TEST(DecodeBase64, LineFeedsAloneAndRunsOfBreaksBetweenGroupsAreSkipped) {
    const std::vector<uint8_t> data = RandomBytes(300, 11);
    std::string text;
    const std::string unbroken = EncodeBase64(data);
    for (size_t i = 0; i < unbroken.size(); i += 8) {
        text += unbroken.substr(i, 8) + (i % 16 == 0 ? "\n" : "\r\n\r\n");
    }
    EXPECT_EQ(Decode(text), data);
}

TEST(DecodeBase64, ABreakInsideAGroupIsDecodedAsData) {
    // "ABCDEFGHIJKL" is "QUJDREVGR0hJSktM"; a CR LF after "QUJDRE" sits inside the second group.
    const std::string prefix = "QUJD";
    const std::string rest = "VGR0hJSktM";
    const std::vector<uint8_t> decoded = Decode(prefix + "RE\r\n" + rest);

    // The groups before the break are intact.
    ASSERT_GE(decoded.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(decoded.begin(), decoded.begin() + 3), Bytes("ABC"));
    // The group holding the break yields three bytes, CR and LF counting as 0: R=17, E=4, 0, 0.
    const std::vector<uint8_t> spoiled = {uint8_t(17 << 2 | 4 >> 4), uint8_t((4 & 0xF) << 4), 0x00};
    ASSERT_GE(decoded.size(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(decoded.begin() + 3, decoded.begin() + 6), spoiled);
    // The reading goes on with the characters after that group, which the break has moved by two places.
    const std::vector<uint8_t> after = Decode(rest);
    EXPECT_EQ(std::vector<uint8_t>(decoded.begin() + 6, decoded.end()), after);
    EXPECT_NE(decoded, Bytes("ABCDEFGHIJKL"));
}

TEST(DecodeBase64, ABreakInsideTheLastGroupSpoilsOnlyThatGroup) {
    // With nothing after it, a broken group spoils exactly itself: "QUJDRA==" with CR LF inside "RA==".
    const std::vector<uint8_t> decoded = Decode("QUJDRA\r\n");
    EXPECT_EQ(decoded, (std::vector<uint8_t>{'A', 'B', 'C', 'D', 0x00, 0x00}));
}

}  // namespace
}  // namespace revanto
