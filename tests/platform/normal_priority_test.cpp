// The launcher keeps the priority of the thread that made it: threads it makes and programs started through it
// run at that priority although the thread that asks for them has lowered its own.

#include "platform/normal_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell_open.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int ThreadNice() {
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

void LowerThisThread(int steps) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), ThreadNice() + steps);
}

// The nice value a program started by `start` reports (the `nice` command, written to a file).
int NiceOfStartedProgram(const std::function<bool(const fs::path&, const std::vector<std::string>&)>& start) {
    const fs::path folder = fs::temp_directory_path() / ("normal-priority-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path mark = folder / "nice";
    fs::remove(mark);
    const std::string script = "nice > '" + mark.string() + ".part' && mv '" + mark.string() + ".part' '" +
                               mark.string() + "'";
    EXPECT_TRUE(start("/bin/sh", {"-c", script}));
    for (int i = 0; i < 250 && !fs::exists(mark); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    int nice = -100;
    std::ifstream(mark) >> nice;
    fs::remove_all(folder);
    return nice;
}

TEST(NormalPriorityLauncherTest, ThreadsAndProgramsKeepTheLaunchersPriorityNotTheLoweredCallers) {
    const int normal = ThreadNice();
    ASSERT_LT(normal, 17) << "the test needs room to lower a thread";
    NormalPriorityLauncher launcher;

    int madeThreadNice = -100;
    int directThreadNice = -100;
    int launchedProgramNice = -100;
    int directProgramNice = -100;
    std::thread worker([&] {
        LowerThisThread(2);
        std::thread made = launcher.StartThread([&] { madeThreadNice = ThreadNice(); });
        made.join();
        std::thread direct([&] { directThreadNice = ThreadNice(); });
        direct.join();
        launchedProgramNice = NiceOfStartedProgram([&](const fs::path& program, const std::vector<std::string>& args) {
            bool started = false;
            launcher.Run([&] { started = StartProgram(program, args); });
            return started;
        });
        directProgramNice = NiceOfStartedProgram(
            [](const fs::path& program, const std::vector<std::string>& args) { return StartProgram(program, args); });
    });
    worker.join();

    EXPECT_EQ(madeThreadNice, normal);
    EXPECT_EQ(launchedProgramNice, normal);
    // Without the launcher both inherit the lowered priority: what the launcher is for.
    EXPECT_EQ(directThreadNice, normal + 2);
    EXPECT_EQ(directProgramNice, normal + 2);
}

TEST(NormalPriorityLauncherTest, RunWaitsForTheTaskAndPassesItsExceptionOn) {
    NormalPriorityLauncher launcher;
    std::thread::id ranOn;
    launcher.Run([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_THROW(launcher.Run([] { throw std::runtime_error("refused"); }), std::runtime_error);
    // The launcher still works after a task threw.
    int value = 0;
    launcher.Run([&] { value = 7; });
    EXPECT_EQ(value, 7);
}

TEST(NormalPriorityLauncherTest, WithoutALauncherTheThreadIsMadeHere) {
    bool ran = false;
    std::thread t = StartThreadAtNormalPriority(nullptr, [&] { ran = true; });
    t.join();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace revanto
