// Replacing a file through a temporary file and a rename: the target is whole afterwards, keeps its permissions,
// and nothing is left beside it, also when the copy fails.

#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;

// Each test gets a scratch folder under the system temp directory, named by process id, holding an
// empty "target" subfolder. It is removed before being made, so leftovers from an earlier run with
// the same pid cannot count, and removed again on destruction.
class AtomicFile : public ::testing::Test {
protected:
    AtomicFile() {
        folder_ = fs::temp_directory_path() / ("revanto_atomic_" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "target");
    }
    ~AtomicFile() override { fs::remove_all(folder_); }

    // The mode is set by chmod after writing, so the bits are exactly the ones given and not ones
    // reduced by the umask.
    void Write(const fs::path& file, const std::string& text, mode_t mode) {
        WriteFileBytes(file, text.data(), text.size());
        ::chmod(file.c_str(), mode);
    }
    std::string Read(const fs::path& file) {
        const std::vector<uint8_t> bytes = ReadFileBytes(file);
        return std::string(bytes.begin(), bytes.end());
    }
    mode_t Mode(const fs::path& file) {
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0);
        // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
        // sticky bits, so a plain 0755 file compares equal to 0755.
        return info.st_mode & 07777;
    }
    // Names are sorted so the comparison with an expected list does not depend on directory order;
    // the list shows whether anything besides the target was left in the folder.
    std::vector<std::string> TargetFolder() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_ / "target")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder_;
};

TEST_F(AtomicFile, AnExistingTargetGetsTheNewBytesAndKeepsItsPermissions) {
    // 1 << 20 gives 1048576 bytes of 'x', so the replacement carries far more than the three old
    // bytes it overwrites.
    const std::string content(1 << 20, 'x');
    Write(folder_ / "new", content, 0600);
    Write(folder_ / "target" / "Korvena.exe", "old", 0755);
    ReplaceFileAtomically(folder_ / "new", folder_ / "target" / "Korvena.exe");
    EXPECT_EQ(Read(folder_ / "target" / "Korvena.exe"), content);
    // The source was 0600 and the old target 0755; the result keeps 0755, the target's own mode.
    EXPECT_EQ(Mode(folder_ / "target" / "Korvena.exe"), 0755u);
    EXPECT_EQ(TargetFolder(), std::vector<std::string>{"Korvena.exe"});
    EXPECT_EQ(Read(folder_ / "new"), content);  // the source stays
}

TEST_F(AtomicFile, ANewTargetTakesTheSourcesPermissions) {
    // An empty source covers the zero-byte case: the target is created, empty, and gets the
    // source's 0640 because there was no target mode to keep.
    Write(folder_ / "new", "", 0640);
    ReplaceFileAtomically(folder_ / "new", folder_ / "target" / "empty.bpl");
    EXPECT_EQ(Read(folder_ / "target" / "empty.bpl"), "");
    EXPECT_EQ(Mode(folder_ / "target" / "empty.bpl"), 0640u);
}

TEST_F(AtomicFile, ALinkIsReplacedNotWrittenThrough) {
    Write(folder_ / "elsewhere", "keep me", 0644);
    fs::create_symlink(folder_ / "elsewhere", folder_ / "target" / "link.bpl");
    Write(folder_ / "new", "new", 0644);
    ReplaceFileAtomically(folder_ / "new", folder_ / "target" / "link.bpl");
    // The link entry itself becomes a regular file holding the new bytes, while the file it
    // pointed to still reads "keep me".
    EXPECT_FALSE(fs::is_symlink(folder_ / "target" / "link.bpl"));
    EXPECT_EQ(Read(folder_ / "target" / "link.bpl"), "new");
    EXPECT_EQ(Read(folder_ / "elsewhere"), "keep me");
}

TEST_F(AtomicFile, AFailureLeavesTheTargetAsItWasAndNothingBesideIt) {
    Write(folder_ / "target" / "kadry.bpl", "old", 0644);
    // No source.
    EXPECT_THROW(ReplaceFileAtomically(folder_ / "missing", folder_ / "target" / "kadry.bpl"), fs::filesystem_error);
    // A folder where the target should be: the rename fails after the copy.
    Write(folder_ / "new", "new", 0644);
    // A non-empty folder sits at the target name, so the copy succeeds but the rename cannot put a
    // file over it.
    fs::create_directories(folder_ / "target" / "folder.bpl" / "inside");
    EXPECT_THROW(ReplaceFileAtomically(folder_ / "new", folder_ / "target" / "folder.bpl"), fs::filesystem_error);
    // A source that is a folder.
    EXPECT_THROW(ReplaceFileAtomically(folder_, folder_ / "target" / "kadry.bpl"), fs::filesystem_error);
    // No target folder.
    EXPECT_THROW(ReplaceFileAtomically(folder_ / "new", folder_ / "nowhere" / "x"), fs::filesystem_error);

    // After all four failures the old target still reads "old", and the folder holds only
    // folder.bpl and kadry.bpl, so no temporary copy outlived its failed rename.
    EXPECT_EQ(Read(folder_ / "target" / "kadry.bpl"), "old");
    EXPECT_EQ(TargetFolder(), (std::vector<std::string>{"folder.bpl", "kadry.bpl"}));
}

}  // namespace
}  // namespace revanto
