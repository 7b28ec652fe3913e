/*
 * Runs kvtool settings create, which reads INI text from its input and writes it as a
 * password-protected file, and settings dump, which prints that text back. The password comes from
 * KV_SETTINGS_PASSWORD when it is set, even if empty; otherwise from the machine setting
 * DatabaseListPassword; otherwise from kDefaultDatabaseListPassword. The fixture saves and
 * restores that variable around each test, because tests change it in this process. Failures are
 * checked as single-line errors, and the written file's permission bits are checked under
 * different umasks.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "env/default_secrets.h"
#include "env/enc_ini.h"
#include "fixtures/kvtool_run.h"
#include "platform/settings_store.h"
#include "platform/stream.h"

namespace revanto {
namespace {

using testing::ExpectOneLineFailure;
using testing::RunKvtool;

// The text covers a value containing "=" and ";", an empty value, Polish letters in section and
// key names, and a section with no keys. Dump must return it byte for byte, with sections kept in
// order.
const std::string kIni =
    "[Baza1]\n"
    "Server=srv\\SQLEXPRESS\n"
    "Dbname=Korvena\n"
    "Haslo=a=b;c\n"
    "Pusty=\n"
    "[Łódź]\n"
    "Użytkownik=Zażółć gęślą jaźń\n"
    "[Pusta]\n";

class KvtoolSettings : public testing::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        // The variable is saved before any test changes it, so TearDown can put the process back
        // as it was.
        const char* old = std::getenv("KV_SETTINGS_PASSWORD");
        if (old != nullptr) {
            saved_ = old;
        }
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("KV_SETTINGS_PASSWORD", saved_->c_str(), 1);
        } else {
            ::unsetenv("KV_SETTINGS_PASSWORD");
        }
        ScratchFolder::TearDown();
    }
    // nullptr unsets the variable, which is different from "": the empty string is a real, empty
    // password.
    static void UsePassword(const char* password) {
        if (password != nullptr) {
            ::setenv("KV_SETTINGS_PASSWORD", password, 1);
        } else {
            ::unsetenv("KV_SETTINGS_PASSWORD");
        }
    }

private:
    // nullopt means the variable was not set when the test began.
    std::optional<std::string> saved_;
};

TEST_F(KvtoolSettings, CreateThenDumpGivesTheSameText) {
    UsePassword("hasło");
    const std::string file = Path("dbconfig.dat");
    auto created = RunKvtool({"settings", "create", file}, kIni);
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.err, "");

    auto dumped = RunKvtool({"settings", "dump", file});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(dumped.out, kIni);

    // The file is a real settings file under that password.
    TMJFEncIni ini;
    ASSERT_TRUE(ini.Open(file, "hasło", false));
    // The empty [Pusta] section still counts, giving 3 sections.
    EXPECT_EQ(ini.SectionCount(), 3);
    // Lookups with "baza1" and "ŁÓDŹ" find "[Baza1]" and "[Łódź]", so section names match
    // regardless of letter case, Polish letters included.
    EXPECT_EQ(ini.GetKeyValue("baza1", "Haslo"), "a=b;c");
    EXPECT_EQ(ini.GetKeyValue("ŁÓDŹ", "Użytkownik"), "Zażółć gęślą jaźń");
}

TEST_F(KvtoolSettings, InputWithBlankLinesAndCrLfIsAccepted) {
    UsePassword("x");
    const std::string file = Path("s.dat");
    ASSERT_EQ(RunKvtool({"settings", "create", file}, "\r\n[A]\r\nk=v\r\n\r\n[B]\r\n").status, 0);
    // Blank lines are dropped and CRLF comes back as LF.
    EXPECT_EQ(RunKvtool({"settings", "dump", file}).out, "[A]\nk=v\n[B]\n");
}

TEST_F(KvtoolSettings, PasswordComesFromTheEnvironmentElseTheDatabaseListDefault) {
    const std::string withDefault = Path("default.dat");
    UsePassword(nullptr);
    ASSERT_EQ(RunKvtool({"settings", "create", withDefault}, "[A]\nk=v\n").status, 0);
    TMJFEncIni ini;
    EXPECT_TRUE(ini.Open(withDefault, kDefaultDatabaseListPassword, false));

    // Set but empty is the empty password, not the default: an empty document of 12 bytes under it.
    const std::string withEmpty = Path("empty.dat");
    UsePassword("");
    ASSERT_EQ(RunKvtool({"settings", "create", withEmpty}, "").status, 0);
    // With the empty password and empty input the file is still written, at 12 bytes.
    EXPECT_EQ(std::filesystem::file_size(withEmpty), 12u);
    EXPECT_TRUE(ini.Open(withEmpty, "", false));
    EXPECT_FALSE(ini.Open(withEmpty, kDefaultDatabaseListPassword, false));
}

TEST_F(KvtoolSettings, WithoutTheVariableTheMachineSettingGivesThePassword) {
    UsePassword(nullptr);
    SettingsHive machine;
    machine.SetString(kImplementationSettingsKey, "DatabaseListPassword", "hasło z ustawień");
    WriteSettingsFile(Path("hklm.reg"), machine, SettingsRoot::LocalMachine);
    ::setenv("KVUPDATE_HKLM", Path("hklm.reg").c_str(), 1);
    const int status = RunKvtool({"settings", "create", Path("set.dat")}, "[A]\nk=v\n").status;
    ::unsetenv("KVUPDATE_HKLM");
    ASSERT_EQ(status, 0);
    TMJFEncIni ini;
    EXPECT_TRUE(ini.Open(Path("set.dat"), "hasło z ustawień", false));
}

TEST_F(KvtoolSettings, WrongPasswordIsOneLineAndStatusOne) {
    const std::string file = Path("dbconfig.dat");
    UsePassword("right");
    ASSERT_EQ(RunKvtool({"settings", "create", file}, kIni).status, 0);
    UsePassword("wrong");
    auto r = RunKvtool({"settings", "dump", file});
    // Nothing must reach standard output when the password does not open the file.
    ExpectOneLineFailure(r, "wrong password or damaged file");
    EXPECT_EQ(r.out, "");
}

TEST_F(KvtoolSettings, DamagedFileIsOneLineAndStatusOne) {
    const std::string file = Path("dbconfig.dat");
    UsePassword("pw");
    ASSERT_EQ(RunKvtool({"settings", "create", file}, kIni).status, 0);
    auto bytes = ReadFileBytes(file);
    bytes[bytes.size() / 2] ^= 0x10;
    WriteFileBytes(file, bytes.data(), bytes.size());
    // A damaged file gets the same message as a wrong password; a missing file gets its own
    // message.
    ExpectOneLineFailure(RunKvtool({"settings", "dump", file}), "wrong password or damaged file");
    ExpectOneLineFailure(RunKvtool({"settings", "dump", Path("missing.dat")}), "no such file");
}

TEST_F(KvtoolSettings, BadInputLeavesTheFileAlone) {
    UsePassword("pw");
    const std::string file = Path("dbconfig.dat");
    ExpectOneLineFailure(RunKvtool({"settings", "create", file}, "[A]\nno equals sign\n"), "line 2");
    ExpectOneLineFailure(RunKvtool({"settings", "create", file}, "k=v\n[A]\n"), "line 1");
    EXPECT_FALSE(std::filesystem::exists(file));
}

mode_t ModeOf(const std::string& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    // The mask keeps the permission, setuid, setgid and sticky bits; stat follows links.
    return info.st_mode & 07777;
}

TEST_F(KvtoolSettings, TheFileWithThePasswordsIsTheOwnersOnlyAndARewriteKeepsItsMode) {
    UsePassword("pw");
    const std::string file = Path("dbconfig.dat");
    // The previous umask is restored, and all results are asserted only after that, so a failure
    // cannot leave the process umask changed.
    const mode_t saved = ::umask(022);
    const int created = RunKvtool({"settings", "create", file}, kIni).status;
    // An administrator lets a group read the list; creating it again keeps that.
    ::chmod(file.c_str(), 0640);
    const int again = RunKvtool({"settings", "create", file}, "[A]\nk=v\n").status;
    const mode_t afterRewrite = ModeOf(file);
    std::filesystem::remove(file);
    ::umask(0);
    // Under umask 0 a new file is still 0600, so the tool sets the mode itself rather than relying
    // on the umask.
    const int withoutUmask = RunKvtool({"settings", "create", file}, kIni).status;
    ::umask(saved);
    ASSERT_EQ(created, 0);
    ASSERT_EQ(again, 0);
    ASSERT_EQ(withoutUmask, 0);
    EXPECT_EQ(afterRewrite, 0640u);
    EXPECT_EQ(ModeOf(file), 0600u);
}

TEST_F(KvtoolSettings, UsageErrors) {
    ExpectOneLineFailure(RunKvtool({"settings"}), "usage");
    ExpectOneLineFailure(RunKvtool({"settings", "show", Path("x")}), "usage");
    ExpectOneLineFailure(RunKvtool({"settings", "dump"}), "usage");
}

}  // namespace
}  // namespace revanto
