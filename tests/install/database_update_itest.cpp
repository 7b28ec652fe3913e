// The database structure update with real update libraries built by CMake (the sample library of the SDK, the
// stepped library whose behaviour each database chooses through its kv_opcje rows, the probe library that does
// what a file in its package folder says, one without _DoAction), real SQLite databases with Korvena's tables, and
// the scripted bridge. The stage runs on a worker thread while the test's main thread serves the bridge, as in
// the updater.

#include "install/database_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/main_thread_queue.h"
#include "env/kv_exception.h"
#include "env/schema_script.h"
#include "fixtures/korvena_database.h"
#include "fixtures/memory_database_list.h"
#include "fixtures/recording_log.h"
#include "fixtures/scripted_bridge.h"
#include "install/library_contract.h"
#include "install/unpack.h"
#include "platform/database.h"
#include "revanto/build_info.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kSampleSygn = "Belmora_Przyklad%L1%";
constexpr const char* kSteppedSygn = "Belmora_Kroki%L1%";
constexpr const char* kProbeSygn = "Belmora_Proba%L1%";

// Every test's folders stay until the whole run ends: a library the loader cannot unload (the probe, C++ code)
// stays mapped, and a new file that got the old one's inode number would be handed the old library.
class RunFolder : public ::testing::Environment {
public:
    static fs::path Next() {
        static std::atomic<int> counter{0};
        const fs::path folder = Root() / ("t" + std::to_string(counter++));
        fs::create_directories(folder);
        return folder;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(Root(), ec);
    }

private:
    static fs::path Root() {
        static const fs::path root = fs::temp_directory_path() / ("revanto_dbupdate_" + std::to_string(::getpid()));
        return root;
    }
};
[[maybe_unused]] ::testing::Environment* const kRunFolder = ::testing::AddGlobalTestEnvironment(new RunFolder);

void WriteText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

std::string Line(const std::string& database, const char* status) {
    return DatabaseLine(database) + "<> " + status;
}

class DatabaseUpdate : public ::testing::Test {
protected:
    DatabaseUpdate() : bridge_(queue_), host_(bridge_, log_, false), folder_(RunFolder::Next()) {
        host_.InstallDir = folder_ / "install";
        host_.UnpackFolder = folder_ / "unpack";
        fs::create_directories(host_.InstallDir);
        fs::create_directories(host_.UnpackFolder);
    }

    // An SQLite database with Korvena's tables in the installation folder, listed under `name`.
    fs::path AddDatabase(const std::string& name, const std::string& file) {
        DatabaseSettings settings;
        settings.Kind = DatabaseKind::Sqlite;
        settings.DatabaseName = (host_.InstallDir / file).string();
        settings.CreateIfMissing = true;
        Connection connection(settings);
        connection.Open();
        ApplySchemaFile(connection, fixtures::KorvenaSqliteSchema());
        AddSection(name, file);
        return host_.InstallDir / file;
    }
    void AddSection(const std::string& name, const std::string& file) {
        list_.Add({name,
                   {{"Driver", "sqlite"},
                    {"Host", "localhost"},
                    {"Dbname", file},
                    {"User", "sa"},
                    {"Password", "tajne"},
                    {"Auth", "0"}}});
    }

    TModul& AddModule(const std::string& sygnatura, const std::string& bazyDanych = "", bool withUpdate = true) {
        auto modul = std::make_unique<TModul>();
        modul->ProductName = "Moduł " + std::to_string(modules_.size());
        modul->Sygnatura = sygnatura;
        modul->BazyDanych = bazyDanych;
        if (withUpdate) {
            modul->UpdateCap = std::make_unique<TUpdateCap>();
        }
        modules_.push_back(std::move(modul));
        return *modules_.back();
    }

    // The package folder of item `index` with `library` in it (and the sample's script beside it).
    fs::path Package(size_t index, const char* library) {
        const fs::path folder = PackageFolder(host_.UnpackFolder, index);
        fs::create_directories(folder);
        fs::copy_file(library, folder / kUpdateLibraryFileName, fs::copy_options::overwrite_existing);
        fs::copy_file(SAMPLE_SCRIPT_PATH, folder / "schemat.sql", fs::copy_options::overwrite_existing);
        return folder;
    }
    void Probe(size_t index, int action, const std::string& lines) {
        const fs::path folder = PackageFolder(host_.UnpackFolder, index);
        if (!fs::exists(folder / kUpdateLibraryFileName)) {
            Package(index, PROBE_LIBRARY_PATH);
        }
        WriteText(folder / ("probe" + std::to_string(action) + ".txt"), lines);
    }

    // The worker's pauses are recorded, not slept.
    void Pause(const std::string& kind, std::chrono::milliseconds pause) {
        sleeps_.push_back(kind + " " + std::to_string(pause.count()));
        if (onSleep_) {
            onSleep_();
        }
    }

    // Runs the stage on a worker thread while this thread serves the bridge. Rethrows what the stage threw.
    bool Run() {
        DatabaseUpdateContext context{
            .Host = host_,
            .Modules = modules_,
            .DatabaseList = list_,
            .Environment = {host_.InstallDir, ""},
            .SelfUpdateIndex = selfUpdateIndex_,
            .Sleep = [this](std::chrono::milliseconds pause) { Pause("lock", pause); },
            .LogoutPause = [this](std::chrono::milliseconds pause) { Pause("logout", pause); },
            .Lease = lease_,
            .Behind = &behind_};
        auto result = std::async(std::launch::async, [&] { return UpdateDatabases(context); });
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            queue_.RunUntil(MainThreadQueue::Clock::now() + std::chrono::milliseconds(5));
        }
        return result.get();
    }

    // A connection of the test's own to a database file.
    static std::unique_ptr<Connection> Open(const fs::path& file) {
        DatabaseSettings settings;
        settings.Kind = DatabaseKind::Sqlite;
        settings.DatabaseName = file.string();
        auto connection = std::make_unique<Connection>(settings);
        connection->Open();
        return connection;
    }
    static int64_t Scalar(const fs::path& file, const std::string& sql) {
        auto connection = Open(file);
        Query query(*connection, sql);
        query.Execute();
        return query.Next() ? query.Int(0) : -1;
    }
    static void Execute(const fs::path& file, const std::string& sql) {
        auto connection = Open(file);
        connection->ExecuteDirect(sql);
    }
    static int64_t Version(const fs::path& file, const std::string& sygn) {
        return Scalar(file, "SELECT COALESCE(MAX(wersja), -1) FROM kv_wersje WHERE sygn = '" + sygn + "'");
    }
    static bool TableExists(const fs::path& file, const std::string& name) {
        return Scalar(file, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='" + name + "'") == 1;
    }
    static int64_t LockRows(const fs::path& file) { return Scalar(file, "SELECT COUNT(*) FROM kv_locks"); }

    std::vector<std::string> WorkLines(size_t from = 0) {
        const std::vector<std::string>& lines = bridge_.Model().WorkLines();
        return std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(std::min(from, lines.size())),
                                        lines.end());
    }
    std::vector<fixtures::BridgeCall> Boxes() {
        std::vector<fixtures::BridgeCall> boxes;
        for (const fixtures::BridgeCall& call : bridge_.Calls()) {
            if (call.name == "ShowMessageBox") {
                boxes.push_back(call);
            }
        }
        return boxes;
    }
    std::vector<std::string> FailureLines() { return log_.StartingWith("!"); }

    // The sample module on the database "Firma", whose lock row another workstation has just taken; every question
    // answered Yes.
    fs::path SampleModuleWhileAnotherHoldsTheLock() {
        const fs::path firma = AddDatabase("Firma", "firma.db");
        Execute(firma, "INSERT INTO kv_locks VALUES ('1', datetime('now','localtime'), 'kvupdate_Database_UPDATE', 3)");
        AddModule(kSampleSygn);
        Package(0, SAMPLE_LIBRARY_PATH);
        bridge_.AnswerMessageBoxes({mb::kIdYes, mb::kIdYes, mb::kIdYes});
        return firma;
    }
    size_t Count(const std::string& line) {
        const std::vector<std::string> lines = log_.Lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    MainThreadQueue queue_;
    fixtures::ScriptedBridge bridge_;
    fixtures::RecordingLog log_;
    LibraryHost host_;
    fs::path folder_;
    fixtures::MemoryDatabaseList list_;
    TModulList modules_;
    int selfUpdateIndex_ = -1;
    std::vector<std::string> sleeps_;  // the worker's pauses, in order (worker thread)
    std::function<void()> onSleep_;    // run at each pause, after it is recorded (worker thread)
    LockLease lease_;                  // the production lease unless a test shortens it
    std::set<size_t> behind_;          // the modules the stage found some database lacking
};

fixtures::BridgeCall Box(const std::string& text, int flags) {
    return {"ShowMessageBox", {text, "Uwaga!", std::to_string(flags)}};
}

// ----- Which databases a module applies to -----------------------------------------------------------------------

TEST(AppliesToDatabase, SplitsAtSemicolonsTrimsAndIgnoresLetterCase) {
    struct Case {
        std::string bazyDanych;
        std::string database;
        bool applies;
    };
    const std::vector<Case> cases = {
        {"", "Firma", true},    // no list: every database
        {";;", "Firma", true},  // only separators: as empty
        {"Firma", "Firma", true},
        {"Firma", "Firma2", false},
        {"Alfa; Beta", "BETA", true},  // a blank after the semicolon, other letter case
        {"Alfa; Beta", "alfa", true},
        {"Alfa; Beta", "Gamma", false},
        {"Alfa;;Beta;", "beta", true},       // empty parts are skipped
        {"\tAlfa \r\n", " alfa\x01", true},  // blanks and control characters at both ends go
        {"Al fa", "Alfa", false},            // inside a name they count
        {"ŁÓDŹ;Kraków", "łódź", true},       // Polish letters in lower case
        {"Zażółć", "ZAŻÓŁĆ", true},
        {"Łódź", "Lodz", false},
        {"; ", "Firma", false},  // a part of blanks only is not empty and matches no name
        {"; ", "", true},
    };
    for (const Case& c : cases) {
        TModul modul;
        modul.BazyDanych = c.bazyDanych;
        EXPECT_EQ(AppliesToDatabase(&modul, c.database), c.applies)
            << '"' << c.bazyDanych << "\" / \"" << c.database << '"';
    }
    EXPECT_FALSE(AppliesToDatabase(nullptr, "Firma"));
}

TEST(DatabaseUpdateTexts, AreTheUsersOwn) {
    EXPECT_EQ(DatabaseLine("Firma"), "Uaktualnienie struktury bazy \"Firma\"");
    EXPECT_EQ(ConfirmationText("Firma"),
              "Baza danych \"Firma\" wymaga uaktualnienia.\nPrzed rozpoczęciem aktualizacji zaleca się wykonać jej "
              "kopię.\nCzy chcesz kontynuować?");
    EXPECT_EQ(FailedDatabasesText(2), "Nie udało się  uaktualnić 2 baz(y) danych!\nCzy chcesz kontynuować ?");
    EXPECT_EQ(LogoutWaitText("Firma"), "Trwa oczekiwanie na wylogowanie się personelu z bazy danych \"Firma\".");
}

// ----- Main paths ------------------------------------------------------------------------------------------------

TEST_F(DatabaseUpdate, SampleLibraryUpgradesEveryDatabaseOnceAfterTheUsersConfirmation) {
    const fs::path firma = AddDatabase("Firma", "firma.db");
    const fs::path archiwum = AddDatabase("Archiwum 2023", "archiwum.db");
    AddModule(kSampleSygn);
    Package(0, SAMPLE_LIBRARY_PATH);
    bridge_.AnswerMessageBoxes({mb::kIdYes, mb::kIdYes});

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Firma", kUpdatedStatus), Line("Archiwum 2023", kUpdatedStatus)));
    EXPECT_THAT(Boxes(),
                ElementsAre(Box(ConfirmationText("Firma"), 8244), Box(ConfirmationText("Archiwum 2023"), 8244)));
    for (const fs::path& db : {firma, archiwum}) {
        EXPECT_EQ(Version(db, kSampleSygn), 121);
        EXPECT_TRUE(TableExists(db, "kv_przyklad_kontrahenci"));
        EXPECT_EQ(LockRows(db), 0);
    }
    EXPECT_EQ(Count(std::string("Sygnatura: ") + kSampleSygn), 2u);
    EXPECT_THAT(FailureLines(), IsEmpty());
    // The Close item is greyed for the whole stage; the suffix "TRWA..." precedes the result.
    const std::vector<std::string> names = bridge_.CallNames();
    EXPECT_EQ(names.front(), "EnableClose");
    EXPECT_EQ(names.back(), "EnableClose");
    EXPECT_EQ(bridge_.Calls().front().args, std::vector<std::string>{"false"});
    EXPECT_EQ(bridge_.Calls().back().args, std::vector<std::string>{"true"});
    EXPECT_THAT(bridge_.Calls(), Contains(fixtures::BridgeCall{"SetWorkLineSuffix", {"0", kInProgressStatus}}));
    EXPECT_EQ(host_.UpdateConnection, nullptr);
    EXPECT_EQ(host_.CurrentModul, nullptr);

    // A second run finds nothing to do and asks nothing.
    const size_t lines = WorkLines().size();
    const size_t boxes = Boxes().size();
    EXPECT_TRUE(Run());
    EXPECT_THAT(WorkLines(lines),
                ElementsAre(Line("Firma", kNotNeededStatus), Line("Archiwum 2023", kNotNeededStatus)));
    EXPECT_EQ(Boxes().size(), boxes);
}

TEST_F(DatabaseUpdate, DecliningTheConfirmationStopsEverythingAndLeavesNoLockRow) {
    const fs::path firma = AddDatabase("Firma", "firma.db");
    AddDatabase("Druga", "druga.db");
    AddModule(kSampleSygn);
    Package(0, SAMPLE_LIBRARY_PATH);
    bridge_.AnswerMessageBoxes({mb::kIdNo});

    EXPECT_FALSE(Run());

    // The database line keeps no status; the second database is never reached.
    EXPECT_THAT(WorkLines(), ElementsAre(DatabaseLine("Firma"), kAbortedLine));
    EXPECT_THAT(Boxes(), ElementsAre(Box(ConfirmationText("Firma"), 8244)));
    EXPECT_EQ(LockRows(firma), 0);
    EXPECT_EQ(Version(firma, kSampleSygn), -1);
    EXPECT_FALSE(TableExists(firma, "kv_przyklad_kontrahenci"));
    EXPECT_EQ(bridge_.Calls().back(), (fixtures::BridgeCall{"EnableClose", {"true"}}));
}

TEST_F(DatabaseUpdate, ALibraryFailingOnOneDatabaseMarksItAndCountsItInTheLastQuestion) {
    const fs::path firma = AddDatabase("Firma", "firma.db");
    const fs::path druga = AddDatabase("Druga", "druga.db");
    Execute(firma, "INSERT INTO kv_opcje VALUES ('test-awaria-1', '1')");
    AddModule(kSteppedSygn);
    Package(0, STEPPED_LIBRARY_PATH);

    for (const int last : {mb::kIdYes, mb::kIdNo}) {
        SCOPED_TRACE(last);
        const size_t lines = WorkLines().size();
        Execute(druga, "DELETE FROM kv_wersje");
        Execute(druga, "DROP TABLE IF EXISTS kv_krok_1");
        // Go on after the errors; confirm the second database; then the last question.
        bridge_.AnswerMessageBoxes({mb::kIdYes, mb::kIdYes, last});
        const size_t before = Boxes().size();

        EXPECT_EQ(Run(), last == mb::kIdYes);

        EXPECT_THAT(WorkLines(lines), ElementsAre(Line("Firma", kStatusError), Line("Druga", kUpdatedStatus)));
        const std::vector<fixtures::BridgeCall> boxes = Boxes();
        ASSERT_EQ(boxes.size(), before + 3);
        EXPECT_EQ(boxes[before], Box(DatabaseErrorsText("Firma") + "!\nCzy chcesz kontynuować ?", 8212));
        EXPECT_EQ(boxes[before + 1], Box(ConfirmationText("Druga"), 8244));
        EXPECT_EQ(boxes[before + 2], Box("Nie udało się  uaktualnić 1 baz(y) danych!\nCzy chcesz kontynuować ?", 8244));
        EXPECT_EQ(Version(druga, kSteppedSygn), 1);
        EXPECT_EQ(Version(firma, kSteppedSygn), -1);
    }
    EXPECT_EQ(Count("! _Error 0x4"), 2u);
    EXPECT_EQ(Count(DatabaseErrorsText("Firma")), 2u);
}

TEST_F(DatabaseUpdate, StoppingAfterErrorsEndsTheStageWithTheAbortLine) {
    const fs::path firma = AddDatabase("Firma", "firma.db");
    AddDatabase("Druga", "druga.db");
    Execute(firma, "INSERT INTO kv_opcje VALUES ('test-awaria-1', '1')");
    AddModule(kSteppedSygn);
    Package(0, STEPPED_LIBRARY_PATH);
    bridge_.AnswerMessageBoxes({mb::kIdNo});

    EXPECT_FALSE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Firma", kStatusError), kAbortedLine));
    EXPECT_EQ(Boxes().size(), 1u);
}

TEST_F(DatabaseUpdate, DatabasesWithoutConnectionOrConsentAreCountedAndNotTouched) {
    AddSection("Nieosiągalna", "brak.db");  // no such file
    const fs::path firma = AddDatabase("Firma", "firma.db");
    Execute(firma, "INSERT INTO kv_opcje VALUES ('{A64E-FEBA-BC2C-53F6}', 'Nie')");
    const fs::path druga = AddDatabase("Druga", "druga.db");
    Execute(druga, "INSERT INTO kv_opcje VALUES ('{A64E-FEBA-BC2C-53F6}', 'Tak')");  // consent given
    AddModule(kSampleSygn);
    Package(0, SAMPLE_LIBRARY_PATH);
    bridge_.AnswerMessageBoxes({mb::kIdYes, mb::kIdYes});

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Nieosiągalna", kNoConnectionStatus), Line("Firma", kNoConsentStatus),
                                         Line("Druga", kUpdatedStatus)));
    EXPECT_THAT(Boxes(),
                ElementsAre(Box(ConfirmationText("Druga"), 8244),
                            Box("Nie udało się  uaktualnić 2 baz(y) danych!\nCzy chcesz kontynuować ?", 8244)));
    EXPECT_EQ(Version(firma, kSampleSygn), -1);
    EXPECT_EQ(Count(std::string("Sygnatura: ") + kSampleSygn), 1u);
    EXPECT_FALSE(fs::exists(host_.InstallDir / "brak.db"));
}

TEST_F(DatabaseUpdate, BazyDanychChoosesTheDatabasesOfAModule) {
    const fs::path alfa = AddDatabase("Alfa", "alfa.db");
    const fs::path beta = AddDatabase("BETA", "beta.db");
    const fs::path gamma = AddDatabase("Gamma", "gamma.db");
    AddModule(kSampleSygn, "alfa; Beta");
    Package(0, SAMPLE_LIBRARY_PATH);
    bridge_.AnswerMessageBoxes({mb::kIdYes, mb::kIdYes});

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Alfa", kUpdatedStatus), Line("BETA", kUpdatedStatus),
                                         Line("Gamma", kNotNeededStatus)));
    EXPECT_EQ(Version(alfa, kSampleSygn), 121);
    EXPECT_EQ(Version(beta, kSampleSygn), 121);
    EXPECT_EQ(Version(gamma, kSampleSygn), -1);
}

TEST_F(DatabaseUpdate, ItemsWithoutAnUpdateAreNotAsked) {
    const fs::path firma = AddDatabase("Firma", "firma.db");
    AddModule(kSampleSygn, "", false);  // no package at all: loading it would fail the stage

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Firma", kNotNeededStatus)));
    EXPECT_THAT(log_.Lines(), Not(Contains(StartsWith("Sygnatura: "))));
}

TEST_F(DatabaseUpdate, TwoModulesOnOneDatabaseAskOnceAndLockOnce) {
    const fs::path firma = AddDatabase("Firma", "firma.db");
    AddModule(kSampleSygn);
    AddModule(kSteppedSygn);
    Package(0, SAMPLE_LIBRARY_PATH);
    Package(1, STEPPED_LIBRARY_PATH);
    bridge_.AnswerMessageBoxes({mb::kIdYes});

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Firma", kUpdatedStatus)));
    EXPECT_THAT(Boxes(), ElementsAre(Box(ConfirmationText("Firma"), 8244)));
    EXPECT_EQ(Version(firma, kSampleSygn), 121);
    EXPECT_EQ(Version(firma, kSteppedSygn), 1);
    // The second module ran with the lock row of the first still in place, and only one: a second insert of the
    // same name would have been refused.
    EXPECT_EQ(Count("blokady=1"), 1u);
    EXPECT_EQ(LockRows(firma), 0);
    EXPECT_THAT(sleeps_, IsEmpty());
}

TEST_F(DatabaseUpdate, ActionTwoRepeatsInOneTransactionWhileActionOneStillAsksForIt) {
    const fs::path firma = AddDatabase("Firma", "firma.db");
    const fs::path druga = AddDatabase("Druga", "druga.db");
    Execute(firma, "INSERT INTO kv_opcje VALUES ('test-cel', '3')");
    // On the second database the second step fails after making its change: everything of the module goes.
    Execute(druga, "INSERT INTO kv_opcje VALUES ('test-cel', '3')");
    Execute(druga, "INSERT INTO kv_opcje VALUES ('test-awaria-2', '2')");
    AddModule(kSteppedSygn);
    Package(0, STEPPED_LIBRARY_PATH);
    bridge_.AnswerMessageBoxes({mb::kIdYes, mb::kIdYes, mb::kIdYes, mb::kIdYes});

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Firma", kUpdatedStatus), Line("Druga", kStatusError)));
    EXPECT_EQ(Version(firma, kSteppedSygn), 3);
    for (const char* table : {"kv_krok_1", "kv_krok_2", "kv_krok_3"}) {
        EXPECT_TRUE(TableExists(firma, table)) << table;
    }
    EXPECT_EQ(Version(druga, kSteppedSygn), -1);
    EXPECT_FALSE(TableExists(druga, "kv_krok_1"));  // committed by nothing: the first step went with the second
    EXPECT_FALSE(TableExists(druga, "kv_krok_2"));
    EXPECT_THAT(FailureLines(), ElementsAre("! _Error 0x1"));
    EXPECT_EQ(LockRows(druga), 0);
}

TEST_F(DatabaseUpdate, ALibraryThatNeverStopsAskingIsCutOffAndRolledBack) {
    const fs::path firma = AddDatabase("Firma", "firma.db");
    AddModule(kProbeSygn);
    Probe(0, 1, "return|14\n");
    Probe(0, 2, "execute|INSERT INTO kv_wersje VALUES ('krok', 1)\n");
    bridge_.AnswerMessageBoxes({mb::kIdYes, mb::kIdYes, mb::kIdYes});

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Firma", kStatusError)));
    EXPECT_EQ(Count("ExecuteQuery=1|"), static_cast<size_t>(kMaxUpdateRounds));
    EXPECT_THAT(FailureLines(), ElementsAre(HasSubstr("po 100 wykonaniach akcji 2")));
    EXPECT_EQ(Scalar(firma, "SELECT COUNT(*) FROM kv_wersje"), 0);
}

TEST_F(DatabaseUpdate, AnExceptionInActionTwoRollsBackAndIsLogged) {
    const fs::path firma = AddDatabase("Firma", "firma.db");
    AddModule(kProbeSygn);
    Probe(0, 1, "return|14\n");
    Probe(0, 2, "execute|INSERT INTO kv_wersje VALUES ('krok', 1)\nthrow|awaria testowa\n");
    bridge_.AnswerMessageBoxes({mb::kIdYes, mb::kIdYes, mb::kIdYes});

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Firma", kStatusError)));
    EXPECT_THAT(FailureLines(), ElementsAre("! Exception.Message: awaria testowa", "! _Error 0x2"));
    EXPECT_EQ(Scalar(firma, "SELECT COUNT(*) FROM kv_wersje"), 0);
    EXPECT_EQ(LockRows(firma), 0);
}

TEST_F(DatabaseUpdate, FailedChecksAreErrorsOfTheModule) {
    struct Case {
        const char* name;
        const char* library;
        const char* probe1;  // the probe's action 1, when the library is the probe
    };
    const std::vector<Case> cases = {
        {"no _DoAction", NO_ACTION_LIBRARY_PATH, ""},
        {"exception", PROBE_LIBRARY_PATH, "throw|nie wiem\n"},
        {"other result", PROBE_LIBRARY_PATH, "return|12\n"},
    };
    AddDatabase("Firma", "firma.db");
    for (size_t k = 0; k < cases.size(); ++k) {
        AddModule(kProbeSygn, "", false);
    }
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        // Only this case's item has an update (each in a package folder of its own).
        for (auto& modul : modules_) {
            modul->UpdateCap.reset();
        }
        modules_[k]->UpdateCap = std::make_unique<TUpdateCap>();
        Package(k, c.library);
        if (*c.probe1 != '\0') {
            Probe(k, 1, c.probe1);
        }
        const size_t lines = WorkLines().size();
        bridge_.AnswerMessageBoxes({mb::kIdYes, mb::kIdYes});
        const size_t failures = FailureLines().size();

        EXPECT_TRUE(Run());

        EXPECT_THAT(WorkLines(lines), ElementsAre(Line("Firma", kStatusError)));
        ASSERT_EQ(FailureLines().size(), failures + 1);
        EXPECT_EQ(FailureLines().back(), "! _Error 0x4");
    }
}

// The other workstation is alive: its keeper moves the row's time (here at every pause of ours).
TEST_F(DatabaseUpdate, ALockHeldElsewhereIsTriedThirtyTimesAndLeftAlone) {
    const fs::path firma = SampleModuleWhileAnotherHoldsTheLock();
    int refreshes = 0;
    onSleep_ = [&] {
        Execute(firma,
                "UPDATE kv_locks SET data=datetime('now','localtime','+" + std::to_string(++refreshes) + " seconds')");
    };

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Firma", kStatusError)));
    EXPECT_EQ(sleeps_, std::vector<std::string>(kLockTries - 1, "lock 1000"));
    EXPECT_THAT(FailureLines(), ElementsAre("! _Error 0x3"));
    EXPECT_EQ(LockRows(firma), 1);  // the other workstation's row stays
    EXPECT_EQ(Version(firma, kSampleSygn), -1);
    EXPECT_THAT(behind_, ElementsAre(0u)) << "the module's files must wait for this database";
}

// A row that nobody refreshes any more belongs to a workstation that died in the middle of the update: it is waited
// for beyond the thirty tries until its lease has run out, then taken over, and the update is done.
TEST_F(DatabaseUpdate, ALockWhoseHolderDiedIsTakenOverOnceItsLeaseRunsOut) {
    const fs::path firma = SampleModuleWhileAnotherHoldsTheLock();
    lease_.Age = std::chrono::seconds(2);
    onSleep_ = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };  // the database's clock runs on

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Firma", kUpdatedStatus)));
    EXPECT_THAT(log_.Lines(), Contains(LockTakenOverLine(kDatabaseUpdateLock, lease_.Age)));
    EXPECT_THAT(FailureLines(), IsEmpty());
    EXPECT_EQ(Version(firma, kSampleSygn), 121);
    EXPECT_EQ(LockRows(firma), 0);
    EXPECT_THAT(behind_, IsEmpty());
    // An old row goes at the first try; a fresh one after the lease (2 s) at most, with room for the clock's seconds.
    EXPECT_LE(sleeps_.size(), 7u * 4u);
}

// A workstation killed after its last change but before it deleted its row left the database needing nothing and
// its users locked out: a run that finds nothing to do there removes the row once its lease has run out, and leaves
// a row whose holder is alive.
class AbandonedLock : public DatabaseUpdate, public ::testing::WithParamInterface<bool> {};

TEST_P(AbandonedLock, OfADatabaseThatNeedsNothingIsRemovedUnlessItsHolderIsAlive) {
    const bool alive = GetParam();
    const fs::path firma = SampleModuleWhileAnotherHoldsTheLock();
    Execute(firma, "INSERT INTO kv_wersje VALUES ('" + std::string(kSampleSygn) + "', 121)");
    int refreshes = 0;
    onSleep_ = [&] {
        const std::string shift = alive ? "'+" + std::to_string(++refreshes) + " seconds'" : "'-120 seconds'";
        Execute(firma, "UPDATE kv_locks SET data=datetime('now','localtime'," + shift + ")");
    };

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Firma", kNotNeededStatus)));
    EXPECT_EQ(LockRows(firma), alive ? 1 : 0);
    EXPECT_EQ(Count(LockTakenOverLine(kDatabaseUpdateLock, lease_.Age)), alive ? 0u : 1u);
    EXPECT_THAT(FailureLines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(DeadOrAlive, AbandonedLock, ::testing::Bool());

// Two workstations started together: the one that waited for the lock finds the database already upgraded by the
// other and leaves the module alone instead of running its script a second time.
TEST_F(DatabaseUpdate, AModuleThatNoLongerNeedsItsUpdateOnceTheLockIsTakenIsSkippedWithoutAnError) {
    const fs::path firma = SampleModuleWhileAnotherHoldsTheLock();
    onSleep_ = [&] {
        if (sleeps_.size() == 3) {  // the other workstation finishes: its version is recorded and its row deleted
            Execute(firma, "INSERT INTO kv_wersje VALUES ('" + std::string(kSampleSygn) + "', 121)");
            Execute(firma, "DELETE FROM kv_locks");
        }
    };

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Firma", kNotNeededStatus)));
    EXPECT_EQ(sleeps_.size(), 3u);
    EXPECT_THAT(FailureLines(), IsEmpty());
    EXPECT_FALSE(TableExists(firma, "kv_przyklad_kontrahenci")) << "the script did not run again";
    EXPECT_EQ(LockRows(firma), 0);
    EXPECT_THAT(behind_, IsEmpty());
}

TEST_F(DatabaseUpdate, TheUpdateWaitsUntilEveryUserHasLoggedOut) {
    const fs::path firma = AddDatabase("Firma", "firma.db");
    Execute(firma, "INSERT INTO kv_userloginlog VALUES (1, 'anna', datetime('now','localtime'))");
    Execute(firma, "INSERT INTO kv_session VALUES (1, 1, datetime('now','localtime'))");
    // A session last seen five minutes ago does not count.
    Execute(firma, "INSERT INTO kv_userloginlog VALUES (2, 'jan', datetime('now','localtime'))");
    Execute(firma, "INSERT INTO kv_session VALUES (2, 2, datetime('now','localtime','-300 seconds'))");
    AddModule(kSampleSygn);
    Package(0, SAMPLE_LIBRARY_PATH);
    bridge_.AnswerMessageBoxes({mb::kIdYes});
    // Logins are already blocked while the updater waits; Anna logs out during the updater's second pause.
    bridge_.On("ShowWait", [&](fixtures::ScriptedBridge&) { EXPECT_EQ(LockRows(firma), 1); });
    std::atomic<bool> loggedIn{true};
    onSleep_ = [&] {
        if (sleeps_.size() == 2) {
            Execute(firma, "DELETE FROM kv_session WHERE id = 1");
            loggedIn = false;
        }
    };
    bridge_.On("CloseWait", [&](fixtures::ScriptedBridge&) { EXPECT_FALSE(loggedIn); });

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), ElementsAre(Line("Firma", kUpdatedStatus)));
    EXPECT_EQ(sleeps_, (std::vector<std::string>{"logout 1000", "logout 1000"}));
    const std::vector<fixtures::BridgeCall> calls = bridge_.Calls();
    const auto wait = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.name == "ShowWait"; });
    ASSERT_NE(wait, calls.end());
    EXPECT_EQ(wait->args, (std::vector<std::string>{LogoutWaitText("Firma"), "0"}));
    const auto close = std::find_if(wait, calls.end(), [](const auto& c) { return c.name == "CloseWait"; });
    ASSERT_NE(close, calls.end());
    // The work goes on only after the wait: "TRWA..." follows the closed wait window.
    EXPECT_NE(std::find(close, calls.end(), fixtures::BridgeCall{"SetWorkLineSuffix", {"0", kInProgressStatus}}),
              calls.end());
    EXPECT_EQ(Version(firma, kSampleSygn), 121);
}

TEST_F(DatabaseUpdate, ADatabaseListWithOnlyTheTechnicalSectionDoesNothing) {
    list_.Add({"%", {{"Info", "sekcja techniczna"}}});
    AddModule(kSampleSygn);

    EXPECT_TRUE(Run());

    EXPECT_THAT(WorkLines(), IsEmpty());
    EXPECT_THAT(Boxes(), IsEmpty());
    EXPECT_THAT(bridge_.CallNames(), ElementsAre("EnableClose", "EnableClose"));
}

TEST_F(DatabaseUpdate, TheUpdatersOwnPackageComesFirstAndNoDatabaseIsTouched) {
    AddSection("Nieosiągalna", "brak.db");
    const fs::path firma = AddDatabase("Firma", "firma.db");
    AddModule(kSampleSygn);
    AddModule(build::kSignature, "", false);  // the updater without an update: not a self-update
    AddModule(kSteppedSygn);
    AddModule(build::kSignature);
    Package(0, SAMPLE_LIBRARY_PATH);

    EXPECT_TRUE(Run());

    EXPECT_EQ(selfUpdateIndex_, 3);
    EXPECT_THAT(bridge_.Calls(), IsEmpty());
    EXPECT_THAT(log_.Lines(), IsEmpty());
    EXPECT_EQ(Version(firma, kSampleSygn), -1);
}

TEST_F(DatabaseUpdate, AnErrorOutsideTheLibraryCallsLeavesTheStageWithoutItsLockRow) {
    const fs::path firma = AddDatabase("Firma", "firma.db");
    AddModule(kSteppedSygn);
    AddModule(kSampleSygn);
    Package(0, STEPPED_LIBRARY_PATH);  // the second package folder is missing
    bridge_.AnswerMessageBoxes({mb::kIdYes});

    try {
        Run();
        FAIL() << "the stage went on";
    } catch (const EKvException& e) {
        EXPECT_THAT(e.what(), StartsWith("Nie można przejść do folderu: \""));
    }

    EXPECT_EQ(LockRows(firma), 0);
    EXPECT_EQ(Version(firma, kSteppedSygn), 1);  // the first module's transaction was committed
    EXPECT_EQ(bridge_.Calls().back(), (fixtures::BridgeCall{"EnableClose", {"true"}}));
    EXPECT_EQ(host_.UpdateConnection, nullptr);
}

TEST_F(DatabaseUpdate, ALibrarysMainThreadFunctionRunsThroughTheBridge) {
    AddDatabase("Firma", "firma.db");
    AddModule(kProbeSygn);
    Probe(0, 1, "sync\nreturn|13\n");

    EXPECT_TRUE(Run());

    EXPECT_THAT(log_.Lines(), Contains("sync=other thread"));
    EXPECT_THAT(bridge_.CallNames(), Contains("RunOnMainThread"));
}

}  // namespace
}  // namespace revanto
