/*
 * Tests the reading of version information: the parsing of the "FileVersion" text and of decimal
 * integers, reads from generated PE and ELF files, the flag display forms, Diff and Assign, the
 * updater's own values, and files that give no values. The VersionInfo fixture turns a
 * VersionBlockContent into a block with WriteVersionBlock, wraps it in a PE file with MakePe and
 * writes it into its scratch folder. Read then loads that file back with GetInfo. Most text cases
 * are therefore checked twice: once through the parsing function alone and once through a real
 * file.
 */
#include "env/version_info.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/kvtool_run.h"
#include "fixtures/pe_writer.h"

namespace revanto {
namespace {

using Strings = std::vector<std::pair<std::string, std::string>>;

// Only the string table and the fixed fileFlags are set; every other field keeps the default of
// VersionBlockContent.
VersionBlockContent Content(Strings strings, uint32_t flags = 0) {
    VersionBlockContent c;
    c.strings = std::move(strings);
    c.fixed.fileFlags = flags;
    return c;
}

class VersionInfo : public testing::ScratchFolder {
protected:
    // A PE program file carrying `content`; returns its path.
    std::string Pe(const VersionBlockContent& content, testing::PeOptions options = {}) {
        // The counter gives each call its own name (file0.exe, file1.exe, ...), so a test that
        // calls Pe twice, as the binary-fields test does, reads two separate files rather than one
        // overwritten file.
        const std::string path = Path("file" + std::to_string(counter_++) + ".exe");
        testing::WriteBytes(path, testing::MakePe(WriteVersionBlock(content), options).bytes);
        return path;
    }
    // The values read from a PE file with these string values.
    TkvFileVersionInfo Read(Strings strings, uint32_t flags = 0) {
        TkvFileVersionInfo info;
        // EXPECT rather than ASSERT, because the helper returns a value; a failed read still
        // returns the object, so the loop over cases goes on and reports each failure.
        EXPECT_TRUE(info.GetInfo(Pe(Content(std::move(strings), flags))));
        return info;
    }

    // Counts the files Pe has written in this fixture object and supplies the number for each
    // name.
    int counter_ = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// "FileVersion": split at ".", empty pieces take no place, only digits make a number, a fifth piece is ignored.

TEST_F(VersionInfo, FileVersionText) {
    struct Case {
        const char* text;
        TkvVersionNumber expected;
    };
    // Worked example: "..9..8.." splits into "", "", "9", "", "8", "", "". The empty pieces are
    // dropped, so 9 and 8 fill the first two members. In "1.x.3" the piece "x" is not empty, so it
    // keeps the second place as 0.
    const Case cases[] = {
        {"3.1.0.27", {3, 1, 0, 27}},
        {"3..1", {3, 1, 0, 0}},
        {"3, 1, 0, 27", {0, 0, 0, 0}},  // one piece, and not a number
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {"", {0, 0, 0, 0}},
        {".", {0, 0, 0, 0}},
        {"...", {0, 0, 0, 0}},
        {"007.x", {7, 0, 0, 0}},
        {".5", {5, 0, 0, 0}},
        {"1.2.3.4.", {1, 2, 3, 4}},
        {"..9..8..", {9, 8, 0, 0}},
        {"1.x.3", {1, 0, 3, 0}},   // the bad piece still takes its place
        {"1. 2.3", {1, 0, 3, 0}},  // a blank spoils the piece
        {"-1.2", {0, 2, 0, 0}},    // a sign is not a digit
        {"+1.2", {0, 2, 0, 0}},
        {"2147483647.0.0.1", {2147483647, 0, 0, 1}},
        {"2147483648.1", {0, 1, 0, 0}},  // beyond 32 bits
        {"99999999999999999999.1", {0, 1, 0, 0}},
        {"2.5.17.69", {2, 5, 17, 69}},
    };
    for (const Case& c : cases) {
        // The quoted text is streamed into the failure message so that a failing case names
        // itself.
        EXPECT_EQ(ParseFileVersion(c.text), c.expected) << '"' << c.text << '"';
        // And the same through a real file.
        TkvFileVersionInfo info = Read({{"FileVersion", c.text}});
        EXPECT_EQ(info.FileVersion, c.expected) << '"' << c.text << '"';
    }
}

TEST_F(VersionInfo, FileVersionComesFromTheTextNotTheBinaryFields) {
    VersionBlockContent c = Content({{"FileVersion", "3.1.0.27"}});
    const auto binary = PackBinaryVersion(9, 9, 9, 9);
    c.fixed.fileVersionMs = binary[0];
    c.fixed.fileVersionLs = binary[1];
    TkvFileVersionInfo info;
    ASSERT_TRUE(info.GetInfo(Pe(c)));
    EXPECT_EQ(info.FileVersion, (TkvVersionNumber{3, 1, 0, 27}));
    // Without the text the version stays 0.0.0.0, whatever the binary fields say.
    c.strings.clear();
    ASSERT_TRUE(info.GetInfo(Pe(c)));
    EXPECT_EQ(info.FileVersion, (TkvVersionNumber{}));
}

// ---------------------------------------------------------------------------------------------------------------
// Integers: "Wersja bazy", "Wersja lacznika", "Wersja łącznika".

TEST_F(VersionInfo, IntegerValues) {
    struct Case {
        const char* text;
        int32_t expected;
    };
    // ParseDecimalInt32 yields an optional. value_or(0) turns a rejected text into 0, which is the
    // value the fields and ReadInteger hold for it. "-2147483648" is accepted even though its
    // digits without the sign exceed INT32_MAX.
    const Case cases[] = {
        {"12", 12},
        {"00012", 12},
        {"-5", -5},
        {"+5", 5},
        {"0", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", 0},  // beyond 32 bits: not an integer
        {"-2147483649", 0},
        {"99999999999999999999", 0},
        {"", 0},
        {"-", 0},
        {"+", 0},
        {" 5", 0},
        {"5 ", 0},
        {"5.0", 0},
        {"0x10", 0},
        {"1e3", 0},
        {"--5", 0},
        {"٣", 0},  // a digit of another script
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseDecimalInt32(c.text).value_or(0), c.expected) << '"' << c.text << '"';
        // The unrelated "Other" string carries a valid number, so a lookup that took any string
        // would be caught.
        TkvFileVersionInfo info = Read({{"Wersja bazy", c.text}, {"Other", "41"}});
        EXPECT_EQ(info.WersjaBazy, c.expected) << '"' << c.text << '"';
        // Reading the value by name must agree with the field GetInfo filled.
        EXPECT_EQ(info.ReadInteger("Wersja bazy"), c.expected) << '"' << c.text << '"';
    }
}

TEST_F(VersionInfo, ConnectorVersionFallsBackToThePolishName) {
    struct Case {
        Strings strings;
        int32_t expected;
    };
    // The ASCII name wins when it yields a nonzero number; a 0 or a non-number falls back to the
    // Polish-letter name. For example, {"0", "7"} gives 7, {"5", "7"} gives 5, and {"0", "bad"}
    // gives 0.
    const std::vector<Case> cases = {
        {{{"Wersja lacznika", "0"}, {"Wersja łącznika", "7"}}, 7},
        {{{"Wersja lacznika", "5"}, {"Wersja łącznika", "7"}}, 5},
        {{{"Wersja łącznika", "7"}}, 7},
        {{{"Wersja lacznika", "x"}, {"Wersja łącznika", "7"}}, 7},
        {{{"Wersja lacznika", "3"}}, 3},
        {{{"Wersja lacznika", "0"}, {"Wersja łącznika", "bad"}}, 0},
        {{{"wersja lacznika", "4"}}, 0},  // names match exactly
        {{}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Read(c.strings).WersjaLacznika, c.expected);
    }
    // The Polish name is found as UTF-16 in the file and readable directly too.
    TkvFileVersionInfo info = Read({{"Wersja łącznika", "7"}, {"Wersja bazy", "12"}});
    EXPECT_EQ(info.ReadInteger("Wersja łącznika"), 7);
    EXPECT_EQ(info.WersjaBazy, 12);
}

TEST(VersionInfoWithoutFile, ReadIntegerBeforeAnyReadIsZero) {
    // No GetInfo has run, so there is no block to look the name up in.
    TkvFileVersionInfo info;
    EXPECT_EQ(info.ReadInteger("Wersja bazy"), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Texts, flags and the display forms.

TEST_F(VersionInfo, TextValuesAsWritten) {
    // The texts include non-ASCII letters and an en dash, so they must come back byte for byte;
    // the "%L1%" in Sygnatura is kept as written, not expanded.
    TkvFileVersionInfo info = Read({{"CompanyName", "Belmora"},
                                    {"ProductName", "Korvena – Księgowość"},
                                    {"Sygnatura", "Belmora_Ksiegowosc%L1%"},
                                    {"FileVersion", "3.1.0.27"},
                                    {"Wersja bazy", "120"},
                                    {"Wersja lacznika", "3"}});
    EXPECT_EQ(info.CompanyName, "Belmora");
    EXPECT_EQ(info.ProductName, "Korvena – Księgowość");
    EXPECT_EQ(info.Sygnatura, "Belmora_Ksiegowosc%L1%");
    EXPECT_EQ(info.WersjaBazy, 120);
    EXPECT_EQ(info.WersjaLacznika, 3);
    EXPECT_EQ(info.FileVersionString(), "3.1.0.27");
    // The short form is just the first two members.
    EXPECT_EQ(info.ShortFileVersionString(), "3.1");

    // Absent values are the defaults.
    TkvFileVersionInfo bare = Read({});
    EXPECT_EQ(bare.CompanyName, "");
    EXPECT_EQ(bare.Sygnatura, "");
    EXPECT_EQ(bare.WersjaBazy, 0);
    EXPECT_EQ(bare.FileVersionString(), "0.0.0.0");
}

TEST_F(VersionInfo, FlagsAndTheirDisplay) {
    struct Case {
        uint32_t flags;
        const char* display;
    };
    // The tags always appear in the order Debug, Beta, Special, Private. 0x3F produces all four
    // tags, and Patched together with InfoInferred adds none.
    const Case cases[] = {
        {0, "3.1.0.27"},
        {kVsFfDebug, "3.1.0.27 [Debug]"},
        {kVsFfPrerelease, "3.1.0.27 [Beta]"},
        {kVsFfSpecialBuild, "3.1.0.27 [Special]"},
        {kVsFfPrivateBuild, "3.1.0.27 [Private]"},
        {kVsFfDebug | kVsFfPrivateBuild, "3.1.0.27 [Debug] [Private]"},
        {0x3F, "3.1.0.27 [Debug] [Beta] [Special] [Private]"},
        {kVsFfPatched | kVsFfInfoInferred, "3.1.0.27"},  // flags the display does not name
    };
    for (const Case& c : cases) {
        TkvFileVersionInfo info = Read({{"FileVersion", "3.1.0.27"}}, c.flags);
        EXPECT_EQ(info.Debug, (c.flags & kVsFfDebug) != 0);
        EXPECT_EQ(info.Beta, (c.flags & kVsFfPrerelease) != 0);
        EXPECT_EQ(info.Special, (c.flags & kVsFfSpecialBuild) != 0);
        EXPECT_EQ(info.Private, (c.flags & kVsFfPrivateBuild) != 0);
        EXPECT_EQ(info.FileVersionString(), c.display);
        EXPECT_EQ(info.ShortFileVersionString(), "3.1");
    }
}

TEST(VersionDisplay, NegativeMembersPrintWithTheirSign) {
    TkvFileVersionInfo info;
    // The members are signed and are set directly here, bypassing the parser, which never produces
    // a negative.
    info.FileVersion = {-1, 2, -3, 4};
    EXPECT_EQ(info.FileVersionString(), "-1.2.-3.4");
    EXPECT_EQ(info.ShortFileVersionString(), "-1.2");
}

// ---------------------------------------------------------------------------------------------------------------
// Diff and Assign

TEST(VersionDiff, ComparesMemberByMemberAsSignedNumbers) {
    struct Case {
        TkvVersionNumber a, b;
        int expected;
    };
    // The first differing member decides the result. For example, {1,1,0,0} against {1,0,99,99}
    // gives 1 however large the later members are.
    const Case cases[] = {
        {{2, 0, 0, 0}, {1, 9, 9, 9}, 1},   {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
        {{1, 0, 0, 1}, {1, 0, 0, 2}, -1},  {{1, 1, 0, 0}, {1, 0, 99, 99}, 1},
        {{1, 0, 1, 0}, {1, 0, 0, 99}, 1},  {{-1, 0, 0, 0}, {0, 0, 0, 0}, -1},  // signed: -1 is below 0, not above it
        {{0, 0, 0, -1}, {0, 0, 0, 1}, -1}, {{INT32_MIN, 0, 0, 0}, {INT32_MAX, 0, 0, 0}, -1},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TkvFileVersionInfo::Diff(c.a, c.b), c.expected);
        // Swapping the arguments must negate the result, including 0 for equal numbers.
        EXPECT_EQ(TkvFileVersionInfo::Diff(c.b, c.a), -c.expected);
    }
}

TEST(VersionAssign, CopiesEveryValue) {
    TkvFileVersionInfo source;
    source.FileVersion = {1, 2, 3, 4};
    source.WersjaBazy = 5;
    source.WersjaLacznika = 6;
    source.Debug = source.Beta = source.Special = source.Private = true;
    source.ProductName = "P";
    source.CompanyName = "C";
    source.Sygnatura = "S";
    TkvFileVersionInfo copy;
    // Assign is checked against a source whose every value differs from the defaults.
    copy.Assign(source);
    EXPECT_EQ(copy.FileVersion, source.FileVersion);
    EXPECT_EQ(copy.WersjaBazy, 5);
    EXPECT_EQ(copy.WersjaLacznika, 6);
    EXPECT_TRUE(copy.Debug && copy.Beta && copy.Special && copy.Private);
    EXPECT_EQ(copy.ProductName, "P");
    EXPECT_EQ(copy.CompanyName, "C");
    EXPECT_EQ(copy.Sygnatura, "S");
    // Assigning a default object resets every value, which shows that Assign overwrites the target
    // rather than merging into it.
    copy.Assign(TkvFileVersionInfo());
    EXPECT_EQ(copy.FileVersionString(), "0.0.0.0");
    EXPECT_EQ(copy.Sygnatura, "");
}

// ---------------------------------------------------------------------------------------------------------------
// The updater's own values

void ExpectOwnValues(const TkvFileVersionInfo& info) {
    EXPECT_EQ(info.CompanyName, "Belmora");
    EXPECT_EQ(info.ProductName, "Korvena - Revanto");
    EXPECT_EQ(info.FileVersion, (TkvVersionNumber{2, 5, 17, 69}));
    EXPECT_EQ(info.Sygnatura, "Belmora_KvUpdate%L1%");
    EXPECT_EQ(info.WersjaBazy, 0);
    EXPECT_EQ(info.WersjaLacznika, 0);
    EXPECT_FALSE(info.Debug || info.Beta || info.Special || info.Private);
    EXPECT_EQ(info.FileVersionString(), "2.5.17.69");
}

TEST(OwnVersion, EmptyNameGivesTheUpdatersOwnValues) {
    TkvFileVersionInfo info;
    // An empty file name selects the updater's own block, and the read still counts as a success.
    ASSERT_TRUE(info.GetInfo(""));
    ExpectOwnValues(info);
}

TEST(OwnVersion, OwnBlockHasThePolishTableAndProductVersion) {
    std::optional<VersionBlock> block = VersionBlock::Parse(WriteVersionBlock(OwnVersionContent()));
    ASSERT_TRUE(block);
    ASSERT_EQ(block->Translations().size(), 1u);
    // The key is four hex digits of the language followed by four of the code page: 0x0415 and
    // 1250 (0x04E2) give "041504e2".
    EXPECT_EQ(block->FirstTranslation()->TableKey(), "041504e2");
    // ProductVersion "2.1" lives only in the string table and is separate from the file version;
    // an absent name reads as "".
    EXPECT_EQ(block->StringValue({0x0415, 1250}, "ProductVersion"), "2.1");
    EXPECT_EQ(block->StringValue({0x0415, 1250}, "FileDescription"), "");
    ASSERT_TRUE(block->Fixed());
    EXPECT_EQ(block->Fixed()->fileFlags, 0u);
    // The high and low 16 bits hold one member each: 0x00020005 is 2.5 and 0x00110045 is 17.69,
    // which together match 2.5.17.69.
    EXPECT_EQ(block->Fixed()->fileVersionMs, 0x00020005u);
    EXPECT_EQ(block->Fixed()->fileVersionLs, 0x00110045u);
}

class OwnVersionFile : public VersionInfo {};

TEST_F(OwnVersionFile, RunningExecutableByItsPathGivesTheOwnValues) {
    // The updater lists itself by its own path; a build without a version section still has its values.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    TkvFileVersionInfo info;
    ASSERT_TRUE(info.GetInfo(self));
    ExpectOwnValues(info);
    // Through another name of the same file too.
    std::filesystem::create_symlink(self, Path("KvUpdate"));
    ASSERT_TRUE(info.GetInfo(Path("KvUpdate")));
    ExpectOwnValues(info);
    // A copy is another file: it has no version information.
    std::filesystem::copy_file(self, Path("copy"));
    // A byte-for-byte copy is a different file, so it gets no own values and has no version
    // section to read either.
    EXPECT_FALSE(info.GetInfo(Path("copy")));
}

// ---------------------------------------------------------------------------------------------------------------
// Files of every kind, and files without version information

TEST_F(VersionInfo, ReadsPeAndElfFiles) {
    const VersionBlockContent c =
        Content({{"FileVersion", "4.0.1.2"}, {"Sygnatura", "Belmora_Modul"}, {"Wersja bazy", "9"}}, kVsFfPrerelease);
    // One block is embedded in four containers: PE32, PE32+ as a DLL, 64-bit ELF and 32-bit ELF.
    const std::vector<uint8_t> block = WriteVersionBlock(c);
    testing::WriteBytes(Path("pe32.exe"), testing::MakePe(block).bytes);
    testing::WriteBytes(Path("pe32plus.dll"), testing::MakePe(block, {.pe32Plus = true, .dll = true}).bytes);
    testing::WriteBytes(Path("elf64.bpl"), testing::MakeElf(block).bytes);
    testing::WriteBytes(Path("elf32.bpl"), testing::MakeElf(block, {.wide = false}).bytes);
    for (const char* name : {"pe32.exe", "pe32plus.dll", "elf64.bpl", "elf32.bpl"}) {
        TkvFileVersionInfo info;
        ASSERT_TRUE(info.GetInfo(Path(name))) << name;
        EXPECT_EQ(info.FileVersionString(), "4.0.1.2 [Beta]") << name;
        EXPECT_EQ(info.Sygnatura, "Belmora_Modul") << name;
        EXPECT_EQ(info.WersjaBazy, 9) << name;
    }
}

TEST_F(VersionInfo, OtherTranslationsAreFollowed) {
    // The first translation names the table that is read, whatever its language.
    VersionBlockContent c = Content({{"ProductName", "English"}});
    // Language 0x0409 with code page 1200 is used in place of the Polish table, so the lookup must
    // follow the translation rather than a fixed key.
    c.translation = {0x0409, 1200};
    TkvFileVersionInfo info;
    ASSERT_TRUE(info.GetInfo(Pe(c)));
    EXPECT_EQ(info.ProductName, "English");

    // A translation whose table is missing: the block was read, the values stay empty.
    std::vector<uint8_t> block = WriteVersionBlock(c);
    // The block ends with the translation pair, language first, so its language is overwritten
    // with 0x0415. That makes the pair name a table the block does not contain.
    testing::Put16(block, block.size() - 4, 0x0415);
    testing::WriteBytes(Path("mismatch.exe"), testing::MakePe(block).bytes);
    ASSERT_TRUE(info.GetInfo(Path("mismatch.exe")));
    EXPECT_EQ(info.ProductName, "");
}

TEST_F(VersionInfo, NoVersionInformationIsFalseAndResetsTheValues) {
    const std::string good =
        Pe(Content({{"FileVersion", "1.2.3.4"}, {"Sygnatura", "S"}, {"Wersja bazy", "5"}}, kVsFfDebug));

    std::vector<uint8_t> noTranslation = WriteVersionBlock(Content({{"FileVersion", "1.2.3.4"}}));
    // The block ends with the Translation node: 6 header bytes, "Translation" and NUL, 2 padding, one pair.
    testing::Put16(noTranslation, noTranslation.size() - 36 + 2, 0);  // its value length
    testing::WriteBytes(Path("no-translation.exe"), testing::MakePe(noTranslation).bytes);

    testing::PeFile damaged = testing::MakePe(WriteVersionBlock(Content({{"FileVersion", "1.2.3.4"}})));
    // The word 4 bytes into the name entry is set to the subdirectory bit with offset 0, which
    // points back to the root directory; the read must return false instead of following it.
    testing::Put32(damaged.bytes, damaged.layout.nameEntry + 4, 0x80000000u);  // a loop back to the root
    testing::WriteBytes(Path("loop.exe"), damaged.bytes);

    testing::WriteBytes(Path("no-resource.exe"), testing::MakePe({}, {.withVersion = false}).bytes);
    testing::WriteBytes(Path("no-section.bpl"), testing::MakeElf(std::nullopt).bytes);
    // Along with the text file, the directory and the never-created "missing.exe", each name below
    // gives no block to read.
    testing::WriteBytes(Path("empty.exe"), {});
    testing::WriteBytes(Path("text.exe"), {'h', 'e', 'l', 'l', 'o'});
    std::filesystem::create_directory(Path("folder.exe"));

    for (const char* name : {"no-translation.exe", "loop.exe", "no-resource.exe", "no-section.bpl", "empty.exe",
                             "text.exe", "folder.exe", "missing.exe"}) {
        TkvFileVersionInfo info;
        // Good values are loaded first in each round, so the checks below prove that a failed read
        // clears them rather than leaving them in place.
        ASSERT_TRUE(info.GetInfo(good));
        ASSERT_EQ(info.Sygnatura, "S");
        ASSERT_EQ(info.ReadInteger("Wersja bazy"), 5);
        EXPECT_FALSE(info.GetInfo(Path(name))) << name;
        EXPECT_EQ(info.FileVersionString(), "0.0.0.0") << name;
        EXPECT_EQ(info.Sygnatura, "") << name;
        EXPECT_FALSE(info.Debug) << name;
        EXPECT_EQ(info.ReadInteger("Wersja bazy"), 0) << name;
    }
}

}  // namespace
}  // namespace revanto
