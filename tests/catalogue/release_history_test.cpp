// The name of a release-history document, which link targets name a product, and how a document is created in a
// TEMP folder that another user may write to.

#include "catalogue/release_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "fixtures/kvtool_run.h"
#include "fixtures/other_user.h"
#include "platform/stream.h"

namespace revanto {
namespace {

std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(ReleaseHistoryFileName, TimeThenFourLettersFromTheGenerator) {
    struct Case {
        std::tm time;
        std::vector<int> randoms;
        const char* expected;
    };
    const Case cases[] = {
        // Every field two digits, the hour on the 24-hour clock.
        {LocalTime(2024, 3, 5, 14, 15, 2), {0, 1, 2, 3}, "20240305141502abcd.pdf"},
        {LocalTime(2031, 12, 31, 23, 59, 59), {23, 24, 47, 48}, "20311231235959xaxa.pdf"},
        {LocalTime(2024, 1, 1, 0, 0, 0), {2147483647, 1000, 25, 71}, "20240101000000hqbx.pdf"},
    };
    for (const Case& c : cases) {
        size_t next = 0;
        const std::string name = ReleaseHistoryFileName(c.time, [&] { return c.randoms.at(next++); });
        EXPECT_EQ(name, c.expected);
        EXPECT_EQ(next, 4u);  // exactly four numbers taken
    }
}

TEST(ReleaseHistoryLinks, OnlyTargetsWithAPercentSignAreProducts) {
    EXPECT_TRUE(IsProductLink("Belmora_KvUpdate%L1%"));
    EXPECT_TRUE(IsProductLink("%"));
    EXPECT_FALSE(IsProductLink("Belmora_Magazyn"));
    EXPECT_FALSE(IsProductLink("1"));
    EXPECT_FALSE(IsProductLink(""));
}

TEST(ReleaseHistoryFileName, LettersFromTheSystemsRandomSourceAreUniformAndUnforeseeable) {
    std::array<int, 24> counts{};
    for (int i = 0; i < 24000; ++i) {
        const int n = SystemRandomNumber();
        ASSERT_GE(n, 0);
        ASSERT_LT(n, 240);
        ++counts[static_cast<size_t>(n % 24)];
    }
    for (int count : counts) {
        EXPECT_GT(count, 700);  // 1000 expected of each letter
        EXPECT_LT(count, 1300);
    }
    // Two names of the same second differ (24^4 letter combinations).
    const std::tm t{};
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        names.insert(ReleaseHistoryFileName(t, SystemRandomNumber));
    }
    EXPECT_GE(names.size(), 19u);
}

// --- creating the document: never through a name that exists ---

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t ModeOf(const std::filesystem::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info.st_mode & 07777;
}

class NewDocument : public testing::ScratchFolder {};

TEST_F(NewDocument, IsCreatedForItsOwnerOnlyWhateverTheUmask) {
    const mode_t saved = ::umask(022);
    EXPECT_TRUE(CreateNewDocument(dir_ / "a.pdf", "%PDF-1.4"));
    ::umask(0277);
    EXPECT_TRUE(CreateNewDocument(dir_ / "b.pdf", ""));
    ::umask(saved);
    EXPECT_EQ(ReadText(dir_ / "a.pdf"), "%PDF-1.4");
    EXPECT_EQ(ModeOf(dir_ / "a.pdf"), 0600u);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "b.pdf"), 0u);
    EXPECT_EQ(ModeOf(dir_ / "b.pdf"), 0600u);
    // A name that exists is never opened, even one of our own.
    EXPECT_FALSE(CreateNewDocument(dir_ / "a.pdf", "other"));
    EXPECT_EQ(ReadText(dir_ / "a.pdf"), "%PDF-1.4");
    EXPECT_THROW(CreateNewDocument(dir_ / "missing" / "c.pdf", "x"), StreamError);
}

// TEMP as an installation may have it: everybody may write to it (and, unlike /tmp, without the sticky bit, so
// the kernel's protection of links in sticky folders does not stand in for ours).
class PlantedTemp : public testing::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
        temp_ = dir_ / "TEMP";
        ASSERT_EQ(::mkdir(temp_.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(temp_.c_str(), 0777), 0);
        rootOnly_ = dir_ / "root-only";
        std::ofstream(rootOnly_) << "root's own";
        ASSERT_EQ(::chmod(rootOnly_.c_str(), 0600), 0);
    }
    std::filesystem::path temp_;
    std::filesystem::path rootOnly_;
};

TEST_F(PlantedTemp, ALinkPlantedAtTheNameNeverLeadsToARootOnlyFile) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    const std::filesystem::path name = temp_ / "20240305141502abcd.pdf";
    const std::string link = name.string();
    const std::string target = rootOnly_.string();
    ASSERT_EQ(testing::RunAsOtherUser([&] { return ::symlink(target.c_str(), link.c_str()) == 0; }), 0);

    EXPECT_FALSE(CreateNewDocument(name, "%PDF-1.4 from the service"));

    EXPECT_EQ(ReadText(rootOnly_), "root's own");
    EXPECT_EQ(ModeOf(rootOnly_), 0600u);
    EXPECT_TRUE(std::filesystem::is_symlink(name));  // left as it was
}

TEST_F(PlantedTemp, AnExecutablePlantedAtTheNameIsNeitherWrittenNorMadeOurs) {
    REVANTO_SKIP_WITHOUT_OTHER_USER();
    const std::filesystem::path name = temp_ / "20240305141502abcd.pdf";
    const std::string plant = name.string();
    const std::string script = "#!/bin/sh\nid -u > /tmp/pwned\n";
    ASSERT_EQ(testing::RunAsOtherUser([&] {
                  std::ofstream(plant) << script;
                  return ::chmod(plant.c_str(), 0755) == 0;
              }),
              0);

    EXPECT_FALSE(CreateNewDocument(name, "%PDF-1.4 from the service"));

    EXPECT_EQ(ReadText(name), script);
    struct stat info {};
    ASSERT_EQ(::stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, testing::kOtherUid);
}

}  // namespace
}  // namespace revanto
