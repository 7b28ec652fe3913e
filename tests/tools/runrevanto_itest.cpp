// runrevanto, the restarter, as the updater starts it: a copy of the built program in a folder of its own beside a
// stand-in updater (a shell script that writes down how it was started), with the single-instance lock of a
// runtime folder of the test's own. The restart string arrives in the environment (KVUPDATE_RESTART_ARGUMENTS),
// never on a command line: another local user (uid 65534) looks at both processes' command lines.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/run_options.h"
#include "fixtures/local_update_server.h"
#include "fixtures/other_user.h"
#include "platform/single_instance.h"

extern char** environ;

namespace revanto {
namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& file, const std::string& text, mode_t mode) {
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

std::optional<std::string> ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A stand-in updater: writes its name and arguments, one a line, to started.txt beside itself, and the restart
// string of its environment to restart.txt. With `holdFile`, it then waits until that file exists, so that its
// command line can be looked at while it runs.
std::string StandIn(const std::string& marker, const std::string& holdFile = "") {
    std::string script = "#!/bin/sh\n# " + marker + "\nd=\"$(dirname \"$0\")\"\nprintf '%s' \"$" +
                         std::string(kRestartArgumentsVariable) + "\" > \"$d/restart.tmp\"\nprintf '%s\\n' \"" +
                         marker + "\" \"$@\" > \"$d/started.tmp\"\nmv \"$d/restart.tmp\" \"$d/restart.txt\"\n" +
                         "mv \"$d/started.tmp\" \"$d/started.txt\"\n";
    if (!holdFile.empty()) {
        script += "while [ ! -e '" + holdFile + "' ]; do sleep 0.05; done\n";
    }
    return script;
}

// The command line of a process as every local user may read it, NUL bytes shown as "|"; read by user 65534 and
// handed back through a pipe. std::nullopt when the other user could not read it.
std::optional<std::string> CommandLineSeenByAnotherUser(pid_t pid) {
    const std::string source = "/proc/" + std::to_string(pid) + "/cmdline";
    int seen[2];
    if (::pipe(seen) != 0) {
        return std::nullopt;
    }
    const pid_t child = testing::StartAsOtherUser([&] {
        ::close(seen[0]);
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            return false;
        }
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (char& c : text) {
            c = c == '\0' ? '|' : c;
        }
        return ::write(seen[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    });
    ::close(seen[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(seen[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(seen[0]);
    if (testing::WaitForOtherUser(child) != 0) {
        return std::nullopt;
    }
    return text;
}

// Whether user 65534 can read the environment of a process (it must not: the restart string is there).
bool EnvironmentReadableByAnotherUser(pid_t pid) {
    const std::string source = "/proc/" + std::to_string(pid) + "/environ";
    return testing::RunAsOtherUser([&] {
               std::ifstream in(source, std::ios::binary);
               std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
               return in.good() || !text.empty();
           }) == 0;
}

class Restarter : public ::testing::Test {
protected:
    Restarter()
        : folder_(testing::NewTempFolder("revanto-restart-")), runtime_(testing::NewTempFolder("revanto-runtime-")) {
        fs::copy_file(testing::ProgramBesideKvtool(KVTOOL_PATH, "runrevanto"), folder_ / "runrevanto");
        WriteText(folder_ / "KvUpdate", StandIn("old"), 0750);
    }
    ~Restarter() override {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        fs::remove_all(runtime_, ec);
    }

    // Starts runrevanto as the updater does: the restart string in its environment, no arguments (or the ones
    // given, as somebody might start it by hand). Returns its process id.
    pid_t Start(const std::string& restartString, const std::string& waitSeconds = "",
                const std::vector<std::string>& arguments = {}, const fs::path& runtime = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (!entry.starts_with("KVUPDATE_RUNTIME_DIR=") && !entry.starts_with("RUNREVANTO_WAIT_SECONDS=") &&
                !entry.starts_with(std::string(kRestartArgumentsVariable) + "=") &&
                !entry.starts_with(std::string(kNewUpdaterFolderVariable) + "=")) {
                env.push_back(entry);
            }
        }
        if (!newUpdaterFolder_.empty()) {
            env.push_back(std::string(kNewUpdaterFolderVariable) + "=" + newUpdaterFolder_.string());
        }
        env.push_back("KVUPDATE_RUNTIME_DIR=" + (runtime.empty() ? runtime_ : runtime).string());
        if (!waitSeconds.empty()) {
            env.push_back("RUNREVANTO_WAIT_SECONDS=" + waitSeconds);
        }
        env.push_back(std::string(kRestartArgumentsVariable) + "=" + restartString);
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const std::string program = (folder_ / "runrevanto").string();
        std::vector<std::string> texts = arguments;
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (std::string& t : texts) {
            argv.push_back(t.data());
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        return pid;
    }
    static int Wait(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::optional<std::string> Started() const { return ReadText(folder_ / "started.txt"); }
    std::optional<std::string> RestartString() const { return ReadText(folder_ / "restart.txt"); }

    fs::path folder_;
    fs::path runtime_;
    fs::path newUpdaterFolder_;  // passed as KVUPDATE_NEW_UPDATER_FOLDER when set
};

TEST_F(Restarter, PutsTheNewUpdaterInPlaceAndStartsItWithTheRestartStringInItsEnvironment) {
    WriteText(folder_ / "KvUpdate.new", StandIn("new"), 0644);

    EXPECT_EQ(Wait(Start("wait=true internet=off force=true folder=A91C  runkey=K-1  ")), 0);

    EXPECT_EQ(Started(), "new\n");  // no arguments
    EXPECT_EQ(RestartString(), "wait=true internet=off force=true folder=A91C  runkey=K-1  ");
    EXPECT_FALSE(fs::exists(folder_ / "KvUpdate.new"));
    EXPECT_EQ(ReadText(folder_ / "KvUpdate"), StandIn("new"));
    // The program keeps the permissions of the one it replaced.
    EXPECT_EQ(fs::status(folder_ / "KvUpdate").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
}

// The updater lies outside the installation folder (under /usr/lib, say): its own library put KvUpdate.new into the
// installation folder, which the updater names. The new updater is copied over the old one, keeping its permission
// bits, removed from the installation folder, and started; the variable is not passed on.
TEST_F(Restarter, TakesTheNewUpdaterFromTheInstallationFolderTheUpdaterNames) {
    const fs::path installation = testing::NewTempFolder("revanto-installation-");
    const std::string fresh =
        StandIn("new") + "printf '%s' \"${" + std::string(kNewUpdaterFolderVariable) + "-unset}\" > \"$d/folder.txt\"\n";
    WriteText(installation / "KvUpdate.new", fresh, 0644);
    newUpdaterFolder_ = installation;

    EXPECT_EQ(Wait(Start("wait=true   folder=A91C  runkey=K-2  ")), 0);

    EXPECT_EQ(Started(), "new\n");
    EXPECT_EQ(RestartString(), "wait=true   folder=A91C  runkey=K-2  ");
    EXPECT_EQ(ReadText(folder_ / "KvUpdate"), fresh);
    EXPECT_EQ(fs::status(folder_ / "KvUpdate").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
    EXPECT_FALSE(fs::exists(installation / "KvUpdate.new"));
    EXPECT_EQ(ReadText(folder_ / "folder.txt"), "unset");
    // Nothing else is left behind in either folder.
    EXPECT_TRUE(fs::is_empty(installation));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"KvUpdate", "folder.txt", "restart.txt", "runrevanto", "started.txt"}));
    fs::remove_all(installation);
}

TEST_F(Restarter, WithoutANewUpdaterStartsTheOldOne) {
    EXPECT_EQ(Wait(Start("wait=true   folder=A91C  runkey=  ")), 0);

    EXPECT_EQ(Started(), "old\n");
    EXPECT_EQ(RestartString(), "wait=true   folder=A91C  runkey=  ");
}

TEST_F(Restarter, ArgumentsOfItsOwnCommandLineArePassedOnSplitAtBlanksEmptyPiecesDropped) {
    EXPECT_EQ(Wait(Start("wait=true   folder=A91C  runkey=K  ", "", {"folder=X  force=true ", "", " internet=off"})),
              0);

    EXPECT_EQ(Started(), "old\nfolder=X\nforce=true\ninternet=off\n");
    EXPECT_EQ(RestartString(), "wait=true   folder=A91C  runkey=K  ");
}

TEST_F(Restarter, TheRunKeyIsOnNoCommandLineThatAnotherUserCanRead) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    const fs::path release = folder_ / "release";
    WriteText(folder_ / "KvUpdate.new", StandIn("new", release.string()), 0644);
    auto updater = std::make_unique<SingleInstanceGuard>(runtime_);
    ASSERT_TRUE(updater->Held());

    const std::string restart = "wait=true internet=off force=true folder=F-7  runkey=RK-SECRET-42  ";
    const pid_t pid = Start(restart);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // runrevanto waits for the updater: its command line holds nothing of the string, its environment is closed.
    const std::optional<std::string> waiting = CommandLineSeenByAnotherUser(pid);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(*waiting, (folder_ / "runrevanto").string() + "|");
    EXPECT_EQ(waiting->find("runkey"), std::string::npos);
    EXPECT_FALSE(EnvironmentReadableByAnotherUser(pid));

    updater.reset();  // the updater ends; runrevanto becomes the new updater (exec: the same process)
    for (int i = 0; i < 200 && !Started(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(Started(), "new\n");
    const std::optional<std::string> restarted = CommandLineSeenByAnotherUser(pid);
    ASSERT_TRUE(restarted.has_value());
    EXPECT_EQ(*restarted, "/bin/sh|" + (folder_ / "KvUpdate").string() + "|");
    EXPECT_EQ(restarted->find("RK-SECRET-42"), std::string::npos);
    EXPECT_FALSE(EnvironmentReadableByAnotherUser(pid));
    // And the options still arrive, whole.
    EXPECT_EQ(RestartString(), restart);

    WriteText(release, "", 0644);
    EXPECT_EQ(Wait(pid), 0);
}

TEST_F(Restarter, ARuntimeFolderOfAnotherUserIsRefusedAndNothingChanges) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    // A folder like /tmp, where the other user made the runtime folder first (and holds no lock in it: the
    // updater would seem to have ended at once).
    const fs::path shared = testing::NewTempFolder("revanto-shared-");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path squatted = shared / "kvupdate-0";
    const std::string folder = squatted.string();
    ASSERT_EQ(testing::RunAsOtherUser([&] { return ::mkdir(folder.c_str(), 0700) == 0; }), 0);
    WriteText(folder_ / "KvUpdate.new", StandIn("new"), 0644);

    EXPECT_EQ(Wait(Start("wait=true   folder=X  runkey=K  ", "1", {}, squatted)), 1);

    EXPECT_EQ(Started(), std::nullopt);
    EXPECT_EQ(ReadText(folder_ / "KvUpdate"), StandIn("old"));
    EXPECT_TRUE(fs::exists(folder_ / "KvUpdate.new"));
    fs::remove_all(shared);
}

TEST_F(Restarter, WaitsUntilTheUpdaterHasEnded) {
    WriteText(folder_ / "KvUpdate.new", StandIn("new"), 0644);
    auto updater = std::make_unique<SingleInstanceGuard>(runtime_);
    ASSERT_TRUE(updater->Held());

    const pid_t pid = Start("wait=true   folder=X  runkey=K  ");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Started(), std::nullopt);
    EXPECT_TRUE(fs::exists(folder_ / "KvUpdate.new"));

    updater.reset();  // the updater ends
    EXPECT_EQ(Wait(pid), 0);
    EXPECT_EQ(Started(), "new\n");
    EXPECT_EQ(RestartString(), "wait=true   folder=X  runkey=K  ");
}

TEST_F(Restarter, GivesUpWithoutChangingAnythingWhenTheUpdaterDoesNotEnd) {
    WriteText(folder_ / "KvUpdate.new", StandIn("new"), 0644);
    SingleInstanceGuard updater(runtime_);
    ASSERT_TRUE(updater.Held());

    EXPECT_EQ(Wait(Start("wait=true   folder=X  runkey=K  ", "1")), 1);

    EXPECT_EQ(Started(), std::nullopt);
    EXPECT_EQ(ReadText(folder_ / "KvUpdate"), StandIn("old"));
    EXPECT_TRUE(fs::exists(folder_ / "KvUpdate.new"));
}

}  // namespace
}  // namespace revanto
