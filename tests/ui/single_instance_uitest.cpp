// The guard against a second running copy, with two real KvUpdate processes.

#include <gtest/gtest.h>

#include "kvupdate_process.h"
#include "platform/single_instance.h"
#include "ui_support.h"

namespace revanto {
namespace {

using uitest::CountOccurrences;
using uitest::kStartLine;
using uitest::ReadDailyLog;

TEST(SingleInstance, SecondCopyShowsTheMessageEndsWithZeroAndLeavesTheFirstAlone) {
    fixtures::SampleInstallation sample;
    uitest::FillInstallation(sample);
    sample.SaveRegistry();
    uitest::TempFolder runtime, logs;
    const uitest::KvUpdateFolders folders{runtime.Path(), logs.Path()};

    QProcess first;
    uitest::StartKvUpdate(first, sample, folders);
    ASSERT_TRUE(first.waitForStarted(10000));
    ASSERT_TRUE(uitest::WaitForStartLines(logs.Path(), 1)) << first.readAllStandardError().toStdString();

    // Twice, so that the first refusal is seen to leave the guard as it was.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QProcess second;
        uitest::StartKvUpdate(second, sample, folders);
        ASSERT_TRUE(second.waitForFinished(20000));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_EQ(second.readAllStandardError().toStdString(), std::string(kAlreadyRunningMessage) + "\n");
        EXPECT_EQ(second.readAllStandardOutput().toStdString(), "");
    }

    // The first still runs, and the second wrote nothing to the log.
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(CountOccurrences(ReadDailyLog(logs.Path()), kStartLine), 1);

    // However the first ends, the guard goes with it: the next start runs.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(10000));
    QProcess next;
    uitest::StartKvUpdate(next, sample, folders);
    ASSERT_TRUE(next.waitForStarted(10000));
    EXPECT_TRUE(uitest::WaitForStartLines(logs.Path(), 2));
    EXPECT_EQ(next.state(), QProcess::Running);
    next.kill();
    next.waitForFinished(10000);
}

}  // namespace
}  // namespace revanto
