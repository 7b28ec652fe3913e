// The KvUpdate process from start to end: hidden runs end by themselves, with exit code 0, after the window's
// final close (the log closed, "Close" sent to the wait application).

#include <gtest/gtest.h>

#include "env/installation.h"
#include "fixtures/fake_wait_app.h"
#include "kvupdate_process.h"
#include "platform/wait_app_link.h"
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

}  // namespace
}  // namespace revanto
