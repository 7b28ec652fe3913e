/*
 * Tests a password-encrypted store of sections and key/value pairs: its byte layout, reading back,
 * rejection of damaged or forged data, lookups, the rules for writing files back, and file
 * permissions. The helpers encode and decode fields on their own under the empty password's
 * keystream (EmptyPasswordKeystream). Each field is XORed under a counter that rises by one per
 * field, and a text's bytes share its length's counter. MakeDocument writes sections into a memory
 * stream through Create, AddSection, AddPair and Close, and Read and Opens take them back through
 * Open. The EncIniFile fixture gives each test its own folder and fixed modification times, so a
 * test can tell whether a file was rewritten.
 */
#include "env/enc_ini.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "env/ciphers.h"
#include "env/crc32.h"
#include "fixtures/aes_reference.h"
#include "fixtures/other_user.h"
#include "platform/codepage.h"
#include "platform/stream.h"

namespace revanto {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::EmptyPasswordKeystream;

// --- an encoder and decoder of fields under the empty password, written from the file layout alone ---

void XorField(Bytes& bytes, size_t offset, size_t length, uint32_t counter) {
    // A field is encrypted by XOR with the first length bytes of keystream block KS(counter).
    // Applying it twice restores the plaintext, so the same helper both encodes and decodes.
    const auto ks = EmptyPasswordKeystream(counter);
    // Each keystream block gives at most 16 bytes, so texts longer than 16 bytes cannot be built
    // or checked with this helper.
    ASSERT_LE(length, 16u);
    for (size_t i = 0; i < length; ++i) {
        bytes[offset + i] ^= ks[i];
    }
}

// Takes the buffer by value, so the decoding XOR works on a copy and the caller's bytes stay as
// stored. The four bytes are read in host byte order.
uint32_t DecodeInt(Bytes bytes, size_t offset, uint32_t counter) {
    XorField(bytes, offset, 4, counter);
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// Decodes length bytes at offset as text under KS(counter), again on a copy. For example, (file,
// 16, 1, 3) gives the one-byte section name stored after its length at offset 12.
std::string DecodeBytes(Bytes bytes, size_t offset, size_t length, uint32_t counter) {
    XorField(bytes, offset, length, counter);
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Builds a file field by field under the empty password with a matching checksum, so that forged contents get
// past the checksum and the password check.
class ForgedFile {
public:
    // Counters 0 and 1 go to these two fields, so the first field the caller adds is encoded under
    // counter 2, where a real file keeps its section count.
    ForgedFile() {
        Int(0);  // checksum, set by Bytes()
        Int(0);  // password check of the empty password
    }
    // Appends value in host byte order and encodes it under the next counter. It returns *this so
    // that fields can be chained.
    ForgedFile& Int(uint32_t value) {
        size_t at = bytes_.size();
        bytes_.resize(at + 4);
        std::memcpy(bytes_.data() + at, &value, 4);
        XorField(bytes_, at, 4, counter_++);
        return *this;
    }
    ForgedFile& Text(const std::string& text) { return TextWithLength(static_cast<uint32_t>(text.size()), text); }
    // The length field need not match text.size(), so a forged length can point past the end of
    // the buffer or be negative.
    ForgedFile& TextWithLength(uint32_t length, const std::string& text) {
        Int(length);
        --counter_;  // the bytes go under the same counter as their length
        size_t at = bytes_.size();
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        // The text is XORed from the first byte of the same keystream block that encoded the
        // length. After that the counter moves on, as for any other field.
        XorField(bytes_, at, text.size(), counter_++);
        return *this;
    }
    // Returns a copy with the checksum filled in. bytes_ keeps the zero placeholder, so more
    // fields can still be added and Bytes_ called again.
    Bytes Bytes_() const {
        Bytes out = bytes_;
        // The CRC is taken over the stored, already encoded bytes from offset 4 to the end, which
        // is what the format tests check on real files.
        uint32_t crc = TMJFCRC32::RunningCRC(0, out.data() + 4, out.size() - 4);
        std::memcpy(out.data(), &crc, 4);
        // The checksum field is encoded under counter 0 last, once the CRC over everything after
        // it is known.
        XorField(out, 0, 4, 0);
        return out;
    }

private:
    Bytes bytes_;
    uint32_t counter_ = 0;
};

struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pairs;
};

// Adds sections in order, and each pair goes into the section just added, by its returned index.
// Duplicate section names become separate sections.
void Fill(TMJFEncIni& ini, const std::vector<Section>& sections) {
    for (const Section& section : sections) {
        int index = ini.AddSection(section.name);
        for (const auto& [key, value] : section.pairs) {
            ini.AddPair(index, key, value);
        }
    }
}

// Close writes the document into s. The inner scope ends the ini object before s.Data() copies the
// bytes out.
Bytes MakeDocument(const std::vector<Section>& sections, const std::string& password) {
    MemoryStream s;
    {
        TMJFEncIni ini;
        ini.Create(s, password);
        Fill(ini, sections);
        ini.Close();
    }
    return s.Data();
}

// Rebuilds the sections by index in file order, so comparing the result with the input also checks
// the order.
std::vector<Section> Read(TMJFEncIni& ini) {
    std::vector<Section> out;
    for (int s = 0; s < ini.SectionCount(); ++s) {
        Section section{ini.GetSectionName(s), {}};
        for (int p = 0; p < ini.PairCount(s); ++p) {
            section.pairs.emplace_back(ini.GetPair(s, p).Key, ini.GetPair(s, p).Value);
        }
        out.push_back(section);
    }
    return out;
}

bool operator==(const Section& a, const Section& b) {
    return a.name == b.name && a.pairs == b.pairs;
}

// Opens read-only over a view of the bytes. A false result means the data was rejected, for
// example through a wrong password, a bad checksum or cut-off data.
bool Opens(const Bytes& bytes, const std::string& password) {
    ViewStream view(bytes.data(), static_cast<int64_t>(bytes.size()));
    TMJFEncIni ini;
    return ini.Open(view, password, false);
}

// Holds Polish letters to exercise the code page conversion, a pair with an empty key and value,
// and a section with no pairs.
const std::vector<Section> kSample = {
    {"Baza1", {{"Server", "srv\\SQL"}, {"Dbname", "Korvena"}, {"Login", "sa"}}},
    {"Łódź", {{"Użytkownik", "Zażółć gęślą jaźń"}, {"", ""}}},
    {"Pusta", {}},
};

// --- the file layout ---

TEST(EncIniFormat, EmptyDocumentIsTwelveBytes) {
    // The header only: checksum, password check and section count, four bytes each under counters
    // 0, 1 and 2.
    Bytes file = MakeDocument({}, "");
    ASSERT_EQ(file.size(), 12u);
    // The stored checksum is the CRC of the remaining eight bytes in their encoded form.
    EXPECT_EQ(DecodeInt(file, 0, 0), TMJFCRC32::RunningCRC(0, file.data() + 4, 8));
    EXPECT_EQ(DecodeInt(file, 4, 1), 0u);  // CRC of the empty password
    EXPECT_EQ(DecodeInt(file, 8, 2), 0u);  // no sections
}

TEST(EncIniFormat, OneSectionWithOnePairIsThirtyOneBytesUnderCountersZeroToSix) {
    Bytes file = MakeDocument({{"A", {{"k", "v"}}}}, "");
    // 12 header bytes + name (4 + 1) + pair count 4 + key (4 + 1) + value (4 + 1) = 31. Each of
    // the seven four-byte fields takes its own counter.
    ASSERT_EQ(file.size(), 31u);
    EXPECT_EQ(DecodeInt(file, 0, 0), TMJFCRC32::RunningCRC(0, file.data() + 4, 27));
    EXPECT_EQ(DecodeInt(file, 4, 1), 0u);
    EXPECT_EQ(DecodeInt(file, 8, 2), 1u);         // section count
    EXPECT_EQ(DecodeInt(file, 12, 3), 1u);        // name length...
    EXPECT_EQ(DecodeBytes(file, 16, 1, 3), "A");  // ...and the name, both from the start of KS(3)
    EXPECT_EQ(DecodeInt(file, 17, 4), 1u);        // key count
    EXPECT_EQ(DecodeInt(file, 21, 5), 1u);
    EXPECT_EQ(DecodeBytes(file, 25, 1, 5), "k");
    EXPECT_EQ(DecodeInt(file, 26, 6), 1u);
    EXPECT_EQ(DecodeBytes(file, 30, 1, 6), "v");
}

TEST(EncIniFormat, PolishTextsAreStoredInWindows1250) {
    Bytes file = MakeDocument({{"Łódź", {}}}, "");
    // The four UTF-8 letters become four single bytes: header 12, name length 4, name 4, pair
    // count 4.
    ASSERT_EQ(file.size(), 12u + 4 + 4 + 4);
    EXPECT_EQ(DecodeInt(file, 12, 3), 4u);
    EXPECT_EQ(DecodeBytes(file, 16, 4, 3), "\xA3\xF3\x64\x9F");  // Ł ó d ź
    ViewStream view(file.data(), static_cast<int64_t>(file.size()));
    TMJFEncIni ini;
    ASSERT_TRUE(ini.Open(view, "", false));
    EXPECT_EQ(ini.GetSectionName(0), "Łódź");
}

TEST(EncIniFormat, PasswordCheckIsTheCrcOfTheWindows1250Password) {
    const std::string password = "hasło";  // UTF-8 here, "has\xB3o" in the file's code page
    Bytes file = MakeDocument({}, password);
    // Decrypts the password check with the real cipher, keyed with the code-page form of the
    // password and using counter 1, as at offset 4.
    TMJFRijndael rj("has\xB3o");
    uint8_t check[4];
    rj.DecryptBuffer(file.data() + 4, check, 4, 1);
    uint32_t value = 0;
    std::memcpy(&value, check, 4);
    EXPECT_EQ(value, StringCheckSum("has\xB3o"));
    EXPECT_TRUE(Opens(file, password));
    // The look-alike without the Polish letter gives different code-page bytes and is rejected.
    EXPECT_FALSE(Opens(file, "haslo"));
}

// --- reading back ---

TEST(EncIni, WrittenDocumentReadsBackInOrder) {
    // Covers the empty password, a long one made of punctuation, and one with Polish letters that
    // must go through the code page.
    for (const char* password : {"", "kv.rtwonq.JD.!~[]+~=-;_?", "zażółć"}) {
        Bytes file = MakeDocument(kSample, password);
        ViewStream view(file.data(), static_cast<int64_t>(file.size()));
        TMJFEncIni ini;
        ASSERT_TRUE(ini.Open(view, password, false)) << password;
        EXPECT_EQ(Read(ini), kSample);
        // Deterministic: the same document and password give the same bytes.
        EXPECT_EQ(MakeDocument(kSample, password), file);
    }
}

TEST(EncIni, AnyChangedByteOrAnotherPasswordFailsTheOpen) {
    Bytes file = MakeDocument({{"A", {{"k", "v"}}}, {"B", {}}}, "pw");
    ASSERT_TRUE(Opens(file, "pw"));
    EXPECT_FALSE(Opens(file, "pW"));
    EXPECT_FALSE(Opens(file, ""));
    // Every byte position, the checksum included, is flipped with three masks, and each change
    // must make Open fail.
    for (size_t i = 0; i < file.size(); ++i) {
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            Bytes damaged = file;
            damaged[i] ^= flip;
            EXPECT_FALSE(Opens(damaged, "pw")) << "byte " << i << " flip " << int(flip);
        }
    }
    // Every proper prefix, from zero bytes up to one byte short, must fail too.
    for (size_t length = 0; length < file.size(); ++length) {
        EXPECT_FALSE(Opens(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length)), "pw")) << length;
    }
}

TEST(EncIni, ValueWithAZeroByteReadsBackCut) {
    Bytes file = MakeDocument({{"A", {{"k", std::string("ab\0cd", 5)}}}}, "");
    // Offset 26 = 21 (key length) + 4 + 1 for the key byte, which is the value length field under
    // counter 6.
    EXPECT_EQ(DecodeInt(file, 21 + 5, 6), 5u);  // all five bytes are stored
    ViewStream view(file.data(), static_cast<int64_t>(file.size()));
    TMJFEncIni ini;
    ASSERT_TRUE(ini.Open(view, "", false));
    // Reading stops at the zero byte, so only "ab" comes back although all five bytes are in the
    // file.
    EXPECT_EQ(ini.GetKeyValue("A", "k"), "ab");
}

TEST(EncIni, ForgedFieldsFailWithoutCrashing) {
    struct Case {
        const char* what;
        ForgedFile file;
        bool opens;
        int sections;
    };
    std::vector<Case> cases;
    // Has the same fields as a real one-section document: section count, name, pair count, key and
    // value.
    cases.push_back({"valid", ForgedFile().Int(1).Text("A").Int(1).Text("k").Text("v"), true, 1});
    // The stored value is -3 cast to unsigned. Open accepts it and yields no sections.
    cases.push_back({"negative section count", ForgedFile().Int(static_cast<uint32_t>(-3)), true, 0});
    // Claims 1000 sections but holds only one, A with no pairs, so reading the second section runs
    // out of data.
    cases.push_back({"more sections than the file holds", ForgedFile().Int(1000).Text("A").Int(0), false, 0});
    // Claims five pairs but holds only a key with no value.
    cases.push_back({"more pairs than the file holds", ForgedFile().Int(1).Text("A").Int(5).Text("k"), false, 0});
    // The length reaches far past the one byte that follows.
    cases.push_back({"text longer than the file", ForgedFile().Int(1).TextWithLength(0x7FFFFFFF, "A"), false, 0});
    // The length is 2 but only one byte follows, so the reader must check the end exactly.
    cases.push_back({"text length one too many", ForgedFile().Int(1).TextWithLength(2, "A"), false, 0});
    // 0xFFFFFFFF reads as -1 as a signed 32-bit value, and no text bytes follow.
    cases.push_back({"negative text length", ForgedFile().Int(1).TextWithLength(0xFFFFFFFF, ""), false, 0});
    // Holds only the checksum and the password check, with no section count field.
    cases.push_back({"section count cut", ForgedFile(), false, 0});
    for (const Case& c : cases) {
        Bytes bytes = c.file.Bytes_();
        ViewStream view(bytes.data(), static_cast<int64_t>(bytes.size()));
        TMJFEncIni ini;
        // A failed Open leaves the object closed and empty, as the IsOpen and SectionCount checks
        // show.
        EXPECT_EQ(ini.Open(view, "", false), c.opens) << c.what;
        EXPECT_EQ(ini.IsOpen(), c.opens) << c.what;
        EXPECT_EQ(ini.SectionCount(), c.sections) << c.what;
    }
}

TEST(EncIni, DocumentMayStartInsideAStream) {
    Bytes doc = MakeDocument(kSample, "pw");
    MemoryStream s;
    s.WriteBuffer("HEAD", 4);
    s.WriteBuffer(doc.data(), static_cast<int64_t>(doc.size()));
    // Open reads from the current position, so the four prefix bytes are skipped and are not under
    // the checksum.
    s.SetPosition(4);
    TMJFEncIni ini;
    ASSERT_TRUE(ini.Open(s, "pw", false));
    EXPECT_EQ(Read(ini), kSample);
}

TEST(EncIni, WritingOverLongerContentKeepsTheTailUnderTheChecksum) {
    // A 200-byte stream filled with 0x5A. The document written from position 0 takes only 31 bytes
    // of it.
    MemoryStream s(Bytes(200, 0x5A));
    {
        TMJFEncIni ini;
        ini.Create(s, "pw");
        ini.AddPair(ini.AddSection("A"), "k", "v");
        ini.Close();
    }
    // Create and Close overwrite from the start without shortening the stream, so 169 filler bytes
    // remain after the document.
    EXPECT_EQ(s.Size(), 200);  // not truncated
    EXPECT_EQ(s.Data()[199], 0x5A);
    s.SetPosition(0);
    TMJFEncIni ini;
    // The open succeeds with the leftover bytes after the document, and the section is found under
    // a name in another case.
    ASSERT_TRUE(ini.Open(s, "pw", false));
    EXPECT_EQ(ini.GetKeyValue("a", "k"), "v");
}

// --- lookups ---

TEST(EncIniLookup, SectionNamesIgnoreCaseKeysDoNot) {
    // Two sections have names equal apart from case, and the first of them has two keys that
    // differ only in case.
    Bytes file = MakeDocument({{"Baza", {{"Server", "one"}, {"server", "two"}}},
                               {"ŁÓDŹ", {{"Klucz", "x"}}},
                               {"BAZA", {{"Server", "shadowed"}, {"Only", "here"}}}},
                              "");
    ViewStream view(file.data(), static_cast<int64_t>(file.size()));
    TMJFEncIni ini;
    ASSERT_TRUE(ini.Open(view, "", false));

    struct Case {
        const char* section;
        const char* key;
        int sectionIndex;
        int keyIndex;
    };
    // Each case gives the expected section index and key index, where -1 means not found.
    const Case cases[] = {
        {"Baza", "Server", 0, 0},
        {"bAZA", "Server", 0, 0},  // section name in another case: found, the first of the two
        {"baza", "server", 0, 1},  // key compared exactly
        {"baza", "SERVER", 0, -1},
        {"Baza", "Only", 0, -1},  // only in the second section of the same name, which is never used
        {"łódź", "Klucz", 1, 0},  // Polish letters compare without case too
        {"Łódź", "klucz", 1, -1},
        {"Lodz", "Klucz", -1, -1},   // letters with and without marks differ
        {"Brak", "Server", -1, -1},  // missing section
        {"Baza ", "Server", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ini.SectionIndex(c.section), c.sectionIndex) << c.section;
        EXPECT_EQ(ini.SectionKeyIndex(c.section, c.key), c.keyIndex) << c.section << "/" << c.key;
        // GetKeyValue throws EMJFEncIniNoKey whenever the key lookup fails, even when the section
        // itself is missing.
        if (c.keyIndex < 0) {
            EXPECT_THROW(ini.GetKeyValue(c.section, c.key), EMJFEncIniNoKey) << c.section << "/" << c.key;
        }
    }
    // Lookups by name stop at the first matching section, so "BAZA" reads from section 0.
    EXPECT_EQ(ini.GetKeyValue("BAZA", "Server"), "one");
    EXPECT_EQ(ini.GetKeyValue("baza", "server"), "two");
    // GetPair by name takes the pair's index within that first matching section.
    EXPECT_EQ(ini.GetPair("Baza", 1).Value, "two");
    // Lookup by index still reaches the shadowed section and keeps its stored spelling.
    EXPECT_EQ(ini.GetSectionName(2), "BAZA");
}

TEST(EncIniLookup, IndexErrorsAndTheirMessages) {
    Bytes file = MakeDocument({{"A", {{"k", "v"}}}}, "");
    ViewStream view(file.data(), static_cast<int64_t>(file.size()));
    TMJFEncIni ini;
    ASSERT_TRUE(ini.Open(view, "", false));

    EXPECT_THROW(ini.GetSectionName(-1), EMJFEncIniOutOfBounds);
    EXPECT_THROW(ini.GetSectionName(1), EMJFEncIniOutOfBounds);
    EXPECT_THROW(ini.PairCount(1), EMJFEncIniOutOfBounds);
    EXPECT_THROW(ini.GetPair(0, 1), EMJFEncIniOutOfBounds);
    // The section is found regardless of case; only the index -1 is out of range.
    EXPECT_THROW(ini.GetPair("a", -1), EMJFEncIniOutOfBounds);
    EXPECT_THROW(ini.GetPair("B", 0), EMJFEncIniNoSection);
    EXPECT_THROW(ini.GetKeyValue("B", "k"), EMJFEncIniNoKey);

    // The messages are fixed texts and are checked exactly.
    EXPECT_STREQ(EMJFEncIniNoSection().what(), "Section Not Found In File");
    EXPECT_STREQ(EMJFEncIniNoKey().what(), "Key Not Found In Section");
    EXPECT_STREQ(EMJFEncIniOutOfBounds().what(), "Out Of Bounds Exception");
}

// --- files, writing back only what changed ---

class EncIniFile : public ::testing::Test {
protected:
    // Each test gets its own folder under TEST_BINARY_DIR, named after the test and removed first
    // in case an earlier run left it behind.
    void SetUp() override {
        dir_ = std::filesystem::path(TEST_BINARY_DIR) /
               ("enc_ini_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = dir_ / "dbconfig.dat";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void WriteSample(const std::string& password) {
        TMJFEncIni ini;
        ini.Create(path_, password);
        Fill(ini, kSample);
        ini.Close();
    }

    // Sets the modification time well into the past, so that any rewrite shows.
    void Age() {
        // Sets access and modification times both to 1000000000 seconds with zero nanoseconds, and
        // the tests compare against these exact values.
        const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    }
    // st_mtim is the POSIX modification time with nanoseconds.
    timespec ModificationTime() const {
        struct stat st {};
        EXPECT_EQ(::stat(path_.c_str(), &st), 0);
        return st.st_mtim;
    }

    std::filesystem::path dir_;
    std::filesystem::path path_;
};

TEST_F(EncIniFile, WritableOpenOfAnUnchangedFileNeverRewritesIt) {
    WriteSample("pw");
    Age();
    // Both the bytes and the time are compared, since a rewrite with identical bytes would still
    // change the time.
    const Bytes before = ReadFileBytes(path_);
    {
        TMJFEncIni ini;
        ASSERT_TRUE(ini.Open(path_, "pw", true));
        EXPECT_TRUE(ini.Writable());
        EXPECT_EQ(Read(ini), kSample);
        // Flush and Close on an unmodified document write nothing, and neither does the destructor
        // of the reopened object.
        ini.Flush();
        ini.Close();
        ASSERT_TRUE(ini.Open(path_, "pw", true));
        // left open: destruction closes it
    }
    EXPECT_EQ(ReadFileBytes(path_), before);
    EXPECT_EQ(ModificationTime().tv_sec, 1000000000);
    EXPECT_EQ(ModificationTime().tv_nsec, 0);
}

TEST_F(EncIniFile, ChangedDocumentIsWrittenBackOnlyWhenWritable) {
    WriteSample("pw");
    Age();
    const Bytes before = ReadFileBytes(path_);
    {
        TMJFEncIni readOnly;
        // A read-only open still allows changes in memory and marks them Modified, but Close must
        // not write them.
        ASSERT_TRUE(readOnly.Open(path_, "pw", false));
        readOnly.AddSection("Nowa");
        EXPECT_TRUE(readOnly.Modified());
        readOnly.Close();
    }
    EXPECT_EQ(ReadFileBytes(path_), before);
    EXPECT_EQ(ModificationTime().tv_sec, 1000000000);

    {
        TMJFEncIni ini;
        ASSERT_TRUE(ini.Open(path_, "pw", true));
        ini.AddPair(ini.AddSection("Nowa"), "Klucz", "Wartość");
        // Flush writes the change and clears Modified, so the destructor has nothing left to
        // write.
        ini.Flush();
        EXPECT_FALSE(ini.Modified());
        // Destruction after the flush writes nothing more; the content is already there.
    }
    EXPECT_NE(ModificationTime().tv_sec, 1000000000);
    TMJFEncIni ini;
    ASSERT_TRUE(ini.Open(path_, "pw", false));
    // The three sample sections plus Nowa.
    ASSERT_EQ(ini.SectionCount(), 4);
    EXPECT_EQ(ini.GetKeyValue("nowa", "Klucz"), "Wartość");
}

TEST_F(EncIniFile, ReopeningWritesTheChangedDocumentFirst) {
    WriteSample("pw");
    const auto other = dir_ / "other.dat";
    std::filesystem::copy_file(path_, other);
    TMJFEncIni ini;
    ASSERT_TRUE(ini.Open(path_, "pw", true));
    ini.AddSection("Dodana");
    // Opening another file while the first is writable and modified writes the first one back
    // before switching.
    ASSERT_TRUE(ini.Open(other, "pw", false));  // closes the first file, writing it back
    EXPECT_EQ(ini.SectionIndex("Dodana"), -1);
    ASSERT_TRUE(ini.Open(path_, "pw", false));
    // Index 3 comes right after the three sample sections.
    EXPECT_EQ(ini.SectionIndex("Dodana"), 3);
}

TEST_F(EncIniFile, MissingFileWrongPasswordAndFolderGiveFalse) {
    TMJFEncIni ini;
    EXPECT_FALSE(ini.Open(path_, "pw", false));
    // A folder path fails the same way as a missing file.
    EXPECT_FALSE(ini.Open(dir_, "pw", false));
    WriteSample("pw");
    // A wrong password gives a false return, not an exception, and leaves the object closed.
    EXPECT_FALSE(ini.Open(path_, "PW", true));
    EXPECT_FALSE(ini.IsOpen());
    EXPECT_TRUE(ini.Open(path_, "pw", false));
}

TEST_F(EncIniFile, DestructionWritesANewDocument) {
    {
        TMJFEncIni ini;
        // There is no Close here, so the destructor writes the document.
        ini.Create(path_, "");
        ini.AddPair(ini.AddSection("A"), "k", "v");
    }
    // The file has the same 31 bytes as the one-section document in memory, so file and stream
    // writes share the layout.
    EXPECT_EQ(std::filesystem::file_size(path_), 31u);
    TMJFEncIni ini;
    ASSERT_TRUE(ini.Open(path_, "", false));
    EXPECT_EQ(ini.GetKeyValue("A", "k"), "v");
}

TEST(EncIni, WriteDoesNothingUnlessWritable) {
    Bytes file = MakeDocument(kSample, "pw");
    ViewStream view(file.data(), static_cast<int64_t>(file.size()));
    TMJFEncIni ini;
    ASSERT_TRUE(ini.Open(view, "pw", false));
    MemoryStream out;
    // After a read-only open, Write leaves the output stream empty.
    ini.Write(out, "pw");
    EXPECT_EQ(out.Size(), 0);

    MemoryStream source(file);
    // The earlier read-only document was not modified, so this reopen writes nothing back. The
    // writable open then lets Write run.
    ASSERT_TRUE(ini.Open(source, "pw", true));
    // Write encodes under the password given here, which need not be the one used to open.
    ini.Write(out, "other");
    TMJFEncIni copy;
    out.SetPosition(0);
    ASSERT_TRUE(copy.Open(out, "other", false));
    EXPECT_EQ(Read(copy), kSample);
}

// --- the file holds passwords: for its owner only, and written back without ever being half there ---

mode_t ModeOf(const std::filesystem::path& file) {
    // lstat reports a link itself rather than its target. The mask keeps the permission bits plus
    // setuid, setgid and sticky.
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
}

TEST_F(EncIniFile, ANewFileIsTheOwnersOnlyWhateverTheUmask) {
    // Under umask 022 an ordinary create with mode 0666 gives 0644, yet the file must come out
    // 0600.
    const mode_t saved = ::umask(022);
    WriteSample("pw");
    ::umask(saved);
    EXPECT_EQ(ModeOf(path_), 0600u);
    // Nothing else is left in the folder: the temporary file became the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(EncIniFile, ARewrittenFileKeepsItsModeOwnerAndGroup) {
    WriteSample("pw");
    // A mode wider than the default 0600, which rewrites must keep.
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    // Changing the owner to 0 together with another group needs root, so this part runs only as
    // root.
    if (::geteuid() == 0) {
        // The group that may read it stays the group that may read it.
        ASSERT_EQ(::chown(path_.c_str(), 0, testing::kOtherGid), 0);
    }
    const mode_t saved = ::umask(022);
    {
        TMJFEncIni ini;
        ASSERT_TRUE(ini.Open(path_, "pw", true));
        ini.AddPair(ini.AddSection("Nowa"), "Haslo", "sekret");
        ini.Close();
    }
    // And when it is created anew under the same name.
    WriteSample("pw");
    ::umask(saved);
    EXPECT_EQ(ModeOf(path_), 0640u);
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    if (::geteuid() == 0) {
        EXPECT_EQ(info.st_gid, testing::kOtherGid);
    }
    TMJFEncIni ini;
    ASSERT_TRUE(ini.Open(path_, "pw", false));
    // Create replaces the content, so the Nowa section from the earlier rewrite is gone and the
    // sample's three sections remain.
    EXPECT_EQ(ini.SectionCount(), 3);  // the sample again
}

TEST(EncIniPlanted, ALinkPlantedAtTheNameIsReplacedNeverWrittenThrough) {
    // Skipped where no second user is available to plant the link.
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    // A folder open to everybody; the other user plants the file's name as a link to a root-only file.
    char pattern[] = "/tmp/revanto-encini-XXXXXX";
    // mkdtemp replaces the XXXXXX and creates the folder with mode 0700. The chmod opens it so the
    // other user can create the link.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const std::filesystem::path file = dir / "dbconfig.dat";
    const std::filesystem::path rootOnly = dir / "root-only";
    {
        std::ofstream out(rootOnly);
        out << "root's own";
    }
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0600), 0);
    const std::string target = rootOnly.string();
    const std::string link = file.string();
    // The other user creates file's name as a link to rootOnly before this process writes.
    ASSERT_EQ(testing::RunAsOtherUser([&] { return ::symlink(target.c_str(), link.c_str()) == 0; }), 0);

    {
        TMJFEncIni ini;
        // Create and Close must replace the link with a new file rather than write through it into
        // rootOnly.
        ini.Create(file, "pw");
        Fill(ini, kSample);
        ini.Close();
    }

    // rootOnly keeps its content and mode. The name now holds a regular file owned by this
    // process's effective user, with mode 0600, that opens with the password.
    const Bytes rootOnlyBytes = ReadFileBytes(rootOnly);
    EXPECT_EQ(std::string(rootOnlyBytes.begin(), rootOnlyBytes.end()), "root's own");
    EXPECT_EQ(ModeOf(rootOnly), 0600u);
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(ModeOf(file), 0600u);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    TMJFEncIni ini;
    EXPECT_TRUE(ini.Open(file, "pw", false));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace revanto
