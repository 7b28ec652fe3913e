/*
 * Tests the settings store that stands in for the Windows registry using text files in the
 * registry export format. ParseSettingsFile turns file bytes into a SettingsHive for one root.
 * FileSettingsStore holds one hive per root (local machine and current user) and answers key,
 * value and type queries against it. FormatSettingsFile and WriteSettingsFile go the other way,
 * and the round-trip test checks that writing and then reading reproduces every key, value and
 * ordering. ResolveSettingsFilePaths and OpenSettingsStore choose the two files through an
 * injected environment lookup, and every failure the tests provoke surfaces as a SettingsError
 * whose text is matched.
 */
#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "platform/codepage.h"
#include "platform/stream.h"

namespace revanto {
namespace {

// Short names for the two roots. A hive is parsed for one root, and sections naming the other root
// are rejected (see the syntax cases).
constexpr SettingsRoot kLm = SettingsRoot::LocalMachine;
constexpr SettingsRoot kCu = SettingsRoot::CurrentUser;

// Parses in-memory text as if it came from a file named test.reg, so syntax errors begin with
// "test.reg:<line>: ". The root defaults to local machine. The text is passed as raw bytes, so
// each test decides for itself whether it includes the header line.
SettingsHive Parse(std::string_view text, SettingsRoot root = kLm) {
    return ParseSettingsFile(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), root, "test.reg");
}

// A store whose machine root holds the given file text (header added).
FileSettingsStore MachineStore(std::string_view body) {
    return FileSettingsStore(Parse("Windows Registry Editor Version 5.00\r\n\r\n" + std::string(body)), SettingsHive());
}

// Creates a fresh folder under the system temp folder and removes it, with everything in it, on
// destruction. The process id keeps separate test runs apart, and the counter keeps several
// TempDirs within one process apart.
class TempDir {
public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("settings_store_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& Path() const { return path_; }

private:
    // Shared by all instances and incremented by each constructor, so every TempDir made in this
    // process gets a different suffix.
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

// --- Value data ---------------------------------------------------------------------------------------------------

struct StringCase {
    // The text placed after "v"= in the file, the string ReadString must return, and the type the
    // hive must record.
    std::string data;
    std::string expected;
    SettingsValueType type;
};

TEST(SettingsFileTest, StringValuesAreReadWithTheirEscapesAndTypes) {
    const StringCase cases[] = {
        {R"("plain")", "plain", SettingsValueType::String},
        {R"("")", "", SettingsValueType::String},
        {R"("C:\\Program Files\\Belmora\\")", R"(C:\Program Files\Belmora\)", SettingsValueType::String},
        {R"("say \"hi\" \\ bye")", R"(say "hi" \ bye)", SettingsValueType::String},
        {R"("  blanks kept  ")", "  blanks kept  ", SettingsValueType::String},
        {"\"Zażółć gęślą jaźń\"", "Zażółć gęślą jaźń", SettingsValueType::String},
        // "%X%Łódź": % X % Ł ó d ź, then the terminating NUL.
        {"hex(2):25,00,58,00,25,00,41,01,f3,00,64,00,7a,01,00,00", "%X%Łódź", SettingsValueType::ExpandString},
        // Read up to the first NUL, as the registry hands strings out.
        {"hex(2):61,00,00,00,62,00,00,00", "a", SettingsValueType::ExpandString},
        {"hex(2):", "", SettingsValueType::ExpandString},
        {"hex(1):61,00,0a,00,62,00,00,00", "a\nb", SettingsValueType::String},
        {"HEX(2):41,00,00,00", "A", SettingsValueType::ExpandString},
    };
    // Each case builds its own store, so one failing case cannot affect the next. SCOPED_TRACE
    // prints the data of the case that failed.
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.data);
        FileSettingsStore store = MachineStore("[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n\"v\"=" + c.data + "\n");
        EXPECT_EQ(store.ReadString(kLm, "SOFTWARE\\K", "v"), c.expected);
        // Hive() exposes the parsed hive of a root, so the stored type can be checked directly.
        // ReadString alone would not tell a String from an ExpandString.
        const SettingsValue* value = store.Hive(kLm).FindValue("SOFTWARE\\K", "v");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->type, c.type);
    }
}

// dword: takes up to eight hex digits in either case, and fewer digits mean leading zeros, so
// dword:1 is 1. hex(4) also reads as a DWORD, from four bytes low byte first: 0a,01,00,80 gives
// 0x8000010A.
TEST(SettingsFileTest, DwordValues) {
    const std::pair<std::string, uint32_t> cases[] = {
        {"dword:0000000a", 10}, {"dword:00000000", 0},           {"dword:FFFFFFFF", 0xFFFFFFFFu},
        {"dword:1", 1},         {"dword:7fffffff", 0x7FFFFFFFu}, {"hex(4):0a,01,00,80", 0x8000010Au},
    };
    for (const auto& [data, expected] : cases) {
        SCOPED_TRACE(data);
        FileSettingsStore store = MachineStore("[HKEY_LOCAL_MACHINE\\M]\n\"Off\"=" + data + "\n");
        EXPECT_EQ(store.ReadDword(kLm, "M", "Off"), expected);
    }
}

// Data of any type other than string or DWORD is kept as SettingsValue::Raw with its numeric type
// and exact bytes. Plain hex: is type 3, hex(7) is type 7, hex(b) is type 11 because the tag is
// hexadecimal, and hex(0) is type 0 with no bytes.
TEST(SettingsFileTest, OtherTypesKeepTheirBytes) {
    SettingsHive hive = Parse(
        "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"bin\"=hex:00,ff,10\n"
        "\"multi\"=hex(7):61,00,00,00,00,00\n\"qword\"=hex(b):01,00,00,00,00,00,00,00\n\"none\"=hex(0):\n");
    const SettingsValue* bin = hive.FindValue("K", "bin");
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(*bin, SettingsValue::Raw(3, {0x00, 0xFF, 0x10}));
    EXPECT_EQ(*hive.FindValue("K", "multi"), SettingsValue::Raw(7, {0x61, 0, 0, 0, 0, 0}));
    // Only the type number is checked for this value; its bytes are not compared.
    EXPECT_EQ(hive.FindValue("K", "qword")->registryType, 11u);
    EXPECT_EQ(*hive.FindValue("K", "none"), SettingsValue::Raw(0, {}));
}

// @ in the file names the default value, which the API addresses by the empty value name.
TEST(SettingsFileTest, DefaultValueIsTheEmptyName) {
    FileSettingsStore store = MachineStore("[HKEY_LOCAL_MACHINE\\K]\n@=\"default text\"\n\"named\"=\"x\"\n");
    EXPECT_TRUE(store.ValueExists(kLm, "K", ""));
    EXPECT_EQ(store.ReadString(kLm, "K", ""), "default text");
    EXPECT_EQ(store.ReadString(kLm, "K", "named"), "x");
}

// A backslash after a comma at the end of a line continues the hex list on the next line. Leading
// spaces or a tab on the continuation are skipped, and both CRLF and LF endings work. The DWORD
// that follows the continued values checks that parsing resumes at the right line.
TEST(SettingsFileTest, HexListsContinueOverLines) {
    // "C:\Moduły" as regedit wraps a long list: a backslash at the line end, the next line indented.
    FileSettingsStore store = MachineStore(
        "[HKEY_LOCAL_MACHINE\\K]\r\n"
        "\"Path\"=hex(2):43,00,3a,00,\\\r\n"
        "  5c,00,4d,00,6f,00,\\\r\n"
        "\t64,00,75,00,42,01,79,00,00,00\r\n"
        "\"Bin\"=hex:01,02,\\\n"
        "  03\n"
        "\"After\"=dword:00000002\n");
    EXPECT_EQ(store.ReadString(kLm, "K", "Path"), "C:\\Moduły");
    EXPECT_EQ(*store.Hive(kLm).FindValue("K", "Bin"), SettingsValue::Raw(3, {1, 2, 3}));
    EXPECT_EQ(store.ReadDword(kLm, "K", "After"), 2u);
}

// A line starting with ; after any indentation is a comment. Blanks around a section header and
// around = are ignored, and whitespace-only lines add nothing.
TEST(SettingsFileTest, CommentsBlankLinesAndIndentationAreSkipped) {
    FileSettingsStore store = MachineStore(
        "; machine settings\n"
        "\n"
        "   [HKEY_LOCAL_MACHINE\\K]   \n"
        "  ; a comment inside the key\n"
        "\t\"a\" = \"1\"\n"
        "   \n");
    EXPECT_EQ(store.ReadString(kLm, "K", "a"), "1");
    // ValueNames returning exactly {a} shows that the comment and blank lines created no values.
    EXPECT_EQ(store.Hive(kLm).ValueNames("K"), std::vector<std::string>{"a"});
}

// --- Keys, names, order --------------------------------------------------------------------------------------------

constexpr std::string_view kKorvena =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena]\n"
    "\"InstallDir\"=\"  /opt/Belmora/Korvena  \"\n"
    "\"Ścieżka\"=\"pl\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena\\Moduły]\n";

// Key paths match when they differ in a leading or trailing backslash, a doubled backslash or
// letter case. Value names match without regard to case too, and the stored data keeps its blanks.
TEST(SettingsStoreTest, KeyPathsAndValueNamesIgnoreLetterCase) {
    FileSettingsStore store = MachineStore(kKorvena);
    const char* keys[] = {"\\SOFTWARE\\Belmora\\Korvena", "SOFTWARE\\Belmora\\Korvena", "software\\belmora\\korvena",
                          "\\SOFTWARE\\BELMORA\\KORVENA\\", "SoftWare\\\\Belmora\\Korvena"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(store.KeyExists(kLm, key));
        for (const char* name : {"InstallDir", "installdir", "INSTALLDIR"}) {
            EXPECT_TRUE(store.ValueExists(kLm, key, name)) << name;
            EXPECT_EQ(store.ReadString(kLm, key, name), "  /opt/Belmora/Korvena  ");
        }
    }
    // Polish letters fold too, in key paths and value names.
    EXPECT_TRUE(store.KeyExists(kLm, "SOFTWARE\\Belmora\\Korvena\\MODUŁY"));
    // Case folding covers non-ASCII letters such as Ł/ł and Ś/ś, but a letter without its
    // diacritic is a different letter.
    EXPECT_TRUE(store.KeyExists(kLm, "SOFTWARE\\Belmora\\Korvena\\moduły"));
    EXPECT_EQ(store.ReadString(kLm, "SOFTWARE\\Belmora\\Korvena", "ŚCIEŻKA"), "pl");
    EXPECT_EQ(store.ReadString(kLm, "SOFTWARE\\Belmora\\Korvena", "ścieżka"), "pl");
    // Different letters stay different.
    EXPECT_FALSE(store.KeyExists(kLm, "SOFTWARE\\Belmora\\Korvena\\Moduly"));
    EXPECT_FALSE(store.ValueExists(kLm, "SOFTWARE\\Belmora\\Korvena", "Sciezka"));
    // A prefix of a key name does not match that key.
    EXPECT_FALSE(store.KeyExists(kLm, "SOFTWARE\\Belmora\\Korven"));
}

// Subkeys are listed in the order they first appear and keep the spelling used there. The later
// MODULY\ALFA.BPL section merges into alfa.bpl; it neither adds an entry nor renames the existing
// one.
TEST(SettingsStoreTest, SubkeysAreListedInFileOrderWithTheirFirstSpelling) {
    FileSettingsStore store = MachineStore(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena\\Moduly\\Zeta.bpl]\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena\\Moduly\\alfa.bpl]\n"
        "\"Off\"=dword:00000001\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena\\Moduly\\Mid.EXE]\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena\\MODULY\\ALFA.BPL]\n"
        "\"BazyDanych\"=\"A;B\"\n");
    // The expected order is file order (Zeta, then alfa, then Mid), not alphabetical order.
    EXPECT_EQ(store.SubkeyNames(kLm, "\\SOFTWARE\\Belmora\\Korvena\\Moduly"),
              (std::vector<std::string>{"Zeta.bpl", "alfa.bpl", "Mid.EXE"}));
    // A second section for the same key adds to it.
    EXPECT_EQ(store.ReadDword(kLm, "SOFTWARE\\Belmora\\Korvena\\Moduly\\alfa.bpl", "Off"), 1u);
    EXPECT_EQ(store.ReadString(kLm, "SOFTWARE\\Belmora\\Korvena\\Moduly\\alfa.bpl", "BazyDanych"), "A;B");
    // Parents exist though no section names them.
    EXPECT_TRUE(store.KeyExists(kLm, "SOFTWARE"));
    // The empty path is the root itself. Its only child comes from the parent chain that the
    // section headers imply.
    EXPECT_EQ(store.SubkeyNames(kLm, ""), std::vector<std::string>{"SOFTWARE"});
    EXPECT_EQ(store.SubkeyNames(kLm, "SOFTWARE\\Belmora"), std::vector<std::string>{"Korvena"});
    EXPECT_TRUE(store.SubkeyNames(kLm, "SOFTWARE\\Belmora\\Korvena\\Moduly\\Zeta.bpl").empty());
    // Listing an absent key gives an empty list, whereas reading a value from an absent key
    // throws.
    EXPECT_TRUE(store.SubkeyNames(kLm, "SOFTWARE\\Absent").empty());
    // The root exists even when nothing is under it.
    EXPECT_TRUE(store.KeyExists(kLm, ""));
}

// The first hive is the local-machine root and the second the current-user root. Each was parsed
// for its own root, and a value in one is not visible through the other.
TEST(SettingsStoreTest, RootsAreSeparate) {
    FileSettingsStore store(
        Parse("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena]\n"
              "\"InstallDir\"=\"/opt/k\"\n"),
        Parse("Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\SOFTWARE\\Belmora\\Korvena]\n"
              "\"BazaDanych\"=\"Firma\"\n",
              kCu));
    EXPECT_EQ(store.ReadString(kLm, "SOFTWARE\\Belmora\\Korvena", "InstallDir"), "/opt/k");
    EXPECT_EQ(store.ReadString(kCu, "SOFTWARE\\Belmora\\Korvena", "BazaDanych"), "Firma");
    EXPECT_FALSE(store.ValueExists(kCu, "SOFTWARE\\Belmora\\Korvena", "InstallDir"));
    EXPECT_FALSE(store.ValueExists(kLm, "SOFTWARE\\Belmora\\Korvena", "BazaDanych"));
}

// --- Reading the wrong type or nothing ------------------------------------------------------------------------------

TEST(SettingsStoreTest, ReadingAnotherTypeThrows) {
    // Which reads each kind of data must accept. String, ExpandString and hex(1) read as strings;
    // dword and hex(4) read as DWORDs; binary, multi-string and type 0 data read as neither.
    struct Case {
        const char* data;
        bool readsAsString;
        bool readsAsDword;
    };
    const Case cases[] = {
        {"\"text\"", true, false},
        {"hex(2):41,00,00,00", true, false},
        {"hex(1):41,00,00,00", true, false},
        {"dword:00000001", false, true},
        {"hex(4):01,00,00,00", false, true},
        {"hex:01,00,00,00", false, false},
        {"hex(7):41,00,00,00,00,00", false, false},
        {"hex(0):", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        FileSettingsStore store = MachineStore(std::string("[HKEY_LOCAL_MACHINE\\K]\n\"v\"=") + c.data + "\n");
        // ValueExists is true whatever the type, so a type mismatch is an error distinct from
        // absence.
        EXPECT_TRUE(store.ValueExists(kLm, "K", "v"));
        if (c.readsAsString) {
            EXPECT_NO_THROW(store.ReadString(kLm, "K", "v"));
        } else {
            EXPECT_THROW(store.ReadString(kLm, "K", "v"), SettingsError);
        }
        if (c.readsAsDword) {
            // Both DWORD spellings hold 1, so the value read is checked as well as the absence of
            // a throw.
            EXPECT_EQ(store.ReadDword(kLm, "K", "v"), 1u);
        } else {
            EXPECT_THROW(store.ReadDword(kLm, "K", "v"), SettingsError);
        }
    }
}

// The message names the value, the root and the key path (with its leading backslash dropped), and
// both the type found and the type asked for.
TEST(SettingsStoreTest, WrongTypeMessageNamesTheValue) {
    FileSettingsStore store = MachineStore("[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n\"InstallDir\"=dword:00000001\n");
    try {
        store.ReadString(kLm, "\\SOFTWARE\\K", "InstallDir");
        FAIL() << "no error";
    } catch (const SettingsError& e) {
        EXPECT_STREQ(e.what(), "The value \"InstallDir\" of HKEY_LOCAL_MACHINE\\SOFTWARE\\K is a DWORD, not a string");
    }
}

// Existence checks return false for a missing value, a missing key, a default value that was never
// set and a missing subkey. Reading a missing value or key throws SettingsError instead.
TEST(SettingsStoreTest, AbsentValuesAndKeys) {
    FileSettingsStore store = MachineStore("[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"1\"\n");
    EXPECT_FALSE(store.ValueExists(kLm, "K", "b"));
    EXPECT_FALSE(store.ValueExists(kLm, "Absent", "a"));
    EXPECT_FALSE(store.ValueExists(kLm, "K", ""));
    EXPECT_FALSE(store.KeyExists(kLm, "K\\Sub"));
    EXPECT_THROW(store.ReadString(kLm, "K", "b"), SettingsError);
    EXPECT_THROW(store.ReadDword(kLm, "Absent", "a"), SettingsError);
}

// --- Files ----------------------------------------------------------------------------------------------------------

TEST(SettingsFileTest, MissingFileIsAnEmptyRoot) {
    TempDir dir;
    // A missing machine file, even inside a missing folder, loads as an empty root instead of
    // failing. The empty path given for the user file also yields an empty current-user root.
    FileSettingsStore store(dir.Path() / "absent" / "hklm.reg", std::filesystem::path());
    EXPECT_TRUE(store.KeyExists(kLm, ""));
    EXPECT_FALSE(store.KeyExists(kLm, "SOFTWARE"));
    EXPECT_TRUE(store.SubkeyNames(kLm, "").empty());
    EXPECT_TRUE(store.SubkeyNames(kCu, "").empty());
    // An empty file is empty too.
    WriteFileBytes(dir.Path() / "empty.reg", "", 0);
    // A zero-length file has no header line, yet it loads as an empty hive. Text whose first line
    // is wrong is an error instead (see the syntax cases).
    EXPECT_TRUE(LoadSettingsFile(dir.Path() / "empty.reg", kLm).SubkeyNames("").empty());
}

TEST(SettingsFileTest, AFolderInPlaceOfTheFileIsAnError) {
    TempDir dir;
    // A path that does not exist loads as empty, but an existing folder at that path throws.
    EXPECT_THROW(LoadSettingsFile(dir.Path(), kLm), SettingsError);
}

TEST(SettingsFileTest, EncodingsWithByteOrderMarks) {
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena]\r\n"
        "\"BazaDanych\"=\"Główna\"\r\n";
    // A UTF-8 byte-order mark before the header is skipped.
    std::vector<uint8_t> utf8 = {0xEF, 0xBB, 0xBF};
    utf8.insert(utf8.end(), text.begin(), text.end());
    // regedit's own export: UTF-16LE with FF FE.
    std::vector<uint8_t> utf16 = {0xFF, 0xFE};
    // Each UTF-16 unit is written low byte first after the FF FE mark. The parser must recognise
    // this little-endian form from the mark and convert it back to UTF-8.
    for (char16_t unit : Utf8ToUtf16(text)) {
        utf16.push_back(static_cast<uint8_t>(unit & 0xFF));
        utf16.push_back(static_cast<uint8_t>(unit >> 8));
    }
    // Both encodings must give the same UTF-8 text for the value with non-ASCII letters.
    for (const auto& bytes : {utf8, utf16}) {
        SettingsHive hive = ParseSettingsFile(bytes, kLm, "x.reg");
        const SettingsValue* value = hive.FindValue("SOFTWARE\\Belmora\\Korvena", "BazaDanych");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->text, "Główna");
    }
}

// The text to parse, the 1-based line the message must name, and a piece of text the message must
// contain.
struct SyntaxCase {
    std::string text;
    int line;
    std::string fragment;
};

TEST(SettingsFileTest, SyntaxErrorsNameTheFileAndLine) {
    const std::string h = "Windows Registry Editor Version 5.00\n\n";
    const std::string k = "[HKEY_LOCAL_MACHINE\\K]\n";
    const SyntaxCase cases[] = {
        {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n", 1, "first line"},
        {"\n" + h, 1, "first line"},
        {h + k + "InstallDir=x\n", 4, "expected a [key] section"},
        {h + "[HKEY_LOCAL_MACHINE\\K\n", 3, "must end with \"]\""},
        {h + "[HKEY_LOCAL_MACHINE\\K] x\n", 3, "must end with \"]\""},
        {h + "[HKLM\\K]\n", 3, "unknown root \"HKLM\""},
        {h + "[HKEY_CURRENT_USER\\K]\n", 3, "HKEY_CURRENT_USER key in the file of HKEY_LOCAL_MACHINE"},
        {h + "[-HKEY_LOCAL_MACHINE]\n", 3, "root key cannot be deleted"},
        {h + "\"a\"=\"1\"\n", 3, "before the first key section"},
        {h + k + "\"a\"=\"C:\\Program Files\"\n", 4, "backslash"},
        {h + k + "\"a\"=\"open\n", 4, "missing closing quote"},
        {h + k + "\"a=\"x\"\n", 4, "expected \"=\""},
        {h + k + "\"a\"\n", 4, "expected \"=\""},
        {h + k + "\"a\"=\"x\" y\n", 4, "after the closing quote"},
        {h + k + "\"a\"=x\n", 4, "unknown value data"},
        {h + k + "\"a\"=dword:\n", 4, "dword"},
        {h + k + "\"a\"=dword:123456789\n", 4, "dword"},
        {h + k + "\"a\"=dword:0000000g\n", 4, "dword"},
        {h + k + "\"a\"=hex:01,,02\n", 4, "bad byte"},
        {h + k + "\"a\"=hex:100\n", 4, "bad byte \"100\""},
        {h + k + "\"a\"=hex(x):01\n", 4, "hex(n)"},
        {h + k + "\"a\"=hex(2\n", 4, "hex(n)"},
        {h + k + "\"a\"=hex;01\n", 4, "\":\""},
        {h + k + "\"a\"=hex(4):01,00\n", 4, "four bytes"},
        // A bad byte on a continued line is reported at the value's first line.
        {h + k + "\"b\"=\"ok\"\n\"a\"=hex:01,\\\n  zz\n", 5, "bad byte \"zz\""},
        {h + k + "\"a\"=hex:01,\\\n", 4, "past the end of the file"},
        {h + "[HKEY_LOCAL_MACHINE" +
             [] {
                 // Builds 513 levels of \k, one more than the 512-level limit named in the
                 // expected message.
                 std::string deep;
                 for (int i = 0; i < 513; ++i) {
                     deep += "\\k";
                 }
                 return deep;
             }() +
             "]\n",
         3, "deeper than 512 levels"},
    };
    for (const SyntaxCase& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Parse(c.text);
            // ADD_FAILURE rather than FAIL, so the remaining cases still run after one parses
            // unexpectedly.
            ADD_FAILURE() << "parsed without error";
        } catch (const SettingsError& e) {
            std::string message = e.what();
            // rfind with position 0 returning 0 means the message starts with the
            // "test.reg:<line>: " prefix; the fragment may appear anywhere in the message.
            EXPECT_EQ(message.rfind("test.reg:" + std::to_string(c.line) + ": ", 0), 0u) << message;
            EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
        }
    }
}

// Loading through FileSettingsStore prefixes the error with the full file path. The error comes
// from the constructor, so no store is made.
TEST(SettingsFileTest, SyntaxErrorInAFileNamesItsPath) {
    TempDir dir;
    std::filesystem::path file = dir.Path() / "hklm.reg";
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=oops\n";
    WriteFileBytes(file, text.data(), text.size());
    try {
        FileSettingsStore store(file, std::filesystem::path());
        FAIL() << "no error";
    } catch (const SettingsError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(file.string() + ":4: ", 0), 0u) << e.what();
    }
}

// [-key] deletes a key with all its subkeys, matching it without regard to case, and value lines
// after such a header are ignored. Deleting an absent key is not an error. "name"=- deletes a
// value, again without regard to case, and it is accepted for an absent value.
TEST(SettingsFileTest, DeletionsAreHonoured) {
    FileSettingsStore store = MachineStore(
        "[HKEY_LOCAL_MACHINE\\A\\Keep]\n"
        "\"x\"=\"1\"\n"
        "\"y\"=\"2\"\n"
        "[HKEY_LOCAL_MACHINE\\A\\Gone\\Child]\n"
        "[HKEY_LOCAL_MACHINE\\A\\Later]\n"
        "[-HKEY_LOCAL_MACHINE\\a\\GONE]\n"
        "\"skipped\"=\"value of a deleted key\"\n"
        "[-HKEY_LOCAL_MACHINE\\A\\NeverThere]\n"
        "[HKEY_LOCAL_MACHINE\\A\\Keep]\n"
        "\"X\"=-\n"
        "\"absent\"=-\n");
    // Gone disappears from the list although it was only created through Gone\Child. Later keeps
    // its place after Keep.
    EXPECT_EQ(store.SubkeyNames(kLm, "A"), (std::vector<std::string>{"Keep", "Later"}));
    EXPECT_FALSE(store.KeyExists(kLm, "A\\Gone\\Child"));
    EXPECT_FALSE(store.ValueExists(kLm, "A\\Keep", "x"));
    EXPECT_EQ(store.ReadString(kLm, "A\\Keep", "y"), "2");
}

// A later value whose name differs only in case replaces the data and the type. It keeps the first
// value's place and spelling in ValueNames.
TEST(SettingsFileTest, LaterValueOfTheSameNameReplacesTheEarlier) {
    FileSettingsStore store = MachineStore("[HKEY_LOCAL_MACHINE\\K]\n\"a\"=\"1\"\n\"b\"=\"2\"\n\"A\"=dword:00000003\n");
    EXPECT_EQ(store.ReadDword(kLm, "K", "a"), 3u);
    EXPECT_EQ(store.Hive(kLm).ValueNames("K"), (std::vector<std::string>{"a", "b"}));
}

// --- Writing ---------------------------------------------------------------------------------------------------------

SettingsHive SampleHive() {
    // Covers each form the writer must handle: escapes in strings, the default value, a string
    // with line breaks, a long expand string that must wrap, a key without values, a DWORD with
    // its top bit set, binary and multi-string data, a value at the root, and a name containing a
    // backslash and quotes.
    SettingsHive hive;
    hive.SetString("SOFTWARE\\Belmora\\Korvena", "InstallDir", "C:\\Program Files\\Belmora\\Korvena");
    hive.SetString("SOFTWARE\\Belmora\\Korvena", "", "default \"quoted\"");
    // The writer emits this string, which contains CR LF, as hex(1) data rather than as a quoted
    // string (see the expected text).
    hive.SetString("SOFTWARE\\Belmora\\Korvena", "Wiersze", "pierwszy\r\ndrugi");
    hive.SetExpandString("SOFTWARE\\Belmora\\Korvena", "Ścieżka",
                         "%ProgramFiles%\\Belmora\\Korvena\\Moduły\\bardzo długa nazwa folderu, która się zawija");
    // CreateKey makes a key with no values, which is written as a bare section.
    hive.CreateKey("SOFTWARE\\Belmora\\Korvena\\Moduly\\Zeta.bpl");
    hive.SetDword("SOFTWARE\\Belmora\\Korvena\\Moduly\\alfa.bpl", "Off", 0x8000000Au);
    hive.SetString("SOFTWARE\\Belmora\\Korvena\\Moduly\\alfa.bpl", "BazyDanych", "Firma;Test");
    hive.SetValue("SOFTWARE\\Belmora\\Korvena\\Moduly\\Mid.exe", "Dane", SettingsValue::Raw(3, {0, 1, 0xFE, 0xFF}));
    hive.SetValue("SOFTWARE\\Belmora\\Korvena\\Moduly\\Mid.exe", "Lista",
                  SettingsValue::Raw(7, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}));
    // The empty key path is the root, written as the bare [HKEY_LOCAL_MACHINE] section.
    hive.SetString("", "RootValue", "at the root");
    hive.SetString("SOFTWARE\\Belmora\\Korvena\\KvUpdate", "Na\\zwa \"x\"", "");
    return hive;
}

TEST(SettingsWriterTest, WritesTheRegistryExportFormat) {
    // The text starts with the header, one blank line, then the root section and its value, with
    // LF line endings.
    std::string text = FormatSettingsFile(SampleHive(), kLm);
    EXPECT_EQ(
        text.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE]\n\"RootValue\"=\"at the root\"\n", 0),
        0u)
        << text;
    // Each fragment must appear in exactly this form. Backslashes and quotes are escaped in names
    // and data, @ stands for the default value, and hex is lowercase. Sections are separated by a
    // blank line, and a parent key with no values (Moduly) is written as an empty section before
    // its children.
    const char* lines[] = {
        "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena]\n"
        "\"InstallDir\"=\"C:\\\\Program Files\\\\Belmora\\\\Korvena\"\n"
        "@=\"default \\\"quoted\\\"\"\n"
        "\"Wiersze\"=hex(1):70,00,",
        "\"Ścieżka\"=hex(2):25,00,50,00,",
        "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena\\Moduly]\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena\\Moduly\\Zeta.bpl]\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena\\Moduly\\alfa.bpl]\n"
        "\"Off\"=dword:8000000a\n\"BazyDanych\"=\"Firma;Test\"\n",
        "\"Dane\"=hex:00,01,fe,ff\n\"Lista\"=hex(7):61,00,00,00,62,00,00,00,00,00\n",
        "\"Na\\\\zwa \\\"x\\\"\"=\"\"\n",
    };
    for (const char* expected : lines) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n---\n" << text;
    }
    // Long lists are wrapped with continuation lines that stay within 80 columns.
    EXPECT_NE(text.find(",\\\n  "), std::string::npos);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Each line, measured without its newline, must be at most 80 characters long.
        EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
        start = end + 1;
    }
}

// The target folders do not exist yet, so WriteSettingsFile must create them. The user file is
// absent and loads as an empty root.
TEST(SettingsWriterTest, WrittenFileReadsBackTheSame) {
    TempDir dir;
    SettingsHive original = SampleHive();
    std::filesystem::path file = dir.Path() / "etc" / "korvena" / "hklm.reg";
    WriteSettingsFile(file, original, kLm);
    FileSettingsStore store(file, dir.Path() / "absent.reg");
    const SettingsHive& read = store.Hive(kLm);

    // Every key with its subkeys in order, every value with its type and data.
    std::function<void(const std::string&)> compare = [&](const std::string& key) {
        SCOPED_TRACE(key);
        // Subkey lists and value-name lists are compared as sequences, so the writer and the
        // reader must both keep insertion order.
        ASSERT_EQ(read.SubkeyNames(key), original.SubkeyNames(key));
        ASSERT_EQ(read.ValueNames(key), original.ValueNames(key));
        for (const std::string& name : original.ValueNames(key)) {
            const SettingsValue* value = read.FindValue(key, name);
            ASSERT_NE(value, nullptr) << name;
            EXPECT_EQ(*value, *original.FindValue(key, name)) << name;
        }
        for (const std::string& subkey : original.SubkeyNames(key)) {
            // Child paths are joined with one backslash, and the root's children get no leading
            // separator.
            compare(key.empty() ? subkey : key + "\\" + subkey);
        }
    };
    compare("");
    EXPECT_EQ(store.SubkeyNames(kLm, "SOFTWARE\\Belmora\\Korvena\\Moduly"),
              (std::vector<std::string>{"Zeta.bpl", "alfa.bpl", "Mid.exe"}));
    // The string containing CR LF comes back unchanged through its hex(1) form.
    EXPECT_EQ(store.ReadString(kLm, "SOFTWARE\\Belmora\\Korvena", "Wiersze"), "pierwszy\r\ndrugi");
    // Formatting the hive read back gives identical text, so the output depends only on content
    // and order.
    EXPECT_EQ(FormatSettingsFile(read, kLm), FormatSettingsFile(original, kLm));
}

// Edits find keys and values without regard to case and report whether anything was removed. A
// second delete of the same item returns false.
TEST(SettingsWriterTest, HiveEditing) {
    SettingsHive hive = SampleHive();
    EXPECT_TRUE(hive.DeleteValue("software\\belmora\\korvena", "INSTALLDIR"));
    EXPECT_FALSE(hive.DeleteValue("SOFTWARE\\Belmora\\Korvena", "InstallDir"));
    EXPECT_EQ(hive.FindValue("SOFTWARE\\Belmora\\Korvena", "Wiersze")->text, "pierwszy\r\ndrugi");
    EXPECT_TRUE(hive.DeleteKey("SOFTWARE\\Belmora\\Korvena\\Moduly\\ALFA.bpl"));
    EXPECT_FALSE(hive.DeleteKey("SOFTWARE\\Belmora\\Korvena\\Moduly\\alfa.bpl"));
    // The root cannot be deleted; asking to delete it returns false.
    EXPECT_FALSE(hive.DeleteKey(""));
    EXPECT_EQ(hive.SubkeyNames("SOFTWARE\\Belmora\\Korvena\\Moduly"),
              (std::vector<std::string>{"Zeta.bpl", "Mid.exe"}));
    EXPECT_TRUE(hive.KeyExists("SOFTWARE\\Belmora\\Korvena\\Moduly\\mid.EXE"));
    // Setting a value under a deleted key creates the key again at the end of its parent's subkey
    // list, not at its old place.
    hive.SetString("SOFTWARE\\Belmora\\Korvena\\Moduly\\alfa.bpl", "x", "1");
    EXPECT_EQ(hive.SubkeyNames("SOFTWARE\\Belmora\\Korvena\\Moduly"),
              (std::vector<std::string>{"Zeta.bpl", "Mid.exe", "alfa.bpl"}));
}

// --- Where the files are, implementation settings ------------------------------------------------------------------

EnvironmentLookup MapEnvironment(std::map<std::string, std::string> variables) {
    // Turns a fixed map into the lookup that ResolveSettingsFilePaths and OpenSettingsStore
    // accept, so the tests control the environment exactly. A name missing from the map gives
    // nullopt, which is distinct from a variable set to an empty string.
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        auto it = variables.find(std::string(name));
        return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

// KVUPDATE_HKLM and KVUPDATE_HKCU win when they are non-empty. Otherwise the machine file sits at
// a fixed path under /etc. The user file goes under XDG_CONFIG_HOME when that is an absolute path,
// and under HOME/.config when it is empty or relative. With neither variable set, the user path is
// empty.
TEST(SettingsPathsTest, FilesComeFromTheEnvironmentWithDefaults) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::string localMachine;
        std::string currentUser;
    };
    const Case cases[] = {
        {{{"HOME", "/home/ala"}}, "/etc/korvena/hklm.reg", "/home/ala/.config/korvena/hkcu.reg"},
        {{{"HOME", "/home/ala"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/etc/korvena/hklm.reg", "/cfg/korvena/hkcu.reg"},
        {{{"HOME", "/home/ala"}, {"XDG_CONFIG_HOME", ""}},
         "/etc/korvena/hklm.reg",
         "/home/ala/.config/korvena/hkcu.reg"},
        {{{"HOME", "/home/ala"}, {"XDG_CONFIG_HOME", "relative"}},
         "/etc/korvena/hklm.reg",
         "/home/ala/.config/korvena/hkcu.reg"},
        {{{"KVUPDATE_HKLM", "/t/m.reg"}, {"KVUPDATE_HKCU", "/t/u.reg"}, {"HOME", "/home/ala"}}, "/t/m.reg", "/t/u.reg"},
        {{{"KVUPDATE_HKLM", ""}, {"KVUPDATE_HKCU", ""}, {"XDG_CONFIG_HOME", "/cfg"}},
         "/etc/korvena/hklm.reg",
         "/cfg/korvena/hkcu.reg"},
        {{}, "/etc/korvena/hklm.reg", ""},
    };
    for (const Case& c : cases) {
        SettingsFilePaths paths = ResolveSettingsFilePaths(MapEnvironment(c.environment));
        EXPECT_EQ(paths.localMachine.string(), c.localMachine);
        EXPECT_EQ(paths.currentUser.string(), c.currentUser);
    }
}

// OpenSettingsStore resolves the paths through the lookup and loads both files; here the user file
// is found under the XDG_CONFIG_HOME given.
TEST(SettingsPathsTest, OpenSettingsStoreReadsTheNamedFiles) {
    TempDir dir;
    SettingsHive machine;
    machine.SetString("SOFTWARE\\Belmora\\Korvena", "InstallDir", "/opt/Belmora/Korvena");
    SettingsHive user;
    user.SetString("SOFTWARE\\Belmora\\Korvena", "BazaDanych", "Firma");
    WriteSettingsFile(dir.Path() / "hklm.reg", machine, kLm);
    WriteSettingsFile(dir.Path() / "config" / "korvena" / "hkcu.reg", user, kCu);

    std::unique_ptr<SettingsStore> store =
        OpenSettingsStore(MapEnvironment({{"KVUPDATE_HKLM", (dir.Path() / "hklm.reg").string()},
                                          {"XDG_CONFIG_HOME", (dir.Path() / "config").string()}}));
    EXPECT_EQ(store->ReadString(kLm, "\\SOFTWARE\\Belmora\\Korvena", "InstallDir"), "/opt/Belmora/Korvena");
    EXPECT_EQ(store->ReadString(kCu, "\\SOFTWARE\\Belmora\\Korvena", "BazaDanych"), "Firma");
    // The user's file stands for HKEY_CURRENT_USER only.
    EXPECT_THROW(OpenSettingsStore(MapEnvironment({{"KVUPDATE_HKLM", (dir.Path() / "hklm.reg").string()},
                                                   {"KVUPDATE_HKCU", (dir.Path() / "hklm.reg").string()}})),
                 SettingsError);
}

// An updater run opens its store with FailEachRead: the broken file's root fails every read with the file's line and
// what is wrong there (it is never an empty root), the other root reads as usual; a file that cannot be read at
// all (here a folder stands at its name) likewise. Throw, the default, refuses to make the store.
TEST(SettingsPathsTest, AnUnreadableFileFailsEveryReadOfItsRootOnly) {
    TempDir dir;
    SettingsHive machine;
    machine.SetString("SOFTWARE\\Belmora\\Korvena\\KvUpdate", "SupportPhone", "22 100 20 30");
    WriteSettingsFile(dir.Path() / "hklm.reg", machine, kLm);
    {
        std::ofstream broken(dir.Path() / "hkcu.reg");
        broken << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Belmora\\Korvena]\n"
                  "\"BazaDanych\"=\"Firma\n";
    }
    std::filesystem::create_directory(dir.Path() / "folder.reg");
    // Every failing read of the broken root must carry exactly this text: the file path, the line
    // and the syntax complaint.
    const std::string brokenLine = (dir.Path() / "hkcu.reg").string() + ":4: missing closing quote";

    const auto environment = [&](const std::string& user) {
        return MapEnvironment(
            {{"KVUPDATE_HKLM", (dir.Path() / "hklm.reg").string()}, {"KVUPDATE_HKCU", (dir.Path() / user).string()}});
    };
    // With FailEachRead the store is built despite the broken user file, and the machine root
    // still answers.
    std::unique_ptr<SettingsStore> store = OpenSettingsStore(environment("hkcu.reg"), UnreadableSettings::FailEachRead);
    EXPECT_EQ(ReadImplementationSetting(*store, "SupportPhone", ""), "22 100 20 30");
    // One call of each read kind is made against the broken root. Each must throw the stored
    // message, including the existence checks and listings.
    const std::function<void()> reads[] = {
        [&] { store->KeyExists(kCu, "SOFTWARE"); },
        [&] { store->SubkeyNames(kCu, ""); },
        [&] { store->ValueExists(kCu, "\\SOFTWARE\\Belmora\\Korvena", "BazaDanych"); },
        [&] { store->ReadString(kCu, "\\SOFTWARE\\Belmora\\Korvena", "BazaDanych"); },
        [&] { store->ReadDword(kCu, "\\SOFTWARE\\Belmora\\Korvena", "Off"); },
    };
    for (size_t i = 0; i < std::size(reads); ++i) {
        try {
            reads[i]();
            ADD_FAILURE() << "read " << i << " of the broken root succeeded";
        } catch (const SettingsError& e) {
            EXPECT_EQ(e.what(), brokenLine) << i;
        }
    }
    // With the default mode, the same files make OpenSettingsStore throw.
    EXPECT_THROW(OpenSettingsStore(environment("hkcu.reg")), SettingsError);

    std::unique_ptr<SettingsStore> unreadable =
        OpenSettingsStore(environment("folder.reg"), UnreadableSettings::FailEachRead);
    // A folder at the user file's path also fails every read of that root, while the machine root
    // reads normally.
    EXPECT_THROW(unreadable->KeyExists(kCu, ""), SettingsError);
    EXPECT_TRUE(unreadable->KeyExists(kLm, "SOFTWARE\\Belmora"));
}

// ReadImplementationSetting reads from the local-machine KvUpdate subkey, as the second store
// shows. Names match without regard to case, and an ExpandString counts as text.
TEST(ImplementationSettingTest, AbsentGivesTheDefaultPresentGivesItsTextEvenEmpty) {
    FileSettingsStore noKey = MachineStore("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena]\n");
    // The parent key exists but the KvUpdate subkey does not, and that also gives the default.
    EXPECT_EQ(ReadImplementationSetting(noKey, "ServiceUrl", "https://default"), "https://default");

    FileSettingsStore store = MachineStore(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora\\Korvena\\KvUpdate]\n"
        "\"ServiceUrl\"=\"https://127.0.0.1:8443/ws\"\n"
        "\"CachePassword\"=\"\"\n"
        "\"CaFile\"=hex(2):2f,00,63,00,61,00,00,00\n"
        "\"SupportPhone\"=dword:00000001\n");
    EXPECT_EQ(ReadImplementationSetting(store, "serviceurl", "https://default"), "https://127.0.0.1:8443/ws");
    // A value that is present but empty is returned as empty; the default does not replace it.
    EXPECT_EQ(ReadImplementationSetting(store, "CachePassword", "built-in"), "");
    EXPECT_EQ(ReadImplementationSetting(store, "CaFile", ""), "/ca");
    // A value missing under an existing key gives the default.
    EXPECT_EQ(ReadImplementationSetting(store, "AccessKey", "key"), "key");
    // A DWORD holds no text, so the type error is thrown instead of the default being returned.
    EXPECT_THROW(ReadImplementationSetting(store, "SupportPhone", "x"), SettingsError);
}

}  // namespace
}  // namespace revanto
