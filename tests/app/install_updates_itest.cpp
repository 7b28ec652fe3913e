// The installation driver in a whole pass of the primary worker: a sample installation whose default database is
// an SQLite file, the local update server, and a catalogue stage of the test that chooses one update. The driver's
// download stage takes the installation's identity and CA file from the settings and fetches the package into the
// default database. And the driver's two ways out that the whole run (full_update_itest.cpp) does not take: a
// download stage that returns false still ends with the end line, and a stage that raises ends the driver with
// neither the end line nor a restart.

#include "app/install_updates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_thread_queue.h"
#include "app/primary_thread.h"
#include "catalogue/catalogue.h"
#include "env/crc32.h"
#include "fixtures/download_server.h"
#include "fixtures/package_builder.h"
#include "fixtures/recording_log.h"
#include "fixtures/sample_installation.h"
#include "fixtures/scripted_bridge.h"
#include "install/unpack.h"
#include "platform/database.h"
#include "platform/settings_store.h"
#include "platform/stream.h"
#include "revanto/build_info.h"

namespace revanto {
namespace {

using fixtures::DownloadServer;
using fixtures::ServedPackage;

TEST(InstallUpdates, FetchesTheChosenPackagesIntoTheDefaultDatabase) {
    fixtures::SampleInstallation sample;
    sample.WriteKorvena("5.2.0.17");
    sample.AddModule("Kadry.bpl", fixtures::ProgramVersion{"5.2.0.3", "Kadry i Płace", "Belmora_Kadry%L1%"});
    sample.WriteDatabaseList({sample.SqliteDatabase("Firma", "firma.db")});
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "Belmora_Kadry%L1%", .Size = 70000}});
    const auto set = [&](const char* name, const std::string& value) {
        sample.Hklm().SetString(kImplementationSettingsKey, name, value);
    };
    set("CaFile", server.CaFile().string());
    set("CustomerID", "7791011327");
    set("HID", "FEDCBA9876543210");
    set("RunKey", "RK-abc");

    TDownloadServer download;
    TPassStages stages;
    // The catalogue of the test: the module gets its update, and the download server is named.
    stages.Catalogue = [&](TPrimaryThread& worker) {
        for (auto& item : worker.Installation().Modules) {
            if (item->Sygnatura == "Belmora_Kadry%L1%") {
                item->UpdateCap = std::move(server.Item(0)->UpdateCap);
            }
        }
        download = {server.Settings().Server, server.Settings().Action};
        worker.GetBridge().CloseWait();
        worker.GetBridge().ShowAvailableUpdates(worker.Installation().Modules);
    };
    // Only the driver's first stage: the packages here are made-up bytes that the unpacking after it would refuse.
    stages.Install = [&](TPrimaryThread& worker) {
        DownloadContext context = MakeDownloadContext(worker, download);
        DownloadAll(context);
    };

    MainThreadQueue queue;
    fixtures::ScriptedBridge bridge(queue);
    bridge.ActAsUser();
    fixtures::RecordingLog log;
    auto settings = sample.Store();
    TPrimaryThread worker(bridge, *settings, log, TRunOptions{}, std::filesystem::read_symlink("/proc/self/exe"),
                          stages);
    worker.Start();
    ASSERT_TRUE(bridge.RunUntilClosed(std::chrono::seconds(60)));
    worker.Join();

    EXPECT_FALSE(worker.ErrorReported());
    const std::vector<std::string> lines = bridge.Model().WorkLines();
    EXPECT_EQ(lines, (std::vector<std::string>{"Pobieranie uaktualnień:<> <FONT COLOR=\"clGreen\">OK</FONT>",
                                               "* Moduł Kadry i Płace<> 100 %"}));

    const auto downloads = server.Downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].Body,
              "Action=kv_GetUpdateFile&App=Korvena.exe&Nip=7791011327&HID=FEDCBA9876543210"
              "&v_Major=5&v_Minor=2&v_Release=0&v_Build=17&v_Lacznik=3&v_DB=120"
              "&Sygn=" +
                  EncodeSygnatura("Belmora_Kadry%L1%") + "&RunKey=RK-abc&Folder=" + std::string(kDefaultUpdateFolder));

    DatabaseSettings database;
    database.Kind = DatabaseKind::Sqlite;
    database.DatabaseName = (sample.InstallDir() / "firma.db").string();
    Connection connection(database);
    connection.Open();
    Query query(connection, "SELECT complete, _update FROM kv_updates WHERE sygnatura='Belmora_Kadry%L1%'");
    query.Execute();
    ASSERT_TRUE(query.Next());
    EXPECT_EQ(query.Int(0), 100);
    const QByteArray data = query.Blob(1);
    EXPECT_EQ(std::string(data.constData(), static_cast<size_t>(data.size())), server.Bytes(0));
}

// --- the driver's ways out ---

// A pass whose catalogue stage (the test's) gives one installed item the entry `cap`, with the package table of the
// default database already holding `package` for it at `complete` percent, so that the driver runs without the
// network (internet=off) through whatever the package makes of the stages.
class DriverPass : public ::testing::Test {
protected:
    DriverPass() {
        sample_.WriteKorvena("5.2.0.17");
        sample_.WriteDatabaseList({sample_.SqliteDatabase("Firma", "firma.db")});
    }

    void StorePackage(const TUpdateCap& cap, const std::vector<uint8_t>& package, int complete) {
        DatabaseSettings database;
        database.Kind = DatabaseKind::Sqlite;
        database.DatabaseName = (sample_.InstallDir() / "firma.db").string();
        Connection connection(database);
        connection.Open();
        Query insert(connection,
                     "INSERT INTO kv_updates (sygnatura, major, minor, release, build, wersja_bazy, wersja_lacznika, "
                     "_update, complete) VALUES (:s, :a, :b, :c, :d, :db, :l, :u, :complete)");
        insert.BindText("s", cap.Sygnatura);
        insert.BindInt("a", cap.Version.Major);
        insert.BindInt("b", cap.Version.Minor);
        insert.BindInt("c", cap.Version.Release);
        insert.BindInt("d", cap.Version.Build);
        insert.BindInt("db", cap.WersjaBazy);
        insert.BindInt("l", cap.WersjaLacznika);
        insert.BindBlob("u", QByteArray(reinterpret_cast<const char*>(package.data()), qsizetype(package.size())));
        insert.BindInt("complete", complete);
        insert.Execute();
    }

    // Runs one pass with the real driver on `updater` (the updater's own file); the item whose signature is
    // `cap.Sygnatura` gets `cap`. The scripted user presses "Dalej", answers Yes and closes at the end.
    void Run(const std::filesystem::path& updater, const TUpdateCap& cap) {
        TPassStages stages;
        stages.Catalogue = [&](TPrimaryThread& worker) {
            for (auto& item : worker.Installation().Modules) {
                if (item->Sygnatura == cap.Sygnatura) {
                    item->UpdateCap = std::make_unique<TUpdateCap>(cap);
                }
            }
            worker.GetBridge().CloseWait();
            worker.GetBridge().ShowAvailableUpdates(worker.Installation().Modules);
        };
        stages.Install = [](TPrimaryThread& worker) { InstallUpdates(worker, TDownloadServer{}); };
        TRunOptions options;
        options.InternetOff = true;
        bridge_.ActAsUser();
        bridge_.AnswerMessageBoxes({}, mb::kIdYes);
        settings_ = sample_.Store();
        worker_ = std::make_unique<TPrimaryThread>(bridge_, *settings_, log_, options, updater, stages);
        worker_->Start();
        ASSERT_TRUE(bridge_.RunUntilClosed(std::chrono::seconds(60)));
        worker_->Join();
    }

    std::vector<std::string> MessageBoxes() const {
        std::vector<std::string> texts;
        for (const fixtures::BridgeCall& call : bridge_.Calls()) {
            if (call.name == "ShowMessageBox") {
                texts.push_back(call.args.at(0));
            }
        }
        return texts;
    }

    fixtures::SampleInstallation sample_;
    MainThreadQueue queue_;
    fixtures::ScriptedBridge bridge_{queue_};
    fixtures::RecordingLog log_;
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<TPrimaryThread> worker_;
};

// The download stage returns false (the package table holds the package with a wrong checksum): the chain ends there,
// and the end line still closes the work list.
TEST_F(DriverPass, ADownloadStageThatReturnsFalseStillGivesTheEndLine) {
    sample_.AddModule("Kadry.bpl", fixtures::ProgramVersion{"5.2.0.3", "Kadry i Płace", "Belmora_Kadry%L1%"});
    TUpdateCap cap;
    cap.Sygnatura = "Belmora_Kadry%L1%";
    cap.Version = {5, 3, 0, 1};
    cap.WersjaBazy = 120;
    cap.WersjaLacznika = 3;
    StorePackage(cap, fixtures::TextBytes("a package"), kCompleteBadCrc);

    Run(std::filesystem::read_symlink("/proc/self/exe"), cap);

    EXPECT_FALSE(worker_->ErrorReported());
    EXPECT_EQ(bridge_.Model().WorkLines(),
              (std::vector<std::string>{kDownloadStatusLine, "* Moduł Kadry i Płace<> " + std::string(kBadCrcSuffix),
                                        kEndLine}));
    EXPECT_TRUE(MessageBoxes().empty());
}

// The updater's own package is pending (the database update has set SelfUpdateIndex) when the program update raises:
// its library cannot be loaded (built for another processor). The driver ends at the raise: the error report, no
// end line, no restart message, and the restarter beside the updater is not started.
TEST_F(DriverPass, AStageThatRaisesGivesNoEndLineAndNoRestart) {
    sample_.WriteProgram("KvUpdate", {build::kFileVersion, build::kProductName, build::kSignature, "", ""});
    const std::filesystem::path started = sample_.Root() / "restarter-started";
    {
        std::ofstream script(sample_.InstallDir() / kRestarterName);
        script << "#!/bin/sh\ntouch '" << started.string() << "'\n";
    }
    std::filesystem::permissions(sample_.InstallDir() / kRestarterName, std::filesystem::perms::owner_all);

    // The self-update library with its version information intact, its ELF header naming another machine
    // (e_machine at offset 18: AArch64), so the loader refuses it.
    std::vector<uint8_t> library = ReadFileBytes(SELF_UPDATE_LIBRARY_PATH);
    ASSERT_GT(library.size(), 20u);
    library[18] = 0xB7;
    library[19] = 0x00;
    const std::vector<uint8_t> package = fixtures::MakePackage(
        {{"uaktualnienie.bpl", library}, {"KvUpdate", fixtures::TextBytes("#!/bin/sh\n# KvUpdate 2.6.0.1\n")}});
    TUpdateCap cap;
    cap.Sygnatura = build::kSignature;
    cap.Version = {2, 6, 0, 1};
    cap.WersjaBazy = 121;
    cap.WersjaLacznika = 3;
    cap.Size = static_cast<int64_t>(package.size());
    cap.CRC = StringCheckSum(std::string_view(reinterpret_cast<const char*>(package.data()), package.size()));
    StorePackage(cap, package, 100);

    Run(sample_.InstallDir() / "KvUpdate", cap);

    EXPECT_EQ(worker_->SelfUpdateIndex, 1);
    EXPECT_TRUE(worker_->ErrorReported());
    const std::vector<std::string> lines = bridge_.Model().WorkLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], "Uaktualnienie Programu \"" + std::string(build::kProductName) + "\"");
    EXPECT_NE(lines[lines.size() - 3].find("Nie można załadować biblioteki uaktualnienia"), std::string::npos)
        << lines[lines.size() - 3];
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kEndLine)), 0);
    for (const std::string& text : MessageBoxes()) {
        EXPECT_NE(text, kRestartMessage);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(started));
}

}  // namespace
}  // namespace revanto
