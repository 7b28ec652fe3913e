// The process list over a folder laid out as /proc is: numbered folders with "comm" and an "exe" link.

#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace revanto {
namespace {

namespace fs = std::filesystem;

TEST(ProcessList, NamesComeFromTheCommandNameAndTheExecutablesFileName) {
    const fs::path proc = fs::temp_directory_path() / ("revanto_proc_" + std::to_string(::getpid()));
    fs::remove_all(proc);
    auto process = [&](const std::string& pid, const std::string& comm, const std::string& exe) {
        fs::create_directories(proc / pid);
        if (!comm.empty()) {
            std::ofstream(proc / pid / "comm") << comm << "\n";
        }
        if (!exe.empty()) {
            fs::create_symlink(exe, proc / pid / "exe");
        }
    };
    process("1", "systemd", "/usr/lib/systemd/systemd");
    process("42", "Korvena.exe", "/usr/bin/wine64-preloader");             // a Windows program under a loader
    process("77", "KvUpdate", "/opt/Belmora/Korvena/KvUpdate (deleted)");  // replaced while it runs
    process("99", "", "");                                                 // ended while being looked at
    process("self", "not a process", "/bin/false");

    std::optional<std::vector<std::string>> names = RunningProcessNames(proc);
    fs::remove_all(proc);

    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"Korvena.exe", "KvUpdate", "KvUpdate", "systemd", "systemd",
                                                "wine64-preloader"}));
}

TEST(ProcessList, NoListWithoutTheProcessFolder) {
    EXPECT_EQ(RunningProcessNames("/nonexistent/proc"), std::nullopt);
}

TEST(ProcessList, TheRunningTestIsAmongTheRealProcesses) {
    std::optional<std::vector<std::string>> names = RunningProcessNames();
    ASSERT_TRUE(names);
    EXPECT_NE(std::find(names->begin(), names->end(), "process_list_test"), names->end());
}

}  // namespace
}  // namespace revanto
