/*
 * Tests mask-based deletion in a scratch folder. It covers * and ? patterns, with "*.*" matching
 * names without a dot, and matched folders removed with everything inside. Symbolic links are
 * removed but never followed. The last test shows that DeleteAbandonedFolders keeps folders
 * claimed by a live run through an open directory descriptor. It also keeps folders whose claim
 * file names another machine, and recent unclaimed ones. It removes folders of dead runs and
 * unclaimed folders older than the age limit. Touch creates a one-byte file together with any
 * missing parent folders.
 */
#include "platform/delete_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fixtures/kvtool_run.h"

namespace revanto {
namespace {

class DeleteTreeTest : public testing::ScratchFolder {
protected:
    void Touch(const std::filesystem::path& relative) {
        std::filesystem::create_directories((dir_ / relative).parent_path());
        std::ofstream(dir_ / relative) << "x";
    }
};

TEST_F(DeleteTreeTest, MaskThatMatchesNothing) {
    Touch("other/file");
    // A mask that matches nothing counts as success, and so does a mask whose folder does not
    // exist.
    EXPECT_TRUE(DeleteTree(dir_ / "kvupdateapp_*"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "other" / "file"));
    EXPECT_TRUE(DeleteTree(dir_ / "no-such-folder" / "kvupdateapp_*"));
}

TEST_F(DeleteTreeTest, RemovesMatchingFoldersWithEverythingInside) {
    Touch("kvupdateapp_1abc/0/FILES");
    Touch("kvupdateapp_1abc/0/$$$0");
    Touch("kvupdateapp_1abc/1/deep/er/file.txt");
    Touch("kvupdateapp_1abc/.hidden");
    Touch("kvupdateapp_2xyz/...dots.../x");
    // A plain file matched by the mask is removed like a folder; kvupdateapX_keep differs by one
    // character and must stay.
    Touch("kvupdateapp_file");
    Touch("kvupdateapX_keep/file");
    Touch("keep.txt");
    // A read-only file inside a matched folder must not stop its removal.
    std::filesystem::permissions(dir_ / "kvupdateapp_1abc" / "0" / "FILES", std::filesystem::perms::owner_read);
    EXPECT_TRUE(DeleteTree(dir_ / "kvupdateapp_*"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "kvupdateapp_1abc"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "kvupdateapp_2xyz"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "kvupdateapp_file"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "kvupdateapX_keep" / "file"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "keep.txt"));
}

TEST_F(DeleteTreeTest, PatternsAsWindowsReadsThem) {
    Touch("a/noext");
    Touch("a/one.txt");
    Touch("a/two.log");
    EXPECT_TRUE(DeleteTree(dir_ / "a" / "*.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a" / "one.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "a" / "two.log"));
    EXPECT_TRUE(DeleteTree(dir_ / "a" / "tw?.log"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a" / "two.log"));
    // "*.*" is every name, also one without a dot.
    EXPECT_TRUE(DeleteTree(dir_ / "a" / "*.*"));
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "a"));
}

TEST_F(DeleteTreeTest, SymbolicLinksAreRemovedNeverFollowed) {
    Touch("outside/precious.txt");
    Touch("kvupdateapp_1/0/FILES");
    std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "kvupdateapp_1" / "0" / "link");
    std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "kvupdateapp_link");
    std::filesystem::create_symlink(dir_ / "outside" / "precious.txt", dir_ / "kvupdateapp_1" / "file-link");
    EXPECT_TRUE(DeleteTree(dir_ / "kvupdateapp_*"));
    // symlink_status checks the link itself; the target folder and file outside must survive.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "kvupdateapp_1")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "kvupdateapp_link")));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "outside" / "precious.txt"));
}

// Runs that share a program folder: the clean-up removes only what no live run works in. A folder claimed on this
// machine by a run that has died goes at once; one claimed elsewhere (another workstation) stays for the day.
TEST_F(DeleteTreeTest, OnlyFoldersThatNoLiveRunWorksInAreRemoved) {
    namespace fs = std::filesystem;
    // Opens a folder as a directory descriptor; a claim lasts as long as the descriptor stays open
    // in a live process.
    const auto open = [&](const std::string& name) { return ::open((dir_ / name).c_str(), O_RDONLY | O_DIRECTORY); };
    for (const char* name : {"kvupdateapp_live", "kvupdateapp_dead", "kvupdateapp_other", "kvupdateapp_old",
                             "kvupdateapp_oldlive", "kvupdateapp_new", "unrelated"}) {
        Touch(std::string(name) + "/0/FILES");
    }
    const int live = open("kvupdateapp_live");
    ASSERT_TRUE(ClaimWorkingFolder(live));
    const int oldLive = open("kvupdateapp_oldlive");
    ASSERT_TRUE(ClaimWorkingFolder(oldLive));
    // A run killed in the middle: its claim stays, its lock went with the process.
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = open("kvupdateapp_dead");
        ::_exit(ClaimWorkingFolder(fd) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    // A claim file naming a different boot marks the folder as claimed on another machine, so it
    // is kept although no lock is held here.
    std::ofstream(dir_ / "kvupdateapp_other" / kClaimFileName) << "another-machine-boot\n";
    // Forty-eight hours exceeds the 24-hour limit: kvupdateapp_old has no claim and goes,
    // kvupdateapp_oldlive is held by a live claim and stays, and unrelated lies outside the mask.
    const auto twoDaysAgo = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(dir_ / "kvupdateapp_old", twoDaysAgo);
    fs::last_write_time(dir_ / "kvupdateapp_oldlive", twoDaysAgo);
    fs::last_write_time(dir_ / "unrelated", twoDaysAgo);

    // Exactly kvupdateapp_dead and kvupdateapp_old are removed, giving 2.
    EXPECT_EQ(DeleteAbandonedFolders(dir_ / "kvupdateapp_*", std::chrono::hours(24)), 2);

    EXPECT_TRUE(fs::exists(dir_ / "kvupdateapp_live" / "0" / "FILES"));
    EXPECT_FALSE(fs::exists(dir_ / "kvupdateapp_dead"));
    EXPECT_TRUE(fs::exists(dir_ / "kvupdateapp_other" / "0" / "FILES"));
    EXPECT_FALSE(fs::exists(dir_ / "kvupdateapp_old"));
    EXPECT_TRUE(fs::exists(dir_ / "kvupdateapp_oldlive" / "0" / "FILES"));
    EXPECT_TRUE(fs::exists(dir_ / "kvupdateapp_new" / "0" / "FILES")) << "made a moment ago, not yet claimed";
    EXPECT_TRUE(fs::exists(dir_ / "unrelated"));

    // Once its run ends, a folder claimed here goes too.
    ::close(live);
    ::close(oldLive);
    // With the descriptors closed, the two claims held by this process end, so kvupdateapp_live
    // and kvupdateapp_oldlive are removed: 2 more.
    EXPECT_EQ(DeleteAbandonedFolders(dir_ / "kvupdateapp_*", std::chrono::hours(24)), 2);
    EXPECT_FALSE(fs::exists(dir_ / "kvupdateapp_live"));
    EXPECT_FALSE(fs::exists(dir_ / "kvupdateapp_oldlive"));
}

}  // namespace
}  // namespace revanto
