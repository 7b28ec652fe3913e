// The KvUpdate process from start to end: hidden runs end by themselves, with exit code 0, after the window's
// final close (the log closed, "Close" sent to the wait application).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/run_options.h"
#include "catalogue/soap_envelope.h"
#include "env/installation.h"
#include "fixtures/fake_wait_app.h"
#include "fixtures/other_user.h"
#include "kvupdate_process.h"
#include "platform/single_instance.h"
#include "platform/wait_app_link.h"
#include "served_installation.h"
#include "ui_support.h"

namespace revanto {
namespace {

TEST(KvUpdateProcess, SilentRunThatFailsEndsByItselfWithZero) {
    fixtures::SampleInstallation sample;
    uitest::FillInstallation(sample, /*databaseList=*/false);
    sample.SaveRegistry();
    uitest::TempFolder runtime, logs;

    QProcess run;
    uitest::StartKvUpdate(run, sample, {runtime.Path(), logs.Path()}, {QStringLiteral("silent=true")});
    ASSERT_TRUE(run.waitForFinished(30000));
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0);
    const std::string log = uitest::ReadDailyLog(logs.Path());
    EXPECT_EQ(uitest::CountOccurrences(log, uitest::kStartLine), 1);
    EXPECT_EQ(uitest::CountOccurrences(log, " " + std::string(kSettingsNotFoundMessage) + "\r\n"), 1);
    EXPECT_EQ(uitest::CountOccurrences(log, " SKONTAKTUJ SIĘ Z DZIAŁEM POMOCY TECHNICZNEJ\r\n"), 1);
}

TEST(KvUpdateProcess, WaitAppRunReportsToTheWaitApplicationAndSaysCloseAtTheEnd) {
    fixtures::SampleInstallation sample;
    uitest::FillInstallation(sample, /*databaseList=*/false);
    sample.SaveRegistry();
    uitest::TempFolder runtime, logs;
    fixtures::FakeWaitApp waitApp(runtime.Path() / kWaitAppSocketName);
    waitApp.CollectInBackground();

    QProcess run;
    uitest::StartKvUpdate(run, sample, {runtime.Path(), logs.Path()}, {QStringLiteral("waitapp=true")});
    ASSERT_TRUE(run.waitForFinished(30000));
    EXPECT_EQ(run.exitCode(), 0);
    // The status of the first stage, then the end request, once the window has finally closed.
    EXPECT_EQ(waitApp.Collected(), (std::vector<std::string>{
                                       "Info\r\nProszę czekać. Sprawdzanie konfiguracji...\r\n",
                                       "Close\r\n",
                                   }));
}

TEST(KvUpdateProcess, UnknownAndMisspelledOptionsAreIgnored) {
    fixtures::SampleInstallation sample;
    uitest::FillInstallation(sample, /*databaseList=*/false);
    sample.SaveRegistry();
    uitest::TempFolder runtime, logs;

    // "Silent=true" is not the silent option: the window shows, and the run stays open after its error report.
    QProcess run;
    uitest::StartKvUpdate(run, sample, {runtime.Path(), logs.Path()},
                          {QStringLiteral("Silent=true"), QStringLiteral("--what")});
    ASSERT_TRUE(run.waitForStarted(10000));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (uitest::ReadDailyLog(logs.Path()).find(std::string(kSettingsNotFoundMessage)) == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(uitest::ReadDailyLog(logs.Path()).find(std::string(kSettingsNotFoundMessage)), std::string::npos);
    EXPECT_FALSE(run.waitForFinished(1000));  // a visible window waits for its user
    run.kill();
    run.waitForFinished(10000);
}

// The restarted updater gets its options from the restart string in its environment, as runrevanto passes it on.
TEST(KvUpdateProcess, TheRestartStringInTheEnvironmentGivesItsOptions) {
    uitest::ServedInstallation served(
        "[Service]\n\n[Korvena]\nSygnatura=Belmora_Korvena%L1%\nVersion=3.2.0.5\nDB=120\nLacznik=3\n"
        "File=korvena.kvu\n");
    served.sample.SaveRegistry();
    uitest::TempFolder runtime, logs;

    QProcessEnvironment environment = uitest::KvUpdateEnvironment(served.sample, {runtime.Path(), logs.Path()});
    environment.insert(QString::fromUtf8(kRestartArgumentsVariable),
                       QStringLiteral("wait=true   folder=F-FROM-ENV  runkey=RK-SECRET-9  "));
    QProcess run;
    run.setProcessEnvironment(environment);
    run.start(QStringLiteral(KVUPDATE_PATH), {QStringLiteral("silent=true")});
    ASSERT_TRUE(run.waitForStarted(10000));

    // The catalogue request carries the folder of the restart string.
    std::optional<SoapCall> call;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!call && std::chrono::steady_clock::now() < end) {
        for (const testing::RecordedRequest& request : served.server->Requests()) {
            if (request.Header("SOAPAction").find("#updatesGetList") != std::string::npos) {
                call = ParseSoapRequest(request.Body);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.kill();
    run.waitForFinished(10000);
    ASSERT_TRUE(call.has_value()) << uitest::ReadDailyLog(logs.Path());
    std::string folder;
    for (const SoapValue& value : call->Parameters) {
        if (value.Name == "Folder") {
            folder = value.Value;
        }
    }
    EXPECT_EQ(folder, "F-FROM-ENV");
}

// A broken user settings file stops the pass with the message and a log line naming the file and its line; the run
// never goes on with defaults (another default database, no modules).
TEST(KvUpdateProcess, ABrokenSettingsFileStopsThePassWithTheMessageAndTheLine) {
    fixtures::SampleInstallation sample;
    uitest::FillInstallation(sample);
    sample.Hkcu().SetString(kKorvenaKey, "BazaDanych", "Firma");
    sample.SaveRegistry();
    {
        std::ofstream user(sample.HkcuFile(), std::ios::binary | std::ios::trunc);
        user << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Belmora\\Korvena]\r\n"
                "\"BazaDanych\"=\"Firma\"\r\n\"Motyw\"=dwrod:00000001\r\n";
    }
    uitest::TempFolder runtime, logs;

    QProcess run;
    uitest::StartKvUpdate(run, sample, {runtime.Path(), logs.Path()}, {QStringLiteral("silent=true")});
    ASSERT_TRUE(run.waitForFinished(30000));
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0);
    const std::string log = uitest::ReadDailyLog(logs.Path());
    EXPECT_EQ(uitest::CountOccurrences(log, " ! Błąd ustawień: " + sample.HkcuFile().string() +
                                                ":5: unknown value data (expected \"text\", dword:, hex: or hex(n):)\r\n"),
              1)
        << log;
    EXPECT_EQ(uitest::CountOccurrences(log, " " + std::string(kSettingsNotFoundMessage) + "\r\n"), 1) << log;
    EXPECT_EQ(log.find("DefaultDatabase="), std::string::npos) << "the pass went on: " << log;
}

// --- without a display ---

// KvUpdate started where there is no display (by a timer, a service, a terminal without one): Qt would end the
// process with abort() (status 134) before anything is logged. A hidden run logs one line and ends with 0, an
// interactive one says in one line to use "kvtool update" and ends with 0; neither begins a run in the log.
TEST(KvUpdateProcess, WithoutADisplayAHiddenRunLogsOneLineAndAnInteractiveOneSendsToKvtool) {
    fixtures::SampleInstallation sample;
    uitest::FillInstallation(sample);
    sample.SaveRegistry();
    struct Case {
        const char* platform;  // QT_QPA_PLATFORM; nullptr: unset
        const char* display;   // DISPLAY; nullptr: unset
        const char* option;    // nullptr: an interactive run
    };
    const Case cases[] = {
        {nullptr, nullptr, "silent=true"}, {"xcb", nullptr, "silent=true"}, {nullptr, nullptr, "waitapp=true"},
        {nullptr, nullptr, nullptr},       {"xcb", nullptr, nullptr},
        // A display that nobody serves counts as none.
        {"xcb", ":379", "silent=true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.platform ? c.platform : "(unset)") + " " + (c.display ? c.display : "(unset)") +
                     " " + (c.option ? c.option : "interactive"));
        uitest::TempFolder runtime, logs;
        QProcessEnvironment environment = uitest::KvUpdateEnvironment(sample, {runtime.Path(), logs.Path()});
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"}) {
            environment.remove(QString::fromLatin1(name));
        }
        if (c.platform != nullptr) {
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(c.platform));
        }
        if (c.display != nullptr) {
            environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
        }
        QProcess run;
        run.setProcessEnvironment(environment);
        run.start(QStringLiteral(KVUPDATE_PATH),
                  c.option != nullptr ? QStringList{QString::fromLatin1(c.option)} : QStringList{});
        ASSERT_TRUE(run.waitForFinished(30000));
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(run.exitCode(), 0);
        const std::string log = uitest::ReadDailyLog(logs.Path());
        const std::string err = run.readAllStandardError().toStdString();
        if (c.option != nullptr) {
            // One line, after its date and time: "yyyy-mm-dd hh:mm:ss " (20 characters).
            ASSERT_EQ(uitest::CountOccurrences(log, "\r\n"), 1) << log;
            const std::string line = "! Nie uruchomiono uaktualnienia: brak ekranu (";
            EXPECT_EQ(log.compare(20, line.size(), line), 0) << log;
            EXPECT_TRUE(log.ends_with(")\r\n")) << log;
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(log, "");
            ASSERT_EQ(uitest::CountOccurrences(err, "\n"), 1) << err;
            EXPECT_TRUE(err.starts_with("KvUpdate: brak ekranu (")) << err;
            EXPECT_NE(err.find("użyj polecenia \"kvtool update\"."), std::string::npos) << err;
        }
    }
}

// --- the runtime folder's fallback, /tmp/kvupdate-<uid>, squatted by another local user ---

// Runs KvUpdate with neither KVUPDATE_RUNTIME_DIR nor XDG_RUNTIME_DIR, so that it takes the fallback in /tmp. The
// fallback is the machine's real folder: a test that needs it skips itself when it exists already (some session of
// this user may be using it), and removes what it made.
class FallbackRuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        REVANTO_SKIP_WITHOUT_OTHER_USER();
        struct stat info {};
        if (::lstat(FallbackRuntimeDir().c_str(), &info) == 0) {
            GTEST_SKIP() << FallbackRuntimeDir() << " exists already; it is left alone";
        }
        uitest::FillInstallation(sample_);
        sample_.SaveRegistry();
        made_ = true;
    }
    void TearDown() override {
        if (made_) {
            std::error_code ignored;
            std::filesystem::remove_all(FallbackRuntimeDir(), ignored);
        }
    }

    // Starts KvUpdate on the fallback and waits for it to end; its standard error.
    std::string RunOnTheFallback(int& exitCode) {
        QProcessEnvironment environment = uitest::KvUpdateEnvironment(sample_, {"", logs_.Path()});
        environment.remove(QStringLiteral("KVUPDATE_RUNTIME_DIR"));
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        QProcess run;
        run.setProcessEnvironment(environment);
        run.start(QStringLiteral(KVUPDATE_PATH), {QStringLiteral("silent=true")});
        if (!run.waitForFinished(20000)) {
            run.kill();
            run.waitForFinished(10000);
            exitCode = -1;
            return "did not end by itself";
        }
        exitCode = run.exitCode();
        return run.readAllStandardError().toStdString();
    }

    fixtures::SampleInstallation sample_;
    uitest::TempFolder logs_;
    bool made_ = false;
};

TEST_F(FallbackRuntimeFolder, AFolderMadeFirstByAnotherUserIsRefusedWithAClearMessage) {
    const std::string folder = FallbackRuntimeDir().string();
    ASSERT_EQ(testing::RunAsOtherUser(
                  [&] { return ::mkdir(folder.c_str(), 0777) == 0 && ::chmod(folder.c_str(), 0777) == 0; }),
              0);

    int exitCode = 0;
    const std::string err = RunOnTheFallback(exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(err.find("Folder roboczy programu \"" + folder + "\" nie może być użyty: należy do innego użytkownika"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find(kAlreadyRunningMessage), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(folder));     // no lock file in the other user's folder
    EXPECT_EQ(uitest::ReadDailyLog(logs_.Path()), "");  // nothing else of the updater started
}

TEST_F(FallbackRuntimeFolder, ALinkInPlaceOfTheFolderIsRefused) {
    const std::string folder = FallbackRuntimeDir().string();
    const std::string target = (logs_.Path() / "ours").string();
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);  // would pass every check if the link were followed
    ASSERT_EQ(testing::RunAsOtherUser([&] { return ::symlink(target.c_str(), folder.c_str()) == 0; }), 0);

    int exitCode = 0;
    const std::string err = RunOnTheFallback(exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(err.find("jest dowiązaniem symbolicznym"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST_F(FallbackRuntimeFolder, AFolderOfOursWithAnotherModeIsRefusedAndAPrivateOneIsUsed) {
    const std::string folder = FallbackRuntimeDir().string();
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

    int exitCode = 0;
    std::string err = RunOnTheFallback(exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_NE(err.find("ma uprawnienia 0755 zamiast 0700"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    // Made private, the folder is used: the run takes the lock there and goes its way.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    QProcessEnvironment environment = uitest::KvUpdateEnvironment(sample_, {"", logs_.Path()});
    environment.remove(QStringLiteral("KVUPDATE_RUNTIME_DIR"));
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    QProcess run;
    run.setProcessEnvironment(environment);
    run.start(QStringLiteral(KVUPDATE_PATH));
    ASSERT_TRUE(run.waitForStarted(10000));
    EXPECT_TRUE(uitest::WaitForStartLines(logs_.Path(), 1)) << run.readAllStandardError().toStdString();
    EXPECT_TRUE(std::filesystem::exists(FallbackRuntimeDir() / SingleInstanceGuard::kLockFileName));
    run.kill();
    run.waitForFinished(10000);
}

}  // namespace
}  // namespace revanto
