/*
 * Exercises functions that open, create and replace files and folders only beneath an open Folder
 * handle. Each test makes a fresh mkdtemp root holding "base", the confined folder, and "outside",
 * then checks which relative paths succeed and which fail with which errno. Failures arrive as
 * ConfinedFileError; CodeOf turns them into numbers so tables of cases can be checked in one loop.
 * Further tests cover exact modes under a restrictive umask, replacement that never writes through
 * symbolic or hard links, private and shared folder checks, and, where a second user exists, names
 * planted or swapped by that user during writing.
 */
#include "platform/confined_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/other_user.h"
#include "platform/stream.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// B turns text into the byte vector that ReplaceFileAt takes and ReadAllBytes returns.
Bytes B(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

std::string ReadText(const fs::path& file) {
    const Bytes b = ReadFileBytes(file);
    return std::string(b.begin(), b.end());
}

void WriteText(const fs::path& file, std::string_view text) {
    WriteFileBytes(file, text.data(), text.size());
}

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    // lstat, not stat, so a link reports its own mode instead of its target's.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A fresh folder "base" (the confined folder) beside "outside", which nothing may reach.
class ConfinedFiles : public ::testing::Test {
protected:
    ConfinedFiles() {
        // mkdtemp replaces the XXXXXX in this array in place with a unique suffix and creates the
        // folder.
        char pattern[] = "/tmp/revanto_confined_XXXXXX";
        root_ = ::mkdtemp(pattern);
        fs::create_directories(root_ / "base");
        fs::create_directories(root_ / "outside");
        // base_ is opened once per test and is the anchor every relative path below is resolved
        // against.
        base_ = Folder::Open(root_ / "base");
    }
    ~ConfinedFiles() override {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root_;
    Folder base_;
};

// Returns 0 when the action completes and the error's code when it throws ConfinedFileError; any
// other exception passes through to the test.
int CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ConfinedFileError& e) {
        return e.Code();
    }
    return 0;
}

TEST_F(ConfinedFiles, FoldersAreReachedOnlyBeneathAndWithoutLinks) {
    fs::create_directories(root_ / "base" / "a" / "b");
    fs::create_directory_symlink(root_ / "outside", root_ / "base" / "out");
    fs::create_directory_symlink("a", root_ / "base" / "inside-link");
    WriteText(root_ / "base" / "file", "x");
    struct Case {
        const char* relative;
        int code;  // 0: opens
    };
    // Expected results: any link on the way gives ELOOP, escaping upward or by an absolute path
    // gives EXDEV, a missing name ENOENT, a regular file ENOTDIR.
    const Case cases[] = {
        {"a/b", 0},
        {"a", 0},
        {"", 0},
        {".", 0},
        {"out", ELOOP},
        {"out/x", ELOOP},
        {"inside-link", ELOOP},  // no link at all, even one that stays inside
        {"..", EXDEV},
        {"a/../..", EXDEV},
        {"/etc", EXDEV},
        {"missing", ENOENT},
        {"file", ENOTDIR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CodeOf([&] { OpenFolderBeneath(base_, c.relative); }), c.code) << c.relative;
    }
}

TEST_F(ConfinedFiles, MissingFoldersAreMadeWithExactlyTheModeAskedWhateverTheUmask) {
    // Umask 077 would strip all group and other bits from a plain mkdir, so finding 0755
    // afterwards shows the mode is applied explicitly. The old umask is restored before any
    // assertion can stop the test.
    const mode_t old = ::umask(077);
    const Folder made = OpenFolderBeneath(base_, "x/y/z", 0755);
    ::umask(old);
    EXPECT_TRUE(made.IsOpen());
    for (const char* folder : {"x", "x/y", "x/y/z"}) {
        EXPECT_EQ(ModeOf(root_ / "base" / folder), 0755u) << folder;
    }
    // A link on the way is refused even when folders are made, and nothing is made beyond it.
    fs::create_directory_symlink(root_ / "outside", root_ / "base" / "link");
    // The link points outside, so being refused with ELOOP, and nothing appearing under outside
    // afterwards, shows creation stops at the link.
    EXPECT_EQ(CodeOf([&] { OpenFolderBeneath(base_, "link/new", 0755); }), ELOOP);
    EXPECT_FALSE(fs::exists(root_ / "outside" / "new"));
}

TEST_F(ConfinedFiles, FilesAreOpenedOnlyIfRegularAndNotLinks) {
    WriteText(root_ / "outside" / "secret", "secret");
    WriteText(root_ / "base" / "plain", "plain");
    fs::create_symlink(root_ / "outside" / "secret", root_ / "base" / "link");
    // A FIFO is a file that is not regular; the EINVAL expected below needs it refused by type.
    ASSERT_EQ(::mkfifo((root_ / "base" / "fifo").c_str(), 0600), 0);
    const UniqueFd plain = OpenFileBeneath(base_, "plain");
    EXPECT_EQ(ReadAllBytes(plain.Get(), "plain"), B("plain"));
    EXPECT_EQ(CodeOf([&] { OpenFileBeneath(base_, "link"); }), ELOOP);
    EXPECT_EQ(CodeOf([&] { OpenFileBeneath(base_, "fifo"); }), EINVAL);  // and it did not hang
    EXPECT_EQ(CodeOf([&] { OpenFileBeneath(base_, "."); }), EISDIR);
    EXPECT_EQ(CodeOf([&] { OpenFileBeneath(base_, "../outside/secret"); }), EXDEV);
    const UniqueFd big = OpenFileBeneath(base_, "plain");
    // The third argument bounds the read; "plain" holds 5 bytes against a limit of 3, so the read
    // fails with EFBIG.
    EXPECT_EQ(CodeOf([&] { ReadAllBytes(big.Get(), "plain", 3); }), EFBIG);
}

TEST_F(ConfinedFiles, ReplacingNeverWritesThroughALinkOrAHardLink) {
    WriteText(root_ / "outside" / "victim", "victim");
    fs::create_symlink(root_ / "outside" / "victim", root_ / "base" / "symlinked");
    // The hard link shares the victim's inode, raising its link count to 2.
    fs::create_hard_link(root_ / "outside" / "victim", root_ / "base" / "hardlinked");
    ReplaceFileAt(base_, "symlinked", B("new one"));
    ReplaceFileAt(base_, "hardlinked", B("new two"));
    EXPECT_EQ(ReadText(root_ / "outside" / "victim"), "victim");
    EXPECT_FALSE(fs::is_symlink(root_ / "base" / "symlinked"));
    EXPECT_EQ(ReadText(root_ / "base" / "symlinked"), "new one");
    EXPECT_EQ(ReadText(root_ / "base" / "hardlinked"), "new two");
    // A count back at 1 shows "hardlinked" now names a new file and the victim lost its second
    // name rather than its contents.
    EXPECT_EQ(fs::hard_link_count(root_ / "outside" / "victim"), 1u);
}

TEST_F(ConfinedFiles, ModesAreTheTargetsOrTheNewFileModeWhateverTheUmask) {
    WriteText(root_ / "base" / "program", "old");
    ASSERT_EQ(::chmod((root_ / "base" / "program").c_str(), 0750), 0);
    // All three replacements run under umask 077: the existing target keeps 0750, a new file gets
    // 0644 by default, and NewFileMode asks for 0600.
    const mode_t old = ::umask(077);
    ReplaceFileAt(base_, "program", B("new"));
    ReplaceFileAt(base_, "new-file", B("new"));
    ReplaceFileAt(base_, "private", B("new"), {.NewFileMode = 0600});
    ::umask(old);
    EXPECT_EQ(ModeOf(root_ / "base" / "program"), 0750u);
    EXPECT_EQ(ModeOf(root_ / "base" / "new-file"), 0644u);
    EXPECT_EQ(ModeOf(root_ / "base" / "private"), 0600u);
}

TEST_F(ConfinedFiles, AFailedReplacementLeavesTheTargetAndNoTemporaryFile) {
    WriteText(root_ / "base" / "target", "old");
    // A descriptor of a folder opens but cannot be read as file data, so the replacement fails
    // while copying.
    const UniqueFd folder(::open((root_ / "base").c_str(), O_RDONLY | O_DIRECTORY));
    // A descriptor that cannot be read (a folder) as the source.
    EXPECT_NE(CodeOf([&] { ReplaceFileAt(base_, "target", folder.Get()); }), 0);
    EXPECT_EQ(ReadText(root_ / "base" / "target"), "old");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "base")) {
        names.push_back(entry.path().filename().string());
    }
    // Only "target" remains: the failed copy left no temporary file beside it.
    EXPECT_EQ(names, std::vector<std::string>{"target"});
    // Names that are not one component are refused before anything is made.
    for (const char* name : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(CodeOf([&] { ReplaceFileAt(base_, name, B("x")); }), EINVAL) << name;
    }
}

TEST_F(ConfinedFiles, FreshFoldersAreNeverOnesThatExisted) {
    fs::create_directories(root_ / "base" / "taken");
    // An existing folder is refused with EEXIST rather than reused.
    EXPECT_EQ(CodeOf([&] { CreateFolderAt(base_, "taken"); }), EEXIST);
    const Folder made = CreateFolderAt(base_, "made", 0750);
    EXPECT_EQ(ModeOf(root_ / "base" / "made"), 0750u);
}

// Another user who plants the folder names the updater will try (here the first of a known sequence) only makes it
// take the next name; the folder used is always a new one of ours, mode 0700.
TEST_F(ConfinedFiles, PrivateFoldersSkipNamesAnotherUserPlanted) {
    // Skipped where no second user is available.
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    // Mode 01777 is world-writable with the sticky bit, so the other user can add entries to base
    // but not remove ours.
    ASSERT_EQ(::chmod((root_ / "base").c_str(), 01777), 0);
    const fs::path base = root_ / "base";
    ASSERT_EQ(testing::RunAsOtherUser([&] {
                  // The other user plants work_1 as a folder of theirs and work_2 as a link to
                  // /etc.
                  return ::mkdir((base / "work_1").c_str(), 0777) == 0 &&
                         ::symlink("/etc", (base / "work_2").c_str()) == 0;
              }),
              0);
    int next = 0;
    // The generator yields "1", "2", "3" in turn; work_1 and work_2 are taken, so the third name,
    // work_3, is used.
    const Folder folder = CreatePrivateFolder(base_, "work_", [&] { return std::to_string(++next); });
    EXPECT_EQ(folder.Path(), base / "work_3");
    EXPECT_EQ(ModeOf(base / "work_3"), 0700u);
    struct stat info {};
    ASSERT_EQ(::fstat(folder.Fd(), &info), 0);
    // fstat on the returned descriptor shows the folder opened is owned by the effective user, not
    // the planting user.
    EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(ConfinedFiles, SharedFoldersAreSafeOnlyWithTheStickyBitAndARightfulOwner) {
    struct Case {
        mode_t mode;
        bool otherOwner;
        bool safe;
    };
    // Each case is a mode, whether another user owns the folder, and whether it should be judged
    // safe: group or world write without the sticky bit is unsafe, and so is any folder owned by
    // the other user.
    const Case cases[] = {{0755, false, true},  {0700, false, true}, {0775, false, false}, {0777, false, false},
                          {01777, false, true}, {0755, true, false}, {01777, true, false}};
    const fs::path folder = root_ / "shared";
    fs::create_directories(folder);
    for (const Case& c : cases) {
        // Changing the owner needs root, so other-owner cases run only as root.
        if (c.otherOwner && ::geteuid() != 0) {
            continue;
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (::geteuid() == 0) {
            // As root the owner becomes kOtherUid or root itself; a gid of -1 leaves the group
            // unchanged.
            ASSERT_EQ(::chown(folder.c_str(), c.otherOwner ? testing::kOtherUid : 0, static_cast<gid_t>(-1)), 0);
        }
        // SharedFolderRisk returns an empty optional when it finds no risk, which is what "safe"
        // means here.
        EXPECT_EQ(!SharedFolderRisk(Folder::Open(folder)).has_value(), c.safe)
            << std::oct << c.mode << (c.otherOwner ? " owned by another user" : "");
    }
}

// The attack on a writer that checks a name and opens it later: another user keeps swapping a folder of a
// world-writable tree for a link to a folder of theirs while files are written beneath. No file ever lands outside.
TEST_F(ConfinedFiles, ALinkSwappedInWhileWritingNeverLeadsOutside) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    // base and outside are world-writable without the sticky bit, so the other user can rename,
    // link and remove entries there.
    ASSERT_EQ(::chmod((root_ / "base").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((root_ / "outside").c_str(), 0777), 0);
    const fs::path sub = root_ / "base" / "sub";
    const fs::path aside = root_ / "base" / "aside";
    const fs::path outside = root_ / "outside";
    const pid_t attacker = testing::StartAsOtherUser([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // In this loop "sub" is in turn a real folder, missing, or a link to outside, changing
        // while the test process opens it.
        while (std::chrono::steady_clock::now() < until) {
            ::mkdir(sub.c_str(), 0777);
            ::rename(sub.c_str(), aside.c_str());
            ::symlink(outside.c_str(), sub.c_str());
            ::unlink(sub.c_str());
            ::rmdir(aside.c_str());
        }
        return true;
    });
    int written = 0;
    int refused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        try {
            // The folder is reopened on every pass, and mode 0777 lets it be created when missing,
            // so each pass races the swap afresh.
            const Folder folder = OpenFolderBeneath(base_, "sub", 0777);
            ReplaceFileAt(folder, "planted.bpl", B("ours"), {.Durable = false});
            ++written;
        } catch (const ConfinedFileError&) {
            ++refused;
        }
    }
    EXPECT_EQ(testing::WaitForOtherUser(attacker), 0);
    // The test passes only if no file reached outside; the counts of written and refused passes
    // are printed on failure.
    EXPECT_FALSE(fs::exists(outside / "planted.bpl")) << written << " written, " << refused << " refused";
    // At least one pass must have finished, either way, for the check above to mean anything.
    EXPECT_GT(written + refused, 0);
}

TEST_F(ConfinedFiles, RandomBytesAreNotAllTheSame) {
    std::vector<uint8_t> first(32);
    std::vector<uint8_t> second(32);
    RandomBytes(first);
    RandomBytes(second);
    // Two 32-byte draws from a random source match with negligible chance.
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace revanto
