// The catalogue stage against the local update server over HTTPS (a throw-away CA made for the test run), on a
// real SQLite database with Korvena's tables: the service call, the cache table and its row, the offline read, the
// document checks, and every log line in its order.

#include "catalogue/catalogue.h"
#include "fixtures/recording_log.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/main_thread_queue.h"
#include "app/run_options.h"
#include "catalogue/base64.h"
#include "catalogue/web_service.h"
#include "env/ciphers.h"
#include "env/installation.h"
#include "env/kv_exception.h"
#include "fixtures/catalogue_document.h"
#include "fixtures/korvena_database.h"
#include "fixtures/local_update_server.h"
#include "fixtures/scripted_bridge.h"
#include "platform/codepage.h"
#include "platform/database.h"
#include "platform/log_sink.h"
#include "platform/settings_store.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;

// Also the key of the cache row that CacheRows reads back, and the value logged after "Nip: " in
// the opening lines of every online run.
constexpr const char* kCustomer = "5272645318";
constexpr const char* kHid = "0123456789ABCDEF";
constexpr const char* kRunKey = "RK-7f3e9a1c-55d0-4b8e-a2c4";
constexpr const char* kCachePassword = "k3rt7vbq2mzx";  // the cache's password when no setting names another
constexpr const char* kKorvenaSygn = "Belmora_Korvena%L1%";
constexpr const char* kKadrySygn = "Belmora_Kadry%L1%";

using fixtures::RecordingLog;

using fixtures::CatalogueDocument;
using fixtures::CatalogueEntry;

// The throw-away CA and the server certificate, made once for the whole run.
const fs::path& CertFolder() {
    // Each test points the CaFile setting at the ca.pem in this folder and starts its server with
    // the same folder, so the client and the server agree on one CA.
    return fixtures::SharedTestCa(KVTOOL_PATH);
}

// The first four characters of the key, then one "*" for each of the other 22.
std::string MaskedRunKey() {
    // The "RK-7" prefix is written out rather than taken from kRunKey, so a new kRunKey must keep
    // those four characters; the star count follows its length, 26 - 4 = 22.
    return "RunKey: RK-7" + std::string(std::string(kRunKey).size() - 4, '*');
}

// A port that nothing listens on: bound and closed again.
int ClosedPort() {
    // Binding port 0 lets the kernel choose a free loopback port, and getsockname reads which one
    // it chose.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Each test gets a fresh Korvena-schema SQLite database, two installed items and the settings the
// online path needs, with no server running until Serve or Start is called.
class CatalogueStage : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = db_.Folder();
        // The stage reads and writes the cache through this connection, and the tests' own queries
        // in CacheRows and the Exists helpers go through it too.
        installation_.DefaultConnection = std::make_unique<Connection>(db_.Settings());
        installation_.DefaultConnection->Open();
        // Item order matters: CapOf(0) is this program item and CapOf(1) the one added next, with
        // connector 3.
        AddItem(kKorvenaSygn, {3, 0, 0, 0}, 0, true);
        AddItem(kKadrySygn, {1, 4, 0, 2}, 3, false);
        SetSetting("CustomerID", kCustomer);
        SetSetting("HID", kHid);
        SetSetting("RunKey", kRunKey);
        // The CA path is a setting, so removing it, as one test does, makes the next Run connect
        // without the test CA.
        SetSetting("CaFile", (CertFolder() / "ca.pem").string());
    }
    void TearDown() override {
        // The server goes first and the connection last, in reverse of how they were made in SetUp
        // and Start.
        server_.reset();
        installation_.DefaultConnection.reset();
    }

    void AddItem(const std::string& sygnatura, TkvVersionNumber version, int32_t connector, bool program) {
        auto item = std::make_unique<TModul>();
        item->Sygnatura = sygnatura;
        item->ProductName = sygnatura;
        item->FileVersion = version;
        item->WersjaLacznika = connector;
        item->IsProgram = program;
        installation_.Modules.push_back(std::move(item));
    }
    void SetSetting(const std::string& name, const std::string& value) {
        hklm_.SetString(kImplementationSettingsKey, name, value);
    }

    // The server sends `document` as the catalogue, as it is; `service` adds keys to its [Service] section.
    // The server reads the catalogue file at every call, so only another [Service] needs another server.
    void Serve(const std::string& document, const std::string& service = "") {
        // The file is written in binary, so the server sends exactly these bytes, including
        // Windows-1250 ones and an empty document.
        std::ofstream(work_ / "catalogue.xml", std::ios::binary | std::ios::trunc) << document;
        Start("[Service]\nCatalogue=catalogue.xml\n" + service);
    }
    // Starts the server with this description file, unless it already runs with it.
    void Start(const std::string& description) {
        // Serve with the same [Service] text only rewrites catalogue.xml and keeps the running
        // server, which reads the new file on the next call.
        if (server_ && description == description_) {
            return;
        }
        // The old server is stopped before server.ini is overwritten and a new one started on it.
        server_.reset();
        description_ = description;
        std::ofstream(work_ / "server.ini", std::ios::trunc) << description;
        server_ = std::make_unique<testing::LocalUpdateServer>(testing::LocalUpdateServer::Options{
            .Kvtool = KVTOOL_PATH, .Description = work_ / "server.ini", .CertFolder = CertFolder()});
        // The endpoint is known only after the server has started, so ServiceUrl is set afresh on
        // every restart.
        SetSetting("ServiceUrl", server_->Endpoint());
    }

    // Runs the stage; returns the EKvException's text and kind, or "" when it went through.
    struct Outcome {
        std::string message;
        TKUEType kind = TKUEType::kueError;
        // Only the message is checked; kind keeps kueError when the run succeeds, so it is
        // meaningful only on a failed run.
        bool ok() const { return message.empty(); }
    };
    Outcome Run(bool internetOff = false, bool force = false) {
        // Clearing the log and every item's UpdateCap makes each assertion see only what this run
        // produced, even after earlier runs in the same test.
        log_.Clear();
        for (auto& item : installation_.Modules) {
            item->UpdateCap.reset();
        }
        TRunOptions options;
        options.InternetOff = internetOff;
        options.Force = force;
        options.Folder = "F00D";
        // The store gets a copy of hklm_ made now, so SetSetting and DeleteValue calls between
        // runs take effect at the next Run and not during one.
        FileSettingsStore settings(CopyHive(hklm_), SettingsHive());
        MainThreadQueue queue;
        // A new bridge for each run, so CallNames lists only this run's screen calls.
        bridge_ = std::make_unique<fixtures::ScriptedBridge>(queue);
        CatalogueContext context{.Installation = installation_,
                                 .Options = CatalogueOptionsOf(options),
                                 .Settings = settings,
                                 .Log = log_,
                                 .Screen = *bridge_,
                                 .Download = download_};
        try {
            // Only EKvException is turned into an Outcome; any other exception leaves Run and
            // fails the test.
            ObtainCatalogue(context);
        } catch (const EKvException& e) {
            return Outcome{e.what(), e.Kind};
        }
        return Outcome{};
    }

    static SettingsHive CopyHive(const SettingsHive& hive) {
        SettingsHive copy;
        // Only values under kImplementationSettingsKey are copied, which is the only key
        // SetSetting writes.
        for (const std::string& name : hive.ValueNames(kImplementationSettingsKey)) {
            copy.SetValue(kImplementationSettingsKey, name, *hive.FindValue(kImplementationSettingsKey, name));
        }
        return copy;
    }

    std::vector<std::string> ServiceLogStart() const {
        // These six lines open every online run's log, so a line after them has index 6, and the
        // masked key is at index 5.
        return {"InternetOff=0",
                "UpdateCapsSource=Internet",
                std::string("HID: ") + kHid,
                std::string("Nip: ") + kCustomer,
                "Folder: F00D",
                MaskedRunKey()};
    }
    static std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // The cache rows: (id, data), both unscrambled with `password`.
    std::vector<std::pair<std::string, std::string>> CacheRows(const std::string& password = kCachePassword) {
        std::vector<std::pair<std::string, std::string>> rows;
        // Both columns are read as blobs because the stage stores both the id and the data
        // scrambled.
        Query query(*installation_.DefaultConnection, "SELECT id, data FROM kv_updatecaps_v2");
        query.Execute();
        while (query.Next()) {
            const QByteArray id = query.Blob(0);
            const QByteArray data = query.Blob(1);
            const auto plain = [&](const QByteArray& b) {
                // The same MJFEncrypt call turns the stored bytes back into text, as the
                // comparisons with the plain customer id and document rely on; with another
                // password the result does not match.
                std::vector<uint8_t> bytes = MJFEncrypt(
                    password,
                    std::span(reinterpret_cast<const uint8_t*>(b.constData()), static_cast<size_t>(b.size())));
                return std::string(bytes.begin(), bytes.end());
            };
            rows.emplace_back(plain(id), plain(data));
        }
        return rows;
    }
    bool CacheKeyIndexExists() {
        // Looks only for an index with this exact name, which shows the key was created along with
        // the table.
        Query query(*installation_.DefaultConnection,
                    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'PK_kv_updatecaps_v2'");
        query.Execute();
        return query.Next() && query.Int(0) == 1;
    }
    bool CacheTableExists() {
        // Matches any schema object of that name, so a view with it would count as well.
        Query query(*installation_.DefaultConnection,
                    "SELECT COUNT(*) FROM sqlite_master WHERE name = 'kv_updatecaps_v2'");
        query.Execute();
        return query.Next() && query.Int(0) == 1;
    }

    // Null when the run gave the item no entry from the catalogue.
    const TUpdateCap* CapOf(size_t item) const { return installation_.Modules[item]->UpdateCap.get(); }

    // The database, and work_ taken from its folder, hold the server's catalogue.xml and
    // server.ini next to the database file.
    fixtures::KorvenaDatabase db_{fixtures::KorvenaSqliteSchema()};
    fs::path work_;
    TInstallation installation_;
    SettingsHive hklm_;
    RecordingLog log_;
    // The stage writes the download server and action here; it lives across runs, so a later run
    // can be checked against what an earlier one left.
    TDownloadServer download_;
    std::unique_ptr<fixtures::ScriptedBridge> bridge_;
    std::unique_ptr<testing::LocalUpdateServer> server_;
    // The server.ini text the running server was started with, compared by Start to decide whether
    // to restart.
    std::string description_;
};

// ----- Normal answers and the cache -----

TEST_F(CatalogueStage, ANormalAnswerIsCachedParsedAndSelected) {
    // The third entry names no installed item and leads to no cap; only the two installed items
    // get one.
    const std::string document =
        CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.27", 0) + CatalogueEntry(kKadrySygn, "1.5.0.0", 3) +
                          CatalogueEntry("Belmora_Inne%L1%", "9.0.0.0", 3));
    Serve(document);
    const Outcome outcome = Run();
    ASSERT_TRUE(outcome.ok()) << outcome.message;

    EXPECT_EQ(log_.Lines(),
              Join(ServiceLogStart(),
                   {"UpdateCapsV2=0", "UpdateCapsSource::DBSavedSize/AR=" + std::to_string(document.size()) + "/1"}));
    const auto rows = CacheRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, kCustomer);
    EXPECT_EQ(rows[0].second, document);
    EXPECT_TRUE(CacheKeyIndexExists());

    // Server and action come from the document's Download element.
    EXPECT_EQ(download_.Server, "pobieranie.example");
    EXPECT_EQ(download_.Action, "/kvDownload.dll/pobierz");
    ASSERT_NE(CapOf(0), nullptr);
    EXPECT_EQ(CapOf(0)->Version, (TkvVersionNumber{3, 1, 0, 27}));
    ASSERT_NE(CapOf(1), nullptr);
    EXPECT_EQ(CapOf(1)->Version, (TkvVersionNumber{1, 5, 0, 0}));
    // The database version, connector, size and CRC are the entry's other fields as CatalogueEntry
    // wrote them.
    EXPECT_EQ(CapOf(1)->WersjaBazy, 120);
    EXPECT_EQ(CapOf(1)->WersjaLacznika, 3);
    EXPECT_EQ(CapOf(1)->Size, 5000);
    EXPECT_EQ(CapOf(1)->CRC, 17u);
    // A run with caps to show first closes the wait screen and then shows the updates, in that
    // order.
    EXPECT_EQ(bridge_->CallNames(), (std::vector<std::string>{"CloseWait", "ShowAvailableUpdates"}));
}

TEST_F(CatalogueStage, TheServersOwnCatalogueOfPackagesIsRead) {
    // The catalogue as the server builds it from its packages: sizes and checksums measured from the files.
    std::ofstream(work_ / "korvena.kvu", std::ios::binary) << std::string(3000, 'k');
    Start(std::string("[Service]\nServer=dl.example\n[Korvena]\nSygnatura=") + kKorvenaSygn +
          "\nVersion=3.2.0.0\nDB=121\nLacznik=0\nFile=korvena.kvu\n");

    const Outcome outcome = Run();
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    EXPECT_EQ(download_.Server, "dl.example");
    ASSERT_NE(CapOf(0), nullptr);
    EXPECT_EQ(CapOf(0)->Version, (TkvVersionNumber{3, 2, 0, 0}));
    EXPECT_EQ(CapOf(0)->WersjaBazy, 121);
    EXPECT_EQ(CapOf(0)->Size, 3000);
    EXPECT_EQ(CacheRows().size(), 1u);
}

TEST_F(CatalogueStage, ASecondRunReplacesTheRow) {
    Serve(CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.0", 0)));
    ASSERT_TRUE(Run().ok());
    const std::string second = CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.2.0.0", 0));
    // Same [Service] text, so the server keeps running and sends the rewritten file.
    Serve(second);
    ASSERT_TRUE(Run().ok());

    EXPECT_EQ(log_.Lines(),
              Join(ServiceLogStart(),
                   {"UpdateCapsV2=1", "UpdateCapsSource::DBSavedSize/AR=" + std::to_string(second.size()) + "/1"}));
    const auto rows = CacheRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].second, second);
    EXPECT_EQ(CapOf(0)->Version, (TkvVersionNumber{3, 2, 0, 0}));
}

TEST_F(CatalogueStage, InternetOffReadsTheCacheBack) {
    Serve(CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.27", 0) + CatalogueEntry(kKadrySygn, "1.5.0.0", 3)));
    ASSERT_TRUE(Run().ok());
    server_.reset();  // nothing answers now

    const Outcome outcome = Run(true);
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    // Offline, only these two lines are logged: no service call, no cache write.
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"InternetOff=1", "UpdateCapsSource=Database"}));
    ASSERT_NE(CapOf(0), nullptr);
    EXPECT_EQ(CapOf(0)->Version, (TkvVersionNumber{3, 1, 0, 27}));
    ASSERT_NE(CapOf(1), nullptr);
    EXPECT_EQ(CapOf(1)->Version, (TkvVersionNumber{1, 5, 0, 0}));
    // The download server also comes back from the cached document.
    EXPECT_EQ(download_.Server, "pobieranie.example");
}

TEST_F(CatalogueStage, TheCacheFollowsThePasswordSetting) {
    // The setting is stored as UTF-8, while CacheRows is given its Windows-1250 bytes below; the
    // row decodes with those bytes and not with the default password.
    SetSetting("CachePassword", "inne-hasło");
    const std::string document = CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.0", 0));
    Serve(document);
    ASSERT_TRUE(Run().ok());
    const auto rows = CacheRows(Utf8ToCp1250("inne-hasło"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, kCustomer);
    EXPECT_EQ(rows[0].second, document);
    EXPECT_NE(CacheRows()[0].second, document);
    server_.reset();
    // The offline read uses the same setting, so it finds and reads the row written with it.
    EXPECT_TRUE(Run(true).ok());
}

TEST_F(CatalogueStage, InternetOffWithoutACachedRow) {
    Serve(CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.0", 0)));
    // The row is keyed by the customer ID of the run that wrote it, here 1111111111.
    SetSetting("CustomerID", "1111111111");
    ASSERT_TRUE(Run().ok());  // a row for another customer
    SetSetting("CustomerID", kCustomer);

    const Outcome outcome = Run(true);
    EXPECT_EQ(outcome.message, "Nie można uzyskać informacji na temat dostępnych aktualizacji!");
    EXPECT_EQ(outcome.kind, TKUEType::kueError);
    // The offline read finds no row for kCustomer, logs a record count of 0 and then ends with the
    // 0x002 exception code.
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"InternetOff=1", "UpdateCapsSource=Database",
                                                      "UpdateCaps:RecordCount=0", "Exception==0x002"}));
}

TEST_F(CatalogueStage, InternetOffWithoutTheCacheTable) {
    // Offline on a fresh database: the cache table was never created, so the read fails with a
    // database error that names the table.
    const Outcome outcome = Run(true);
    EXPECT_EQ(outcome.message, "Nie można uzyskać informacji na temat dostępnych aktualizacji!");
    ASSERT_EQ(log_.Lines().size(), 3u);
    EXPECT_EQ(log_.Lines()[1], "UpdateCapsSource=Database");
    EXPECT_EQ(log_.Lines()[2].rfind("DatabaseError==", 0), 0u) << log_.Lines()[2];
    EXPECT_NE(log_.Lines()[2].find("kv_updatecaps_v2"), std::string::npos) << log_.Lines()[2];
}

TEST_F(CatalogueStage, ACacheThatCannotBeWrittenIsLoggedAndTheStageGoesOn) {
    // The key column holds at most 25 bytes.
    SetSetting("CustomerID", std::string(26, '7'));
    Serve(CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.0", 0)));
    const Outcome outcome = Run();
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    // Six opening lines, the UpdateCapsV2 line and the write error; the caps are still parsed,
    // since a failed write does not stop the stage.
    ASSERT_EQ(log_.Lines().size(), 8u);
    EXPECT_EQ(log_.Lines()[6], "UpdateCapsV2=0");
    EXPECT_EQ(log_.Lines()[7].rfind("kv_updatecaps_v2: Exception=", 0), 0u) << log_.Lines()[7];
    EXPECT_TRUE(CacheRows().empty());
    EXPECT_NE(CapOf(0), nullptr);
}

TEST_F(CatalogueStage, ACacheTableThatCannotBeCreatedEndsTheStage) {
    // A view of that name is not the table, and stands in the way of creating it.
    installation_.DefaultConnection->ExecuteDirect("CREATE VIEW kv_updatecaps_v2 AS SELECT 1 AS id, 2 AS data");
    Serve(CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.0", 0)));
    const Outcome outcome = Run();
    EXPECT_EQ(outcome.message, "Nie można uzyskać informacji na temat dostępnych aktualizacji!");
    ASSERT_EQ(log_.Lines().size(), 8u);
    EXPECT_EQ(log_.Lines()[6], "UpdateCapsV2=0");
    EXPECT_EQ(log_.Lines()[7].rfind("DatabaseError==", 0), 0u) << log_.Lines()[7];
    EXPECT_EQ(CapOf(0), nullptr);
}

TEST_F(CatalogueStage, TheRunKeyNeverReachesTheLogInTheClear) {
    Serve(CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.0", 0)));
    ASSERT_TRUE(Run().ok());
    for (const std::string& line : log_.Lines()) {
        // This substring of kRunKey must not appear in any line, not only in the masked one.
        EXPECT_EQ(line.find("7f3e9a1c"), std::string::npos) << line;
    }
    EXPECT_EQ(log_.Lines()[5], MaskedRunKey());
}

// ----- The service refuses or cannot be reached -----

TEST_F(CatalogueStage, SuccessFalseRaisesTheServicesText) {
    // The service's own text becomes the exception message unchanged; nothing past the six opening
    // lines is logged and no cache table is made.
    Start("[Service]\nSuccess=false\nResultMSG=Klucz instalacji wygasł. Skontaktuj się z dystrybutorem.\n");
    const Outcome outcome = Run();
    EXPECT_EQ(outcome.message, "Klucz instalacji wygasł. Skontaktuj się z dystrybutorem.");
    EXPECT_EQ(outcome.kind, TKUEType::kueError);
    EXPECT_EQ(log_.Lines(), ServiceLogStart());
    EXPECT_FALSE(CacheTableExists());
}

TEST_F(CatalogueStage, AnUnreachableServer) {
    // The port was free when chosen, so the connection is refused and a transport error is logged
    // after the opening lines.
    SetSetting("ServiceUrl", "https://127.0.0.1:" + std::to_string(ClosedPort()));
    const Outcome outcome = Run();
    EXPECT_EQ(outcome.message, "Nie można nawiązać połączenia z serwerem aktualizacji!");
    ASSERT_EQ(log_.Lines().size(), 7u);
    EXPECT_EQ(log_.Lines()[6].rfind("Webservice ERROR: ", 0), 0u) << log_.Lines()[6];
    EXPECT_GT(log_.Lines()[6].size(), std::string("Webservice ERROR: ").size());
    EXPECT_FALSE(CacheTableExists());
}

TEST_F(CatalogueStage, ASoapFaultAndAnAnswerWithoutResult) {
    // Each Start here has a different [Service] text, so each restarts the server; the SOAP
    // fault's text appears in the logged error.
    Start("[Service]\nFault=Błąd wewnętrzny usługi\n");
    EXPECT_EQ(Run().message, "Nie można nawiązać połączenia z serwerem aktualizacji!");
    ASSERT_EQ(log_.Lines().size(), 7u);
    EXPECT_EQ(log_.Lines()[6].rfind("Webservice ERROR: ", 0), 0u);
    EXPECT_NE(log_.Lines()[6].find("Błąd wewnętrzny usługi"), std::string::npos) << log_.Lines()[6];

    Start("[Service]\nNoResult=true\n");
    EXPECT_EQ(Run().message, "Nie można nawiązać połączenia z serwerem aktualizacji!");
    // An answer without a result logs exactly this text and raises the same connection message.
    EXPECT_EQ(log_.Lines(), Join(ServiceLogStart(), {"Webservice ERROR: !R"}));
}

TEST_F(CatalogueStage, AServerWithoutTheConfiguredCaIsRefused) {
    Serve(CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.0", 0)));
    // The value is removed from hklm_ after Serve, so the next Run's copied settings lack it and
    // the server's certificate is refused.
    hklm_.DeleteValue(kImplementationSettingsKey, "CaFile");
    EXPECT_EQ(Run().message, "Nie można nawiązać połączenia z serwerem aktualizacji!");
    EXPECT_EQ(log_.Lines().back().rfind("Webservice ERROR: ", 0), 0u);
}

// ----- Documents -----

TEST_F(CatalogueStage, AnEmptyDocumentIsCachedAndRefused) {
    // Even an empty document is written to the cache (0 bytes, 1 row) before it is read and
    // refused with code 0x002.
    Serve("");
    const Outcome outcome = Run();
    EXPECT_EQ(outcome.message, "Nie można uzyskać informacji na temat dostępnych aktualizacji!");
    EXPECT_EQ(log_.Lines(),
              Join(ServiceLogStart(), {"UpdateCapsV2=0", "UpdateCapsSource::DBSavedSize/AR=0/1", "Exception==0x002"}));
}

TEST_F(CatalogueStage, AnAppAttributeInAnotherCaseIsRefusedButCached) {
    // The second argument is the APP attribute; it differs from the expected value only in letter
    // case, and the check does not ignore case.
    const std::string document = CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.0", 0), "korvena.exe");
    Serve(document);
    const Outcome outcome = Run();
    EXPECT_EQ(outcome.message, "Serwer uaktualnień zwrócił nieprawidłowe dane!");
    EXPECT_EQ(outcome.kind, TKUEType::kueError);
    EXPECT_EQ(log_.Lines().back(), "APP!=Korvena.exe");
    // The document is cached before it is checked, so the refused document is still in the row.
    EXPECT_EQ(CacheRows().at(0).second, document);
    EXPECT_EQ(CapOf(0), nullptr);

    // Read back from the cache, the same document is an internal error behind the general message.
    server_.reset();
    // Offline, the same check logs the same line but raises code 0x001 behind the general message
    // instead of the invalid-data one.
    EXPECT_EQ(Run(true).message, "Nie można uzyskać informacji na temat dostępnych aktualizacji!");
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"InternetOff=1", "UpdateCapsSource=Database", "APP!=Korvena.exe",
                                                      "Exception==0x001"}));
}

TEST_F(CatalogueStage, AnEntryWithoutCrcSpoilsTheWholeDocument) {
    // The fifth argument names the entry element and the empty fourth one leaves out its CRC
    // element, as the logged line shows.
    Serve(CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.0", 0) +
                            CatalogueEntry(kKadrySygn, "1.5.0.0", 3, "", "Modul")));
    const Outcome outcome = Run();
    EXPECT_EQ(outcome.message, "Serwer uaktualnień zwrócił nieprawidłowe dane!");
    EXPECT_EQ(log_.Lines().back(), "XML: Nie odnaleziono elementu \"CRC\" w \"Modul\"");
    // One bad entry refuses the whole document: the valid first entry gives no cap either, and
    // nothing is shown.
    EXPECT_EQ(CapOf(0), nullptr);
    EXPECT_EQ(CapOf(1), nullptr);
    EXPECT_TRUE(bridge_->CallNames().empty());
}

TEST_F(CatalogueStage, DocumentFaultsAreLoggedWithTheirOwnText) {
    struct Case {
        std::string document;
        std::string logged;
    };
    // Each case has the same [Service] text, so Serve only rewrites the file; the cases go from
    // the root element and its APP attribute to Download, Action and UpdateCaps, in the order the
    // parser checks them.
    const std::vector<Case> cases = {
        {"<?xml version=\"1.0\"?><Inne APP=\"Korvena.exe\"/>",
         "XML: Nie odnaleziono elementu \"AppUpdateCaps\" w \"#document\""},
        {"<?xml version=\"1.0\"?><AppUpdateCaps/>", "APP!=Korvena.exe"},
        {"<?xml version=\"1.0\"?><AppUpdateCaps APP=\"Korvena.exe\"><UpdateCaps/></AppUpdateCaps>",
         "XML: Nie odnaleziono elementu \"Download\" w \"AppUpdateCaps\""},
        {"<?xml version=\"1.0\"?><AppUpdateCaps APP=\"Korvena.exe\"><Download><Server>s</Server></Download>"
         "</AppUpdateCaps>",
         "XML: Nie odnaleziono elementu \"Action\" w \"Download\""},
        {"<?xml version=\"1.0\"?><AppUpdateCaps APP=\"Korvena.exe\"><Download><Server>s</Server><Action>a</Action>"
         "</Download></AppUpdateCaps>",
         "XML: Nie odnaleziono elementu \"UpdateCaps\" w \"AppUpdateCaps\""},
        {CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.x.0.0", 0)),
         "XML: Nieprawidłowa wartość liczbowa \"x\" elementu \"Minor\" w \"UpdateCap\""},
        {CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.0", 0, " 17")),
         "XML: Nieprawidłowa wartość liczbowa \" 17\" elementu \"CRC\" w \"UpdateCap\""},
        {CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.1.0.0", 0, "4294967296")),
         "XML: Nieprawidłowa wartość liczbowa \"4294967296\" elementu \"CRC\" w \"UpdateCap\""},
        {CatalogueDocument(CatalogueEntry(kKorvenaSygn, "3.2147483648.0.0", 0)),
         "XML: Nieprawidłowa wartość liczbowa \"2147483648\" elementu \"Minor\" w \"UpdateCap\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        Serve(c.document);
        EXPECT_EQ(Run().message, "Serwer uaktualnień zwrócił nieprawidłowe dane!");
        EXPECT_EQ(log_.Lines().back(), c.logged);
    }
    // A document that is not well formed names the parser's reason and the place.
    Serve("<?xml version=\"1.0\"?><AppUpdateCaps APP=\"Korvena.exe\">");
    EXPECT_EQ(Run().message, "Serwer uaktualnień zwrócił nieprawidłowe dane!");
    EXPECT_EQ(log_.Lines().back().rfind("XML: ", 0), 0u) << log_.Lines().back();
    EXPECT_NE(log_.Lines().back().find("(wiersz 1, kolumna"), std::string::npos) << log_.Lines().back();
}

TEST_F(CatalogueStage, EntriesWithExtraChildrenInAnotherOrderAreRead) {
    // Elements in any order, unknown ones ignored, another entry element name, and a comment
    // before the entry are all accepted.
    const std::string entry =
        "<Pakiet><Opis>Nowa wersja</Opis><CRC>-1</CRC><Size>9000000000</Size><Lacznik>3</Lacznik><DB>125</DB>"
        "<Build>4</Build><Release>3</Release><Minor>6</Minor><Major>1</Major><Uwagi/>"
        "<Sygnatura>" +
        std::string(kKadrySygn) + "</Sygnatura></Pakiet>\n";
    Serve(CatalogueDocument("<!-- pakiety -->\n" + entry));
    const Outcome outcome = Run();
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    ASSERT_NE(CapOf(1), nullptr);
    EXPECT_EQ(CapOf(1)->Version, (TkvVersionNumber{1, 6, 3, 4}));
    EXPECT_EQ(CapOf(1)->WersjaBazy, 125);
    // 9000000000 is above 2^32, so Size holds 64 bits; a CRC of -1 reads as 0xFFFFFFFF rather than
    // being refused.
    EXPECT_EQ(CapOf(1)->Size, 9000000000);
    EXPECT_EQ(CapOf(1)->CRC, 0xFFFFFFFFu);
}

TEST_F(CatalogueStage, AnEmptyEntryListIsTheOutcomeWithoutUpdates) {
    const std::string document = CatalogueDocument("");
    Serve(document);
    const Outcome outcome = Run();
    // No entries is not an error of the document: the document is still cached, the outcome is
    // kueNoUpdate and nothing is shown.
    EXPECT_EQ(outcome.message, "Brak uaktualnień dla tego komputera.");
    EXPECT_EQ(outcome.kind, TKUEType::kueNoUpdate);
    EXPECT_EQ(log_.Lines(),
              Join(ServiceLogStart(),
                   {"UpdateCapsV2=0", "UpdateCapsSource::DBSavedSize/AR=" + std::to_string(document.size()) + "/1"}));
    EXPECT_TRUE(bridge_->CallNames().empty());
}

TEST_F(CatalogueStage, AWindows1250DocumentIsReadInItsEncoding) {
    // The installed item's name must match the entry's, so both carry the same non-ASCII letter.
    installation_.Modules[1]->Sygnatura = "Belmora_Płace%L1%";
    const std::string document = Utf8ToCp1250(
        CatalogueDocument(CatalogueEntry("Belmora_Płace%L1%", "1.5.0.0", 3) + "<!-- zażółć gęślą jaźń -->\n",
                          "Korvena.exe", "windows-1250"));
    // The check holds because the UTF-8 bytes of this letter do not occur in Windows-1250 text.
    ASSERT_EQ(document.find("ł"), std::string::npos);  // the bytes really are Windows-1250
    Serve(document);
    const Outcome outcome = Run();
    ASSERT_TRUE(outcome.ok()) << outcome.message;
    ASSERT_NE(CapOf(1), nullptr);
    EXPECT_EQ(CapOf(1)->Version, (TkvVersionNumber{1, 5, 0, 0}));
    // The cache keeps the document's own bytes, not a UTF-8 copy.
    EXPECT_EQ(CacheRows().at(0).second, document);
}

// A catalogue with a document type declaration is refused as a whole, as a SOAP answer is: no entity of it is
// declared, fetched or expanded, and no entry of it reaches an item.
TEST_F(CatalogueStage, EntitiesAreNeitherFetchedNorExpanded) {
    const fs::path secret = work_ / "secret.txt";
    std::ofstream(secret) << "TAJNE";
    // Expanded, the entries would name the installed items "Belmora_Kadry%L1%" and "TAJNE".
    AddItem("TAJNE", {1, 0, 0, 0}, 3, false);
    const std::string body =
        CatalogueDocument(CatalogueEntry("&loc;%L1%", "1.5.0.0", 3) + CatalogueEntry("&ext;", "1.6.0.0", 3));
    // The DOCTYPE takes the place of the prolog, and the rest of the document starts at the root
    // element cut out of body.
    const std::string document = "<?xml version=\"1.0\"?>\n<!DOCTYPE AppUpdateCaps [<!ENTITY ext SYSTEM \"file://" +
                                 secret.string() + "\"><!ENTITY loc \"Belmora_Kadry\">]>\n" +
                                 body.substr(body.find("<AppUpdateCaps"));
    Serve(document);
    const Outcome outcome = Run();
    EXPECT_EQ(outcome.message, "Serwer uaktualnień zwrócił nieprawidłowe dane!");
    // The logged line is the fixed kDoctypeRefused text, and neither entry reaches an item.
    EXPECT_EQ(log_.Lines().back(), kDoctypeRefused);
    EXPECT_EQ(CapOf(1), nullptr);
    EXPECT_EQ(CapOf(2), nullptr);
}

TEST_F(CatalogueStage, ServerAndActionKeepWhatWasReadBeforeAFault) {
    // Prefilled, to show that the values read from the document replace these even though the run
    // fails.
    download_ = TDownloadServer{"stary.example", "/stara"};
    Serve(
        "<?xml version=\"1.0\"?><AppUpdateCaps APP=\"Korvena.exe\"><Download><Server>nowy.example</Server>"
        "<Action>/nowa</Action></Download></AppUpdateCaps>");
    EXPECT_EQ(Run().message, "Serwer uaktualnień zwrócił nieprawidłowe dane!");
    // The document has Download but no UpdateCaps, so it is refused after the download values were
    // already stored.
    EXPECT_EQ(download_.Server, "nowy.example");
    EXPECT_EQ(download_.Action, "/nowa");
}

}  // namespace
}  // namespace revanto
