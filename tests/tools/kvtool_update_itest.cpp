// kvtool update as a user runs it: a separate process on a sample installation, its own runtime folder and log
// folder, standard input from /dev/null and the output captured (not a terminal, so no colours).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/update_log.h"
#include "env/installation.h"
#include "fixtures/catalogue_document.h"
#include "fixtures/fake_wait_app.h"
#include "fixtures/local_update_server.h"
#include "fixtures/other_user.h"
#include "fixtures/sample_installation.h"
#include "platform/single_instance.h"
#include "platform/wait_app_link.h"

namespace revanto {
namespace {

using fixtures::SampleInstallation;
using namespace std::chrono_literals;

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Result {
    int status;
    std::string out;
    std::string err;
};

class KvtoolUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        sample_.WriteKorvena("5.2.0.17");
        sample_.AddModule("Kadry.bpl", fixtures::ProgramVersion{"5.2.0.3", "Kadry i Płace", "Belmora_Kadry%L1%"});
        sample_.Hklm().SetString(kImplementationSettingsKey, "SupportPhone", "22 100 20 30");
        runtimeDir_ = sample_.Root() / "runtime";
        logDir_ = sample_.Root() / "logs";
        std::filesystem::create_directories(runtimeDir_);
        std::filesystem::create_directories(logDir_);
        // The update service of these runs: the local server with a catalogue that offers nothing.
        const std::filesystem::path description = sample_.Root() / "server.ini";
        std::ofstream(description) << "[Service]\n";
        const std::filesystem::path ca = fixtures::SharedTestCa(KVTOOL_PATH);
        server_ = std::make_unique<testing::LocalUpdateServer>(
            testing::LocalUpdateServer::Options{KVTOOL_PATH, description, ca, {}});
        sample_.Hklm().SetString(kImplementationSettingsKey, "ServiceUrl", server_->Endpoint());
        sample_.Hklm().SetString(kImplementationSettingsKey, "CaFile", (ca / "ca.pem").string());
    }

    // `afterSave` runs once the registry files are written (to spoil one of them).
    Result Run(const std::string& arguments, const std::function<void()>& afterSave = {}) {
        sample_.SaveRegistry();
        if (afterSave) {
            afterSave();
        }
        const std::filesystem::path out = sample_.Root() / "stdout";
        const std::filesystem::path err = sample_.Root() / "stderr";
        std::string command;
        for (const auto& [name, value] : sample_.Environment()) {
            command += name + "='" + value + "' ";
        }
        command += "KVUPDATE_RUNTIME_DIR='" + runtimeDir_.string() + "' KVUPDATE_LOG_DIR='" + logDir_.string() +
                   "' QT_QPA_PLATFORM=offscreen '" KVTOOL_PATH "' update " + arguments + " < /dev/null > '" +
                   out.string() + "' 2> '" + err.string() + "'";
        const int status = std::system(command.c_str());
        return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
    }

    std::string Log() {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(logDir_)) {
            all += ReadAll(entry.path());
        }
        return all;
    }

    SampleInstallation sample_;
    std::unique_ptr<testing::LocalUpdateServer> server_;
    std::filesystem::path runtimeDir_;
    std::filesystem::path logDir_;
};

TEST_F(KvtoolUpdate, ListsTheInstalledItemsPressesDalejAndCloses) {
    sample_.WriteDatabaseList({sample_.SqliteDatabase("Firma", "firma.db")});
    const Result r = Run("");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // The start page as text, the console user's "Dalej" with the wait window's text, the outcome of a catalogue
    // that offers nothing (in red, without the support lines), and the user's close.
    const std::string expectedStart =
        "Witamy w programie automatycznych uaktualnień dla:\n"
        "\"Korvena\"\n"
        "\n"
        "Niniejszy kreator umożliwi Ci uaktualnienie następujących produktów:\n"
        "  Program Korvena 5.2.0.17\n"
        "  Program Korvena - Revanto ";
    EXPECT_TRUE(r.out.starts_with(expectedStart)) << r.out;
    EXPECT_NE(r.out.find("\n  Moduł Kadry i Płace 5.2.0.3\n[Dalej]\nProszę czekać. Sprawdzanie dostępnych "
                         "aktualizacji...\nBrak uaktualnień dla tego komputera.\n[Zamknij]\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("SKONTAKTUJ"), std::string::npos) << r.out;
    const std::string log = Log();
    EXPECT_NE(log.find(" >>>>>>>>>>>>> START\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("START"), log.rfind("START"));
}

TEST_F(KvtoolUpdate, ErrorReportGivesStatus1) {
    // No database list.
    const Result r = Run("--yes");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Nie można zlokalizować pliku konfiguracji baz danych!\n"
              "SKONTAKTUJ SIĘ Z DZIAŁEM POMOCY TECHNICZNEJ\n"
              "BELMORA POD NUMEREM TEL. 22 100 20 30\n"
              "[Zamknij]\n");
    const std::string log = Log();
    EXPECT_NE(log.find(" Nie można zlokalizować pliku konfiguracji baz danych!\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" BELMORA POD NUMEREM TEL. 22 100 20 30\r\n"), std::string::npos) << log;
}

// A typo in the user's settings file stops the pass with the message, and the log names the file, the line and what
// is wrong; the machine's settings still give the support telephone number.
TEST_F(KvtoolUpdate, ABrokenUserSettingsFileStopsThePassAndTheLogNamesItsLine) {
    sample_.WriteDatabaseList({sample_.SqliteDatabase("Firma", "firma.db")});
    sample_.Hkcu().SetString(kKorvenaKey, "BazaDanych", "Firma");
    const Result r = Run("--yes", [&] {
        std::ofstream(sample_.HkcuFile(), std::ios::binary | std::ios::trunc)
            << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Belmora\\Korvena\r\n"
               "\"BazaDanych\"=\"Firma\"\r\n";
    });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out,
              "Nie można zlokalizować pliku konfiguracji baz danych!\n"
              "SKONTAKTUJ SIĘ Z DZIAŁEM POMOCY TECHNICZNEJ\n"
              "BELMORA POD NUMEREM TEL. 22 100 20 30\n"
              "[Zamknij]\n");
    const std::string log = Log();
    EXPECT_NE(log.find(" ! Błąd ustawień: " + sample_.HkcuFile().string() +
                       ":3: a key section must end with \"]\"\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" Nie można zlokalizować pliku konfiguracji baz danych!\r\n"), std::string::npos) << log;
}

TEST_F(KvtoolUpdate, SilentRunGoesOnWithoutDalej) {
    sample_.WriteDatabaseList({sample_.SqliteDatabase("Firma", "firma.db")});
    const Result r = Run("silent=true");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("[Dalej]"), std::string::npos) << r.out;
    // A hidden run whose catalogue offers nothing reports it and ends by itself.
    EXPECT_NE(r.out.find("Moduł Kadry i Płace 5.2.0.3\nBrak uaktualnień dla tego komputera.\n"), std::string::npos)
        << r.out;
}

TEST_F(KvtoolUpdate, SecondCopyIsRefused) {
    SingleInstanceGuard first(runtimeDir_);
    ASSERT_TRUE(first.Held());
    const Result r = Run("");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Program \"Korvena - Revanto\" jest już uruchomiony.\n");
    EXPECT_EQ(Log(), "");  // nothing logged
    EXPECT_TRUE(first.Held());
}

TEST_F(KvtoolUpdate, ARuntimeFolderOfAnotherUserIsRefused) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    // In a folder like /tmp, the other user made the runtime folder first.
    const std::filesystem::path shared = testing::NewTempFolder("revanto-shared-");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    runtimeDir_ = shared / "kvupdate-0";
    const std::string folder = runtimeDir_.string();
    ASSERT_EQ(testing::RunAsOtherUser([&] { return ::mkdir(folder.c_str(), 0700) == 0; }), 0);

    const Result r = Run("");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Folder roboczy programu \"" + folder + "\" nie może być użyty"), std::string::npos) << r.err;
    EXPECT_EQ(Log(), "");  // nothing logged
    std::filesystem::remove_all(shared);
}

TEST_F(KvtoolUpdate, WaitAppRunSendsItsStatusToTheWaitApplication) {
    sample_.WriteDatabaseList({sample_.SqliteDatabase("Firma", "firma.db")});
    // A waitapp run works offline from the catalogue that an earlier run cached in the default database.
    ASSERT_EQ(Run("").status, 0);
    fixtures::FakeWaitApp waitApp(runtimeDir_ / kWaitAppSocketName);
    waitApp.CollectInBackground();
    const Result r = Run("waitapp=true");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Nobody presses anything in a waitapp run; the cached catalogue offers nothing.
    EXPECT_EQ(r.out.find("[Dalej]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Brak uaktualnień dla tego komputera.\n"), std::string::npos) << r.out;
    const std::vector<std::string> requests = waitApp.Collected();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.front(), "Info\r\nProszę czekać. Sprawdzanie konfiguracji...\r\n");
    // "Close" is the last thing the run sends, after the log has been closed.
    EXPECT_EQ(requests.back(), "Close\r\n");
    const std::string log = Log();
    EXPECT_TRUE(log.ends_with("\r\n")) << log;
}

TEST(WaitApplication, ShowsTheStatusAndEndsOnClose) {
    const std::filesystem::path companion = std::filesystem::path(KVTOOL_PATH).parent_path() / kWaitAppProgramName;
    ASSERT_TRUE(std::filesystem::exists(companion));
    std::string pattern = (std::filesystem::temp_directory_path() / "revanto-waitapp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path runtimeDir = pattern;
    // The companion is started by the link and finds the runtime folder in its environment, as the updater's does.
    ::setenv("KVUPDATE_RUNTIME_DIR", runtimeDir.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    WaitAppLink link(runtimeDir, companion);
    ASSERT_TRUE(link.Connect(std::chrono::milliseconds(10000)));
    const std::filesystem::path socket = runtimeDir / kWaitAppSocketName;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
    link.SendInfo("Proszę czekać. Trwa instalacja...");
    link.SendClose();
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        std::this_thread::sleep_for(20ms);
        gone = !std::filesystem::exists(std::filesystem::symlink_status(socket));
    }
    EXPECT_TRUE(gone) << "the wait application did not end on Close";
    std::filesystem::remove_all(runtimeDir);
}

}  // namespace
}  // namespace revanto
