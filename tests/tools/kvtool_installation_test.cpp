/*
 * Runs kvtool installation against sample installations whose registry is saved to files and
 * exported through environment variables, and checks the report: install folder, default database,
 * each database list entry, the default connection and the installed items. It also checks the
 * warning printed while the database list is encrypted under the built-in password, and the
 * single-line failure when no list exists.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "env/default_secrets.h"
#include "env/installation.h"
#include "fixtures/kvtool_run.h"
#include "fixtures/sample_installation.h"

namespace revanto {
namespace {

using fixtures::ProgramVersion;
using fixtures::SampleInstallation;
using testing::RunKvtool;

// Point must come after every registry and file write of a test, since it saves the registry and
// exports its locations; TearDown removes both variables so later tests in the same process start
// without them.
class KvtoolInstallation : public ::testing::Test {
protected:
    void Point() {
        sample.SaveRegistry();
        for (const auto& [name, value] : sample.Environment()) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    void TearDown() override {
        unsetenv("KVUPDATE_HKLM");
        unsetenv("KVUPDATE_HKCU");
    }
    SampleInstallation sample;
};

TEST_F(KvtoolInstallation, PrintsWhatTheUpdaterFinds) {
    sample.WriteKorvena("5.2.0.17");
    sample.AddModule("Kadry.bpl", ProgramVersion{"1.4.0.2", "Kadry i płace"}, "Firma");
    auto firma = sample.SqliteDatabase("Firma", "firma.db");
    // Three entries in one list: "%" carries no connection keys and is reported as not a database,
    // Archiwum with Auth 1 is shown as an integrated login, and Firma is an SQLite file in the
    // install folder.
    sample.WriteDatabaseList({{"%", {{"Info", "x"}}},
                              {"Archiwum", {{"Host", "srv"}, {"Dbname", "arch"}, {"User", "sa"},
                                            {"Password", "sekret-archiwum"}, {"Auth", "1"}}},
                              firma});
    // This HKCU value names Firma as the default database, which is the one the tool connects to
    // and reports as connected.
    sample.Hkcu().SetString(kKorvenaKey, "BazaDanych", "Firma");
    Point();

    auto r = RunKvtool({"installation"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = "InstallDir=" + sample.InstallDir().string() +
                                 "\n"
                                 "DefaultDatabase=Firma\n"
                                 "Databases:\n"
                                 "  [%] not a database\n"
                                 "  [Archiwum] driver mssql, host srv, database arch, integrated login\n"
                                 "  [Firma] driver sqlite, host localhost, database firma.db\n"
                                 "Default connection: [Firma] sqlite:" +
                                 (sample.InstallDir() / "firma.db").string() +
                                 " (connected)\n"
                                 "Installed:\n"
                                 "  Program Korvena 5.2.0.17\n"
                                 "  Program Korvena - Revanto 2.5.17.69\n"
                                 "  Moduł Kadry i płace 1.4.0.2\n";
    EXPECT_EQ(r.out, expected);
    // The Archiwum password written into the list must never reach the output.
    EXPECT_EQ(r.out.find("sekret"), std::string::npos);
    EXPECT_EQ(r.out.find("tajne"), std::string::npos);
}

// The list names a database file that is never created, so connecting fails; the command still
// exits 0 and reports the reason on the default connection line.
TEST_F(KvtoolInstallation, ReportsADefaultDatabaseThatDoesNotConnect) {
    sample.WriteDatabaseList({{"Firma", {{"Driver", "sqlite"}, {"Host", "-"}, {"Dbname", "brak.db"},
                                         {"User", "sa"}, {"Password", "x"}, {"Auth", "0"}}}});
    Point();
    auto r = RunKvtool({"installation"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Default connection: none (Nie można połączyć się z domyślną bazą danych!)"),
              std::string::npos)
        << r.out;
}

// No password argument to WriteDatabaseList: the list is encrypted under the built-in default,
// which the tool warns about on stderr only, naming the setting that replaces it.
TEST_F(KvtoolInstallation, WarnsWhileTheDatabaseListUsesTheBuiltInPassword) {
    sample.WriteDatabaseList({sample.SqliteDatabase("Firma", "firma.db")});
    Point();
    auto r = RunKvtool({"installation"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: dbconfig.dat is encrypted under the built-in default password"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("DatabaseListPassword"), std::string::npos) << r.err;
    // The password itself is never shown, and the listing is as it was.
    EXPECT_EQ(r.err.find(kDefaultDatabaseListPassword), std::string::npos);
    EXPECT_EQ(r.out.find("warning"), std::string::npos);

    // Set to the built-in value it is still the built-in password.
    sample.Hklm().SetString(kImplementationSettingsKey, "DatabaseListPassword", kDefaultDatabaseListPassword);
    Point();
    EXPECT_NE(RunKvtool({"installation"}).err.find("warning"), std::string::npos);
}

// The setting and the list share a password of their own, so stderr stays completely empty.
TEST_F(KvtoolInstallation, NoWarningWithAPasswordOfItsOwn) {
    sample.Hklm().SetString(kImplementationSettingsKey, "DatabaseListPassword", "hasło tej instalacji");
    sample.WriteDatabaseList({sample.SqliteDatabase("Firma", "firma.db")}, "hasło tej instalacji");
    Point();
    auto r = RunKvtool({"installation"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// Nothing was written into this installation, so there is no database list to read.
TEST_F(KvtoolInstallation, MissingDatabaseListIsOneLineAndStatusOne) {
    Point();
    testing::ExpectOneLineFailure(RunKvtool({"installation"}),
                                  "Nie można zlokalizować pliku konfiguracji baz danych!");
}

}  // namespace
}  // namespace revanto
