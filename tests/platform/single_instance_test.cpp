#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures/kvtool_run.h"

namespace revanto {
namespace {

// What a second process sees when it tries the guard: 0 it took it, 1 another copy runs, 2 no guard at all.
int GuardInOtherProcess(const std::filesystem::path& runtimeDir) {
    const pid_t child = ::fork();
    if (child == 0) {
        SingleInstanceGuard guard(runtimeDir);
        ::_exit(guard.AnotherIsRunning() ? 1 : guard.Held() ? 0 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SingleInstanceTest : public testing::ScratchFolder {};

TEST_F(SingleInstanceTest, SecondProcessCannotTakeTheGuard) {
    {
        SingleInstanceGuard first(dir_);
        ASSERT_TRUE(first.Held());
        EXPECT_FALSE(first.AnotherIsRunning());
        EXPECT_TRUE(std::filesystem::exists(dir_ / "KvUpdate.exe.lock"));
        EXPECT_EQ(GuardInOtherProcess(dir_), 1);
        // The first copy is undisturbed and still holds it.
        EXPECT_TRUE(first.Held());
        EXPECT_EQ(GuardInOtherProcess(dir_), 1);
    }
    // Released with the first copy.
    EXPECT_EQ(GuardInOtherProcess(dir_), 0);
}

TEST_F(SingleInstanceTest, ReleasedWhenTheHolderDies) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        SingleInstanceGuard guard(dir_);
        const char byte = guard.Held() ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
        ::pause();  // killed below, without any clean-up of its own
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');
    {
        SingleInstanceGuard second(dir_);
        EXPECT_TRUE(second.AnotherIsRunning());
        EXPECT_FALSE(second.Held());
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    SingleInstanceGuard third(dir_);
    EXPECT_TRUE(third.Held());
}

TEST_F(SingleInstanceTest, CreatesAMissingRuntimeFolder) {
    const std::filesystem::path runtime = dir_ / "runtime";
    SingleInstanceGuard guard(runtime);
    EXPECT_TRUE(guard.Held());
    EXPECT_EQ(std::filesystem::status(runtime).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(SingleInstanceTest, NoLockFileMeansNoGuard) {
    // The runtime "folder" is a file: the lock file cannot be made, and the run goes on.
    const std::filesystem::path notAFolder = dir_ / "file";
    std::ofstream(notAFolder) << "x";
    SingleInstanceGuard guard(notAFolder);
    EXPECT_FALSE(guard.Held());
    EXPECT_FALSE(guard.AnotherIsRunning());
}

TEST(UserRuntimeDir, OverrideThenXdgThenTmp) {
    const char* savedOverride = std::getenv("KVUPDATE_RUNTIME_DIR");
    const char* savedXdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string keepOverride = savedOverride ? savedOverride : "";
    const std::string keepXdg = savedXdg ? savedXdg : "";

    ::setenv("KVUPDATE_RUNTIME_DIR", "/tmp/override", 1);
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(UserRuntimeDir(), "/tmp/override");
    ::setenv("KVUPDATE_RUNTIME_DIR", "", 1);
    EXPECT_EQ(UserRuntimeDir(), "/run/user/1000");
    ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_EQ(UserRuntimeDir(), "/tmp/kvupdate-" + std::to_string(::getuid()));
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("KVUPDATE_RUNTIME_DIR");
    EXPECT_EQ(UserRuntimeDir(), "/tmp/kvupdate-" + std::to_string(::getuid()));

    savedOverride ? ::setenv("KVUPDATE_RUNTIME_DIR", keepOverride.c_str(), 1) : ::unsetenv("KVUPDATE_RUNTIME_DIR");
    savedXdg ? ::setenv("XDG_RUNTIME_DIR", keepXdg.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace revanto
