// kvtool plan on a sample installation like the demo's (Korvena and one module, two SQLite databases, signed
// packages on the local update server): every figure of the report, in text and JSON, and proof that it changes
// nothing: every file of the installation, its databases and its registry files are byte-identical afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "env/installation.h"
#include "fixtures/catalogue_document.h"
#include "fixtures/kvtool_run.h"
#include "fixtures/local_update_server.h"
#include "fixtures/package_builder.h"
#include "fixtures/sample_installation.h"
#include "install/lzrw1.h"
#include "install/package_signature.h"
#include "platform/database.h"
#include "platform/stream.h"
#include "revanto/build_info.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using fixtures::ProgramVersion;
using fixtures::TextBytes;
using testing::RunKvtool;

constexpr const char* kKorvenaSygn = "Belmora_Korvena%L1%";
// The module's ProgramVersion uses this signature, and server.ini and the expected report lines
// repeat the same text literally, so all of them have to change together.
constexpr const char* kPrzykladSygn = "Belmora_Przyklad%L1%";
// The report quotes this display name in each database's module lines, for example "\"Korvena -
// moduł przykładowy\": needs its update", so the literal expectations below depend on it.
constexpr const char* kModuleName = "Korvena - moduł przykładowy";

// The key is generated once per test process on the first call. Because SetUp publishes its public
// key in PackageKeys, every package signed with it counts as trusted in every test of this
// fixture.
const PackageSigningKey& MakersKey() {
    static const PackageSigningKey key = PackageSigningKey::Generate();
    return key;
}

// Every regular file below `root` with its bytes.
std::map<std::string, std::vector<uint8_t>> Snapshot(const fs::path& root) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = ReadFileBytes(entry.path());
        }
    }
    return files;
}

// Counts only the data of each entry, not the entry names, which is how the report's "bytes
// unpacked" figure is matched. For example, the module's FILES entry "Moduly\\PRZYKLAD.bpl" adds
// 19 bytes and Korvena's "$$$2" adds 1.
int64_t EntryBytes(const fixtures::PackageEntries& entries) {
    int64_t total = 0;
    for (const auto& [name, data] : entries) {
        total += static_cast<int64_t>(data.size());
    }
    return total;
}

// SetUp builds a fresh installation and database state for each test but starts no server, so each
// test calls Serve before Plan and takes its "before" snapshot after Serve.
class KvtoolPlan : public ::testing::Test {
protected:
    void SetUp() override {
        sample.WriteKorvena("5.2.0.17", "120", "3");
        sample.AddModule("Przyklad.bpl", ProgramVersion{"1.1.0.0", kModuleName, kPrzykladSygn, "120", "3"});
        // The "%" section is not counted as a database (the JSON holds two). Firma must come
        // before the archive, because the JSON test reads databases[0] as Firma and the text test
        // cuts the output between the two headers.
        sample.WriteDatabaseList({{"%", {{"Info", "sekcja techniczna"}}},
                                  sample.SqliteDatabase("Firma", "firma.db"),
                                  sample.SqliteDatabase("Archiwum 2023", "archiwum.db")});
        // Korvena's structure is already at 121 in Firma; one user is logged on to Firma; another workstation holds
        // the update lock of the archive; the module's file is opted out of updates.
        Sql("firma.db", "INSERT INTO kv_wersje VALUES ('Belmora_Korvena%L1%', 121)");
        // Together with the session row below, this login makes Firma report "users logged on: 1",
        // while the archive, which has no such rows, reports 0.
        Sql("firma.db", "INSERT INTO kv_userloginlog VALUES (1, 'anna', datetime('now','localtime'))");
        Sql("firma.db", "INSERT INTO kv_session VALUES (1, 1, datetime('now','localtime'))");
        // A lock row in the archive only, so the archive reports "update lock: held" and Firma
        // reports "free".
        Sql("archiwum.db",
            "INSERT INTO kv_locks VALUES ('1', datetime('now','localtime'), "
            "'kvupdate_Database_UPDATE', 3)");
        // This is an empty marker file beside the module's library. It turns the module's FILES
        // line into "skipped (.noupdate)".
        std::ofstream(sample.InstallDir() / "Moduly" / "Przyklad.bpl.noupdate") << "";
        // The folder lies under sample.Root(), so the packages and server.ini written by Serve are
        // part of every snapshot.
        serverFolder = sample.Root() / "server";
        fs::create_directories(serverFolder);
        Set("CustomerID", "7791011327");
        Set("RunKey", "DEMO-RK-01");
        Set("CaFile", (fixtures::SharedTestCa(KVTOOL_PATH) / "ca.pem").string());
        // The value is the trusted key's public text, the same string the report prints after
        // "signed by trusted key".
        Set("PackageKeys", PublicKeyText(MakersKey().PublicKey()));
        // There are six entries, matching "entries: 6". FILES holds three CRLF-separated lines,
        // which the report shows as replaces, new (backslash turned into slash) and refused (the
        // "..\\" path).
        korvena = {{"uaktualnienie.bpl", ReadFileBytes(KORVENA_LIBRARY_PATH)},
                   {"schemat.sql", TextBytes("CREATE TABLE kv_raporty (id INTEGER NOT NULL PRIMARY KEY)\n")},
                   {"FILES", TextBytes("Korvena.exe\r\nDokumenty\\nowosci.txt\r\n..\\poza.txt\r\n")},
                   {"$$$0", TextBytes("MZ nowa Korvena")},
                   {"$$$1", TextBytes("Nowe raporty.\r\n")},
                   {"$$$2", TextBytes("x")}};
        // This package uses the real sample library and script. Its single FILES line names the
        // module in upper case, unlike the installed "Przyklad.bpl".
        przyklad = {{"uaktualnienie.bpl", ReadFileBytes(SAMPLE_LIBRARY_PATH)},
                    {"schemat.sql", ReadFileBytes(SAMPLE_SCRIPT_PATH)},
                    {"FILES", TextBytes("Moduly\\PRZYKLAD.bpl")},
                    {"$$$0", TextBytes("MZ nowy moduł")}};
    }
    // Plan exports variables with setenv into this process; unsetting these two keeps a later test
    // in the same process from inheriting them.
    void TearDown() override {
        server.reset();
        unsetenv("KVUPDATE_HKLM");
        unsetenv("KVUPDATE_HKCU");
    }

    // Each call opens its own connection to a SQLite file in the installation folder. These calls
    // run in SetUp, before any snapshot, so the rows belong to the baseline.
    void Sql(const std::string& file, const std::string& sql) {
        Connection connection(
            DatabaseSettings{.Kind = DatabaseKind::Sqlite, .DatabaseName = (sample.InstallDir() / file).string()});
        connection.Open();
        connection.ExecuteDirect(sql);
    }
    // Values go under kImplementationSettingsKey in the machine hive. Serve calls SaveRegistry
    // after the last Set, so Serve must run before Plan.
    void Set(const std::string& name, const std::string& value) {
        sample.Hklm().SetString(kImplementationSettingsKey, name, value);
    }

    // Serves both packages, the module's signed with `moduleKey` (unsigned when null), and the entries of `more`.
    void Serve(const PackageSigningKey* moduleKey, const std::string& more = "") {
        fixtures::WritePackageFile(serverFolder / "korvena.kvu", korvena, &MakersKey());
        fixtures::WritePackageFile(serverFolder / "przyklad.kvu", przyklad, moduleKey);
        // The Version lines give the right-hand side of the "->" figures in the report.
        std::ofstream(serverFolder / "server.ini")
            << "[Korvena]\nSygnatura=Belmora_Korvena%L1%\nVersion=5.3.0.2\nDB=121\nLacznik=3\nFile=korvena.kvu\n\n"
               "[Przyklad]\nSygnatura=Belmora_Przyklad%L1%\nVersion=1.2.0.0\nDB=121\nLacznik=3\n"
               "File=przyklad.kvu\n"
            << more;
        // The server is started only after the packages and server.ini exist. Its endpoint is then
        // stored as ServiceUrl, and the registry is saved last so that it includes the endpoint.
        server = std::make_unique<testing::LocalUpdateServer>(
            testing::LocalUpdateServer::Options{.Kvtool = KVTOOL_PATH,
                                                .Description = serverFolder / "server.ini",
                                                .CertFolder = fixtures::SharedTestCa(KVTOOL_PATH)});
        Set("ServiceUrl", server->Endpoint());
        sample.SaveRegistry();
    }

    // Environment variables are overwritten each call and stay set until TearDown. Options follow
    // the "plan" word, for example {"plan", "--download", "--json"}.
    testing::KvtoolResult Plan(const kvtool::Args& options) {
        for (const auto& [name, value] : sample.Environment()) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        kvtool::Args args = {"plan"};
        args.insert(args.end(), options.begin(), options.end());
        return RunKvtool(args);
    }

    static bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

    fixtures::SampleInstallation sample;
    fs::path serverFolder;
    fixtures::PackageEntries korvena;
    fixtures::PackageEntries przyklad;
    // Declared last, so it is destroyed first even without the reset in TearDown.
    std::unique_ptr<testing::LocalUpdateServer> server;
};

TEST_F(KvtoolPlan, ShowsEveryFigureInTextAndJsonAndChangesNothing) {
    // The snapshot below is taken after Serve, so the saved registry and the server files are part
    // of the state that both runs must leave untouched.
    Serve(&MakersKey());
    const auto before = Snapshot(sample.Root());

    // With --download the packages are fetched into memory only, hence "in the package table: no".
    const testing::KvtoolResult text = Plan({"--download"});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::string& out = text.out;
    EXPECT_TRUE(Has(out, "Program Korvena 5.2.0.17 [Belmora_Korvena%L1%]: 5.2.0.17 -> 5.3.0.2\n")) << out;
    EXPECT_TRUE(Has(out, "[Belmora_Przyklad%L1%]: 1.1.0.0 -> 1.2.0.0\n")) << out;
    EXPECT_TRUE(Has(out, "Updater replaces itself: no\n")) << out;
    EXPECT_TRUE(Has(out, "in the package table: no (downloaded into memory for this report)")) << out;
    EXPECT_TRUE(Has(out, "signature: signed by trusted key " + PublicKeyText(MakersKey().PublicKey()))) << out;
    // The figure is the sum of the six data sizes: the Korvena library file plus the five text
    // entries.
    EXPECT_TRUE(Has(out, "entries: 6, " + std::to_string(EntryBytes(korvena)) + " bytes unpacked\n")) << out;
    EXPECT_TRUE(Has(out, "FILES Korvena.exe -> Korvena.exe: replaces\n")) << out;
    EXPECT_TRUE(Has(out, "FILES Dokumenty\\nowosci.txt -> Dokumenty/nowosci.txt: new\n")) << out;
    // "..\\poza.txt" would leave the installation folder, so it gets no target ("-") and is
    // refused.
    EXPECT_TRUE(Has(out, "FILES ..\\poza.txt -> -: refused\n")) << out;
    // The line names the module in other letter case: Windows matching finds the file and its ".noupdate".
    EXPECT_TRUE(Has(out, "FILES Moduly\\PRZYKLAD.bpl -> Moduly/PRZYKLAD.bpl: skipped (.noupdate)\n")) << out;
    // Action 1 of the real libraries: Korvena's structure is at 121 in Firma only; the module needs both.
    const size_t firma = out.find("  [Firma] ");
    const size_t archiwum = out.find("  [Archiwum 2023] ");
    ASSERT_NE(firma, std::string::npos) << out;
    ASSERT_NE(archiwum, std::string::npos) << out;
    const std::string firmaPart = out.substr(firma, archiwum - firma);
    const std::string archiwumPart = out.substr(archiwum);
    EXPECT_TRUE(Has(firmaPart, "version rows: Belmora_Korvena%L1%=121\n")) << firmaPart;
    EXPECT_TRUE(Has(firmaPart, "users logged on: 1\n")) << firmaPart;
    EXPECT_TRUE(Has(firmaPart, "update lock: free\n")) << firmaPart;
    EXPECT_TRUE(Has(firmaPart, "Belmora_Korvena%L1% \"Korvena\": up to date\n")) << firmaPart;
    EXPECT_TRUE(Has(firmaPart, "Belmora_Przyklad%L1% \"Korvena - moduł przykładowy\": needs its update\n"))
        << firmaPart;
    EXPECT_TRUE(Has(archiwumPart, "version rows: none\n")) << archiwumPart;
    EXPECT_TRUE(Has(archiwumPart, "users logged on: 0\n")) << archiwumPart;
    EXPECT_TRUE(Has(archiwumPart, "update lock: held\n")) << archiwumPart;
    EXPECT_TRUE(Has(archiwumPart, "Belmora_Korvena%L1% \"Korvena\": needs its update\n")) << archiwumPart;
    // Unpacked bytes cover both packages, because both were downloaded and opened.
    EXPECT_TRUE(
        Has(out, "unpacking needs " + std::to_string(EntryBytes(korvena) + EntryBytes(przyklad)) + " bytes, free "))
        << out;
    EXPECT_TRUE(Has(out, "Nothing was changed.\n")) << out;

    // The first run changed nothing, so this run sees the same state and should give the same
    // figures.
    const testing::KvtoolResult json = Plan({"--download", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(json.out), &error).object();
    // An invalid document gives an empty object, so this check keeps the lookups below from
    // failing with misleading messages.
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json.out;
    // The default `true` makes a missing key fail the check instead of passing as false.
    EXPECT_EQ(root["selfUpdate"].toBool(true), false);
    const QJsonArray packages = root["packages"].toArray();
    ASSERT_EQ(packages.size(), 2);
    // "size" is the compressed .kvu file size on the server, not the unpacked byte count.
    EXPECT_EQ(packages[0]["size"].toInteger(), static_cast<qint64>(fs::file_size(serverFolder / "korvena.kvu")));
    EXPECT_TRUE(packages[0]["trusted"].toBool());
    // Index 1 is the Dokumenty line, the second of Korvena's three FILES lines; the module's
    // package has just one.
    EXPECT_EQ(packages[0]["files"].toArray()[1].toObject()["action"].toString(), "new");
    EXPECT_EQ(packages[1]["files"].toArray()[0].toObject()["action"].toString(), "skipped (.noupdate)");
    const QJsonArray databases = root["databases"].toArray();
    ASSERT_EQ(databases.size(), 2);
    EXPECT_EQ(databases[0]["name"].toString(), "Firma");
    EXPECT_EQ(databases[0]["usersLoggedOn"].toInteger(), 1);
    EXPECT_EQ(databases[1]["updateLockHeld"].toBool(), true);
    // The archive has no version rows, so the text run reported both modules there as needing
    // their update.
    EXPECT_EQ(databases[1]["modules"].toArray()[1].toObject()["answer"].toString(), "needs its update");
    EXPECT_EQ(root["space"]["unpackBytes"].toInteger(), EntryBytes(korvena) + EntryBytes(przyklad));
    // Free space depends on the machine, so only a positive value is required.
    EXPECT_GT(root["space"]["free"].toInteger(), 0);

    // Not a byte changed: databases (no cache row, no package row), program files, registry, TEMP.
    EXPECT_TRUE(before == Snapshot(sample.Root()));
}

// Without --download nothing is fetched. Neither package is opened, so unpacking counts 0 bytes
// and the table growth is the sum of the two .kvu file sizes.
TEST_F(KvtoolPlan, WithoutDownloadTheMissingPackagesAreCountedNotOpened) {
    Serve(&MakersKey());
    const testing::KvtoolResult r = Plan({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "not looked into: not downloaded yet")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"Korvena\": not asked (package not looked into)\n")) << r.out;
    const int64_t sizes = static_cast<int64_t>(fs::file_size(serverFolder / "korvena.kvu") +
                                               fs::file_size(serverFolder / "przyklad.kvu"));
    EXPECT_TRUE(Has(r.out, "unpacking needs 0 bytes (and 2 package(s) not looked into)")) << r.out;
    EXPECT_TRUE(Has(r.out, "the package table grows by " + std::to_string(sizes) + " bytes\n")) << r.out;
}

// The stored row holds exactly the server's file bytes, so the report's byte count equals
// stored.size().
TEST_F(KvtoolPlan, APackageInThePackageTableIsReadFromThereAndNotFetched) {
    Serve(&MakersKey());
    // Korvena's package as the downloads store it in the default database.
    const std::vector<uint8_t> stored = ReadFileBytes(serverFolder / "korvena.kvu");
    {
        // The scope closes the connection before the snapshot is taken and before kvtool opens the
        // same file.
        Connection connection(DatabaseSettings{.Kind = DatabaseKind::Sqlite,
                                               .DatabaseName = (sample.InstallDir() / "firma.db").string()});
        connection.Open();
        Query insert(connection,
                     "INSERT INTO kv_updates VALUES ('Belmora_Korvena%L1%', 5, 3, 0, 2, 121, 3, :data, 100)");
        insert.BindBlob(
            "data", QByteArray(reinterpret_cast<const char*>(stored.data()), static_cast<qsizetype>(stored.size())));
        insert.Execute();
    }
    // The snapshot is taken after the insert, so the stored row is part of the baseline that must
    // stay.
    const auto before = Snapshot(sample.Root());
    const testing::KvtoolResult r = Plan({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "\"Korvena\": " + std::to_string(stored.size()) + " bytes, in the package table: yes\n"))
        << r.out;
    // Korvena's FILES lines appear without --download, which shows its package was opened from the
    // table.
    EXPECT_TRUE(Has(r.out, "FILES Korvena.exe -> Korvena.exe: replaces\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "  [Archiwum 2023] ")) << r.out;
    // Only the archive, which has no version rows, is expected to need Korvena's update here.
    EXPECT_TRUE(Has(r.out, "Belmora_Korvena%L1% \"Korvena\": needs its update\n")) << r.out;
    // Only the module's package is still to be stored.
    EXPECT_TRUE(Has(r.out, "the package table grows by " +
                               std::to_string(fs::file_size(serverFolder / "przyklad.kvu")) + " bytes\n"))
        << r.out;
    EXPECT_TRUE(before == Snapshot(sample.Root()));
}

TEST_F(KvtoolPlan, AnUpdateOfTheUpdaterItselfIsSaidAndNoDatabaseModuleRuns) {
    // This file is written before Serve, which does not remove other files in the folder. Its
    // section uses build::kSignature, the updater's own signature.
    fixtures::WritePackageFile(serverFolder / "kvupdate.kvu", {{"KvUpdate", TextBytes("#!/bin/sh\n")}}, &MakersKey());
    // The leading "\n" separates the extra section from the Przyklad section that ends server.ini.
    Serve(&MakersKey(), std::string("\n[KvUpdate]\nSygnatura=") + build::kSignature +
                            "\nVersion=9.0.0.1\nDB=121\nLacznik=3\nFile=kvupdate.kvu\n");
    const testing::KvtoolResult r = Plan({"--download"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Updater replaces itself: yes")) << r.out;
    EXPECT_TRUE(Has(r.out, " -> 9.0.0.1\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "\"Korvena\": not asked (the updater updates itself first")) << r.out;
    // No database module answer appears anywhere, because every module is reported as "not asked".
    EXPECT_FALSE(Has(r.out, "needs its update")) << r.out;
}

TEST_F(KvtoolPlan, APackageNotSignedByAKeyOfPackageKeysIsNeverOpened) {
    const PackageSigningKey stranger = PackageSigningKey::Generate();
    // The first pass serves the module unsigned (nullptr); the second pass signs it with a key
    // that is not in PackageKeys.
    for (const PackageSigningKey* key : {static_cast<const PackageSigningKey*>(nullptr), &stranger}) {
        // The module's library would leave a table behind if it were ever loaded.
        przyklad[0].second = ReadFileBytes(MEDDLING_LIBRARY_PATH);
        Serve(key);
        // The snapshot is retaken each pass, because Serve rewrites the server files and the
        // registry.
        const auto before = Snapshot(sample.Root());
        const testing::KvtoolResult r = Plan({"--download"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Has(
            r.out, key ? "signature: signed by key " + PublicKeyText(stranger.PublicKey()) + ", not in PackageKeys\n"
                       : std::string("signature: unsigned\n")))
            << r.out;
        EXPECT_TRUE(Has(r.out, "not looked into: signature refused")) << r.out;
        // Korvena's package is still opened; only the module's FILES lines must be absent.
        EXPECT_FALSE(Has(r.out, "FILES Moduly")) << r.out;
        EXPECT_TRUE(Has(r.out, "\"Korvena - moduł przykładowy\": not asked (package not looked into)")) << r.out;
        EXPECT_TRUE(before == Snapshot(sample.Root()));
        // The server is stopped before the next pass's Serve starts a new one.
        server.reset();
    }
}

TEST_F(KvtoolPlan, ACheckThatWritesLeavesNothingBehind) {
    // A trusted library whose action 1 creates a table, records a version, copies FILES into the installation
    // folder, installs its files and asks a question: all of it inside the report's rolled-back transaction or
    // refused.
    przyklad[0].second = ReadFileBytes(MEDDLING_LIBRARY_PATH);
    Serve(&MakersKey());
    const auto before = Snapshot(sample.Root());
    const testing::KvtoolResult r = Plan({"--download"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The check still gives its answer, even though its writes are rolled back or refused.
    EXPECT_TRUE(Has(r.out, "\"Korvena - moduł przykładowy\": needs its update\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Pominięto usługę CopyFiles")) << r.out;
    EXPECT_TRUE(Has(r.out, "Pominięto usługę InstallFiles")) << r.out;
    EXPECT_TRUE(before == Snapshot(sample.Root()));
    // The folder is checked by name as well as through the snapshot comparison above.
    EXPECT_FALSE(fs::exists(sample.InstallDir() / "FILES"));
}

}  // namespace
}  // namespace revanto
