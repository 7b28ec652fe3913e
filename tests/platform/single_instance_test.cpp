#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/kvtool_run.h"
#include "fixtures/other_user.h"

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

TEST_F(SingleInstanceTest, AFileInPlaceOfTheFolderIsRefused) {
    const std::filesystem::path notAFolder = dir_ / "file";
    std::ofstream(notAFolder) << "x";
    SingleInstanceGuard guard(notAFolder);
    EXPECT_FALSE(guard.Held());
    EXPECT_FALSE(guard.AnotherIsRunning());
    EXPECT_TRUE(guard.Refused());
    EXPECT_NE(guard.Problem().find("nie jest folderem"), std::string::npos) << guard.Problem();
}

TEST_F(SingleInstanceTest, AFolderThatCannotBeMadeMeansNoGuard) {
    // Its parent is missing: the lock file cannot be made, and the run goes on without the guard.
    SingleInstanceGuard guard(dir_ / "missing" / "runtime");
    EXPECT_FALSE(guard.Held());
    EXPECT_FALSE(guard.AnotherIsRunning());
    EXPECT_FALSE(guard.Refused());
}

TEST_F(SingleInstanceTest, ANewFolderIsPrivateWhateverTheUmask) {
    const mode_t saved = ::umask(0277);
    const RuntimeFolder folder = RuntimeFolder::Open(dir_ / "runtime", true, RuntimeFolder::Strictness::Private);
    ::umask(saved);
    EXPECT_TRUE(folder.Usable()) << folder.Problem();
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "runtime").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(SingleInstanceTest, TheFallbackMustBePrivateANamedFolderOnlyUnwritableByOthers) {
    const std::filesystem::path folder = dir_ / "runtime";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const RuntimeFolder strict = RuntimeFolder::Open(folder, false, RuntimeFolder::Strictness::Private);
    EXPECT_TRUE(strict.Refused());
    EXPECT_NE(strict.Problem().find("0755 zamiast 0700"), std::string::npos) << strict.Problem();
    // A folder that KVUPDATE_RUNTIME_DIR or XDG_RUNTIME_DIR names may be readable by others (mkdir -p makes 0755).
    EXPECT_TRUE(RuntimeFolder::Open(folder, false).Usable());
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    EXPECT_TRUE(RuntimeFolder::Open(folder, false).Refused());
    ASSERT_EQ(::chmod(folder.c_str(), 0757), 0);
    EXPECT_TRUE(RuntimeFolder::Open(folder, false).Refused());
    // The fallback in /tmp is held to the strict rule.
    EXPECT_EQ(FallbackRuntimeDir(), "/tmp/kvupdate-" + std::to_string(::geteuid()));
}

TEST_F(SingleInstanceTest, FilesAreReachedThroughTheCheckedFolder) {
    const RuntimeFolder folder = RuntimeFolder::Open(dir_, false);
    ASSERT_TRUE(folder.Usable());
    std::ofstream(dir_ / "probe") << "seen";
    EXPECT_EQ(folder.Reach("probe"), "/proc/self/fd/" + std::to_string(folder.Fd()) + "/probe");
    std::ifstream in(folder.Reach("probe"));
    std::string text;
    in >> text;
    EXPECT_EQ(text, "seen");
    // Missing and not to be created: neither usable nor refused.
    const RuntimeFolder missing = RuntimeFolder::Open(dir_ / "none", false);
    EXPECT_TRUE(missing.Missing());
    EXPECT_FALSE(missing.Refused());
}

// --- another local user, uid 65534, gets at the runtime folder first ---

// A folder like /tmp: everybody may create in it, nobody may remove what is another's (mode 1777).
class SquattedRuntimeFolder : public testing::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
        runtime_ = dir_ / ("kvupdate-" + std::to_string(::geteuid()));
    }

    // Files of the folder as they stand (names only).
    static std::vector<std::string> Names(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path runtime_;
};

TEST_F(SquattedRuntimeFolder, AFolderMadeByAnotherUserWhoHoldsTheLockIsRefusedNotTakenForASecondCopy) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    // The other user makes the folder first, open to all, and holds the lock in it for as long as we look.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const std::string folder = runtime_.string();
    const std::string lockFile = (runtime_ / SingleInstanceGuard::kLockFileName).string();
    const pid_t attacker = testing::StartAsOtherUser([&] {
        ::close(ready[0]);
        ::close(done[1]);
        if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0) {
            return false;
        }
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            return false;
        }
        const char byte = 'y';
        if (::write(ready[1], &byte, 1) != 1) {
            return false;
        }
        char ignored;
        return ::read(done[0], &ignored, 1) >= 0;  // holds the lock until the test is done
    });
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    {
        SingleInstanceGuard guard(runtime_);
        EXPECT_TRUE(guard.Refused());
        EXPECT_FALSE(guard.AnotherIsRunning());  // not "already running": the lock there tells nothing
        EXPECT_FALSE(guard.Held());
        EXPECT_NE(guard.Problem().find(runtime_.string()), std::string::npos) << guard.Problem();
        EXPECT_NE(guard.Problem().find("należy do innego użytkownika (uid 65534)"), std::string::npos)
            << guard.Problem();
    }
    // A second process of ours fares the same: refused, no guard at all.
    EXPECT_EQ(GuardInOtherProcess(runtime_), 2);
    struct stat info {};
    ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, testing::kOtherUid);  // the only file there is still the other user's
    EXPECT_EQ(Names(runtime_), std::vector<std::string>{SingleInstanceGuard::kLockFileName});

    ::close(done[1]);
    EXPECT_EQ(testing::WaitForOtherUser(attacker), 0);
}

TEST_F(SquattedRuntimeFolder, ASymbolicLinkInPlaceOfTheFolderIsNeverFollowed) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    // A folder of ours, private, that would pass every check if the link were followed.
    const std::filesystem::path ours = dir_ / "ours";
    ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);
    const std::string target = ours.string();
    const std::string link = runtime_.string();
    ASSERT_EQ(testing::RunAsOtherUser([&] { return ::symlink(target.c_str(), link.c_str()) == 0; }), 0);

    SingleInstanceGuard guard(runtime_);
    EXPECT_TRUE(guard.Refused());
    EXPECT_FALSE(guard.Held());
    EXPECT_NE(guard.Problem().find("dowiązaniem symbolicznym"), std::string::npos) << guard.Problem();
    EXPECT_TRUE(Names(ours).empty());  // no lock file made through the link
}

TEST_F(SquattedRuntimeFolder, AFolderOthersMayWriteIsRefusedAndALinkPlantedInItIsNeverWrittenThrough) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    // Our own folder, but with a mode that lets the other user in: it plants the lock file's name as a link to a
    // file that only root may write.
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(runtime_.c_str(), 0777), 0);
    const std::filesystem::path rootOnly = dir_ / "root-only";
    std::ofstream(rootOnly) << "root's own";
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0600), 0);
    const std::string target = rootOnly.string();
    const std::string planted = (runtime_ / SingleInstanceGuard::kLockFileName).string();
    ASSERT_EQ(testing::RunAsOtherUser([&] { return ::symlink(target.c_str(), planted.c_str()) == 0; }), 0);

    SingleInstanceGuard guard(runtime_);
    EXPECT_TRUE(guard.Refused());
    EXPECT_FALSE(guard.Held());
    EXPECT_NE(guard.Problem().find("(uprawnienia 0777)"), std::string::npos) << guard.Problem();
    std::ifstream in(rootOnly);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "root's own");
    struct stat info {};
    ASSERT_EQ(::stat(rootOnly.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // With the folder's mode mended (and the link still there), the lock file is never opened through the link.
    ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
    SingleInstanceGuard mended(runtime_);
    EXPECT_FALSE(mended.Refused());
    EXPECT_FALSE(mended.Held());
    ASSERT_EQ(::stat(rootOnly.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, static_cast<off_t>(std::string("root's own").size()));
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
