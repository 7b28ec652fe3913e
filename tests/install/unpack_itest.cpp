// Unpacking and version check on a real SQLite database with Korvena's tables: packages are made with the
// container writer and stored in kv_updates as the downloads leave them; update libraries are small ELF files
// whose .kvversion section carries the version information.

#include "install/unpack.h"
#include "platform/delete_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/main_thread_queue.h"
#include "env/crc32.h"
#include "env/kv_exception.h"
#include "fixtures/korvena_database.h"
#include "fixtures/other_user.h"
#include "fixtures/pe_writer.h"
#include "fixtures/recording_log.h"
#include "fixtures/scripted_bridge.h"
#include "install/lzrw1.h"
#include "install/package_entries.h"
#include "install/package_signature.h"
#include "platform/database.h"
#include "platform/version_resource.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Files = std::vector<std::pair<std::string, std::string>>;

// Copies the characters of the view byte for byte into a vector, so text literals can serve as
// entry contents and package bytes; an empty view gives an empty vector.
Bytes B(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A package as the maker's tools write it: the entries, compressed into a container.
Bytes Package(const Files& files) {
    // Entries are written in the order given, so a name that appears twice is written twice and
    // the later copy is the one that ends up on disk.
    MemoryStream plain;
    for (const auto& [name, data] : files) {
        WritePackageEntry(plain, name, B(data));
    }
    // Rewinds the plain stream so the compressor reads everything just written rather than
    // starting at the end of it.
    plain.SetPosition(0);
    MemoryStream container;
    TMJFlzwr1 compressor;
    compressor.CompressStream(plain, 0, container);
    // The container bytes are what Store later puts into the table, just as a finished download
    // would leave them.
    return container.TakeData();
}

struct LibraryVersion {
    std::string fileVersion = "3.1.0.27";
    std::string wersjaBazy = "120";
    std::string wersjaLacznika = "7";
    // Empty by default; Matching and the tests set it to the item's signature, and the check
    // compares it letter case included.
    std::string sygnatura;
};

// An update library as far as the version check looks at it: an ELF shared object with its .kvversion section.
std::string Library(const LibraryVersion& v) {
    // Each key name is paired with its value, including the signature, and the version check looks
    // these values up in the version block.
    VersionBlockContent content;
    content.strings = {
        {"CompanyName", "Belmora"},    {"ProductName", "Korvena - moduł"},    {"FileVersion", v.fileVersion},
        {"Wersja bazy", v.wersjaBazy}, {"Wersja lacznika", v.wersjaLacznika}, {"Sygnatura", v.sygnatura}};
    // The version block is embedded in a minimal ELF object, and only its bytes are kept.
    const Bytes elf = testing::MakeElf(WriteVersionBlock(content)).bytes;
    // Returned as a string so it can be used like any other entry content in Package and in
    // WriteFileBytes.
    return std::string(elf.begin(), elf.end());
}

// Reads a whole file as text so an unpacked entry can be compared directly with the string it was
// packed from.
std::string ReadText(const fs::path& file) {
    const Bytes b = ReadFileBytes(file);
    return std::string(b.begin(), b.end());
}

// Each instance gets its own directory tree, a database with a fresh schema, and an installation
// whose default connection is open. Unpack and UnpackError run UnpackUpdates and record where it
// put its folder.
class Unpacking : public ::testing::Test {
public:  // the case tables below prepare the fixture through it
    Unpacking() : bridge_(queue_), database_(fixtures::KorvenaSqliteSchema()) {
        // The counter is static, so all fixture instances in one process share it and each gets a
        // different root. The pid keeps concurrent test processes apart: with pid 4242 the roots
        // are revanto_unpack_4242_0, then revanto_unpack_4242_1.
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() /
                ("revanto_unpack_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        // Clears anything left behind by an earlier process that had the same pid and counter.
        fs::remove_all(root_);
        installation_.InstallDir = root_ / "install";
        // TEMP has to exist from the start, because unpacking refuses to run without it (see
        // WithoutTheTemporaryFolderNothingIsMade).
        fs::create_directories(installation_.InstallDir / "TEMP");
        installation_.DefaultConnection = std::make_unique<Connection>(database_.Settings());
        installation_.DefaultConnection->Open();
    }
    ~Unpacking() override {
        // The connection is closed before its files are removed; resetting an empty unique_ptr
        // does nothing, so tests that already dropped the connection are fine.
        installation_.DefaultConnection.reset();
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // An installed item; with `withUpdate` it carries a catalogue entry for version 3.1.0.27, 120, 7.
    TModul& AddItem(const std::string& productName, const std::string& sygnatura, bool withUpdate = true) {
        // Items are appended, so an item's index in Modules is also the name of its package
        // folder.
        auto modul = std::make_unique<TModul>();
        modul->ProductName = productName;
        modul->Sygnatura = sygnatura;
        if (withUpdate) {
            // These values match the defaults in LibraryVersion, so a library built from Matching
            // passes the version check.
            modul->UpdateCap = std::make_unique<TUpdateCap>();
            modul->UpdateCap->Version = {3, 1, 0, 27};
            modul->UpdateCap->WersjaBazy = 120;
            modul->UpdateCap->WersjaLacznika = 7;
            modul->UpdateCap->Sygnatura = sygnatura;
        }
        installation_.Modules.push_back(std::move(modul));
        // The item is owned on the heap, so the returned reference stays valid when more items are
        // pushed; clearing Modules invalidates it, which is why the case loops add their items
        // again after each clear.
        return *installation_.Modules.back();
    }

    // Stores the package of the item's entry in kv_updates and puts its CRC-32 into the entry.
    void Store(TModul& modul, const Bytes& package, std::optional<TkvVersionNumber> version = std::nullopt) {
        TUpdateCap& cap = *modul.UpdateCap;
        // The checksum is taken over exactly the bytes that are stored, so the entry and the row
        // always agree; tests that need a mismatch change CRC after this call.
        cap.CRC = StringCheckSum(std::string_view(reinterpret_cast<const char*>(package.data()), package.size()));
        cap.Size = static_cast<int64_t>(package.size());
        // The row's version defaults to the entry's own; passing another version stores a row that
        // the lookup for the entry does not find ("a row of another build").
        const TkvVersionNumber v = version.value_or(cap.Version);
        Query q(*installation_.DefaultConnection,
                "INSERT INTO kv_updates (sygnatura, major, minor, release, build, wersja_bazy, wersja_lacznika, "
                "_update, complete) VALUES (:s, :a, :b, :c, :d, :wb, :wl, :u, 1)");
        q.BindText("s", modul.Sygnatura);
        q.BindInt("a", v.Major);
        q.BindInt("b", v.Minor);
        q.BindInt("c", v.Release);
        q.BindInt("d", v.Build);
        q.BindInt("wb", cap.WersjaBazy);
        q.BindInt("wl", cap.WersjaLacznika);
        // The blob is bound as a QByteArray built from the package bytes, and the statement runs
        // on the fixture's default connection.
        q.BindBlob("u", QByteArray(reinterpret_cast<const char*>(package.data()), qsizetype(package.size())));
        q.Execute();
    }

    bool Unpack() {
        // Resets the folders before every run, so a second call does not start from the handles of
        // the previous run.
        folders_ = PackageFolders{};
        try {
            const bool result = UnpackUpdates(installation_, bridge_, log_, folders_, keys_, clock_);
            // The folder path is recorded both on return and on the exception path, so tests can
            // inspect what a failed run left behind.
            unpackFolder_ = folders_.Path;
            return result;
        } catch (...) {
            // Stays empty when UnpackUpdates threw before choosing a folder, as when TEMP is
            // missing or refused.
            unpackFolder_ = folders_.Path;
            throw;
        }
    }

    // The message of the EKvException that UnpackUpdates raises; empty when it raised none.
    std::string UnpackError() {
        try {
            Unpack();
        } catch (const EKvException& e) {
            // Every fault the tests expect is of kind kueError; any other kind fails the test, but
            // its message is still returned.
            EXPECT_EQ(e.Kind, TKUEType::kueError);
            return e.what();
        }
        return {};
    }

    // The work lines pile up across runs within one test, which is why the case loops compare
    // counts taken before each run.
    std::vector<std::string> WorkLines() { return bridge_.Model().WorkLines(); }

    MainThreadQueue queue_;
    fixtures::ScriptedBridge bridge_;
    fixtures::RecordingLog log_;
    fixtures::KorvenaDatabase database_;
    TInstallation installation_;
    fs::path root_;
    fs::path unpackFolder_;
    PackageFolders folders_;
    std::vector<PackagePublicKey> keys_;
    // Starts as the system clock; a test can assign a lambda that returns a fixed instant.
    WallClock clock_ = SystemWallClock();
};

// Package folders made by hand under `unpackFolder`, opened as unpacking would hold them.
PackageFolders OpenedFolders(const fs::path& unpackFolder, size_t count) {
    // Opens a numbered folder only when it exists, so an item without an update gets no entry in
    // Packages; count is the number of items.
    PackageFolders folders;
    folders.Path = unpackFolder;
    folders.Root = Folder::Open(unpackFolder);
    for (size_t i = 0; i < count; ++i) {
        if (fs::is_directory(unpackFolder / std::to_string(i))) {
            folders.Packages.emplace(i, Folder::Open(unpackFolder / std::to_string(i)));
        }
    }
    return folders;
}

// A work line with a status is recorded as its text, then "<> ", then the status.
const std::string kOkLine = std::string(kUnpackLine) + "<> " + kStatusOk;

// ----- Unpacking --------------------------------------------------------------------------------------------

TEST_F(Unpacking, PackagesGoToFoldersNamedByTheItemsPlaceInTheList) {
    TModul& first = AddItem("Korvena", "Belmora_Korvena%L1%");
    // This item has no update, so no folder 1 is made, while the items on either side keep
    // positions 0 and 2.
    AddItem("Revanto", "Belmora_KvUpdate%L1%", false);
    TModul& third = AddItem("Korvena - moduł Kadry", "Belmora_Kadry%L1%");
    Store(first, Package({{"uaktualnienie.bpl", "library one"}, {"FILES", "Korvena.exe\r\n"}, {"$$$0", "new exe"}}));
    Store(third, Package({{"uaktualnienie.bpl", "library three"}, {"$$$0", ""}, {"$$$0", "again"}}));

    // The clock pinned to 3 February 2031, 04:05:06 local time.
    std::tm pinned{};
    // tm_year counts from 1900 and tm_mon from 0, so 1 here means the second month.
    pinned.tm_year = 2031 - 1900;
    pinned.tm_mon = 1;
    pinned.tm_mday = 3;
    pinned.tm_hour = 4;
    pinned.tm_min = 5;
    pinned.tm_sec = 6;
    // A tm_isdst of -1 lets mktime work out daylight saving, so the wall-clock fields are kept as
    // written.
    pinned.tm_isdst = -1;
    // mktime reads the fields as local time, giving the instant whose local rendering appears in
    // the folder name.
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&pinned));
    clock_ = [at] { return at; };
    EXPECT_TRUE(Unpack());

    // InstallDir/TEMP/kvupdateapp_ + the clock's local time + four letters a..x.
    EXPECT_EQ(unpackFolder_.parent_path(), installation_.InstallDir / "TEMP");
    // The stamp is a four-digit year followed by two digits each for month, day, hour, minute and
    // second, all taken from the pinned fields.
    EXPECT_TRUE(std::regex_match(unpackFolder_.filename().string(), std::regex("kvupdateapp_20310203040506[a-x]{4}")))
        << unpackFolder_;
    EXPECT_EQ(ReadText(unpackFolder_ / "0" / "uaktualnienie.bpl"), "library one");
    EXPECT_EQ(ReadText(unpackFolder_ / "0" / "FILES"), "Korvena.exe\r\n");
    EXPECT_EQ(ReadText(unpackFolder_ / "0" / "$$$0"), "new exe");
    EXPECT_FALSE(fs::exists(unpackFolder_ / "1"));
    EXPECT_EQ(ReadText(unpackFolder_ / "2" / "uaktualnienie.bpl"), "library three");
    EXPECT_EQ(ReadText(unpackFolder_ / "2" / "$$$0"), "again");  // a repeated name overwrites the earlier file

    // The whole run adds one work line with one status, not one line per item.
    EXPECT_EQ(WorkLines(), std::vector<std::string>{kOkLine});
    // With no keys configured, the run first logs that packages are not verified, then the unpack
    // line.
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{kPackagesNotVerifiedLine, kUnpackLine}));
}

TEST_F(Unpacking, WithNothingToUpdateTheFolderAndTheLineAreStillMade) {
    AddItem("Korvena", "Belmora_Korvena%L1%", false);
    // Dropping the connection shows that no query is made when no item carries an update.
    installation_.DefaultConnection.reset();  // not needed when no package is read
    EXPECT_TRUE(Unpack());
    EXPECT_TRUE(fs::is_directory(unpackFolder_));
    // Nothing but the run's claim on its folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(unpackFolder_)) {
        names.push_back(entry.path().filename().string());
    }
    // The claim file is the only thing in the folder; no numbered folder is made for an item
    // without an update.
    EXPECT_EQ(names, std::vector<std::string>{kClaimFileName});
    EXPECT_EQ(WorkLines(), std::vector<std::string>{kOkLine});
}

TEST_F(Unpacking, EachRunMakesANewFolder) {
    EXPECT_TRUE(Unpack());
    const fs::path first = unpackFolder_;
    // The second run makes its own folder and leaves the first one in place.
    EXPECT_TRUE(Unpack());
    EXPECT_NE(unpackFolder_, first);
    EXPECT_TRUE(fs::is_directory(first));
}

TEST_F(Unpacking, ACatalogueChecksumOfZeroSkipsTheComparison) {
    TModul& modul = AddItem("Korvena", "Belmora_Korvena%L1%");
    Store(modul, Package({{"uaktualnienie.bpl", "x"}}));
    // Set after Store, so the stored package is unchanged and only the comparison is skipped.
    modul.UpdateCap->CRC = 0;
    EXPECT_TRUE(Unpack());
    EXPECT_EQ(ReadText(unpackFolder_ / "0" / "uaktualnienie.bpl"), "x");
}

TEST_F(Unpacking, OnlyTheFixedUpdaterSignatureMayComeWithoutALibrary) {
    // The item signed exactly "KvUpdate%L1" needs KvUpdate.exe; the updater's own item is checked like any other.
    TModul& bare = AddItem("KvUpdate", "KvUpdate%L1");
    // No update library is packed, yet the run succeeds, because this item's signature is exactly
    // "KvUpdate%L1".
    Store(bare, Package({{"KvUpdate.exe", "new updater"}}));
    EXPECT_TRUE(Unpack());
    EXPECT_EQ(ReadText(unpackFolder_ / "0" / "KvUpdate.exe"), "new updater");

    // This item's signature only contains the updater's name, so it is held to the same rule as
    // any other item.
    TModul& own = AddItem("Korvena - Revanto", "Belmora_KvUpdate%L1%");
    Store(own, Package({{"KvUpdate.exe", "new updater"}}));
    // This run processes both items again; the first still passes, and the error names the second
    // item's product name.
    EXPECT_EQ(UnpackError(),
              "Wystąpił błąd w trakcie rozpakowywania uaktualnienia \"Korvena - Revanto\".<br>Kominikat błędu:<br>"
              "Uaktualnienie dla \"Korvena - Revanto\" jest niekompletne!");
}

TEST_F(Unpacking, FaultsRaiseTheirMessageAndLeaveTheLineWithoutStatus) {
    const std::string wrapped =
        "Wystąpił błąd w trakcie rozpakowywania uaktualnienia \"Kadry\".<br>Kominikat błędu:<br>";
    struct Case {
        const char* what;
        std::function<void(Unpacking&, TModul&)> prepare;
        // A prefix is used when the rest of the message comes from the container reader, which the
        // test does not spell out.
        std::string message;  // the whole message, or with `prefixOnly` its beginning
        bool prefixOnly = false;
    };
    // Shared by the cases that need a well-formed package, so that only the row or the checksum
    // differs.
    const Bytes good = Package({{"uaktualnienie.bpl", "library"}});
    const std::vector<Case> cases = {
        {"no library in the package",
         [](Unpacking& t, TModul& m) {
             t.Store(m, Package({{"FILES", "x\r\n"}, {"$$$0", "y"}}));
         },
         wrapped + "Uaktualnienie dla \"Kadry\" jest niekompletne!"},
        {"no row", [](Unpacking&, TModul&) {}, "Nie odnaleziono uaktualienia \"Kadry\"!"},
        {"a row of another build",
         [&](Unpacking& t, TModul& m) {
             t.Store(m, good, TkvVersionNumber{3, 1, 0, 28});
         },
         "Nie odnaleziono uaktualienia \"Kadry\"!"},
        {"a wrong checksum",
         [&](Unpacking& t, TModul& m) {
             t.Store(m, good);
             // Flips the lowest bit after Store has written the true checksum, so the entry and
             // the row disagree by one bit.
             m.UpdateCap->CRC ^= 1;
         },
         "Błąd sumy CRC uaktualnienia \"Kadry\"!"},
        {"a damaged container", [](Unpacking& t, TModul& m) { t.Store(m, B("@MJFLZWR2 not a container")); }, wrapped,
         true},
        {"an entry climbing out of the package folder",
         [](Unpacking& t, TModul& m) {
             // With backslashes read as separators, this name climbs two levels, from folder 1 up
             // through the unpack folder into TEMP.
             t.Store(m, Package({{"uaktualnienie.bpl", "library"}, {"..\\..\\evil.bpl", "x"}}));
         },
         wrapped + "Package entry 2 (\"..\\..\\evil.bpl\"): the name leads outside the package folder"},
        {"an absolute entry",
         [](Unpacking& t, TModul& m) {
             t.Store(m, Package({{"/tmp/evil.bpl", "x"}}));
         },
         wrapped + "Package entry 1 (\"/tmp/evil.bpl\"): the name is an absolute path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Unpacking& t = *this;
        // Items are rebuilt for every case, so the faulty item is always number 1; item 0 has no
        // update and is passed over without a row.
        installation_.Modules.clear();
        AddItem("Korvena", "Belmora_Korvena%L1%", false);
        TModul& modul = AddItem("Kadry", "Belmora_Kadry%L1%");
        // Emptying the table keeps an earlier case's row from satisfying this case's lookup.
        installation_.DefaultConnection->ExecuteDirect("DELETE FROM kv_updates");
        c.prepare(t, modul);
        const size_t linesBefore = WorkLines().size();

        const std::string message = UnpackError();
        if (c.prefixOnly) {
            // The message must start with the wrapper and carry the reader's own text after it.
            EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
        // Each failing run adds exactly one line, and it is left without a status suffix.
        ASSERT_EQ(WorkLines().size(), linesBefore + 1);
        EXPECT_EQ(WorkLines().back(), kUnpackLine);  // no status
        // Folder 1 exists even when reading the package fails, so it is made before the package is
        // checked.
        EXPECT_TRUE(fs::is_directory(unpackFolder_ / "1"));
    }
    // These are the places the climbing and absolute names would reach; neither may exist after
    // all the cases have run.
    EXPECT_FALSE(fs::exists(installation_.InstallDir / "TEMP" / "evil.bpl"));
    EXPECT_FALSE(fs::exists(installation_.InstallDir / "evil.bpl"));
}

TEST_F(Unpacking, WithoutTheTemporaryFolderNothingIsMade) {
    // Removes TEMP so the run fails before it makes any folder.
    fs::remove_all(installation_.InstallDir / "TEMP");
    EXPECT_EQ(UnpackError(), "Brak folderu plików tymczasowych!");
    // The refusal comes before any work line is added or any folder is chosen.
    EXPECT_TRUE(WorkLines().empty());
    EXPECT_TRUE(unpackFolder_.empty());
}

TEST_F(Unpacking, AFolderThatCannotBeMadeIsNamedInTheMessage) {
    // A file where the package folder would go: the folder cannot be made, and the path in the message is the
    // platform's.
    TModul& modul = AddItem("Kadry", "Belmora_Kadry%L1%");
    Store(modul, Package({{"uaktualnienie.bpl", "library"}}));
    // The hook runs when the run adds its work line, by which time the unpack folder exists. TEMP
    // was made empty for this fixture, so the loop reaches only that folder and puts a file named
    // 0 inside it, blocking package folder 0.
    bridge_.On("AddWorkLine", [this](fixtures::ScriptedBridge&) {
        const fs::path temp = installation_.InstallDir / "TEMP";
        for (const auto& entry : fs::directory_iterator(temp)) {
            WriteFileBytes(entry.path() / "0", "", 0);
        }
    });
    const std::string message = UnpackError();
    // unpackFolder_ is filled in on the exception path of Unpack, so the expected path can be
    // built from it.
    EXPECT_EQ(message, "Nie można utworzyć folderu \"" + (unpackFolder_ / "0").string() + "\"!");
}

// ----- Version check ----------------------------------------------------------------------------------------

class VersionCheck : public Unpacking {
protected:
    // Items 0..n-1, each with an update and a package folder holding `library` as its update library (none when
    // empty).
    void AddPackages(const std::vector<std::optional<std::string>>& libraries) {
        // The folders are made by hand, without running UnpackUpdates, so the check can be tested
        // on its own.
        unpackFolder_ = root_ / "unpack";
        for (size_t i = 0; i < libraries.size(); ++i) {
            // Item i gets a signature built from i; Matching builds the same signature.
            AddItem("Moduł " + std::to_string(i), "Belmora_M" + std::to_string(i) + "%L1%");
            fs::create_directories(unpackFolder_ / std::to_string(i));
            // Without a library the folder is left empty.
            if (libraries[i]) {
                const std::string& bytes = *libraries[i];
                WriteFileBytes(unpackFolder_ / std::to_string(i) / "uaktualnienie.bpl", bytes.data(), bytes.size());
            }
        }
    }
    // A library version that agrees in every field with the entry of item i.
    static LibraryVersion Matching(size_t i) {
        LibraryVersion v;
        v.sygnatura = "Belmora_M" + std::to_string(i) + "%L1%";
        return v;
    }
    bool Check() {
        // Opens the folders anew from what is on disk each time the check runs.
        return CheckVersions(installation_.Modules, OpenedFolders(unpackFolder_, installation_.Modules.size()), bridge_,
                             log_);
    }
};

TEST_F(VersionCheck, LibrariesThatCarryTheCatalogueVersionsPass) {
    AddPackages({Library(Matching(0)), Library(Matching(1))});
    // This item has no update, so it has no folder and its position is skipped.
    AddItem("Bez uaktualnienia", "Belmora_X%L1%", false);  // no folder, not looked at
    EXPECT_TRUE(Check());
    // Two checked items, but still a single line with a single OK status.
    EXPECT_EQ(WorkLines(), std::vector<std::string>{std::string(kCheckVersionsLine) + "<> " + kStatusOk});
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{kCheckVersionsLine});
}

TEST_F(VersionCheck, AnyDifferenceIsAMismatch) {
    struct Case {
        const char* what;
        std::optional<std::string> library;
    };
    // Starts from a matching version and applies one change, so each case differs in exactly one
    // field.
    auto with = [](auto change) {
        LibraryVersion v = Matching(0);
        change(v);
        return std::optional<std::string>(Library(v));
    };
    const std::vector<Case> cases = {
        {"file version", with([](LibraryVersion& v) { v.fileVersion = "3.1.0.28"; })},
        {"file version in another notation", with([](LibraryVersion& v) { v.fileVersion = "3, 1, 0, 27"; })},
        {"database version", with([](LibraryVersion& v) { v.wersjaBazy = "121"; })},
        {"connector version", with([](LibraryVersion& v) { v.wersjaLacznika = "8"; })},
        {"signature in other letter case", with([](LibraryVersion& v) { v.sygnatura = "belmora_M0%L1%"; })},
        {"no version information", std::string("\x7f"
                                               "ELF not really")},
        {"no library at all", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        installation_.Modules.clear();
        // The previous case's folder is removed so its library cannot be picked up again.
        fs::remove_all(root_ / "unpack");
        AddPackages({c.library});
        const size_t linesBefore = WorkLines().size();
        EXPECT_FALSE(Check());
        ASSERT_EQ(WorkLines().size(), linesBefore + 1);
        EXPECT_EQ(WorkLines().back(), std::string(kCheckVersionsLine) + "<> " + kStatusMismatch);
    }
}

TEST_F(VersionCheck, TheFirstMismatchEndsTheCheck) {
    // Only the database version of the middle library differs from the catalogue entry.
    LibraryVersion wrong = Matching(1);
    wrong.wersjaBazy = "119";
    AddPackages({Library(Matching(0)), Library(wrong), Library(Matching(2))});
    EXPECT_FALSE(Check());
    // Leaving out the polls, only two calls remain: the third library is never reported on, so the
    // check stopped at the second.
    const std::vector<fixtures::BridgeCall> calls = bridge_.CallsWithoutPolls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (fixtures::BridgeCall{"AddWorkLine", {kCheckVersionsLine}}));
    EXPECT_EQ(calls[1], (fixtures::BridgeCall{"SetWorkLineSuffix", {"0", kStatusMismatch}}));
}

// ----- Both stages together -----------------------------------------------------------------------------------

TEST_F(Unpacking, UnpackedLibrariesAreCheckedAgainstTheirEntries) {
    TModul& modul = AddItem("Kadry", "Belmora_Kadry%L1%");
    LibraryVersion v;
    v.sygnatura = "Belmora_Kadry%L1%";
    Store(modul, Package({{"uaktualnienie.bpl", Library(v)}}));
    // Unpacks for real, so the check below reads the library through the folders that unpacking
    // opened.
    ASSERT_TRUE(Unpack());
    EXPECT_TRUE(CheckVersions(installation_.Modules, folders_, bridge_, log_));

    // The same package promised as another build by the catalogue.
    modul.UpdateCap->Version.Build = 26;
    EXPECT_FALSE(CheckVersions(installation_.Modules, folders_, bridge_, log_));
}

// ----- Signed packages and private folders --------------------------------------------------------------------

class SignedUnpacking : public Unpacking {
public:  // the case table prepares the fixture through it
    // With a public key in keys_, every package must carry a valid signature from that key.
    SignedUnpacking() { keys_ = {key_.PublicKey()}; }

    // The signature is added to the compressed container, not to the individual entries.
    Bytes Signed(const Files& files, const PackageSigningKey& key) { return SignPackage(Package(files), key); }

    PackageSigningKey key_ = PackageSigningKey::Generate();
    // A second key that is never put into keys_, used to sign the packages that must be refused.
    PackageSigningKey stranger_ = PackageSigningKey::Generate();
};

TEST_F(SignedUnpacking, APackageSignedByATrustedKeyIsUnpackedWithoutItsSignatureEntry) {
    TModul& modul = AddItem("Kadry", "Belmora_Kadry%L1%");
    // Store takes its checksum over the signed bytes, so the signature is included in the CRC.
    Store(modul, Signed({{"uaktualnienie.bpl", "library"}, {"FILES", "Moduly\\Kadry.bpl"}}, key_));
    EXPECT_TRUE(Unpack());
    EXPECT_EQ(ReadText(unpackFolder_ / "0" / "uaktualnienie.bpl"), "library");
    // The signature travels as an entry of its own, but it is not written into the package folder.
    EXPECT_FALSE(fs::exists(unpackFolder_ / "0" / std::string(kSignatureEntryName)));
    // No "not verified" line appears: when keys are set, the log names the key that accepted the
    // package.
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{kUnpackLine, "Podpis uaktualnienia \"Kadry\" poprawny, klucz " +
                                                                       PublicKeyText(key_.PublicKey())}));
}

// Whoever can write the package table (the database password is on every workstation) plants a package of their
// own and gives it the catalogue's checksum: with PackageKeys set it is refused before one entry is written, so its
// library is never on the disk, let alone loaded.
TEST_F(SignedUnpacking, PlantedDamagedOrForeignPackagesAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::function<Bytes(SignedUnpacking&)> package;
        std::string reason;
    };
    // The same entries are used in every case, so any difference comes only from the signing.
    const Files files = {{"uaktualnienie.bpl", "library of the attacker"}, {"FILES", "Korvena.exe"}};
    const std::vector<Case> cases = {
        {"unsigned", [&](SignedUnpacking&) { return Package(files); }, "pakiet nie jest podpisany"},
        {"signed by another key", [&](SignedUnpacking& t) { return t.Signed(files, t.stranger_); },
         "pakiet podpisano kluczem spoza ustawienia PackageKeys (" + PublicKeyText(stranger_.PublicKey()) + ")"},
        {"one byte changed after signing",
         [&](SignedUnpacking& t) {
             Bytes package = t.Signed(files, t.key_);
             package[30] ^= 0x20;
             return package;
         },
         "podpis nie zgadza się z zawartością pakietu"},
        {"the attacker's bytes under a stolen signature",
         [&](SignedUnpacking& t) {
             // The signature of a package that verifies on its own is taken from everything after
             // UnsignedLength and appended to a different unsigned package, so the signed length
             // no longer fits the bytes in front of it.
             const Bytes genuine = t.Signed({{"uaktualnienie.bpl", "library"}}, t.key_);
             Bytes forged = Package(files);
             forged.insert(forged.end(), genuine.begin() + static_cast<std::ptrdiff_t>(UnsignedLength(genuine)),
                           genuine.end());
             return forged;
         },
         "uszkodzony pakiet: podpis obejmuje inną liczbę bajtów niż pakiet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        installation_.Modules.clear();
        installation_.DefaultConnection->ExecuteDirect("DELETE FROM kv_updates");
        // Each case checks the last log line, so earlier cases' lines are cleared first.
        log_.Clear();
        TModul& modul = AddItem("Kadry", "Belmora_Kadry%L1%");
        Store(modul, c.package(*this));  // the checksum "forged" to match: Store puts the package's own CRC in

        // The message shown is the same for every reason; only the log line tells the reasons
        // apart.
        EXPECT_EQ(UnpackError(), "Błąd podpisu uaktualnienia \"Kadry\"!");
        EXPECT_EQ(log_.Lines().back(), "! Podpis uaktualnienia \"Kadry\" odrzucony: " + c.reason);
        // Folder 0 is made but left empty, so the refusal comes before any entry is written.
        EXPECT_TRUE(fs::is_empty(unpackFolder_ / "0"));
    }
}

TEST_F(Unpacking, WithoutPackageKeysTheLogSaysOncePerRunThatNothingIsVerified) {
    TModul& first = AddItem("Korvena", "Belmora_Korvena%L1%");
    TModul& second = AddItem("Kadry", "Belmora_Kadry%L1%");
    Store(first, Package({{"uaktualnienie.bpl", "one"}}));
    Store(second, Package({{"uaktualnienie.bpl", "two"}}));
    EXPECT_TRUE(Unpack());
    const std::vector<std::string> lines = log_.Lines();
    // Two packages in the run, but exactly one line saying packages are not verified.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kPackagesNotVerifiedLine), 1);
}

TEST_F(Unpacking, TheUnpackFolderIsPrivateWhateverTheUmask) {
    // With a mask of zero, nothing is masked off, so the resulting mode comes from unpacking
    // itself and not from the process mask.
    const mode_t old = ::umask(0);
    const bool unpacked = Unpack();
    ::umask(old);
    ASSERT_TRUE(unpacked);
    struct stat info {};
    ASSERT_EQ(::lstat(unpackFolder_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Masking with 07777 keeps the setuid, setgid and sticky bits as well as the permissions, so
    // any extra bit also fails the check.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

// A TEMP folder in which another user could rename our folder away and put theirs in its place is refused before
// anything is made in it; a shared one with the sticky bit (as /tmp) is fine.
TEST_F(Unpacking, ATemporaryFolderOtherUsersCouldSwapFoldersInIsRefused) {
    const fs::path temp = installation_.InstallDir / "TEMP";
    struct Case {
        mode_t mode;
        uid_t owner;
        bool refused;
    };
    // Group- or world-writable without the sticky bit is refused; world-writable with the sticky
    // bit is accepted when the folder is our own.
    std::vector<Case> cases = {
        {0755, ::geteuid(), false}, {0777, ::geteuid(), true}, {0770, ::geteuid(), true}, {01777, ::geteuid(), false}};
    // Only root can hand TEMP to another owner, so the cases with a foreign owner run only as
    // root; such a folder is refused even with the sticky bit.
    if (::geteuid() == 0) {
        cases.push_back({0755, testing::kOtherUid, true});
        cases.push_back({01777, testing::kOtherUid, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << c.mode << std::dec << " owner " << c.owner);
        ASSERT_EQ(::chmod(temp.c_str(), c.mode), 0);
        if (::geteuid() == 0) {
            // A group of -1 leaves the group unchanged, so only the owner is switched.
            ASSERT_EQ(::chown(temp.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        log_.Clear();
        const std::string message = UnpackError();
        if (c.refused) {
            EXPECT_TRUE(message.starts_with("Folder plików tymczasowych \"" + temp.string() + "\" nie jest bezpieczny"))
                << message;
            // The refusal comes before a folder is chosen, so unpackFolder_ stays empty.
            EXPECT_TRUE(unpackFolder_.empty());
            ASSERT_FALSE(log_.Lines().empty());
            EXPECT_TRUE(log_.Lines().back().starts_with("! Folder plików tymczasowych")) << log_.Lines().back();
        } else {
            // An accepted folder lets the run succeed, which UnpackError reports as an empty
            // message.
            EXPECT_EQ(message, "");
        }
    }
    // Recreates TEMP with an ordinary mode and owner so later tests and the destructor start from
    // a plain folder.
    fs::remove_all(temp);
    fs::create_directories(temp);
    EXPECT_EQ(::chmod(temp.c_str(), 0755), 0);
}

// In a shared TEMP with the sticky bit, another user cannot move the unpack folder or a package folder away.
TEST_F(Unpacking, AnotherUserCannotMoveTheUnpackFolderAway) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    const fs::path temp = installation_.InstallDir / "TEMP";
    // The folders above TEMP are opened for reading, so the other user can reach TEMP at all.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(installation_.InstallDir.c_str(), 0755), 0);
    // World-writable with the sticky bit, like /tmp, which the refusal test accepts.
    ASSERT_EQ(::chmod(temp.c_str(), 01777), 0);
    TModul& modul = AddItem("Kadry", "Belmora_Kadry%L1%");
    Store(modul, Package({{"uaktualnienie.bpl", "library"}}));
    ASSERT_TRUE(Unpack());
    const fs::path unpack = unpackFolder_;
    // The lambda runs as the other user and returns true only if the rename failed and package
    // folder 0 could not be reached; the test expects a status of 0 from that run.
    const int status = testing::RunAsOtherUser([&] {
        const bool moved = ::rename(unpack.c_str(), (temp / "moved").c_str()) == 0;
        const bool entered = ::access((unpack / "0").c_str(), F_OK) == 0;
        return !moved && !entered;
    });
    EXPECT_EQ(status, 0);
    // The library is still in place after the other user's attempts.
    EXPECT_EQ(ReadText(unpack / "0" / "uaktualnienie.bpl"), "library");
}

// Even a folder swapped in place by someone who could (here the test itself) is never read: the version check reads
// the library through the package folder that unpacking holds open.
TEST_F(Unpacking, ASwappedPackageFolderIsNeverLookedAt) {
    TModul& modul = AddItem("Kadry", "Belmora_Kadry%L1%");
    LibraryVersion v;
    v.sygnatura = "Belmora_Kadry%L1%";
    Store(modul, Package({{"uaktualnienie.bpl", Library(v)}}));
    ASSERT_TRUE(Unpack());
    // Moves the real folder away and builds a folder with the same name, holding a library of
    // another version.
    fs::rename(unpackFolder_, root_ / "moved-away");
    fs::create_directories(unpackFolder_ / "0");
    v.fileVersion = "9.9.9.9";
    const std::string planted = Library(v);
    WriteFileBytes(unpackFolder_ / "0" / "uaktualnienie.bpl", planted.data(), planted.size());
    // Still passes, because folders_ keeps the handles that unpacking opened, and those point to
    // the moved folder holding the matching library.
    EXPECT_TRUE(CheckVersions(installation_.Modules, folders_, bridge_, log_));
}

}  // namespace
}  // namespace revanto
