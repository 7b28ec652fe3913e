// Starting programs and opening documents: a program the updater means to start is started by its full path; a
// document goes to the desktop's opener and is never executed, even when another user has made it executable.

#include "platform/shell_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/kvtool_run.h"
#include "fixtures/other_user.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitForFile(const fs::path& file, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void WriteScript(const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body;
    fs::permissions(file, static_cast<fs::perms>(0755), fs::perm_options::replace);
}

class ShellOpenTest : public testing::ScratchFolder {
protected:
    // A stand-in for xdg-open that writes down the argument it got.
    fs::path RecordingOpener() {
        const fs::path opener = dir_ / "opener";
        WriteScript(opener, "printf '%s' \"$1\" > '" + (dir_ / "opened.tmp").string() + "' && mv '" +
                                (dir_ / "opened.tmp").string() + "' '" + (dir_ / "opened").string() + "'\n");
        return opener;
    }
};

TEST_F(ShellOpenTest, AProgramIsStartedByItsFullPathOnlyWithTheEnvironmentGiven) {
    const fs::path program = dir_ / "program";
    const fs::path out = dir_ / "out";
    WriteScript(program, "printf '%s|%s|%s' \"$1\" \"$KV_TEST_ADDED\" \"$HOME\" > '" + out.string() + ".tmp' && mv '" +
                             out.string() + ".tmp' '" + out.string() + "'\n");
    ::setenv("KV_TEST_ADDED", "inherited", 1);
    EXPECT_TRUE(StartProgram(program, {"arg"}, {{"KV_TEST_ADDED", "added"}}));
    ::unsetenv("KV_TEST_ADDED");
    ASSERT_TRUE(WaitForFile(out));
    const char* home = std::getenv("HOME");
    EXPECT_EQ(ReadText(out), "arg|added|" + std::string(home != nullptr ? home : ""));

    // A name without a folder is never looked up in PATH, nor a relative path resolved.
    EXPECT_FALSE(StartProgram("sh", {"-c", "true"}));
    EXPECT_FALSE(StartProgram(fs::path("relative") / "program"));
    EXPECT_FALSE(StartProgram(dir_ / "missing"));
}

TEST_F(ShellOpenTest, ADocumentGoesToTheOpenerAndIsNeverExecuted) {
    const fs::path marker = dir_ / "executed";
    const fs::path document = dir_ / "20240305141502abcd.pdf";
    WriteScript(document, "touch '" + marker.string() + "'\n");  // executable, as if a program

    EXPECT_TRUE(OpenDocument(document, RecordingOpener()));
    ASSERT_TRUE(WaitForFile(dir_ / "opened"));
    EXPECT_EQ(ReadText(dir_ / "opened"), document.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker));

    // Only regular files are handed on; a link or a folder is not a document.
    fs::create_symlink(document, dir_ / "link.pdf");
    EXPECT_FALSE(OpenDocument(dir_ / "link.pdf", RecordingOpener()));
    EXPECT_FALSE(OpenDocument(dir_, RecordingOpener()));
    EXPECT_FALSE(OpenDocument(dir_ / "missing.pdf", RecordingOpener()));
}

TEST_F(ShellOpenTest, TheDesktopOpenerIsTakenFromTheSystemsFoldersNotFromPath) {
    const fs::path opener = DesktopOpener();
    EXPECT_EQ(opener.filename(), "xdg-open");
    EXPECT_TRUE(opener == "/usr/local/bin/xdg-open" || opener == "/usr/bin/xdg-open" || opener == "/bin/xdg-open")
        << opener;
    // A PATH that puts another user's folder first changes nothing.
    const char* saved = std::getenv("PATH");
    const std::string keep = saved != nullptr ? saved : "";
    WriteScript(dir_ / "xdg-open", "exit 0\n");
    ::setenv("PATH", (dir_.string() + ":" + keep).c_str(), 1);
    EXPECT_EQ(DesktopOpener(), opener);
    ::setenv("PATH", keep.c_str(), 1);
}

TEST_F(ShellOpenTest, AnExecutablePlantedByAnotherUserAsADocumentIsNeverRun) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    // A folder everybody may write to, such as a shared TEMP; the other user plants an executable "document".
    const fs::path shared = dir_ / "TEMP";
    fs::create_directory(shared);
    fs::permissions(shared, static_cast<fs::perms>(0777), fs::perm_options::replace);
    fs::permissions(dir_, static_cast<fs::perms>(0755), fs::perm_options::replace);
    const fs::path document = shared / "20240305141502abcd.pdf";
    const std::string plant = document.string();
    const std::string mark = (shared / "ran-as").string();
    ASSERT_EQ(testing::RunAsOtherUser([&] {
                  std::ofstream(plant) << "#!/bin/sh\nid -u > '" << mark << "'\n";
                  return ::chmod(plant.c_str(), 0755) == 0;
              }),
              0);

    EXPECT_TRUE(OpenDocument(document, RecordingOpener()));
    ASSERT_TRUE(WaitForFile(dir_ / "opened"));
    EXPECT_EQ(ReadText(dir_ / "opened"), document.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(mark)) << "the planted program ran as " << ReadText(mark);
}

}  // namespace
}  // namespace revanto
