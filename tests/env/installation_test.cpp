/*
 * Checks the three installation stages (reading the settings, opening the database list and
 * finding installed products) against a SampleInstallation fixture that holds registry values and
 * files. Each test fills the sample, takes a settings store from it with Store(), runs one stage
 * on a fresh TInstallation and checks the fields the stage filled and the lines it wrote to a
 * recording log. A stage that fails throws EKvException, and StageMessage turns that into the
 * message text so each test can compare it with the stage's message constant. Where a test changes
 * a setting after taking a store, it takes a new store before running the stage again.
 */
#include "env/installation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "env/kv_exception.h"
#include "fixtures/other_user.h"
#include "fixtures/recording_log.h"
#include "fixtures/sample_installation.h"
#include "platform/stream.h"
#include "platform/version_resource.h"

namespace revanto {
namespace {

using fixtures::ProgramVersion;
using fixtures::SampleInstallation;

// Runs a stage and returns the message of the EKvException it throws, after checking that its Kind
// is an error. It returns an empty string when the stage completes, so a test that expects a
// failure sees the mismatch. Exceptions of other types are not caught here, and gtest reports them
// as failures.
std::string StageMessage(const std::function<void()>& stage) {
    try {
        stage();
    } catch (const EKvException& e) {
        EXPECT_EQ(e.Kind, TKUEType::kueError);
        return e.what();
    }
    return "";
}

// --- Installation settings -------------------------------------------------------------------------------------

TEST(ReadInstallationSettings, TrimsInstallDirAndKeepsTheDatabaseNameAsItIs) {
    SampleInstallation sample;
    // An empty database list is written only so that the stage finds its file; the "no database
    // list" case below shows the stage failing without it.
    sample.WriteDatabaseList({});
    sample.Hklm().SetString(kKorvenaKey, "InstallDir", "  " + sample.InstallDir().string() + "/ \t");
    sample.Hkcu().SetString(kKorvenaKey, "BazaDanych", " Firma ");
    TInstallation installation;
    fixtures::RecordingLog log;
    ReadInstallationSettings(*sample.Store(), installation, log);
    // A read that succeeds writes nothing to the log.
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(installation.InstallDir, sample.InstallDir().string() + "/");  // a trailing separator stays
    EXPECT_EQ(installation.DefaultDatabase, " Firma ");
}

// Each failure gives the message, and the log says why in one line.
TEST(ReadInstallationSettings, Failures) {
    // prepare changes a fresh sample. logLine builds the one expected log line from that sample,
    // because the path it names depends on the sample's folder.
    struct Case {
        const char* name;
        std::function<void(SampleInstallation&)> prepare;
        std::function<std::string(const SampleInstallation&)> logLine;
    };
    const Case cases[] = {
        {"no database list", [](SampleInstallation&) {},
         [](const SampleInstallation& s) { return "! Brak pliku " + (s.InstallDir() / "dbconfig.dat").string(); }},
        {"InstallDir stored as a number",
         [](SampleInstallation& s) {
             s.WriteDatabaseList({});
             // A DWORD where a string is expected fails the read, and the log line names the
             // value, its root key and the type found.
             s.Hklm().SetDword(kKorvenaKey, "InstallDir", 7);
         },
         [](const SampleInstallation&) {
             return std::string("! Błąd ustawień: The value \"InstallDir\" of HKEY_LOCAL_MACHINE\\SOFTWARE\\Belmora"
                                "\\Korvena is a DWORD, not a string");
         }},
        {"BazaDanych stored as a number",
         [](SampleInstallation& s) {
             s.WriteDatabaseList({});
             s.Hkcu().SetDword(kKorvenaKey, "BazaDanych", 7);
         },
         [](const SampleInstallation&) {
             return std::string("! Błąd ustawień: The value \"BazaDanych\" of HKEY_CURRENT_USER\\SOFTWARE\\Belmora"
                                "\\Korvena is a DWORD, not a string");
         }},
        // Without InstallDir the default folder is searched, and no list is there.
        {"no InstallDir",
         [](SampleInstallation& s) {
             s.WriteDatabaseList({});
             s.Hklm().DeleteValue(kKorvenaKey, "InstallDir");
         },
         [](const SampleInstallation&) {
             return "! Brak pliku " + (std::filesystem::path(kDefaultInstallDir) / "dbconfig.dat").string();
         }},
    };
    // Each case gets its own sample, so nothing one case changes carries over to the next.
    for (const Case& c : cases) {
        SampleInstallation sample;
        c.prepare(sample);
        TInstallation installation;
        fixtures::RecordingLog log;
        auto store = sample.Store();
        // Every case fails with the same kSettingsNotFoundMessage; only the log line tells the
        // cases apart.
        EXPECT_EQ(StageMessage([&] { ReadInstallationSettings(*store, installation, log); }), kSettingsNotFoundMessage)
            << c.name;
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.logLine(sample)}) << c.name;
    }
}

// A settings file that cannot be parsed is an error of the stage, with a log line naming the file, the line and what
// is wrong there; it is never read as an empty registry (which would mean the default folder and no database).
TEST(ReadInstallationSettings, ABrokenSettingsFileIsAnErrorNamingItsLine) {
    // Breaks the user file in one pass and the machine file in the other, and expects the same
    // outcome from each.
    for (const SettingsRoot broken : {SettingsRoot::CurrentUser, SettingsRoot::LocalMachine}) {
        SampleInstallation sample;
        sample.WriteDatabaseList({});
        sample.Hkcu().SetString(kKorvenaKey, "BazaDanych", "Firma");
        sample.SaveRegistry();
        const std::filesystem::path file =
            broken == SettingsRoot::CurrentUser ? sample.HkcuFile() : sample.HklmFile();
        const std::vector<uint8_t> written = ReadFileBytes(file);  // whole lines, each ending in a line feed
        const auto line = std::count(written.begin(), written.end(), '\n') + 1;
        // "zz" is not hexadecimal, which produces the dword parse error that the log line should
        // name.
        std::ofstream(file, std::ios::app) << "\"Zepsute\"=dword:zz\n";

        // With UnreadableSettings::FailEachRead, a file that cannot be parsed makes reads fail,
        // and the stage reports them as a settings error.
        FileSettingsStore store(sample.HklmFile(), sample.HkcuFile(), UnreadableSettings::FailEachRead);
        TInstallation installation;
        fixtures::RecordingLog log;
        EXPECT_EQ(StageMessage([&] { ReadInstallationSettings(store, installation, log); }), kSettingsNotFoundMessage);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"! Błąd ustawień: " + file.string() + ":" +
                                                        std::to_string(line) +
                                                        ": a dword must be 1 to 8 hexadecimal digits"});
        // This holds even when only the machine file is broken: the database name in the intact
        // user file is not filled in.
        EXPECT_TRUE(installation.DefaultDatabase.empty());
    }
}

TEST(ReadInstallationSettings, DefaultFolderAndEmptyDatabaseName) {
    SampleInstallation sample;
    // An InstallDir of only spaces counts as missing, so the stage falls back to
    // kDefaultInstallDir.
    sample.Hklm().SetString(kKorvenaKey, "InstallDir", "   ");
    TInstallation installation;
    auto store = sample.Store();
    NullLogSink log;
    EXPECT_EQ(StageMessage([&] { ReadInstallationSettings(*store, installation, log); }), kSettingsNotFoundMessage);
    EXPECT_EQ(installation.InstallDir, std::filesystem::path(kDefaultInstallDir));
    EXPECT_EQ(installation.DefaultDatabase, "");
}

// --- Database list -----------------------------------------------------------------------------------------------

TEST(OpenDatabaseList, OpensWithThePasswordSettingAndFailsWithAnotherOne) {
    SampleInstallation sample;
    // The list is written with a password that the store does not hold yet.
    sample.WriteDatabaseList({{"%", {}}}, "inne hasło");
    TInstallation installation;
    installation.InstallDir = sample.InstallDir();
    auto store = sample.Store();
    // A wrong password fails with kSettingsReadMessage and leaves DatabaseList null.
    EXPECT_EQ(StageMessage([&] { OpenDatabaseList(*store, installation); }), kSettingsReadMessage);
    EXPECT_EQ(installation.DatabaseList, nullptr);

    // Setting DatabaseListPassword to the list's password and taking a new store lets the same
    // list open.
    sample.Hklm().SetString(kImplementationSettingsKey, "DatabaseListPassword", "inne hasło");
    store = sample.Store();
    OpenDatabaseList(*store, installation);
    ASSERT_NE(installation.DatabaseList, nullptr);
    EXPECT_EQ(installation.DatabaseList->SectionCount(), 1);  // a list holding only "%" opens
    CloseDatabaseList(installation);
    EXPECT_EQ(installation.DatabaseList, nullptr);
    CloseDatabaseList(installation);  // closing again does nothing
}

TEST(OpenDatabaseList, LeavesAnUnchangedListUntouched) {
    SampleInstallation sample;
    sample.WriteDatabaseList({{"Firma", {{"Host", "srv"}}}});
    auto file = sample.InstallDir() / "dbconfig.dat";
    // Back-dates the file by a year, so any write during open or close would change its time.
    auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    std::filesystem::last_write_time(file, old);
    TInstallation installation;
    installation.InstallDir = sample.InstallDir();
    auto store = sample.Store();
    OpenDatabaseList(*store, installation);
    // The section is written as "Firma" and looked up as "firma", so the lookup matches regardless
    // of case.
    EXPECT_EQ(installation.DatabaseList->GetKeyValue("firma", "Host"), "srv");
    CloseDatabaseList(installation);
    EXPECT_EQ(std::filesystem::last_write_time(file), old);
}

TEST(OpenDatabaseList, AListThisUserMayOnlyReadIsOpenedForReading) {
    if (!testing::CanPlayOtherUser()) {
        GTEST_SKIP() << "needs root to play a user who may not write the list";
    }
    SampleInstallation sample;
    sample.WriteDatabaseList({{"Firma", {{"Host", "srv"}}}});
    const auto file = sample.InstallDir() / "dbconfig.dat";
    namespace fs = std::filesystem;
    // The list belongs to root and is readable by everyone (0444), on a path every user may pass.
    for (fs::path folder = sample.InstallDir(); folder != folder.parent_path() && folder != fs::temp_directory_path();
         folder = folder.parent_path()) {
        fs::permissions(folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto before = fs::last_write_time(file);
    auto store = sample.Store();

    // The lambda runs as another user, who may read the list but not write it. The test expects a
    // status of 0 from that run.
    const int status = testing::RunAsOtherUser([&] {
        TInstallation installation;
        installation.InstallDir = sample.InstallDir();
        OpenDatabaseList(*store, installation);
        // The list opens and reads its value but reports itself as not writable.
        const bool read = installation.DatabaseList->GetKeyValue("Firma", "Host") == "srv" &&
                          !installation.DatabaseList->Writable();
        CloseDatabaseList(installation);
        return read;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fs::last_write_time(file), before);
}

// --- Installed products ------------------------------------------------------------------------------------------

class InstalledProducts : public ::testing::Test {
protected:
    // Runs the products stage with /proc/self/exe as the executable path. Each module is rendered
    // as its display line, followed by its database names in braces when it has any.
    std::vector<std::string> Find() {
        TInstallation installation;
        installation.InstallDir = sample.InstallDir();
        auto store = sample.Store();
        FindInstalledProducts(*store, installation, "/proc/self/exe");
        std::vector<std::string> lines;
        for (const auto& item : installation.Modules) {
            lines.push_back(item->DisplayLine() + (item->BazyDanych.empty() ? "" : " {" + item->BazyDanych + "}"));
        }
        return lines;
    }

    SampleInstallation sample;
};

TEST_F(InstalledProducts, ListsProgramUpdaterAndModulesInRegistryOrder) {
    sample.WriteKorvena("5.2.0.17");
    sample.AddModule("Zeta.bpl", ProgramVersion{"1.0.0.3", "Moduł Zeta"}, "Firma; Druga");
    // The Debug and PrivateBuild flags appear as "[Debug] [Private]" in the expected line.
    sample.AddModule("Alfa.EXE", ProgramVersion{"2.1.0.0", "Alfa", "", "", "", "Belmora",
                                                kVsFfDebug | kVsFfPrivateBuild});
    sample.AddModule("Wyłączony.bpl", ProgramVersion{"1.0.0.0", "Wyłączony"});
    sample.Hklm().SetDword(std::string(kKorvenaKey) + "\\Moduly\\Wyłączony.bpl", "Off", 1);
    sample.AddModule("Włączony.bpl", ProgramVersion{"3.0.0.0", "Włączony"});
    sample.Hklm().SetDword(std::string(kKorvenaKey) + "\\Moduly\\Włączony.bpl", "Off", 0);
    sample.Hklm().CreateKey(std::string(kKorvenaKey) + "\\Moduly\\Brak.bpl");  // registered, no file: left out

    // The expected order is the program first, the updater second, then the modules in the order
    // they were registered.
    EXPECT_EQ(Find(), (std::vector<std::string>{
                          "Program Korvena 5.2.0.17",
                          "Program Korvena - Revanto 2.5.17.69",
                          "Moduł Moduł Zeta 1.0.0.3 {Firma; Druga}",
                          "Moduł Alfa 2.1.0.0 [Debug] [Private]",  // ".EXE" is not ".exe"
                          "Moduł Włączony 3.0.0.0",
                      }));
}

TEST_F(InstalledProducts, WithoutKorvenaTheUpdaterIsStillListed) {
    // With nothing registered, the updater found through /proc/self/exe is the only line.
    EXPECT_EQ(Find(), (std::vector<std::string>{"Program Korvena - Revanto 2.5.17.69"}));
}

TEST_F(InstalledProducts, AWrongValueTypeEmptiesTheList) {
    sample.WriteKorvena("5.2.0.17");
    sample.AddModule("A.bpl", ProgramVersion{});
    // Off is stored as a string instead of a DWORD. The whole stage fails and keeps no modules,
    // including ones it could have read.
    sample.Hklm().SetString(std::string(kKorvenaKey) + "\\Moduly\\A.bpl", "Off", "1");
    TInstallation installation;
    installation.InstallDir = sample.InstallDir();
    auto store = sample.Store();
    EXPECT_EQ(StageMessage([&] { FindInstalledProducts(*store, installation, "/proc/self/exe"); }),
              kNoProductsMessage);
    EXPECT_TRUE(installation.Modules.empty());
}

TEST_F(InstalledProducts, NothingFoundIsAnError) {
    TInstallation installation;
    installation.InstallDir = sample.InstallDir();
    auto store = sample.Store();
    // Neither the program nor the given executable exists, so nothing is found, and that is an
    // error.
    EXPECT_EQ(StageMessage([&] { FindInstalledProducts(*store, installation, sample.Root() / "missing"); }),
              kNoProductsMessage);
}

}  // namespace
}  // namespace revanto
