#include "platform/delete_tree.h"

#include <gtest/gtest.h>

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
    Touch("kvupdateapp_file");
    Touch("kvupdateapX_keep/file");
    Touch("keep.txt");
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
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "kvupdateapp_1")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "kvupdateapp_link")));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "outside" / "precious.txt"));
}

}  // namespace
}  // namespace revanto
