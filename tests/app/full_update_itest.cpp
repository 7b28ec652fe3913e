// A whole pass of the primary worker on a fresh sample installation, with every real stage: the catalogue from the
// local update server over HTTPS (trusting a throw-away CA), the downloads into the default database, unpacking and
// the version check, the structure update of both databases and the program update through update libraries built
// by CMake, and the finishing. The user is the scripted bridge, who presses "Dalej" and answers "Yes".
//
// And the updater's own update: only its package is installed, no database is touched, the restarter (a stand-in
// script in the updater's folder) is started with the restart string, and the window closes by itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/install_updates.h"
#include "app/main_thread_queue.h"
#include "app/primary_thread.h"
#include "env/crc32.h"
#include "env/version_info.h"
#include "fixtures/local_update_server.h"
#include "fixtures/package_builder.h"
#include "fixtures/recording_log.h"
#include "fixtures/sample_installation.h"
#include "fixtures/scripted_bridge.h"
#include "install/database_update.h"
#include "install/lzrw1.h"
#include "install/package_entries.h"
#include "install/package_signature.h"
#include "install/unpack.h"
#include "platform/database.h"
#include "platform/settings_store.h"
#include "platform/stream.h"
#include "revanto/build_info.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKorvenaSygn = "Belmora_Korvena%L1%";
constexpr const char* kPrzykladSygn = "Belmora_Przyklad%L1%";
constexpr const char* kModuleName = "Korvena - moduł przykładowy";

std::string ReadText(const fs::path& file) {
    const std::vector<uint8_t> bytes = ReadFileBytes(file);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The maker's signing key; the workstation trusts its public key (PackageKeys).
const PackageSigningKey& MakersKey() {
    static const PackageSigningKey key = PackageSigningKey::Generate();
    return key;
}

std::string MakersPublicKey() {
    return PublicKeyText(MakersKey().PublicKey());
}

// An update package as the maker builds one: named entries, compressed in a container, signed with the maker's key.
void WritePackage(const fs::path& file, const fixtures::PackageEntries& entries) {
    fixtures::WritePackageFile(file, entries, &MakersKey());
}

TkvVersionNumber FileVersionOf(const fs::path& file) {
    TkvFileVersionInfo info;
    EXPECT_TRUE(info.GetInfo(file)) << file;
    return info.FileVersion;
}

class FullUpdate : public ::testing::Test {
protected:
    FullUpdate() : bridge_(queue_), startDirectory_(fs::current_path()) {
        sample_.WriteKorvena("5.2.0.17", "120", "3");
        sample_.AddModule("Przyklad.bpl", fixtures::ProgramVersion{"1.1.0.0", kModuleName, kPrzykladSygn, "120", "3"});
        sample_.WriteDatabaseList({{"%", {{"Info", "sekcja techniczna"}}},
                                   sample_.SqliteDatabase("Firma", "firma.db"),
                                   sample_.SqliteDatabase("Archiwum 2023", "archiwum.db")});
        serverFolder_ = sample_.Root() / "server";
        fs::create_directories(serverFolder_);
        testing::MakeTestCa(KVTOOL_PATH, sample_.Root() / "ca");
    }
    ~FullUpdate() override { fs::current_path(startDirectory_); }

    // A program file with version information, as the packages carry their new programs.
    std::vector<uint8_t> Program(const std::string& relative, const fixtures::ProgramVersion& version) {
        fixtures::SampleInstallation scratch;
        scratch.WriteProgram(relative, version);
        return ReadFileBytes(scratch.InstallDir() / relative);
    }

    // Korvena 5.3.0.2 (its structure change: a table of its own) and the sample module 1.2.0.0 (the SDK's script).
    void MakeProductPackages() {
        WritePackage(serverFolder_ / "korvena.kvu",
                     {{"uaktualnienie.bpl", ReadFileBytes(KORVENA_LIBRARY_PATH)},
                      {"schemat.sql", Bytes("CREATE TABLE kv_raporty (id INTEGER NOT NULL PRIMARY KEY)\n")},
                      {"FILES", Bytes("Korvena.exe\r\nDokumenty\\nowosci.txt\r\n")},
                      {"$$$0", Program("Korvena.exe", {"5.3.0.2", "Korvena", kKorvenaSygn, "121", "3"})},
                      {"$$$1", Bytes("Nowe raporty kontrahentów.\r\n")}});
        WritePackage(serverFolder_ / "przyklad.kvu",
                     {{"uaktualnienie.bpl", ReadFileBytes(SAMPLE_LIBRARY_PATH)},
                      {"schemat.sql", ReadFileBytes(SAMPLE_SCRIPT_PATH)},
                      {"FILES", Bytes("Moduly\\Przyklad.bpl")},
                      {"$$$0", Program("Przyklad.bpl", {"1.2.0.0", kModuleName, kPrzykladSygn, "121", "3"})}});
        description_ +=
            "[Korvena]\nSygnatura=Belmora_Korvena%L1%\nVersion=5.3.0.2\nDB=121\nLacznik=3\nFile=korvena.kvu\n\n"
            "[Przyklad]\nSygnatura=Belmora_Przyklad%L1%\nVersion=1.2.0.0\nDB=121\nLacznik=3\nFile=przyklad.kvu\n\n";
    }

    // The updater's own version 2.6.0.1: its library prepares KvUpdate.new from the package's KvUpdate.
    void MakeOwnPackage(const std::string& newUpdater = "#!/bin/sh\n# KvUpdate 2.6.0.1\n") {
        WritePackage(serverFolder_ / "kvupdate.kvu", {{"uaktualnienie.bpl", ReadFileBytes(SELF_UPDATE_LIBRARY_PATH)},
                                                      {"KvUpdate", Bytes(newUpdater)}});
        description_ += std::string("[KvUpdate]\nSygnatura=") + build::kSignature +
                        "\nVersion=2.6.0.1\nDB=121\nLacznik=3\nFile=kvupdate.kvu\n\n";
    }

    // Starts the server and points the installation at it. The run options, the updater's path and the user.
    void Run(const fs::path& updaterPath, bool userCloses = true) {
        std::ofstream(serverFolder_ / "server.ini") << description_;
        server_ = std::make_unique<testing::LocalUpdateServer>(testing::LocalUpdateServer::Options{
            .Kvtool = KVTOOL_PATH, .Description = serverFolder_ / "server.ini", .CertFolder = sample_.Root() / "ca"});
        const auto set = [&](const char* name, const std::string& value) {
            sample_.Hklm().SetString(kImplementationSettingsKey, name, value);
        };
        set("ServiceUrl", server_->Endpoint());
        set("CaFile", (sample_.Root() / "ca" / "ca.pem").string());
        set("CustomerID", "7791011327");
        set("RunKey", "RK-TEST");
        set("PackageKeys", MakersPublicKey());
        settings_ = sample_.Store();

        bridge_.ActAsUser(userCloses);
        bridge_.AnswerMessageBoxes({}, mb::kIdYes);
        worker_ = std::make_unique<TPrimaryThread>(bridge_, *settings_, log_, options_, updaterPath);
        worker_->Start();
        ASSERT_TRUE(bridge_.RunUntilClosed(std::chrono::seconds(120)));
        worker_->Join();
    }

    std::unique_ptr<Connection> Open(const std::string& file) {
        DatabaseSettings settings;
        settings.Kind = DatabaseKind::Sqlite;
        settings.DatabaseName = (sample_.InstallDir() / file).string();
        auto connection = std::make_unique<Connection>(settings);
        connection->Open();
        return connection;
    }
    // Every row of a query, its first `columns` columns joined with "|".
    std::vector<std::string> Rows(const std::string& file, const std::string& sql, int columns = 1) {
        auto connection = Open(file);
        Query query(*connection, sql);
        query.Execute();
        std::vector<std::string> rows;
        while (query.Next()) {
            std::string row = query.Text(0);
            for (int c = 1; c < columns; ++c) {
                row += "|" + query.Text(c);
            }
            rows.push_back(row);
        }
        return rows;
    }
    // The indexes in the log of these lines, in the order given; -1 for a line not there.
    std::vector<long> Positions(const std::vector<std::string>& wanted) {
        const std::vector<std::string> lines = log_.Lines();
        std::vector<long> at;
        for (const std::string& w : wanted) {
            const auto found = std::find(lines.begin(), lines.end(), w);
            at.push_back(found == lines.end() ? -1 : static_cast<long>(found - lines.begin()));
        }
        return at;
    }
    std::vector<fixtures::BridgeCall> Calls(const std::string& name) {
        std::vector<fixtures::BridgeCall> found;
        for (const fixtures::BridgeCall& call : bridge_.Calls()) {
            if (call.name == name) {
                found.push_back(call);
            }
        }
        return found;
    }

    fixtures::SampleInstallation sample_;
    fs::path serverFolder_;
    std::string description_;
    std::unique_ptr<testing::LocalUpdateServer> server_;
    std::unique_ptr<SettingsStore> settings_;
    TRunOptions options_;
    MainThreadQueue queue_;
    fixtures::ScriptedBridge bridge_;
    fixtures::RecordingLog log_;
    std::unique_ptr<TPrimaryThread> worker_;
    fs::path startDirectory_;
};

TEST_F(FullUpdate, UpdatesBothDatabasesAndTheProgramFilesAndEndsWithKoniec) {
    MakeProductPackages();
    Run(fs::read_symlink("/proc/self/exe"));

    EXPECT_FALSE(worker_->ErrorReported());
    EXPECT_EQ(worker_->SelfUpdateIndex, -1);
    const std::string ok = kStatusOk;
    EXPECT_THAT(
        bridge_.Model().WorkLines(),
        ElementsAre("Pobieranie uaktualnień:<> " + ok, "* Program Korvena<> 100 %",
                    std::string("* Moduł ") + kModuleName + "<> 100 %", std::string(kUnpackLine) + "<> " + ok,
                    std::string(kCheckVersionsLine) + "<> " + ok, DatabaseLine("Firma") + "<> " + kUpdatedStatus,
                    DatabaseLine("Archiwum 2023") + "<> " + kUpdatedStatus,
                    "Uaktualnienie Programu \"Korvena\"<> " + ok,
                    std::string("Uaktualnienie Modułu \"") + kModuleName + "\"<> " + ok, kEndLine));
    // One confirmation per database, nothing else asked.
    EXPECT_THAT(
        Calls("ShowMessageBox"),
        ElementsAre(fixtures::BridgeCall{"ShowMessageBox", {ConfirmationText("Firma"), "Uwaga!", "8244"}},
                    fixtures::BridgeCall{"ShowMessageBox", {ConfirmationText("Archiwum 2023"), "Uwaga!", "8244"}}));

    // The packages are complete in the default database.
    EXPECT_THAT(Rows("firma.db",
                     "SELECT sygnatura, complete, major, minor, release, build, wersja_bazy, wersja_lacznika "
                     "FROM kv_updates ORDER BY sygnatura",
                     8),
                ElementsAre("Belmora_Korvena%L1%|100|5|3|0|2|121|3", "Belmora_Przyklad%L1%|100|1|2|0|0|121|3"));
    // Both databases are upgraded by both libraries and carry their versions; no lock row is left.
    for (const std::string db : {"firma.db", "archiwum.db"}) {
        SCOPED_TRACE(db);
        EXPECT_THAT(Rows(db, "SELECT sygn, wersja FROM kv_wersje ORDER BY sygn", 2),
                    ElementsAre("Belmora_Korvena%L1%|121", "Belmora_Przyklad%L1%|121"));
        EXPECT_THAT(Rows(db,
                         "SELECT name FROM sqlite_master WHERE type='table' AND name IN "
                         "('kv_raporty','kv_przyklad_kontrahenci') ORDER BY name"),
                    ElementsAre("kv_przyklad_kontrahenci", "kv_raporty"));
        EXPECT_THAT(Rows(db, "SELECT sygn FROM kv_locks"), IsEmpty());
    }
    // The new files are in place.
    EXPECT_EQ(FileVersionOf(sample_.InstallDir() / "Korvena.exe"), (TkvVersionNumber{5, 3, 0, 2}));
    EXPECT_EQ(FileVersionOf(sample_.InstallDir() / "Moduly" / "Przyklad.bpl"), (TkvVersionNumber{1, 2, 0, 0}));
    EXPECT_EQ(ReadText(sample_.InstallDir() / "Dokumenty" / "nowosci.txt"), "Nowe raporty kontrahentów.\r\n");
    // The unpack folders are gone at the end of the run.
    EXPECT_TRUE(fs::is_empty(sample_.InstallDir() / "TEMP"));

    // The log tells the story in order.
    const fs::path installDir = sample_.InstallDir();
    const std::vector<long> at = Positions({
        "Pobieranie uaktualnień:",
        kUnpackLine,
        "Podpis uaktualnienia \"Korvena\" poprawny, klucz " + MakersPublicKey(),
        "Podpis uaktualnienia \"" + std::string(kModuleName) + "\" poprawny, klucz " + MakersPublicKey(),
        kCheckVersionsLine,
        DatabaseLine("Firma"),
        std::string("Sygnatura: ") + kKorvenaSygn,
        "Struktura bazy w wersji 121",
        DatabaseLine("Archiwum 2023"),
        "Uaktualnienie Programu \"Korvena\"",
        // The program that carries the version comes last, after every other file of its package.
        "CopyFile $$$1 -> " + (installDir / "Dokumenty" / "nowosci.txt").string(),
        "CopyFile $$$0 -> " + (installDir / "Korvena.exe").string(),
        std::string("Uaktualnienie Modułu \"") + kModuleName + "\"",
        "CopyFile $$$0 -> " + (installDir / "Moduly" / "Przyklad.bpl").string(),
        kEndLine,
    });
    for (size_t i = 0; i < at.size(); ++i) {
        EXPECT_GE(at[i], 0) << "line " << i << " missing";
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << "line " << i << " out of order";
        }
    }
    EXPECT_THAT(log_.StartingWith("!"), IsEmpty());
}

// Whoever holds the database password plants a package of their own in the package table, with the catalogue's
// checksum made to match: no download happens, and the workstation refuses the package by its signature before
// a single entry of it is written, so its library never runs.
TEST_F(FullUpdate, APackagePlantedInThePackageTableIsRefusedByItsSignature) {
    MakeProductPackages();
    const std::vector<uint8_t> planted = fixtures::MakePackage(
        {{"uaktualnienie.bpl", ReadFileBytes(KORVENA_LIBRARY_PATH)},
         {"schemat.sql", fixtures::TextBytes("CREATE TABLE kv_raporty (id INTEGER NOT NULL PRIMARY KEY)\n")},
         {"FILES", fixtures::TextBytes("Korvena.exe")},
         {"$$$0", fixtures::TextBytes("#!/bin/sh\necho planted\n")}});
    {
        auto connection = Open("firma.db");
        Query insert(*connection,
                     "INSERT INTO kv_updates (sygnatura, major, minor, release, build, wersja_bazy, wersja_lacznika, "
                     "_update, complete) VALUES ('Belmora_Korvena%L1%', 5, 3, 0, 2, 121, 3, :u, 100)");
        insert.BindBlob("u", QByteArray(reinterpret_cast<const char*>(planted.data()), qsizetype(planted.size())));
        insert.Execute();
    }
    const uint32_t forgedCrc =
        StringCheckSum(std::string_view(reinterpret_cast<const char*>(planted.data()), planted.size()));
    description_.replace(description_.find("File=korvena.kvu"), 16,
                         "File=korvena.kvu\nCRC=" + std::to_string(forgedCrc));
    Run(fs::read_symlink("/proc/self/exe"));

    EXPECT_TRUE(worker_->ErrorReported());
    EXPECT_THAT(bridge_.Model().WorkLines(), Contains(HasSubstr("Błąd podpisu uaktualnienia \"Korvena\"!")));
    EXPECT_THAT(log_.Lines(), Contains("! Podpis uaktualnienia \"Korvena\" odrzucony: pakiet nie jest podpisany"));
    EXPECT_EQ(FileVersionOf(sample_.InstallDir() / "Korvena.exe"), (TkvVersionNumber{5, 2, 0, 17}));
    for (const std::string db : {"firma.db", "archiwum.db"}) {
        EXPECT_THAT(Rows(db, "SELECT name FROM sqlite_master WHERE name='kv_raporty'"), IsEmpty()) << db;
        EXPECT_THAT(Rows(db, "SELECT sygn FROM kv_wersje"), IsEmpty()) << db;
    }
}

TEST_F(FullUpdate, DecliningTheConfirmationLeavesFilesAndDatabasesAndStillEndsWithKoniec) {
    MakeProductPackages();
    bridge_.On(
        "ShowMessageBox", [](fixtures::ScriptedBridge& b) { b.AnswerMessageBoxes({mb::kIdNo}); }, 1);
    Run(fs::read_symlink("/proc/self/exe"));

    const std::vector<std::string> lines = bridge_.Model().WorkLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], DatabaseLine("Firma"));
    EXPECT_EQ(lines[lines.size() - 2], kAbortedLine);
    EXPECT_EQ(lines.back(), kEndLine);
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Uaktualnienie Programu"))));
    EXPECT_EQ(FileVersionOf(sample_.InstallDir() / "Korvena.exe"), (TkvVersionNumber{5, 2, 0, 17}));
    EXPECT_FALSE(fs::exists(sample_.InstallDir() / "Dokumenty"));
    for (const std::string db : {"firma.db", "archiwum.db"}) {
        EXPECT_THAT(Rows(db, "SELECT sygn FROM kv_wersje"), IsEmpty()) << db;
        EXPECT_THAT(Rows(db, "SELECT sygn FROM kv_locks"), IsEmpty()) << db;
    }
}

TEST_F(FullUpdate, AVersionMismatchStopsTheChainBeforeAnythingIsChanged) {
    MakeProductPackages();
    // The catalogue promises another database version than the module's library carries.
    description_.replace(description_.find("DB=121\nLacznik=3\nFile=przyklad.kvu"), 6, "DB=122");
    Run(fs::read_symlink("/proc/self/exe"));

    const std::vector<std::string> lines = bridge_.Model().WorkLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], std::string(kCheckVersionsLine) + "<> " + kStatusMismatch);
    EXPECT_EQ(lines.back(), kEndLine);
    EXPECT_EQ(FileVersionOf(sample_.InstallDir() / "Korvena.exe"), (TkvVersionNumber{5, 2, 0, 17}));
    for (const std::string db : {"firma.db", "archiwum.db"}) {
        EXPECT_THAT(Rows(db, "SELECT sygn FROM kv_wersje"), IsEmpty()) << db;
    }
    EXPECT_THAT(Calls("ShowMessageBox"), IsEmpty());
}

// The updater in the installation folder with its version information, and beside it a stand-in restarter that
// writes down where and with what it was started into `started`.
fs::path PlaceUpdaterAndRestarter(fixtures::SampleInstallation& sample, const fs::path& started) {
    sample.WriteProgram("KvUpdate", {build::kFileVersion, build::kProductName, build::kSignature, "", ""});
    {
        std::ofstream script(sample.InstallDir() / kRestarterName);
        // Its folder, its arguments, the restart string of its environment and its own command line as every
        // local user can read it (NUL bytes shown as "|").
        script << "#!/bin/sh\nprintf '%s\\n' \"$(pwd)\" \"$@\" \"env:$" << kRestartArgumentsVariable
               << "\" \"cmdline:$(tr '\\000' '|' < /proc/$$/cmdline)\" > " << started.string() << ".tmp && mv "
               << started.string() << ".tmp " << started.string() << "\n";
    }
    fs::permissions(sample.InstallDir() / kRestarterName, fs::perms::owner_all);
    return sample.InstallDir() / "KvUpdate";
}

TEST_F(FullUpdate, WithoutTheDatabaseUpdateTheUpdatersOwnPackageIsInstalledLikeAnyOtherAndNothingRestarts) {
    MakeProductPackages();
    MakeOwnPackage();
    const fs::path started = sample_.Root() / "restarter.txt";
    const fs::path updater = PlaceUpdaterAndRestarter(sample_, started);
    options_.DbUpdate = false;

    Run(updater);

    EXPECT_FALSE(worker_->ErrorReported());
    EXPECT_EQ(worker_->SelfUpdateIndex, -1);
    const std::string ok = kStatusOk;
    const std::vector<std::string> lines = bridge_.Model().WorkLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
                ElementsAre("Uaktualnienie Programu \"Korvena\"<> " + ok,
                            "Uaktualnienie Programu \"Korvena - Revanto\"<> " + ok,
                            std::string("Uaktualnienie Modułu \"") + kModuleName + "\"<> " + ok, kEndLine));
    EXPECT_THAT(lines, Not(Contains(StartsWith("Uaktualnienie struktury bazy"))));
    EXPECT_EQ(FileVersionOf(sample_.InstallDir() / "Korvena.exe"), (TkvVersionNumber{5, 3, 0, 2}));
    EXPECT_TRUE(fs::exists(sample_.InstallDir() / "KvUpdate.new"));
    // No restart message. (Another box may ask to close Korvena when some other program named Korvena.exe happens to
    // run on this machine at that moment, as other tests start one: the wait looks at every process.)
    for (const fixtures::BridgeCall& call : Calls("ShowMessageBox")) {
        EXPECT_THAT(call.args, Not(Contains(std::string(kRestartMessage))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(started));
}

TEST_F(FullUpdate, TheUpdatersOwnUpdateIsInstalledAloneAndHandsOverToTheRestarter) {
    MakeProductPackages();
    MakeOwnPackage();
    const fs::path started = sample_.Root() / "restarter.txt";
    const fs::path updater = PlaceUpdaterAndRestarter(sample_, started);
    options_.InternetOff = false;
    options_.Force = false;
    options_.Folder = "F-1";

    Run(updater, /*userCloses=*/false);  // nobody closes the window: the updater does

    EXPECT_FALSE(worker_->ErrorReported());
    EXPECT_EQ(worker_->SelfUpdateIndex, 1);
    const std::vector<std::string> lines = bridge_.Model().WorkLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "Uaktualnienie Programu \"Korvena - Revanto\"<> " + std::string(kStatusOk));
    EXPECT_EQ(lines.back(), kEndLine);
    EXPECT_THAT(lines, Not(Contains(StartsWith("Uaktualnienie struktury bazy"))));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("\"Korvena\"<>"))));
    // No database was touched and no other package installed.
    for (const std::string db : {"firma.db", "archiwum.db"}) {
        EXPECT_THAT(Rows(db, "SELECT sygn FROM kv_wersje"), IsEmpty()) << db;
    }
    EXPECT_THAT(log_.Lines(), Not(Contains(StartsWith("Sygnatura: "))));
    EXPECT_EQ(FileVersionOf(sample_.InstallDir() / "Korvena.exe"), (TkvVersionNumber{5, 2, 0, 17}));
    EXPECT_EQ(ReadText(sample_.InstallDir() / "KvUpdate.new"), "#!/bin/sh\n# KvUpdate 2.6.0.1\n");

    // The restart message, then the window closes by the updater's own request.
    const std::vector<fixtures::BridgeCall> calls = bridge_.CallsWithoutPolls();
    const auto message =
        std::find(calls.begin(), calls.end(), fixtures::BridgeCall{"ShowMessageBox", {kRestartMessage, "", "8256"}});
    ASSERT_NE(message, calls.end());
    EXPECT_NE(std::find(message, calls.end(), fixtures::BridgeCall{"CloseMain", {}}), calls.end());

    // The restarter was started in the updater's folder with no arguments and the restart string in its
    // environment: the RunKey is nowhere on its command line, which every local user can read.
    for (int i = 0; i < 100 && !fs::exists(started); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(started));
    const std::string restarter = (sample_.InstallDir() / kRestarterName).string();
    EXPECT_EQ(ReadText(started), sample_.InstallDir().string() +
                                     "\nenv:wait=true   folder=F-1  runkey=RK-TEST  \n"
                                     "cmdline:/bin/sh|" +
                                     restarter + "|\n");
}

// The updater installed outside the installation folder, as under /usr/lib, with the real restarter beside it. Its
// own library puts KvUpdate.new into the folder it is given, the installation folder; the restarter finds it there,
// puts it in place of the updater (nothing of it left in the installation folder) and starts it with the restart
// string in its environment.
TEST_F(FullUpdate, AnUpdaterOutsideTheInstallationFolderIsReplacedByTheRestarterFromWhereItsLibraryPutIt) {
    const fs::path programs = sample_.Root() / "usr" / "lib" / "revanto";
    fs::create_directories(programs);
    const fs::path updater = programs / "KvUpdate";
    const std::vector<uint8_t> oldUpdater =
        Program("KvUpdate", {build::kFileVersion, build::kProductName, build::kSignature, "", ""});
    WriteFileBytes(updater, oldUpdater.data(), oldUpdater.size());
    fs::permissions(updater, static_cast<fs::perms>(0755), fs::perm_options::replace);
    fs::copy_file(testing::ProgramBesideKvtool(KVTOOL_PATH, kRestarterName), programs / kRestarterName);
    // The new updater says where it runs and with what restart string.
    const std::string newUpdater = std::string("#!/bin/sh\n# KvUpdate 2.6.0.1\nprintf '%s\\n' \"$0\" \"$") +
                                   kRestartArgumentsVariable + "\" > \"$(dirname \"$0\")/restarted.tmp\" && mv " +
                                   "\"$(dirname \"$0\")/restarted.tmp\" \"$(dirname \"$0\")/restarted.txt\"\n";
    MakeProductPackages();
    MakeOwnPackage(newUpdater);
    options_.Folder = "F-2";
    // The restarter waits for the updater's lock in a runtime folder of this test's own.
    const fs::path runtime = testing::NewTempFolder("revanto-runtime-");
    ASSERT_EQ(::setenv("KVUPDATE_RUNTIME_DIR", runtime.c_str(), 1), 0);
    struct Restore {
        fs::path runtime;
        ~Restore() {
            ::unsetenv("KVUPDATE_RUNTIME_DIR");
            std::error_code ignored;
            fs::remove_all(runtime, ignored);
        }
    } restore{runtime};

    Run(updater, /*userCloses=*/false);

    EXPECT_FALSE(worker_->ErrorReported());
    EXPECT_EQ(worker_->SelfUpdateIndex, 1);
    const fs::path restarted = programs / "restarted.txt";
    for (int i = 0; i < 200 && !fs::exists(restarted); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(restarted)) << "the new updater was not started";
    EXPECT_EQ(ReadText(restarted), updater.string() + "\nwait=true   folder=F-2  runkey=RK-TEST  \n");
    EXPECT_EQ(ReadText(updater), newUpdater);
    EXPECT_EQ(fs::status(updater).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(sample_.InstallDir() / "KvUpdate.new"));
    EXPECT_FALSE(fs::exists(sample_.InstallDir() / "KvUpdate"));
}

}  // namespace
}  // namespace revanto
