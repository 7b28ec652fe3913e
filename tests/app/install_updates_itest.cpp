// The installation driver in a whole pass of the primary worker: a sample installation whose default database is
// an SQLite file, the local update server, and a catalogue stage of the test that chooses one update. The driver's
// download stage takes the installation's identity and CA file from the settings and fetches the package into the
// default database. (The whole driver, from the catalogue to the end line, is in full_update_itest.cpp.)

#include "app/install_updates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/main_thread_queue.h"
#include "app/primary_thread.h"
#include "catalogue/catalogue.h"
#include "fixtures/download_server.h"
#include "fixtures/recording_log.h"
#include "fixtures/sample_installation.h"
#include "fixtures/scripted_bridge.h"
#include "platform/database.h"
#include "platform/settings_store.h"

namespace revanto {
namespace {

using fixtures::DownloadServer;
using fixtures::PackageSpec;

TEST(InstallUpdates, FetchesTheChosenPackagesIntoTheDefaultDatabase) {
    fixtures::SampleInstallation sample;
    sample.WriteKorvena("5.2.0.17");
    sample.AddModule("Kadry.bpl", fixtures::ProgramVersion{"5.2.0.3", "Kadry i Płace", "Belmora_Kadry%L1%"});
    sample.WriteDatabaseList({sample.SqliteDatabase("Firma", "firma.db")});
    DownloadServer server(KVTOOL_PATH, {PackageSpec{.Sygnatura = "Belmora_Kadry%L1%", .Size = 70000}});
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

}  // namespace
}  // namespace revanto
