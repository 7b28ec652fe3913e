// kvtool catalogue on a sample installation (real program files, an SQLite default database) against the local
// update server over HTTPS.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>

#include "env/installation.h"
#include "fixtures/catalogue_document.h"
#include "fixtures/kvtool_run.h"
#include "fixtures/local_update_server.h"
#include "fixtures/sample_installation.h"
#include "platform/settings_store.h"
#include "revanto/build_info.h"

namespace revanto {
namespace {

using fixtures::CatalogueDocument;
using fixtures::CatalogueEntry;
using fixtures::ProgramVersion;
using testing::RunKvtool;

// Signatures used both for the installed items' version data and for the catalogue entries; an
// entry only matches an item carrying the very same string.
constexpr const char* kKorvena = "Belmora_Korvena%L1%";
constexpr const char* kKadry = "Belmora_Kadry%L1%";
constexpr const char* kMagazyn = "Belmora_Magazyn%L1%";

class KvtoolCatalogue : public ::testing::Test {
protected:
    void SetUp() override {
        sample.WriteKorvena("3.0.0.0", "120", "3");
        sample.AddModule("Kadry.bpl", ProgramVersion{"1.4.0.2", "Kadry", kKadry, "120", "3"});
        sample.AddModule("Magazyn.bpl", ProgramVersion{"2.0.0.0", "Magazyn", kMagazyn, "120", "3"});
        sample.WriteDatabaseList({sample.SqliteDatabase("Firma", "firma.db")});
        Set("CustomerID", "5272645318");
        Set("HID", "0123456789ABCDEF");
        Set("RunKey", "RK-7f3e9a1c-55d0-4b8e");
        Set("CaFile", (fixtures::SharedTestCa(KVTOOL_PATH) / "ca.pem").string());
    }
    // The server is stopped first, then the two variables that Catalogue exports with setenv are
    // removed so a later test in the same process does not read this installation's registry.
    void TearDown() override {
        server.reset();
        unsetenv("KVUPDATE_HKLM");
        unsetenv("KVUPDATE_HKCU");
    }

    void Set(const std::string& name, const std::string& value) {
        sample.Hklm().SetString(kImplementationSettingsKey, name, value);
    }
    // Every call replaces catalogue.xml, but only the first writes server.ini, starts the server
    // and records its endpoint as ServiceUrl; later calls in a test reuse the running server.
    void Serve(const std::string& document) {
        std::ofstream(sample.Root() / "catalogue.xml", std::ios::binary | std::ios::trunc) << document;
        if (!server) {
            std::ofstream(sample.Root() / "server.ini") << "[Service]\nCatalogue=catalogue.xml\n";
            server = std::make_unique<testing::LocalUpdateServer>(
                testing::LocalUpdateServer::Options{.Kvtool = KVTOOL_PATH,
                                                    .Description = sample.Root() / "server.ini",
                                                    .CertFolder = fixtures::SharedTestCa(KVTOOL_PATH)});
            Set("ServiceUrl", server->Endpoint());
        }
    }
    // The registry is saved before its locations are exported, so settings written with Set up to
    // this point reach the child; options go after the catalogue command in the order given.
    testing::KvtoolResult Catalogue(const kvtool::Args& options = {}) {
        sample.SaveRegistry();
        for (const auto& [name, value] : sample.Environment()) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        kvtool::Args args = {"catalogue"};
        args.insert(args.end(), options.begin(), options.end());
        return RunKvtool(args);
    }
    // Has matches a block of lines anywhere in the output, so a test need not pin the whole text.
    static bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

    fixtures::SampleInstallation sample;
    std::unique_ptr<testing::LocalUpdateServer> server;
};

// The updater's own selection line prints the build signature in brackets, so the expected text
// follows whatever build is tested.
const std::string kUpdater = std::string(" [") + build::kSignature + "]: ";

// A newer main program, a module at its installed version and a signature nothing installed
// carries; the Magazyn module and the updater have no entry at all, so exactly one update is
// selected.
TEST_F(KvtoolCatalogue, PrintsTheEntriesAndWhatEachItemGets) {
    Serve(CatalogueDocument(CatalogueEntry(kKorvena, "3.1.0.0", 3, "-1") + CatalogueEntry(kKadry, "1.4.0.2", 3) +
                            CatalogueEntry("Belmora_Inne%L1%", "9.0.0.0", 3)));
    const auto r = Catalogue();
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;

    // The stage's own log lines come first, the RunKey masked.
    EXPECT_TRUE(Has(r.out,
                    "log: InternetOff=0\nlog: UpdateCapsSource=Internet\nlog: HID: 0123456789ABCDEF\n"
                    "log: Nip: 5272645318\nlog: Folder: A91C5E70B2D84F1396E0C7A45B8D21F6\n"
                    "log: RunKey: RK-7*****************\nlog: UpdateCapsV2=0\n"))
        << r.out;
    // The hidden part of the run key must not appear anywhere in the output, not only on the
    // masked log line.
    EXPECT_FALSE(Has(r.out, "7f3e9a1c"));
    EXPECT_TRUE(Has(r.out,
                    "Download: server pobieranie.example, action /kvDownload.dll/pobierz\n"
                    "Entries: 3\n"
                    "  1. Belmora_Korvena%L1% 3.1.0.0, DB 120, Lacznik 3, Size 5000, CRC FFFFFFFF\n"
                    "  2. Belmora_Kadry%L1% 1.4.0.2, DB 120, Lacznik 3, Size 5000, CRC 00000011\n"
                    "  3. Belmora_Inne%L1% 9.0.0.0, DB 120, Lacznik 3, Size 5000, CRC 00000011\n"
                    "Selection:\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "Program Korvena 3.0.0.0 [Belmora_Korvena%L1%]: gets 3.1.0.0 (Lacznik 3)\n")) << r.out;
    EXPECT_TRUE(Has(r.out, kUpdater + "nothing (no entry)\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Moduł Kadry 1.4.0.2 [Belmora_Kadry%L1%]: nothing (not newer)\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Moduł Magazyn 2.0.0.0 [Belmora_Magazyn%L1%]: nothing (no entry)\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("Result: 1 update to install\n")) << r.out;
}

// The first run, with the server up, leaves a cache behind; once the server is stopped, the second
// run can only succeed by reading that cache.
TEST_F(KvtoolCatalogue, InternetOffReadsTheCacheAndForceOffersTheSameVersion) {
    Serve(CatalogueDocument(CatalogueEntry(kKorvena, "3.1.0.0", 3) + CatalogueEntry(kKadry, "1.4.0.2", 3) +
                            CatalogueEntry(build::kSignature, build::kFileVersion, 3)));
    ASSERT_EQ(Catalogue().status, 0);
    server.reset();  // from here on only the cache answers

    const auto r = Catalogue({"internet=off", "force=true"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(Has(r.out, "log: InternetOff=1\nlog: UpdateCapsSource=Database\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[Belmora_Korvena%L1%]: gets 3.1.0.0 (Lacznik 3)\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[Belmora_Kadry%L1%]: gets 1.4.0.2 (Lacznik 3)\n")) << r.out;
    // Force never has the updater reinstall its own version.
    EXPECT_TRUE(Has(r.out, kUpdater + "nothing (not newer)\n")) << r.out;
    // Force offers the main program and Kadry at their present versions but not the updater, which
    // makes two.
    EXPECT_TRUE(r.out.ends_with("Result: 2 updates to install\n")) << r.out;
}

// Every entry asks for connector version 4 while installed items carry 3, so nothing is selected;
// folder=ABC replaces the folder shown in the log.
TEST_F(KvtoolCatalogue, ExplainsAConnectorMismatch) {
    Serve(CatalogueDocument(CatalogueEntry(kKorvena, "3.1.0.0", 4) + CatalogueEntry(kKadry, "1.5.0.0", 4)));
    const auto r = Catalogue({"folder=ABC"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(Has(r.out, "log: Folder: ABC\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[Belmora_Korvena%L1%]: nothing (connector mismatch)\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[Belmora_Kadry%L1%]: nothing (connector mismatch)\n")) << r.out;
    const std::string line =
        "! Niezgodna wersja łącznika. Sygnatura=Belmora_Magazyn%L1% vL=4, FV.WersjaLacznika=3, "
        "UpdateCap->WersjaLacznika=?";
    // The same rule text must appear twice, once as a log line and once on its own Connector rule
    // line.
    EXPECT_TRUE(Has(r.out, "log: " + line + "\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Connector rule: " + line + "\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("Result: Brak uaktualnień dla tego komputera.\n")) << r.out;
}

// ServiceUrl points at a loopback port where the test starts no server; each run must fail with
// one line and status 1, with internet=off giving its own message and silent=true refused as a
// usage error.
TEST_F(KvtoolCatalogue, FailuresAreOneLineAndStatusOne) {
    Set("ServiceUrl", "https://127.0.0.1:9");
    testing::ExpectOneLineFailure(Catalogue(),
                                  "kvtool catalogue: Nie można nawiązać połączenia z serwerem aktualizacji!");
    testing::ExpectOneLineFailure(Catalogue({"internet=off"}),
                                  "Nie można uzyskać informacji na temat dostępnych aktualizacji!");
    testing::ExpectOneLineFailure(Catalogue({"silent=true"}), "usage: kvtool catalogue");
}

}  // namespace
}  // namespace revanto
