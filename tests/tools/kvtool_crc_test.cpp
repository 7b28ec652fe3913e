/*
 * Runs kvtool crc on files in a scratch folder and compares each output line, eight hex digits,
 * two spaces and the path, with StringCheckSum from the library; the help listing is checked for
 * the crc and settings commands as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/crc32.h"
#include "fixtures/kvtool_run.h"
#include "platform/stream.h"

namespace revanto {
namespace {

using testing::ExpectOneLineFailure;
using testing::RunKvtool;

// Put writes the bytes into the scratch folder and returns the full path, ready to pass as an
// argument.
class KvtoolCrc : public testing::ScratchFolder {
protected:
    std::string Put(const std::string& name, const std::string& content) {
        WriteFileBytes(Path(name), content.data(), content.size());
        return Path(name);
    }
};

TEST_F(KvtoolCrc, PrintsOneLinePerFileInOrder) {
    const std::string check = Put("check.txt", "123456789");
    const std::string empty = Put("empty.bin", "");
    // A 200000-byte file whose bytes follow a formula rather than repeating a short text, so the
    // expected sum comes from the library's own StringCheckSum instead of a fixed constant.
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 + i / 300);
    }
    const std::string large = Put("large.bin", big);
    char expected[9];
    std::snprintf(expected, sizeof expected, "%08x", StringCheckSum(big));

    auto r = RunKvtool({"crc", check, empty, large});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The files must appear in argument order; cbf43926 is the standard CRC-32 check value of
    // "123456789", and an empty file prints 00000000.
    EXPECT_EQ(r.out, "cbf43926  " + check + "\n" + "00000000  " + empty + "\n" + expected + "  " + large + "\n");
}

TEST_F(KvtoolCrc, LeadingZerosAreKept) {
    // Bytes whose CRC-32 is below 0x10000000 must still print as eight digits: search a few short texts for one.
    for (int i = 0; i < 1000; ++i) {
        const std::string text = std::to_string(i);
        if (StringCheckSum(text) < 0x10000000u) {
            auto r = RunKvtool({"crc", Put("small.txt", text)});
            ASSERT_EQ(r.status, 0);
            // A leading zero and the separator at offset 8 together prove the value is zero-padded
            // to eight digits, not printed shorter.
            EXPECT_EQ(r.out.substr(0, 1), "0");
            EXPECT_EQ(r.out.find("  "), 8u);
            return;
        }
    }
    FAIL() << "no short text with a small CRC found";
}

TEST_F(KvtoolCrc, MissingFileOrNoArgumentFails) {
    Put("present.txt", "x");
    // The failure line must name the file that is missing, not only say that something failed.
    ExpectOneLineFailure(RunKvtool({"crc", Path("missing.txt")}), "missing.txt");
    ExpectOneLineFailure(RunKvtool({"crc"}), "usage");
}

TEST(KvtoolHelp, ListsCrcAndSettings) {
    auto r = RunKvtool({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  crc FILE..."), std::string::npos);
    EXPECT_NE(r.out.find("  settings dump FILE"), std::string::npos);
    EXPECT_NE(r.out.find("  settings create FILE"), std::string::npos);
}

}  // namespace
}  // namespace revanto
