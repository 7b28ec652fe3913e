#include "install/package_entries.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fixtures/child_peak_memory.h"
#include "install/lzrw1.h"
#include "platform/codepage.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

void PutI32(Bytes& b, int32_t v) {
    for (int k = 0; k < 4; ++k) {
        b.push_back(uint8_t(static_cast<uint32_t>(v) >> (8 * k)));
    }
}

Bytes I32(int32_t v) {
    Bytes b;
    PutI32(b, v);
    return b;
}

// One entry laid out by hand, so that lengths can lie.
Bytes RawEntry(std::string_view storedName, int32_t dataLength, std::string_view data) {
    Bytes b;
    PutI32(b, int32_t(storedName.size()));
    b.insert(b.end(), storedName.begin(), storedName.end());
    PutI32(b, dataLength);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::string ReadText(const fs::path& p) {
    Bytes b = ReadFileBytes(p);
    return std::string(b.begin(), b.end());
}

// A fresh folder with the package folder "pkg" and a sibling "outside" that no entry may reach.
class PackageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "revanto_entries_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        pkg_ = base_ / "pkg";
        outside_ = base_ / "outside";
        fs::create_directory(pkg_);
        fs::create_directory(outside_);
        WriteFileBytes(outside_ / "keep.txt", "keep", 4);
    }
    void TearDown() override { fs::remove_all(base_); }

    std::vector<std::string> PackageFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(pkg_)) {
            names.push_back(fs::relative(e.path(), pkg_).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    void ExpectOutsideUntouched() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(outside_)) {
            names.push_back(e.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
        EXPECT_EQ(ReadText(outside_ / "keep.txt"), "keep");
        std::vector<std::string> top;
        for (const auto& e : fs::directory_iterator(base_)) {
            top.push_back(e.path().filename().string());
        }
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top, (std::vector<std::string>{"outside", "pkg"}));
    }
    void Write(const Bytes& plain) { WritePackageFiles(plain, ReadPackageEntries(plain), pkg_); }

    fs::path base_, pkg_, outside_;
};

TEST_F(PackageFolder, WrittenEntriesComeBackAsFiles) {
    Bytes big(100000);
    std::mt19937 rng(5);
    for (auto& x : big) {
        x = uint8_t(rng());
    }
    MemoryStream plain;
    WritePackageEntry(plain, "uaktualnienie.bpl", big);
    WritePackageEntry(plain, "FILES", B("Korvena.exe\r\n"));
    WritePackageEntry(plain, "Łódź.txt", B("zażółć"));
    WritePackageEntry(plain, "$$$0", Bytes{});

    // The name is stored in Windows-1250: "Łódź.txt" is 8 bytes there, with Ł as 0xA3.
    const Bytes& data = plain.Data();
    size_t third = 4 + 17 + 4 + big.size() + 4 + 5 + 4 + 13;
    EXPECT_EQ(data[third], 8);
    EXPECT_EQ(data[third + 4], 0xA3);

    auto entries = ReadPackageEntries(data);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2].name, "Łódź.txt");
    EXPECT_EQ(entries[0].size, 100000);
    Write(data);
    EXPECT_EQ(ReadFileBytes(pkg_ / "uaktualnienie.bpl"), big);
    EXPECT_EQ(ReadText(pkg_ / "FILES"), "Korvena.exe\r\n");
    EXPECT_EQ(ReadText(pkg_ / "Łódź.txt"), "zażółć");
    EXPECT_EQ(fs::file_size(pkg_ / "$$$0"), 0u);
}

TEST_F(PackageFolder, SequenceEdgeCases) {
    struct Case {
        const char* what;
        Bytes plain;
        std::vector<std::pair<std::string, std::string>> files;  // expected files, when no error
        const char* error;                                       // part of the message, or null
    };
    const Case cases[] = {
        {"one trailing byte is ignored", Cat({RawEntry("a", 2, "xy"), Bytes{0x7F}}), {{"a", "xy"}}, nullptr},
        {"two extra bytes start another entry",
         Cat({RawEntry("a", 2, "xy"), Bytes{1, 0}}),
         {},
         "entry 2: the name length is cut short"},
        {"data length 0 gives an empty file",
         Cat({RawEntry("e", 0, ""), RawEntry("f", 1, "z")}),
         {{"e", ""}, {"f", "z"}},
         nullptr},
        {"negative data length gives an empty file",
         Cat({RawEntry("n", -5, ""), RawEntry("f", 1, "z")}),
         {{"f", "z"}, {"n", ""}},
         nullptr},
        {"empty plain data", Bytes{}, {}, nullptr},
        {"a single byte", Bytes{9}, {}, nullptr},
        {"negative name length", Cat({I32(-1), I32(0)}), {}, "below 0"},
        {"name past the end", Cat({I32(50), B("a")}), {}, "name length 50 runs past the end"},
        {"data length cut",
         Cat({RawEntry("a", 1, "q"), I32(1), B("b"), Bytes{3}}),
         {},
         "entry 2 (\"b\"): the data length is cut short"},
        {"data past the end", RawEntry("a", 10, "short"), {}, "data length 10 runs past the end"},
        {"huge data length", RawEntry("a", 0x7FFFFFFF, "short"), {}, "runs past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(pkg_);
        fs::create_directory(pkg_);
        if (c.error != nullptr) {
            try {
                ReadPackageEntries(c.plain);
                ADD_FAILURE() << "no error";
            } catch (const EPackageEntryError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        Write(c.plain);
        std::vector<std::string> expectedNames;
        for (const auto& [name, content] : c.files) {
            expectedNames.push_back(name);
            EXPECT_EQ(ReadText(pkg_ / name), content) << name;
        }
        EXPECT_EQ(PackageFiles(), expectedNames);
    }
}

TEST_F(PackageFolder, RepeatedNameOverwritesTheEarlierFile) {
    WriteFileBytes(pkg_ / "old", "left over from before", 21);
    Write(Cat(
        {RawEntry("a", 9, "first one"), RawEntry("b", 1, "b"), RawEntry("a", 3, "2nd"), RawEntry("old", 3, "new")}));
    EXPECT_EQ(ReadText(pkg_ / "a"), "2nd");
    EXPECT_EQ(ReadText(pkg_ / "old"), "new");
}

TEST_F(PackageFolder, NamesMatchAsOnWindowsWhereThePackageWasMade) {
    fs::create_directories(pkg_ / "Moduly");
    WriteFileBytes(pkg_ / "Moduly" / "Kadry.bpl", "old module", 10);
    // Letter case, Polish letters included, and trailing dots do not count: one file per name as Windows sees it,
    // under the spelling that is there (or the package's first), with the last entry's bytes.
    // Names are stored in Windows-1250, as Windows wrote them.
    Write(Cat({RawEntry("MODULY\\KADRY.BPL", 3, "new"), RawEntry(Utf8ToCp1250("Moduly\\Łódź.txt"), 1, "1"),
               RawEntry(Utf8ToCp1250("moduly\\łÓDŹ.TXT."), 1, "2"), RawEntry("moduly\\Inne.txt", 1, "i")}));
    EXPECT_EQ(PackageFiles(),
              (std::vector<std::string>{"Moduly", "Moduly/Inne.txt", "Moduly/Kadry.bpl", "Moduly/Łódź.txt"}));
    EXPECT_EQ(ReadText(pkg_ / "Moduly" / "Kadry.bpl"), "new");
    EXPECT_EQ(ReadText(pkg_ / "Moduly" / "Łódź.txt"), "2");
}

TEST_F(PackageFolder, EitherSlashSeparatesFoldersAndNoFolderIsCreated) {
    fs::create_directories(pkg_ / "sub" / "deep");
    Write(Cat({RawEntry("sub\\x.dll", 1, "x"), RawEntry("sub/deep\\y", 1, "y")}));
    EXPECT_EQ(ReadText(pkg_ / "sub" / "x.dll"), "x");
    EXPECT_EQ(ReadText(pkg_ / "sub" / "deep" / "y"), "y");

    try {
        Write(RawEntry("missing\\z", 1, "z"));
        ADD_FAILURE();
    } catch (const EPackageEntryError& e) {
        EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(pkg_ / "missing"));
}

TEST_F(PackageFolder, NamesThatLeaveTheFolderAreRefusedBeforeAnythingIsWritten) {
    fs::create_directory(pkg_ / "a");
    const char* refused[] = {"/etc/evil", "\\evil",   "..\\x", "../x", "a/../../x", "a\\..\\..\\x",       "a/..",
                             "C:x",       "c:\\evil", "",      "a/",   "..",        "../outside/keep.txt"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        // A good entry first: the bad one must stop the whole package before any file is written.
        Bytes plain = Cat({RawEntry("good", 4, "good"), RawEntry(name, 5, "owned")});
        try {
            Write(plain);
            ADD_FAILURE() << "not refused";
        } catch (const EPackageEntryError& e) {
            EXPECT_NE(std::string(e.what()).find("entry 2 (\"" + std::string(name) + "\")"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(PackageFiles(), std::vector<std::string>{"a"});
        ExpectOutsideUntouched();
        EXPECT_THROW(PackageEntryPath(name), EPackageEntryError);
    }
    // Dots that stay inside are ordinary names.
    EXPECT_EQ(PackageEntryPath("a\\..x"), fs::path("a") / "..x");
    EXPECT_EQ(PackageEntryPath("sub\\x.dll"), fs::path("sub") / "x.dll");
    EXPECT_THROW(PackageEntryPath(std::string("a\0b", 3)), EPackageEntryError);
}

TEST_F(PackageFolder, SymbolicLinksAreNeverFollowed) {
    fs::create_directory_symlink(outside_, pkg_ / "dirlink");
    fs::create_symlink(outside_ / "keep.txt", pkg_ / "filelink");
    fs::create_symlink(outside_ / "new.txt", pkg_ / "dangling");
    fs::create_symlink("dangling", pkg_ / "chain");  // a relative link to a link that leads out
    fs::create_symlink("loop", pkg_ / "loop");
    fs::create_directory(pkg_ / "sub");
    fs::create_directory_symlink(pkg_ / "sub", pkg_ / "inner");
    // A link on the way to a file refuses the entry, wherever it leads, even when it stays inside the folder.
    for (const char* name : {"dirlink\\keep.txt", "dirlink/new", "inner\\y"}) {
        SCOPED_TRACE(name);
        try {
            Write(RawEntry(name, 5, "owned"));
            ADD_FAILURE() << "not refused";
        } catch (const EPackageEntryError& e) {
            EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
        }
        ExpectOutsideUntouched();
    }
    EXPECT_TRUE(fs::is_empty(pkg_ / "sub"));
    // A link at the file's own name is replaced by the file, never written through.
    for (const char* name : {"filelink", "dangling", "chain", "loop"}) {
        SCOPED_TRACE(name);
        Write(RawEntry(name, 5, "owned"));
        EXPECT_FALSE(fs::is_symlink(pkg_ / name));
        EXPECT_EQ(ReadText(pkg_ / name), "owned");
        ExpectOutsideUntouched();
    }
}

TEST_F(PackageFolder, MissingPackageFolderIsAnError) {
    EXPECT_THROW(WritePackageFiles({}, {}, base_ / "nowhere"), EPackageEntryError);
}

TEST_F(PackageFolder, UnpackPackageFromBytesAndFromAStream) {
    MemoryStream plain;
    WritePackageEntry(plain, "uaktualnienie.bpl", B(std::string(5000, 'u')));
    WritePackageEntry(plain, "FILES", B("a\r\nb\r\n"));
    TMJFlzwr1 z;
    MemoryStream container;
    plain.SetPosition(0);
    z.CompressStream(plain, 0, container);

    auto entries = UnpackPackage(container.Data(), pkg_);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(ReadText(pkg_ / "uaktualnienie.bpl"), std::string(5000, 'u'));
    EXPECT_EQ(ReadText(pkg_ / "FILES"), "a\r\nb\r\n");

    fs::remove(pkg_ / "FILES");
    WriteFileBytes(base_ / "package.bin", container.Data().data(), container.Data().size());
    FileStream file(base_ / "package.bin", FileStream::Mode::Read);
    file.Seek(3, SeekOrigin::Begin);  // count 0 reads the whole source from its start
    UnpackPackage(file, pkg_);
    EXPECT_EQ(ReadText(pkg_ / "FILES"), "a\r\nb\r\n");

    Bytes damaged = container.Data();
    damaged[3] = 'x';
    EXPECT_THROW(UnpackPackage(damaged, pkg_), EInvalidMJFCompressionHeader);
    damaged = container.Data();
    damaged.resize(damaged.size() - 1);
    EXPECT_THROW(UnpackPackage(damaged, pkg_), EMJFCompressionDataError);
}

// A package made of the entries, compressed in chunks of `blockSize`.
Bytes PackageOf(const std::vector<std::pair<std::string, Bytes>>& entries, TBlockSize blockSize = BlockAll) {
    MemoryStream plain;
    for (const auto& [name, data] : entries) {
        WritePackageEntry(plain, name, data);
    }
    TMJFlzwr1 z;
    z.BlockSize = blockSize;
    MemoryStream container;
    plain.SetPosition(0);
    z.CompressStream(plain, 0, container);
    return container.TakeData();
}

// Text-like bytes that compress well, different for each seed.
Bytes Compressible(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(size);
    while (b.size() < size) {
        const std::string word = "slowo" + std::to_string(rng() % 500) + (rng() % 7 == 0 ? "\r\n" : " ");
        b.insert(b.end(), word.begin(), word.end());
    }
    b.resize(size);
    return b;
}

TEST_F(PackageFolder, UnpackWritesEveryEntryWhateverItsSizeAndTheBlocks) {
    // Entries in one piece, gathered from several pieces, and streamed to their file (over a mebibyte), in a
    // package of one block and in one of many stored and compressed blocks.
    std::mt19937 rng(9);
    Bytes noise(3 << 20);
    for (auto& x : noise) {
        x = uint8_t(rng());
    }
    const std::vector<std::pair<std::string, Bytes>> entries = {
        {"small", B("tiny")},
        {"empty", {}},
        {"medium.dll", Compressible(700000, 1)},
        {"large.exe", Compressible(5 << 20, 2)},
        {"noise.bin", noise},
        {"FILES", B("a\r\nb\r\n")},
    };
    for (TBlockSize blockSize : {BlockAll, Block64}) {
        SCOPED_TRACE(int(blockSize));
        fs::remove_all(pkg_);
        fs::create_directory(pkg_);
        const auto read = UnpackPackage(PackageOf(entries, blockSize), pkg_);
        ASSERT_EQ(read.size(), entries.size());
        for (const auto& [name, data] : entries) {
            EXPECT_EQ(ReadFileBytes(pkg_ / name), data) << name;
        }
        EXPECT_EQ(PackageFiles().size(), entries.size());  // no temporary file left behind
    }
}

TEST_F(PackageFolder, UnpackRefusesABadNameLateInThePackageBeforeWritingAnything) {
    const Bytes package = PackageOf({{"first.dll", Compressible(3 << 20, 3)},
                                     {"second", B("ok")},
                                     {"..\\..\\outside\\evil", B("owned")}});
    try {
        UnpackPackage(package, pkg_);
        ADD_FAILURE() << "not refused";
    } catch (const EPackageEntryError& e) {
        EXPECT_NE(std::string(e.what()).find("entry 3"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(PackageFiles().empty());
    ExpectOutsideUntouched();

    // Data that runs past the end of the plain data, found only at the end of a large package: nothing written.
    MemoryStream plain;
    WritePackageEntry(plain, "big.dll", Compressible(2 << 20, 4));
    const Bytes tail = RawEntry("cut", 100, "short");
    plain.WriteBuffer(tail.data(), int64_t(tail.size()));
    plain.SetPosition(0);
    MemoryStream container;
    TMJFlzwr1().CompressStream(plain, 0, container);
    EXPECT_THROW(UnpackPackage(container.Data(), pkg_), EPackageEntryError);
    EXPECT_TRUE(PackageFiles().empty());
}

TEST_F(PackageFolder, UnpackReportsAFileThatCannotBeWrittenWhateverItsSize) {
    // A folder stands where each file should go: the rename over it fails, for a file written at once and for one
    // streamed to its file, and the error names the entry.
    fs::create_directory(pkg_ / "small");
    fs::create_directory(pkg_ / "large.exe");
    for (const auto& entry : {std::pair<std::string, Bytes>{"small", B("x")}, {"large.exe", Compressible(4 << 20, 5)}}) {
        SCOPED_TRACE(entry.first);
        try {
            UnpackPackage(PackageOf({entry}), pkg_);
            ADD_FAILURE() << "no error";
        } catch (const StreamError& e) {
            EXPECT_NE(std::string(e.what()).find(entry.first), std::string::npos) << e.what();
        }
        EXPECT_TRUE(fs::is_directory(pkg_ / entry.first));
    }
}

TEST_F(PackageFolder, UnpackTakesLittleMemoryBesideThePackage) {
    // 48 MiB of files in a package of a few: held whole, their bytes alone would take that much.
    const Bytes piece = Compressible(1 << 16, 10);
    std::vector<std::pair<std::string, Bytes>> entries;
    for (int i = 0; i < 6; ++i) {
        Bytes file;
        file.reserve(8 << 20);
        while (file.size() < (8 << 20)) {
            file.push_back(uint8_t(i));
            file.insert(file.end(), piece.begin(), piece.end() - 1);
        }
        entries.push_back({"$$$" + std::to_string(i), std::move(file)});
    }
    const Bytes package = PackageOf(entries);
    entries.clear();
    const int64_t grown = fixtures::PeakMemoryOfChild([&] {
        UnpackPackage(package, pkg_);
        return true;
    });
    ASSERT_GE(grown, 0);
    EXPECT_LT(grown, int64_t(12) << 20);
    EXPECT_EQ(fs::file_size(pkg_ / "$$$5"), size_t(8) << 20);
}

TEST(PackageEntryWriter, RefusesNamesAndSizesTheFormatCannotHold) {
    MemoryStream out;
    EXPECT_THROW(WritePackageEntry(out, "日本.txt", B("x")), EPackageEntryError);
    MemoryStream data(B("abc"));
    EXPECT_THROW(WritePackageEntry(out, "x", data, int64_t(INT32_MAX) + 1), EPackageEntryError);
    EXPECT_EQ(out.Size(), 0);
    EXPECT_THROW(WritePackageEntry(out, "x", data, 4), StreamError);  // the source holds only 3 bytes
}

// A small package must not make the reader hold unbounded metadata: the number of entries and the bytes of their
// names are bounded, and a package over either bound is refused before anything is written.
TEST(PackageEntryLimits, CountAndNameBytesAreBounded) {
    auto entries = [](size_t count, size_t nameLength) {
        Bytes plain;
        const std::string name(nameLength, 'n');
        for (size_t i = 0; i < count; ++i) {
            const Bytes entry = RawEntry(name, 0, "");
            plain.insert(plain.end(), entry.begin(), entry.end());
        }
        return plain;
    };
    EXPECT_EQ(ReadPackageEntries(entries(kMaxPackageEntries, 1)).size(), kMaxPackageEntries);
    try {
        ReadPackageEntries(entries(kMaxPackageEntries + 1, 1));
        FAIL() << "no error";
    } catch (const EPackageEntryError& e) {
        EXPECT_EQ(std::string(e.what()), "The package holds more than 100000 entries");
    }
    const size_t perName = 4096;
    const size_t fit = static_cast<size_t>(kMaxPackageNameBytes) / perName;
    EXPECT_EQ(ReadPackageEntries(entries(fit, perName)).size(), fit);
    EXPECT_THROW(ReadPackageEntries(entries(fit + 1, perName)), EPackageEntryError);
}

}  // namespace
}  // namespace revanto
