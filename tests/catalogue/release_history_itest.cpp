// Fetching a release history from the local update server into a TEMP folder where another user (uid 65534) has
// planted links and programs at the names the updater would take. The letters of the names are fixed here, so
// that the test can foresee the names as an attacker foresaw those of a generator seeded with the time; the
// updater draws new letters for a name that exists and never opens, writes or starts what was planted.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/release_history.h"
#include "fixtures/catalogue_document.h"
#include "fixtures/local_update_server.h"
#include "fixtures/other_user.h"
#include "fixtures/sample_installation.h"
#include "platform/settings_store.h"
#include "platform/shell_open.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDocument = "%PDF-1.4\n% Historia zmian Korvena 3.2.0.5\n%%EOF\n";

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first four letters are "a", every later one "b": the first name of each second is "<time>aaaa.pdf", the
// next "<time>bbbb.pdf".
std::function<int()> FixedLetters() {
    auto calls = std::make_shared<int>(0);
    return [calls] { return (*calls)++ < 4 ? 0 : 1; };
}

// The time of the run, pinned: the attacker foresees the names from it, as one who knows the clock and the letters
// would.
const std::chrono::system_clock::time_point kPinnedTime = std::chrono::system_clock::from_time_t(1765630505);

WallClock PinnedClock() {
    return [] { return kPinnedTime; };
}

// The name "<time>aaaa.pdf" of the pinned time: the first one the updater tries.
std::vector<std::string> ForeseenNames() {
    return {ReleaseHistoryFileName(LocalTime(kPinnedTime), [] { return 0; })};
}

// The name "<time>bbbb.pdf" of the pinned time: the one tried next.
std::string NextName() {
    return ReleaseHistoryFileName(LocalTime(kPinnedTime), [] { return 1; });
}

class PlantedReleaseHistory : public ::testing::Test {
protected:
    void SetUp() override {
        REVANTO_SKIP_WITHOUT_OTHER_USER();
        // The installation's TEMP folder, writable by everybody (without the sticky bit of /tmp).
        ASSERT_EQ(::chmod(sample_.Root().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(sample_.InstallDir().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(Temp().c_str(), 0777), 0);
        rootOnly_ = sample_.Root() / "root-only";
        std::ofstream(rootOnly_) << "root's own";
        ASSERT_EQ(::chmod(rootOnly_.c_str(), 0600), 0);

        std::ofstream(sample_.Root() / "korvena.kvu", std::ios::binary) << std::string(2000, 'K');
        std::ofstream(sample_.Root() / "korvena.pdf", std::ios::binary) << kDocument;
        std::ofstream(sample_.Root() / "service.ini")
            << "[Service]\n\n[Korvena]\nSygnatura=Belmora_Korvena%L1%\nVersion=3.2.0.5\nDB=120\nLacznik=3\n"
               "File=korvena.kvu\nReleaseHistory=korvena.pdf\n";
        const fs::path ca = fixtures::SharedTestCa(KVTOOL_PATH);
        server_ = std::make_unique<testing::LocalUpdateServer>(
            testing::LocalUpdateServer::Options{.Kvtool = KVTOOL_PATH,
                                                .Description = sample_.Root() / "service.ini",
                                                .CertFolder = ca,
                                                .RecordFolder = {}});
        sample_.Hklm().SetString(kImplementationSettingsKey, "ServiceUrl", server_->Endpoint());
        sample_.Hklm().SetString(kImplementationSettingsKey, "CaFile", (ca / "ca.pem").string());
        settings_ = sample_.Store();
    }

    fs::path Temp() const { return sample_.InstallDir() / "TEMP"; }

    fixtures::SampleInstallation sample_;
    fs::path rootOnly_;
    std::unique_ptr<testing::LocalUpdateServer> server_;
    std::unique_ptr<SettingsStore> settings_;
};

TEST_F(PlantedReleaseHistory, LinksToARootOnlyFileAtTheForeseenNamesAreNeverWrittenThrough) {
    const std::vector<std::string> names = ForeseenNames();
    const std::string temp = Temp().string();
    const std::string target = rootOnly_.string();
    ASSERT_EQ(testing::RunAsOtherUser([&] {
                  for (const std::string& name : names) {
                      if (::symlink(target.c_str(), (temp + "/" + name).c_str()) != 0) {
                          return false;
                      }
                  }
                  return true;
              }),
              0);

    const fs::path document =
        FetchReleaseHistory(*settings_, "Belmora_Korvena%L1%", sample_.InstallDir(), FixedLetters(), PinnedClock());

    EXPECT_EQ(document.parent_path(), Temp());
    EXPECT_EQ(document.filename(), NextName());
    EXPECT_EQ(ReadText(document), kDocument);
    struct stat info {};
    ASSERT_EQ(::lstat(document.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // The root-only file is as it was, and every planted link too.
    EXPECT_EQ(ReadText(rootOnly_), "root's own");
    ASSERT_EQ(::stat(rootOnly_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    for (const std::string& name : names) {
        EXPECT_TRUE(fs::is_symlink(Temp() / name)) << name;
    }
}

TEST_F(PlantedReleaseHistory, ProgramsAtTheForeseenNamesAreNeverWrittenNorStarted) {
    const std::vector<std::string> names = ForeseenNames();
    const std::string temp = Temp().string();
    const std::string mark = (Temp() / "ran-as").string();
    const std::string script = "#!/bin/sh\nid -u > '" + mark + "'\n";
    ASSERT_EQ(testing::RunAsOtherUser([&] {
                  for (const std::string& name : names) {
                      const std::string plant = temp + "/" + name;
                      std::ofstream(plant) << script;
                      if (::chmod(plant.c_str(), 0755) != 0) {
                          return false;
                      }
                  }
                  return true;
              }),
              0);

    const fs::path document =
        FetchReleaseHistory(*settings_, "Belmora_Korvena%L1%", sample_.InstallDir(), FixedLetters(), PinnedClock());
    EXPECT_EQ(document.filename(), NextName());
    EXPECT_EQ(ReadText(document), kDocument);

    // The document goes to the desktop's opener (a stand-in here, writing down what it got); nothing runs.
    const fs::path opened = sample_.Root() / "opened";
    const fs::path opener = sample_.Root() / "opener";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '"
                          << opened.string() << ".tmp' '" << opened.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    EXPECT_TRUE(OpenDocument(document, opener));
    for (int i = 0; i < 250 && !fs::exists(opened); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ReadText(opened), document.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(mark)) << "a planted program ran as " << ReadText(mark);
    for (const std::string& name : names) {
        EXPECT_EQ(ReadText(Temp() / name), script) << name;
    }
}

TEST_F(PlantedReleaseHistory, WhenEveryNameTriedIsTakenTheUserIsToldAndNothingIsTouched) {
    // Letters that never change: every try gives the same, planted, name.
    const std::vector<std::string> names = ForeseenNames();
    const std::string temp = Temp().string();
    ASSERT_EQ(testing::RunAsOtherUser([&] {
                  for (const std::string& name : names) {
                      std::ofstream(temp + "/" + name) << "planted";
                  }
                  return true;
              }),
              0);
    try {
        FetchReleaseHistory(
            *settings_, "Belmora_Korvena%L1%", sample_.InstallDir(), [] { return 0; }, PinnedClock());
        ADD_FAILURE() << "no error";
    } catch (const ReleaseHistoryError& e) {
        EXPECT_NE(std::string(e.what()).find("już istnieje"), std::string::npos) << e.what();
    }
    for (const std::string& name : names) {
        EXPECT_EQ(ReadText(Temp() / name), "planted") << name;
    }
}

}  // namespace
}  // namespace revanto
