// runrevanto, the restarter, as the updater starts it: a copy of the built program in a folder of its own beside a
// stand-in updater (a shell script that writes down how it was started), with the single-instance lock of a
// runtime folder of the test's own.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/local_update_server.h"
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

// A stand-in updater: writes its name and arguments, one a line, to started.txt beside itself.
std::string StandIn(const std::string& marker) {
    return "#!/bin/sh\n# " + marker + "\nprintf '%s\\n' \"" + marker +
           "\" \"$@\" > \"$(dirname \"$0\")/started.txt\"\n";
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

    // Starts runrevanto with one argument, as the updater does; returns its process id.
    pid_t Start(const std::string& argument, const std::string& waitSeconds = "") {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (!entry.starts_with("KVUPDATE_RUNTIME_DIR=") && !entry.starts_with("RUNREVANTO_WAIT_SECONDS=")) {
                env.push_back(entry);
            }
        }
        env.push_back("KVUPDATE_RUNTIME_DIR=" + runtime_.string());
        if (!waitSeconds.empty()) {
            env.push_back("RUNREVANTO_WAIT_SECONDS=" + waitSeconds);
        }
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const std::string program = (folder_ / "runrevanto").string();
        std::string arg = argument;
        char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        return pid;
    }
    static int Wait(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::optional<std::string> Started() const { return ReadText(folder_ / "started.txt"); }

    fs::path folder_;
    fs::path runtime_;
};

TEST_F(Restarter, PutsTheNewUpdaterInPlaceAndStartsItWithTheGivenArguments) {
    WriteText(folder_ / "KvUpdate.new", StandIn("new"), 0644);

    EXPECT_EQ(Wait(Start("wait=true internet=off force=true folder=A91C  runkey=K-1  ")), 0);

    EXPECT_EQ(Started(), "new\nwait=true\ninternet=off\nforce=true\nfolder=A91C\nrunkey=K-1\n");
    EXPECT_FALSE(fs::exists(folder_ / "KvUpdate.new"));
    EXPECT_EQ(ReadText(folder_ / "KvUpdate"), StandIn("new"));
    // The program keeps the permissions of the one it replaced.
    EXPECT_EQ(fs::status(folder_ / "KvUpdate").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
}

TEST_F(Restarter, WithoutANewUpdaterStartsTheOldOneAndDropsEmptyPieces) {
    EXPECT_EQ(Wait(Start("wait=true   folder=A91C  runkey=  ")), 0);

    EXPECT_EQ(Started(), "old\nwait=true\nfolder=A91C\nrunkey=\n");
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
    EXPECT_EQ(Started(), "new\nwait=true\nfolder=X\nrunkey=K\n");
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
