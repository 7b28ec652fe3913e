/*
 * Checks the version-information block on its own and inside files. WriteVersionBlock turns fixed
 * sample content into bytes, whose layout is checked field by field and which VersionBlock::Parse
 * must read back. The PE and ELF fixture writers then embed those bytes, and the PE, ELF and file
 * readers must return them unchanged. The fixture writers also report where each structure lies,
 * so that damage cases can overwrite exact fields of a fresh copy. Every truncation and each
 * listed damage must give no block at all.
 */
#include "platform/version_resource.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures/kvtool_run.h"
#include "fixtures/pe_writer.h"
#include "platform/codepage.h"
#include "platform/stream.h"

namespace revanto {
namespace {

using testing::ElfOptions;
using testing::MakeElf;
using testing::MakePe;
using testing::PeOptions;
using testing::Put16;
using testing::Put32;

VersionBlockContent SampleContent() {
    VersionBlockContent c;
    c.translation = {0x0415, 1250};
    const auto v = PackBinaryVersion(3, 1, 0, 27);
    c.fixed.fileVersionMs = v[0];
    c.fixed.fileVersionLs = v[1];
    c.fixed.fileFlags = kVsFfDebug | kVsFfPrivateBuild;
    c.strings = {{"CompanyName", "Belmora"}, {"FileVersion", "3.1.0.27"}, {"ProductName", "Korvena – moduł Księgowość"},
                 {"Comments", ""},           {"Wersja łącznika", "7"},    {"Sygnatura", "Belmora_Ksiegowosc"}};
    return c;
}

// Serializes SampleContent afresh on each call; tests then change bytes of their own copy to build
// damaged variants.
std::vector<uint8_t> SampleBlock() {
    return WriteVersionBlock(SampleContent());
}

// Offset of a UTF-16LE text inside a block.
size_t FindUtf16(const std::vector<uint8_t>& bytes, std::u16string_view text) {
    std::vector<uint8_t> pattern;
    for (char16_t c : text) {
        // Low byte first, then high byte, as UTF-16LE stores each code unit.
        pattern.push_back(uint8_t(c));
        pattern.push_back(uint8_t(c >> 8));
    }
    auto it = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
    // A miss fails the test here, and the returned offset then equals the block's size.
    EXPECT_NE(it, bytes.end());
    return size_t(it - bytes.begin());
}

// The node header (wLength) of the node whose key is `key`.
size_t NodeOf(const std::vector<uint8_t>& bytes, std::u16string_view key) {
    // A node starts with three 16-bit fields, total length, value length and type, and its key
    // follows at byte 6, so the header lies 6 bytes before the key.
    return FindUtf16(bytes, key) - 6;
}

uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
    // at() throws std::out_of_range for an offset past the end instead of reading beyond the
    // vector.
    return uint16_t(b.at(at) | b.at(at + 1) << 8);
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    // The half at `at + 2` is shifted into the upper 16 bits.
    return Get16(b, at) | uint32_t(Get16(b, at + 2)) << 16;
}

// ---------------------------------------------------------------------------------------------------------------
// The block: writer and parser

TEST(VersionBlock, WrittenAsWindowsLaysItOut) {
    const std::vector<uint8_t> block = SampleBlock();
    EXPECT_EQ(Get16(block, 0), block.size());  // the root covers the whole block
    EXPECT_EQ(Get16(block, 2), 52);            // the fixed file info
    // Type 0 marks the root's value as binary, unlike the string values below, which have type 1.
    EXPECT_EQ(Get16(block, 4), 0);
    // The key starts right after the 6-byte root header.
    EXPECT_EQ(FindUtf16(block, u"VS_VERSION_INFO"), 6u);
    // The key ends at 38; the fixed file info starts at the next four-byte boundary, as in every Windows file.
    EXPECT_EQ(Get32(block, 40), 0xFEEF04BDu);
    // The 52-byte fixed info runs from 40 to 92, already a four-byte boundary, so the first
    // child's header follows with no padding.
    EXPECT_EQ(NodeOf(block, u"StringFileInfo"), 92u);
    EXPECT_EQ(FindUtf16(block, u"041504e2") % 4, 2u);  // a node's key follows its 6-byte header
    // A string value's length counts characters with the NUL; its type is text.
    const size_t company = NodeOf(block, u"CompanyName");
    // String nodes also start on four-byte boundaries.
    EXPECT_EQ(company % 4, 0u);
    EXPECT_EQ(Get16(block, company + 2), 8);  // "Belmora" and NUL
    EXPECT_EQ(Get16(block, company + 4), 1);
    const size_t translation = NodeOf(block, u"Translation");
    // Translation's value is one pair of 16-bit numbers, 4 bytes, stored as binary with type 0.
    EXPECT_EQ(Get16(block, translation + 2), 4);
    EXPECT_EQ(Get16(block, translation + 4), 0);
    // That pair is the block's last 4 bytes, language first and code page second.
    EXPECT_EQ(Get16(block, block.size() - 4), 0x0415);
    EXPECT_EQ(Get16(block, block.size() - 2), 1250);
}

TEST(VersionBlock, ParsesWhatWasWritten) {
    const VersionBlockContent content = SampleContent();
    std::optional<VersionBlock> block = VersionBlock::Parse(SampleBlock());
    ASSERT_TRUE(block);
    ASSERT_TRUE(block->Fixed());
    EXPECT_EQ(*block->Fixed(), content.fixed);
    ASSERT_EQ(block->Translations().size(), 1u);
    EXPECT_EQ(*block->FirstTranslation(), (VersionTranslation{0x0415, 1250}));
    // Each half as four lowercase hex digits: 0x0415 gives 0415, and 1250, which is 0x04E2, gives
    // 04e2.
    EXPECT_EQ(block->FirstTranslation()->TableKey(), "041504e2");
    const VersionTranslation t{0x0415, 1250};
    for (const auto& [name, value] : content.strings) {
        EXPECT_EQ(block->StringValue(t, name), value) << name;
    }
    // The same name given as UTF-16 finds the same value as its UTF-8 form.
    EXPECT_EQ(block->StringValue(t, u"Wersja łącznika"), "7");
    // Names match exactly; another translation has no table here.
    EXPECT_EQ(block->StringValue(t, "companyname"), std::nullopt);
    EXPECT_EQ(block->StringValue(t, "Wersja lacznika"), std::nullopt);
    EXPECT_EQ(block->StringValue({0x0409, 1252}, "CompanyName"), std::nullopt);
}

TEST(VersionBlock, TableKeyMatchesInEitherLetterCase) {
    std::vector<uint8_t> bytes = SampleBlock();
    // Byte 12 of the key is its seventh character, the e of 041504e2; writing E there gives the
    // table key 041504E2.
    Put16(bytes, FindUtf16(bytes, u"041504e2") + 12, u'E');
    std::optional<VersionBlock> block = VersionBlock::Parse(bytes);
    ASSERT_TRUE(block);
    // The key is kept as it was written; only the lookup ignores letter case.
    EXPECT_EQ(Utf16ToUtf8(block->Tables().at(0).key), "041504E2");
    EXPECT_EQ(block->StringValue({0x0415, 1250}, "CompanyName"), "Belmora");
}

TEST(VersionBlock, WrongSignatureMeansNoFixedInfoButStrings) {
    std::vector<uint8_t> bytes = SampleBlock();
    // One more than the expected signature at offset 40: the fixed info is dropped, but the string
    // tables are still read.
    Put32(bytes, 40, 0xFEEF04BE);
    std::optional<VersionBlock> block = VersionBlock::Parse(bytes);
    ASSERT_TRUE(block);
    EXPECT_FALSE(block->Fixed());
    EXPECT_EQ(block->StringValue({0x0415, 1250}, "Sygnatura"), "Belmora_Ksiegowosc");
}

TEST(VersionBlock, PaddingAfterTheLastChildIsAccepted) {
    std::vector<uint8_t> bytes = SampleBlock();
    bytes.resize(bytes.size() + 8, 0);
    // The root's length is raised to take in the 8 zero bytes, which lie after VarFileInfo, the
    // root's last child.
    Put16(bytes, 0, uint16_t(bytes.size()));
    std::optional<VersionBlock> block = VersionBlock::Parse(bytes);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->Translations().size(), 1u);
    // A remainder too short to be a node is padding too, whatever it holds.
    std::vector<uint8_t> odd = SampleBlock();
    // Three bytes are fewer than a 6-byte node header, so they cannot start a node.
    odd.insert(odd.end(), {0xAA, 0xBB, 0xCC});
    Put16(odd, 0, uint16_t(odd.size()));
    EXPECT_TRUE(VersionBlock::Parse(odd));
    // And bytes after the root's length are not looked at.
    bytes.resize(bytes.size() + 5, 0xEE);
    EXPECT_TRUE(VersionBlock::Parse(bytes));
}

TEST(VersionBlock, StringLengthCountedInBytesStillReadsTheValue) {
    std::vector<uint8_t> bytes = SampleBlock();
    const size_t company = NodeOf(bytes, u"CompanyName");
    Put16(bytes, company + 2, 16);  // bytes instead of characters
    std::optional<VersionBlock> block = VersionBlock::Parse(bytes);
    ASSERT_TRUE(block);
    // CompanyName's node is 48 bytes with its value starting at 32; read as 16 characters the
    // value would end at 64, past the node, yet the text comes out whole.
    EXPECT_EQ(block->StringValue({0x0415, 1250}, "CompanyName"), "Belmora");
}

TEST(VersionBlock, TranslationListKeepsWholePairsInOrder) {
    // Grow the Translation value by a second pair, then by two stray bytes: only whole pairs count.
    for (const std::vector<uint8_t>& extra :
         {std::vector<uint8_t>{0x09, 0x04, 0xB0, 0x04}, std::vector<uint8_t>{0x09, 0x04}}) {
        std::vector<uint8_t> bytes = SampleBlock();
        // The extra bytes can go at the very end because Translation is the block's last node; its
        // length, its value length, VarFileInfo's length and the root's length each grow by the
        // same count.
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        const uint16_t grow = uint16_t(extra.size());
        const size_t translation = NodeOf(bytes, u"Translation");
        const size_t vars = NodeOf(bytes, u"VarFileInfo");
        Put16(bytes, translation, uint16_t(Get16(bytes, translation) + grow));
        // Value length counts bytes here: 4 for the first pair plus 4 or 2, giving 8 or 6, and 6
        // holds one whole pair and 2 stray bytes.
        Put16(bytes, translation + 2, uint16_t(4 + grow));
        Put16(bytes, vars, uint16_t(Get16(bytes, vars) + grow));
        Put16(bytes, 0, uint16_t(bytes.size()));
        std::optional<VersionBlock> block = VersionBlock::Parse(bytes);
        ASSERT_TRUE(block);
        std::vector<VersionTranslation> expected{{0x0415, 1250}};
        if (extra.size() == 4) {
            // The four extra bytes, read as little-endian 16-bit numbers, are 0x0409 and 0x04B0,
            // which is 1200.
            expected.push_back({0x0409, 1200});
        }
        EXPECT_EQ(block->Translations(), expected);
        EXPECT_EQ(*block->FirstTranslation(), (VersionTranslation{0x0415, 1250}));
    }
}

TEST(VersionBlock, EmptyTranslationListHasNoFirstTranslation) {
    std::vector<uint8_t> bytes = SampleBlock();
    // A value length of 0 leaves the Translation node in place with no pairs.
    Put16(bytes, NodeOf(bytes, u"Translation") + 2, 0);
    std::optional<VersionBlock> block = VersionBlock::Parse(bytes);
    ASSERT_TRUE(block);
    EXPECT_FALSE(block->FirstTranslation());
}

TEST(VersionBlock, WriterRefusesWhatTheFormatCannotHold) {
    VersionBlockContent c;
    // 40000 characters take 80000 bytes in UTF-16, more than a 16-bit length field can count.
    c.strings = {{"Comments", std::string(40000, 'x')}};
    EXPECT_THROW(WriteVersionBlock(c), std::length_error);
    c.strings = {{"", "x"}};
    EXPECT_THROW(WriteVersionBlock(c), std::invalid_argument);
}

TEST(VersionBlock, EveryTruncationIsRejected) {
    const std::vector<uint8_t> bytes = SampleBlock();
    for (size_t n = 0; n < bytes.size(); ++n) {
        // Every proper prefix, the empty one too, must fail: below 2 bytes the root's length
        // cannot be read, and from 2 bytes on it claims more than is given.
        EXPECT_FALSE(VersionBlock::Parse(std::span(bytes).first(n))) << n;
    }
}

// Damaged blocks: each gives no version information.
TEST(VersionBlock, DamagedBlocksAreRejected) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    // Each case changes one field of a fresh sample block. Root length 5 is less than the 6-byte
    // header; root length 20 ends the root inside its key, which runs from 6 to 38, before the
    // NUL; 6 + 2 * 14 is the fifteenth and last letter of VS_VERSION_INFO; length 4 is less than a
    // string's header; 12 ends FileVersion's node 3 characters into its key.
    const std::vector<Case> cases = {
        {"root longer than the bytes", [](auto& b) { Put16(b, 0, uint16_t(b.size() + 4)); }},
        {"root shorter than a header", [](auto& b) { Put16(b, 0, 5); }},
        {"root key without its NUL", [](auto& b) { Put16(b, 0, 20); }},
        {"wrong root key", [](auto& b) { Put16(b, 6 + 2 * 14, u'X'); }},
        {"child overruns its parent", [](auto& b) { Put16(b, NodeOf(b, u"StringFileInfo"), 0xFFF0); }},
        {"child longer than the root", [](auto& b) { Put16(b, NodeOf(b, u"VarFileInfo"), 200); }},
        {"string shorter than a header", [](auto& b) { Put16(b, NodeOf(b, u"CompanyName"), 4); }},
        {"string key without its NUL", [](auto& b) { Put16(b, NodeOf(b, u"FileVersion"), 12); }},
        {"table overruns its parent",
         [](auto& b) { Put16(b, NodeOf(b, u"041504e2"), uint16_t(Get16(b, NodeOf(b, u"041504e2")) + 4)); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = SampleBlock();
        c.damage(bytes);
        EXPECT_FALSE(VersionBlock::Parse(bytes)) << c.what;
    }
}

TEST(VersionBlock, OddStringLengthKeepsOnlyWholeCharacters) {
    std::vector<uint8_t> bytes = SampleBlock();
    const size_t node = NodeOf(bytes, u"Sygnatura");
    // Cut the NUL and half of the last character: the value loses that character and nothing is read beyond.
    Put16(bytes, node, uint16_t(Get16(bytes, node) - 3));
    std::optional<VersionBlock> block = VersionBlock::Parse(bytes);
    ASSERT_TRUE(block);
    // The value had 19 characters with its NUL, 38 bytes; 35 remain, 17 whole characters and one
    // odd byte, so the final c is lost.
    EXPECT_EQ(block->StringValue({0x0415, 1250}, "Sygnatura"), "Belmora_Ksiegowos");
}

// ---------------------------------------------------------------------------------------------------------------
// PE files

// A file cut short anywhere has no version information: every structure is needed up to the last byte.
void ExpectNoneWhenCutAnywhere(const std::vector<uint8_t>& file) {
    for (size_t n = 0; n < file.size(); ++n) {
        // first(n) views the first n bytes without copying them.
        EXPECT_EQ(FindVersionBlock(std::span(file).first(n)), std::nullopt) << n;
    }
}

// One way of damaging a file whose structures lie as `Layout` says.
template <typename Layout>
struct Damage {
    const char* what;
    // Gets the file's bytes to change in place and the layout that tells where each field lies.
    std::function<void(std::vector<uint8_t>&, const Layout&)> damage;
};

// One PE variant, with a label printed when its check fails.
struct PeCase {
    const char* what;
    PeOptions options;
};

TEST(PeVersionResource, FoundInEveryKindOfPeFile) {
    const std::vector<uint8_t> block = SampleBlock();
    PeOptions pe32;
    PeOptions pe32Plus;
    pe32Plus.pe32Plus = true;
    PeOptions dll;
    dll.dll = true;
    PeOptions crowded;  // other types before and after, a named type, a second language
    crowded.otherResources = true;
    crowded.pe32Plus = true;
    PeOptions otherIds;
    // Name id 7 and language 0x0409 show that the reader does not ask for one particular name or
    // language.
    otherIds.nameId = 7;
    otherIds.language = 0x0409;
    for (const PeCase& c : {PeCase{"PE32", pe32}, PeCase{"PE32+", pe32Plus}, PeCase{"DLL", dll},
                            PeCase{"crowded", crowded}, PeCase{"other ids", otherIds}}) {
        const testing::PeFile pe = MakePe(block, c.options);
        // The block comes back byte for byte from the PE reader and from FindVersionBlock, while
        // the ELF reader finds nothing in a PE file.
        EXPECT_EQ(FindPeVersionBlock(pe.bytes), block) << c.what;
        EXPECT_EQ(FindVersionBlock(pe.bytes), block) << c.what;
        EXPECT_EQ(FindElfVersionBlock(pe.bytes), std::nullopt) << c.what;
    }
}

TEST(PeVersionResource, NoneWithoutVersionResource) {
    PeOptions noVersion;
    noVersion.withVersion = false;
    noVersion.otherResources = true;
    PeOptions noResources;
    noResources.withResources = false;
    // Other resource types without a version type, and no resources at all, both give no block.
    EXPECT_EQ(FindPeVersionBlock(MakePe(SampleBlock(), noVersion).bytes), std::nullopt);
    EXPECT_EQ(FindPeVersionBlock(MakePe(SampleBlock(), noResources).bytes), std::nullopt);
}

TEST(PeVersionResource, EveryTruncationIsNoResource) {
    ExpectNoneWhenCutAnywhere(MakePe(SampleBlock(), {.otherResources = true}).bytes);
}

TEST(PeVersionResource, DamagedFilesHaveNoResource) {
    using L = testing::PeLayout;
    // Offsets follow the PE format: 0x3C holds the PE header's offset; bytes 6 and 20 of that
    // header hold the section count and the optional header's size; bytes 8, 16 and 20 of a
    // section entry hold its virtual size, raw size and raw data offset; resourceDirectory - 20 is
    // the data directory count, as the resource entry is the third 8-byte entry after that count.
    // In the resource tree, byte 14 of a directory counts id entries, an entry's offset with its
    // top bit set leads to a subdirectory, and a data entry holds an RVA then a size.
    const std::vector<Damage<L>> cases = {
        {"PE header offset out of range", [](auto& b, const L&) { Put32(b, 0x3C, 0xFFFFFFF0); }},
        {"PE header offset near the end", [](auto& b, const L&) { Put32(b, 0x3C, uint32_t(b.size() - 8)); }},
        {"no PE signature", [](auto& b, const L& l) { b[l.peHeader + 1] = 'X'; }},
        {"ROM optional header", [](auto& b, const L& l) { Put16(b, l.optionalHeader, 0x107); }},
        {"optional header too short", [](auto& b, const L& l) { Put16(b, l.peHeader + 20, 100); }},
        {"optional header past the end", [](auto& b, const L& l) { Put16(b, l.peHeader + 20, 0xFFFF); }},
        {"two data directories only", [](auto& b, const L& l) { Put32(b, l.resourceDirectory - 20, 2); }},
        {"no resource directory", [](auto& b, const L& l) { Put32(b, l.resourceDirectory, 0); }},
        {"resource RVA out of range", [](auto& b, const L& l) { Put32(b, l.resourceDirectory, 0x7FFFFFF0); }},
        {"resource RVA at the section's end",
         [](auto& b, const L& l) { Put32(b, l.resourceDirectory, l.resourceRva + Get32(b, l.sectionTable + 16) - 8); }},
        {"section data one byte past the end",
         [](auto& b, const L& l) { Put32(b, l.sectionTable + 16, Get32(b, l.sectionTable + 16) + 1); }},
        {"sections past the end", [](auto& b, const L& l) { Put16(b, l.peHeader + 6, 0xFFFF); }},
        {"no sections", [](auto& b, const L& l) { Put16(b, l.peHeader + 6, 0); }},
        {"section data past the end", [](auto& b, const L& l) { Put32(b, l.sectionTable + 20, 0xFFFFFE00); }},
        {"section data size absurd",
         [](auto& b, const L& l) {
             Put32(b, l.sectionTable + 16, 0xFFFFFFFF);
             // With raw and virtual size both at the largest 32-bit value, any offset added to
             // them overflows 32 bits.
             Put32(b, l.sectionTable + 8, 0xFFFFFFFF);
         }},
        {"root lists 65535 more entries", [](auto& b, const L& l) { Put16(b, l.resourceSection + 14, 0xFFFF); }},
        {"version type entry renumbered", [](auto& b, const L& l) { Put32(b, l.versionTypeEntry, 17); }},
        {"version type points at data", [](auto& b, const L& l) { b[l.versionTypeEntry + 7] &= 0x7F; }},
        {"version type points back at the root",
         [](auto& b, const L& l) { Put32(b, l.versionTypeEntry + 4, 0x80000000u); }},
        {"name points back at the root", [](auto& b, const L& l) { Put32(b, l.nameEntry + 4, 0x80000000u); }},
        {"language is a directory again",
         [](auto& b, const L& l) {
             // Offsets in the tree count from the section's start, and languageEntry - 16 is the
             // header of the directory holding this entry, so the entry would lead back to its own
             // directory.
             Put32(b, l.languageEntry + 4, 0x80000000u | uint32_t(l.languageEntry - 16 - l.resourceSection));
         }},
        {"directory offset out of range", [](auto& b, const L& l) { Put32(b, l.nameEntry + 4, 0xFFFFFFFF); }},
        {"data entry out of range", [](auto& b, const L& l) { Put32(b, l.languageEntry + 4, 0x7FFFFFF0); }},
        {"data RVA out of range", [](auto& b, const L& l) { Put32(b, l.dataEntry, 0xFFFFFFF0); }},
        {"data RVA before the section", [](auto& b, const L& l) { Put32(b, l.dataEntry, 0x10); }},
        {"data size absurd", [](auto& b, const L& l) { Put32(b, l.dataEntry + 4, 0xFFFFFFFF); }},
        {"data size past the section", [](auto& b, const L& l) { Put32(b, l.dataEntry + 4, 0x10000); }},
        {"data size zero", [](auto& b, const L& l) { Put32(b, l.dataEntry + 4, 0); }},
    };
    const std::vector<uint8_t> block = SampleBlock();
    // Each case runs on PE32 and PE32+, whose optional headers differ in size and so place the
    // data directories differently.
    for (bool wide : {false, true}) {
        for (const Damage<L>& c : cases) {
            testing::PeFile pe = MakePe(block, {.pe32Plus = wide});
            c.damage(pe.bytes, pe.layout);
            EXPECT_EQ(FindVersionBlock(pe.bytes), std::nullopt) << c.what << (wide ? " (PE32+)" : " (PE32)");
        }
    }
}

TEST(PeVersionResource, RandomDamageNeverReadsOutOfBounds) {
    // Sanitizer builds catch a wild read; here the reader must at least come back every time.
    const std::vector<uint8_t> block = SampleBlock();
    const testing::PeFile pe = MakePe(block, {.otherResources = true});
    // A fixed seed flips the same bytes on every run, so a failure repeats.
    std::mt19937 random(20240611);
    int found = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bytes = pe.bytes;
        const int flips = 1 + int(random() % 4);
        for (int k = 0; k < flips; ++k) {
            // Aim at the headers and the resource tree, where a flip changes the structure.
            const size_t at = random() % 2 == 0 ? random() % 0x200 : pe.layout.resourceSection + random() % 0x100;
            // Flips one of the byte's 8 bits.
            bytes[at] ^= uint8_t(1u << (random() % 8));
        }
        if (auto b = FindVersionBlock(bytes)) {
            ++found;
            // A found block must fit a 16-bit root length.
            EXPECT_LE(b->size(), 0xFFFFu);
            // The result is not checked; parsing must only come back, whatever the bytes.
            VersionBlock::Parse(*b);
        }
    }
    EXPECT_GT(found, 0);  // most flips hit bytes the reader ignores
}

// ---------------------------------------------------------------------------------------------------------------
// ELF files

TEST(ElfVersionSection, FoundInEveryLayout) {
    const std::vector<uint8_t> block = SampleBlock();
    // All eight combinations of wide, bigEndian and extendedNumbering.
    for (bool wide : {true, false}) {
        for (bool big : {false, true}) {
            for (bool extended : {false, true}) {
                ElfOptions o;
                o.wide = wide;
                o.bigEndian = big;
                o.extendedNumbering = extended;
                const testing::ElfFile elf = MakeElf(block, o);
                // The three flags are streamed so a failure names its combination.
                EXPECT_EQ(FindElfVersionBlock(elf.bytes), block) << wide << big << extended;
                EXPECT_EQ(FindVersionBlock(elf.bytes), block) << wide << big << extended;
                EXPECT_EQ(FindPeVersionBlock(elf.bytes), std::nullopt);
            }
        }
    }
}

TEST(ElfVersionSection, NoneWithoutTheSection) {
    const std::vector<uint8_t> block = SampleBlock();
    // No section, a name one letter short or one character too long, and a noBits section all give
    // no block, so the name must be .kvversion exactly.
    EXPECT_EQ(FindVersionBlock(MakeElf(std::nullopt).bytes), std::nullopt);
    EXPECT_EQ(FindVersionBlock(MakeElf(block, {.sectionName = ".kvversio"}).bytes), std::nullopt);
    EXPECT_EQ(FindVersionBlock(MakeElf(block, {.sectionName = ".kvversion2"}).bytes), std::nullopt);
    EXPECT_EQ(FindVersionBlock(MakeElf(block, {.noBits = true}).bytes), std::nullopt);
}

TEST(ElfVersionSection, EveryTruncationIsNoResource) {
    ExpectNoneWhenCutAnywhere(MakeElf(SampleBlock()).bytes);
}

TEST(ElfVersionSection, DamagedFilesHaveNoResource) {
    using L = testing::ElfLayout;
    auto header = [](const L& l, size_t index) { return l.sectionHeaders + index * l.entrySize; };
    // The offsets match the 64-bit ELF header: 0x28 holds the section table's offset and 0x2C its
    // upper half, 0x3A the entry size, 0x3C the entry count, 0x3E the name table's index; in a
    // section entry, 0 is the name offset, 8 the flags, 24 the data offset and 32 the size, with
    // 28 and 36 their upper halves. Section 2 is the version section and section 3 the name table.
    const std::vector<Damage<L>> cases = {
        {"unknown class", [](auto& b, const L&) { b[4] = 3; }},
        {"unknown byte order", [](auto& b, const L&) { b[5] = 0; }},
        {"no section table", [](auto& b, const L&) { Put32(b, 0x28, 0); }},
        {"section table out of range", [](auto& b, const L&) { Put32(b, 0x2C, 0x7FFFFFFF); }},
        {"section entries too small", [](auto& b, const L&) { Put16(b, 0x3A, 40); }},
        {"too many sections", [](auto& b, const L&) { Put16(b, 0x3C, 0xFFFE); }},
        {"name table index out of range", [](auto& b, const L&) { Put16(b, 0x3E, 9); }},
        {"extended count absurd",
         [&](auto& b, const L& l) {
             Put16(b, 0x3C, 0);
             // With the entry count at 0 the real count is read from section 0's size field, here
             // set absurdly high.
             Put32(b, header(l, 0) + 32, 0xFFFFFFF0);
         }},
        {"name table out of range", [&](auto& b, const L& l) { Put32(b, header(l, 3) + 24, 0xFFFFFF00); }},
        {"name table size absurd", [&](auto& b, const L& l) { Put32(b, header(l, 3) + 36, 0x7FFFFFFF); }},
        {"section data out of range", [&](auto& b, const L& l) { Put32(b, header(l, 2) + 28, 0x10); }},
        {"section size past the end", [&](auto& b, const L& l) { Put32(b, header(l, 2) + 32, 0x100000); }},
        {"section size absurd", [&](auto& b, const L& l) { Put32(b, header(l, 2) + 36, 0x80000000); }},
        {"compressed section", [&](auto& b, const L& l) { Put32(b, header(l, 2) + 8, 0x800); }},
        {"name offset out of range", [&](auto& b, const L& l) { Put32(b, header(l, 2), 0xFFFFFFF0); }},
        {"name without its NUL inside the table",
         [&](auto& b, const L& l) { Put32(b, header(l, 3) + 32, uint32_t(20)); }},
    };
    for (const Damage<L>& c : cases) {
        testing::ElfFile elf = MakeElf(SampleBlock());
        c.damage(elf.bytes, elf.layout);
        EXPECT_EQ(FindVersionBlock(elf.bytes), std::nullopt) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Files on disk

class VersionFiles : public testing::ScratchFolder {};

TEST_F(VersionFiles, ReadsOnlyWhatItNeedsFromFiles) {
    const std::vector<uint8_t> block = SampleBlock();
    testing::WriteBytes(Path("Korvena.exe"), MakePe(block).bytes);
    testing::WriteBytes(Path("x64.dll"), MakePe(block, {.pe32Plus = true, .dll = true}).bytes);
    testing::WriteBytes(Path("uaktualnienie.bpl"), MakeElf(block).bytes);
    // An empty file and a 3-byte file starting with MZ are too short for any header.
    testing::WriteBytes(Path("empty.exe"), {});
    testing::WriteBytes(Path("text.exe"), {'M', 'Z', 'x'});
    EXPECT_EQ(ReadVersionBlock(Path("Korvena.exe")), block);
    EXPECT_EQ(ReadVersionBlock(Path("x64.dll")), block);
    EXPECT_EQ(ReadVersionBlock(Path("uaktualnienie.bpl")), block);
    EXPECT_EQ(ReadVersionBlock(Path("empty.exe")), std::nullopt);
    EXPECT_EQ(ReadVersionBlock(Path("text.exe")), std::nullopt);
    EXPECT_EQ(ReadVersionBlock(Path("missing.exe")), std::nullopt);
    EXPECT_EQ(ReadVersionBlock(dir_), std::nullopt);
}

TEST_F(VersionFiles, FifoIsNotOpened) {
    const std::string fifo = Path("Korvena.exe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ReadVersionBlock(fifo), std::nullopt);  // would block for ever if it were opened
}

TEST_F(VersionFiles, SparseFileAboveTheCapIsRefused) {
    const std::vector<uint8_t> block = SampleBlock();
    const std::string big = Path("big.exe");
    testing::WriteBytes(big, MakePe(block).bytes);
    std::filesystem::resize_file(big, kMaxVersionFileSize + 1);  // sparse: no disk space used
    EXPECT_EQ(ReadVersionBlock(big), std::nullopt);
    // At exactly kMaxVersionFileSize the file is read, and the block is found in its first bytes.
    std::filesystem::resize_file(big, kMaxVersionFileSize);
    EXPECT_EQ(ReadVersionBlock(big), block);
}

// The section as the toolchain adds it to a real program, the way update libraries are stamped.
TEST_F(VersionFiles, SectionAddedByObjcopyToARealProgram) {
    const std::vector<uint8_t> block = SampleBlock();
    // The path of the running test binary, through /proc/self/exe.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(ReadVersionBlock(self), std::nullopt);  // a program built without a version section
    testing::WriteBytes(Path("block.bin"), block);
    // objcopy copies the binary with the block added as a .kvversion section marked noload and
    // readonly, the name the ELF reader looks for.
    const std::string command = "objcopy --add-section .kvversion='" + Path("block.bin") +
                                "' --set-section-flags .kvversion=noload,readonly '" + self + "' '" + Path("stamped") +
                                "'";
    // Needs objcopy on PATH; the command is printed if it fails.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(ReadVersionBlock(Path("stamped")), block);
}

}  // namespace
}  // namespace revanto
