#include "env/installation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "env/kv_exception.h"
#include "fixtures/sample_installation.h"
#include "platform/version_resource.h"

namespace revanto {
namespace {

using fixtures::ProgramVersion;
using fixtures::SampleInstallation;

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
    sample.WriteDatabaseList({});
    sample.Hklm().SetString(kKorvenaKey, "InstallDir", "  " + sample.InstallDir().string() + "/ \t");
    sample.Hkcu().SetString(kKorvenaKey, "BazaDanych", " Firma ");
    TInstallation installation;
    ReadInstallationSettings(*sample.Store(), installation);
    EXPECT_EQ(installation.InstallDir, sample.InstallDir().string() + "/");  // a trailing separator stays
    EXPECT_EQ(installation.DefaultDatabase, " Firma ");
}

TEST(ReadInstallationSettings, Failures) {
    struct Case {
        const char* name;
        std::function<void(SampleInstallation&)> prepare;
    };
    const Case cases[] = {
        {"no database list", [](SampleInstallation&) {}},
        {"InstallDir stored as a number",
         [](SampleInstallation& s) {
             s.WriteDatabaseList({});
             s.Hklm().SetDword(kKorvenaKey, "InstallDir", 7);
         }},
        {"BazaDanych stored as a number",
         [](SampleInstallation& s) {
             s.WriteDatabaseList({});
             s.Hkcu().SetDword(kKorvenaKey, "BazaDanych", 7);
         }},
        // Without InstallDir the default folder is searched, and no list is there.
        {"no InstallDir", [](SampleInstallation& s) {
             s.WriteDatabaseList({});
             s.Hklm().DeleteValue(kKorvenaKey, "InstallDir");
         }},
    };
    for (const Case& c : cases) {
        SampleInstallation sample;
        c.prepare(sample);
        TInstallation installation;
        auto store = sample.Store();
        EXPECT_EQ(StageMessage([&] { ReadInstallationSettings(*store, installation); }), kSettingsNotFoundMessage)
            << c.name;
    }
}

TEST(ReadInstallationSettings, DefaultFolderAndEmptyDatabaseName) {
    SampleInstallation sample;
    sample.Hklm().SetString(kKorvenaKey, "InstallDir", "   ");
    TInstallation installation;
    auto store = sample.Store();
    EXPECT_EQ(StageMessage([&] { ReadInstallationSettings(*store, installation); }), kSettingsNotFoundMessage);
    EXPECT_EQ(installation.InstallDir, std::filesystem::path(kDefaultInstallDir));
    EXPECT_EQ(installation.DefaultDatabase, "");
}

// --- Database list -----------------------------------------------------------------------------------------------

TEST(OpenDatabaseList, OpensWithThePasswordSettingAndFailsWithAnotherOne) {
    SampleInstallation sample;
    sample.WriteDatabaseList({{"%", {}}}, "inne hasło");
    TInstallation installation;
    installation.InstallDir = sample.InstallDir();
    auto store = sample.Store();
    EXPECT_EQ(StageMessage([&] { OpenDatabaseList(*store, installation); }), kSettingsReadMessage);
    EXPECT_EQ(installation.DatabaseList, nullptr);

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
    auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    std::filesystem::last_write_time(file, old);
    TInstallation installation;
    installation.InstallDir = sample.InstallDir();
    auto store = sample.Store();
    OpenDatabaseList(*store, installation);
    EXPECT_EQ(installation.DatabaseList->GetKeyValue("firma", "Host"), "srv");
    CloseDatabaseList(installation);
    EXPECT_EQ(std::filesystem::last_write_time(file), old);
}

// --- Installed products ------------------------------------------------------------------------------------------

class InstalledProducts : public ::testing::Test {
protected:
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
    sample.AddModule("Alfa.EXE", ProgramVersion{"2.1.0.0", "Alfa", "", "", "", "Belmora",
                                                kVsFfDebug | kVsFfPrivateBuild});
    sample.AddModule("Wyłączony.bpl", ProgramVersion{"1.0.0.0", "Wyłączony"});
    sample.Hklm().SetDword(std::string(kKorvenaKey) + "\\Moduly\\Wyłączony.bpl", "Off", 1);
    sample.AddModule("Włączony.bpl", ProgramVersion{"3.0.0.0", "Włączony"});
    sample.Hklm().SetDword(std::string(kKorvenaKey) + "\\Moduly\\Włączony.bpl", "Off", 0);
    sample.Hklm().CreateKey(std::string(kKorvenaKey) + "\\Moduly\\Brak.bpl");  // registered, no file: left out

    EXPECT_EQ(Find(), (std::vector<std::string>{
                          "Program Korvena 5.2.0.17",
                          "Program Korvena - Revanto 2.5.17.69",
                          "Moduł Moduł Zeta 1.0.0.3 {Firma; Druga}",
                          "Moduł Alfa 2.1.0.0 [Debug] [Private]",  // ".EXE" is not ".exe"
                          "Moduł Włączony 3.0.0.0",
                      }));
}

TEST_F(InstalledProducts, WithoutKorvenaTheUpdaterIsStillListed) {
    EXPECT_EQ(Find(), (std::vector<std::string>{"Program Korvena - Revanto 2.5.17.69"}));
}

TEST_F(InstalledProducts, AWrongValueTypeEmptiesTheList) {
    sample.WriteKorvena("5.2.0.17");
    sample.AddModule("A.bpl", ProgramVersion{});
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
    EXPECT_EQ(StageMessage([&] { FindInstalledProducts(*store, installation, sample.Root() / "missing"); }),
              kNoProductsMessage);
}

}  // namespace
}  // namespace revanto
