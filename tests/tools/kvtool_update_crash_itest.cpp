// kvtool update --yes killed with SIGKILL in the middle of a whole update of a sample installation (Korvena with a
// 24 MB file and a module with a 16 MB file, two SQLite databases, packages served over HTTPS by the local update
// server), then started again: the rerun finishes what the killed run began. After every kill no file is torn
// (each is the old or the new one) and no database holds half a module; after the rerun everything is at the new
// version, "KONIEC" ends the output and no lock row is left.
//
// One kill in each stage runs in CI. Random kills (KVUPDATE_FAULT_KILLS of them, the CTest entry labelled "fault")
// print their figures. The lock lease is shortened for these runs (KVUPDATE_LOCK_LEASE_SECONDS), so that a rerun
// started right after a kill does not wait the production minute for a dead holder's lock row.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env/version_info.h"
#include "fixtures/local_update_server.h"
#include "fixtures/package_builder.h"
#include "fixtures/sample_installation.h"
#include "fixtures/spawned_process.h"
#include "platform/database.h"
#include "platform/settings_store.h"
#include "platform/stream.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kKorvenaSygn = "Belmora_Korvena%L1%";
constexpr const char* kPrzykladSygn = "Belmora_Przyklad%L1%";
constexpr const char* kModuleName = "Korvena - moduł przykładowy";
constexpr const char* kLeaseSeconds = "4";

std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

// A program file with version information.
std::vector<uint8_t> Program(const std::string& relative, const fixtures::ProgramVersion& version) {
    fixtures::SampleInstallation scratch;
    scratch.WriteProgram(relative, version);
    return ReadFileBytes(scratch.InstallDir() / relative);
}

// A file of the installation: where it lies and what it holds before and after the update (nothing: absent).
struct TrackedFile {
    fs::path Relative;
    std::vector<uint8_t> Old;
    std::vector<uint8_t> New;
};

// The packages and their server, made once for all the installations of a test program.
class Packages {
public:
    Packages() {
        folder_ = testing::NewTempFolder("revanto_crash_server_");
        testing::MakeTestCa(KVTOOL_PATH, folder_ / "ca");
        // The structure change of Korvena takes a moment (a table and two thousand rows in one transaction), so
        // that a kill can fall inside it.
        std::string script = "CREATE TABLE kv_raporty (id INTEGER NOT NULL PRIMARY KEY, opis TEXT)\nGO\n";
        for (int i = 0; i < 2000; ++i) {
            script += "INSERT INTO kv_raporty (opis) VALUES ('raport " + std::to_string(i) + "')\nGO\n";
        }
        oldKorvena_ = Program("Korvena.exe", {"5.2.0.17", "Korvena", kKorvenaSygn, "120", "3"});
        oldModule_ = Program("Przyklad.bpl", {"1.1.0.0", kModuleName, kPrzykladSygn, "120", "3"});
        files_ = {
            {"Korvena.exe", oldKorvena_, Program("Korvena.exe", {"5.3.0.2", "Korvena", kKorvenaSygn, "121", "3"})},
            {"Dokumenty/duzy.bin", {}, RandomBytes(24u << 20, 1)},
            {"Dokumenty/nowosci.txt", {}, Bytes("Nowe raporty kontrahentów.\r\n")},
            {"Moduly/Przyklad.bpl", oldModule_,
             Program("Przyklad.bpl", {"1.2.0.0", kModuleName, kPrzykladSygn, "121", "3"})},
            {"Moduly/Przyklad.dat", {}, RandomBytes(16u << 20, 2)},
        };
        fixtures::WritePackageFile(
            folder_ / "korvena.kvu",
            {{"uaktualnienie.bpl", ReadFileBytes(KORVENA_LIBRARY_PATH)},
             {"schemat.sql", Bytes(script)},
             {"FILES", Bytes("Korvena.exe\r\nDokumenty\\duzy.bin\r\nDokumenty\\nowosci.txt\r\n")},
             {"$$$0", files_[0].New},
             {"$$$1", files_[1].New},
             {"$$$2", files_[2].New}});
        fixtures::WritePackageFile(folder_ / "przyklad.kvu",
                                   {{"uaktualnienie.bpl", ReadFileBytes(SAMPLE_LIBRARY_PATH)},
                                    {"schemat.sql", ReadFileBytes(SAMPLE_SCRIPT_PATH)},
                                    {"FILES", Bytes("Moduly\\Przyklad.dat\r\nModuly\\Przyklad.bpl")},
                                    {"$$$0", files_[4].New},
                                    {"$$$1", files_[3].New}});
        std::ofstream(folder_ / "server.ini")
            << "[Korvena]\nSygnatura=Belmora_Korvena%L1%\nVersion=5.3.0.2\nDB=121\nLacznik=3\nFile=korvena.kvu\n\n"
               "[Przyklad]\nSygnatura=Belmora_Przyklad%L1%\nVersion=1.2.0.0\nDB=121\nLacznik=3\nFile=przyklad.kvu\n";
        server_ = std::make_unique<testing::LocalUpdateServer>(testing::LocalUpdateServer::Options{
            .Kvtool = KVTOOL_PATH, .Description = folder_ / "server.ini", .CertFolder = folder_ / "ca"});
    }
    ~Packages() {
        server_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    const std::vector<TrackedFile>& Files() const { return files_; }

    // A fresh installation of the old versions, pointed at the server.
    std::unique_ptr<fixtures::SampleInstallation> Installation() const {
        auto sample = std::make_unique<fixtures::SampleInstallation>();
        sample->WriteKorvena("5.2.0.17", "120", "3");
        sample->AddModule("Przyklad.bpl", fixtures::ProgramVersion{"1.1.0.0", kModuleName, kPrzykladSygn, "120", "3"});
        sample->WriteDatabaseList(
            {sample->SqliteDatabase("Firma", "firma.db"), sample->SqliteDatabase("Archiwum 2023", "archiwum.db")});
        sample->Hklm().SetString(kImplementationSettingsKey, "ServiceUrl", server_->Endpoint());
        sample->Hklm().SetString(kImplementationSettingsKey, "CaFile", (folder_ / "ca" / "ca.pem").string());
        sample->Hklm().SetString(kImplementationSettingsKey, "CustomerID", "7791011327");
        sample->SaveRegistry();
        return sample;
    }

private:
    fs::path folder_;
    std::vector<uint8_t> oldKorvena_;
    std::vector<uint8_t> oldModule_;
    std::vector<TrackedFile> files_;
    std::unique_ptr<testing::LocalUpdateServer> server_;
};

Packages& SharedPackages() {
    static Packages packages;
    return packages;
}

// One `kvtool update --yes` of a workstation: its own runtime and log folders, output to a file.
class UpdateRun {
public:
    // With `productionLease` the lock rows keep the lease the updater has by default (60 s, refreshed every 20 s).
    UpdateRun(const fixtures::SampleInstallation& sample, const fs::path& folder, bool productionLease = false)
        : folder_(folder) {
        fs::create_directories(folder_ / "runtime");
        fs::permissions(folder_ / "runtime", fs::perms::owner_all);
        fs::create_directories(folder_ / "log");
        std::vector<std::string> environment;
        for (const auto& [name, value] : sample.Environment()) {
            environment.push_back(name + "=" + value);
        }
        environment.push_back("KVUPDATE_RUNTIME_DIR=" + (folder_ / "runtime").string());
        environment.push_back("KVUPDATE_LOG_DIR=" + (folder_ / "log").string());
        if (!productionLease) {
            environment.push_back(std::string("KVUPDATE_LOCK_LEASE_SECONDS=") + kLeaseSeconds);
            environment.push_back("KVUPDATE_LOCK_REFRESH_MS=1000");
        }
        environment.push_back("QT_QPA_PLATFORM=offscreen");
        started_ = Clock::now();
        pid_ = fixtures::SpawnProcess({KVTOOL_PATH, "update", "--yes"}, environment, (folder_ / "out.txt").string(),
                                      /*errorToo=*/true);
    }
    ~UpdateRun() { Kill(); }

    bool Started() const { return pid_ > 0; }
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }
    // The exit status (-1 when killed); waits at most `limit`, then kills.
    int Wait(std::chrono::seconds limit = 300s) {
        int status = 0;
        const auto deadline = Clock::now() + limit;
        while (pid_ > 0) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                took_ = Clock::now() - started_;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }
    // Waits until the run's log holds `line` (a whole line), or the run ends, or `limit` passes.
    bool WaitForLogLine(const std::string& line, std::chrono::seconds limit = 120s) {
        for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
            if (Log().find("\n" + line + "\r\n") != std::string::npos ||
                Log().find(" " + line + "\r\n") != std::string::npos) {
                return true;
            }
            if (!Running()) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Whether the process has not ended yet (it is not reaped here).
    bool Running() const {
        siginfo_t info{};
        return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    std::string Output() const { return ReadAll(folder_ / "out.txt"); }
    std::string Log() const {
        std::string all;
        for (const auto& entry : fs::directory_iterator(folder_ / "log")) {
            all += ReadAll(entry.path());
        }
        return all;
    }
    std::chrono::milliseconds Took() const { return std::chrono::duration_cast<std::chrono::milliseconds>(took_); }

private:
    fs::path folder_;
    pid_t pid_ = -1;
    Clock::time_point started_;
    Clock::duration took_{};
};

std::unique_ptr<Connection> Open(const fs::path& file) {
    DatabaseSettings settings;
    settings.Kind = DatabaseKind::Sqlite;
    settings.DatabaseName = file.string();
    auto connection = std::make_unique<Connection>(settings);
    connection->Open();
    return connection;
}

void Execute(const fs::path& file, const std::string& sql) {
    Open(file)->ExecuteDirect(sql);
}

// What a look at the installation found.
struct Findings {
    int tornFiles = 0;            // neither the old nor the new bytes
    int inconsistentModules = 0;  // a module's version and its structure change disagree in a database
    int filesNotNew = 0;          // after a rerun: files not at the new bytes
    int databasesNotNew = 0;      // after a rerun: (database, module) not at 121
    int lockRows = 0;             // lock rows left in the databases
    int leftovers = 0;            // temporary files of a replacement and unpack folders left behind
    std::vector<std::string> notes;
};

int64_t Scalar(const fs::path& file, const std::string& sql) {
    const auto connection = Open(file);
    Query query(*connection, sql);
    query.Execute();
    return query.Next() ? query.Int(0) : -1;
}

Findings Inspect(const fixtures::SampleInstallation& sample) {
    Findings found;
    for (const TrackedFile& file : SharedPackages().Files()) {
        const fs::path path = sample.InstallDir() / file.Relative;
        const std::vector<uint8_t> now = fs::exists(path) ? ReadFileBytes(path) : std::vector<uint8_t>{};
        const bool isOld = file.Old.empty() ? !fs::exists(path) : now == file.Old;
        if (!isOld && now != file.New) {
            ++found.tornFiles;
            found.notes.push_back("torn " + file.Relative.string());
        }
        if (now != file.New) {
            ++found.filesNotNew;
        }
    }
    struct Module {
        const char* sygn;
        const char* table;
    };
    const Module modules[] = {{kKorvenaSygn, "kv_raporty"}, {kPrzykladSygn, "kv_przyklad_kontrahenci"}};
    for (const char* db : {"firma.db", "archiwum.db"}) {
        const fs::path file = sample.InstallDir() / db;
        for (const Module& m : modules) {
            const int64_t version =
                Scalar(file, std::string("SELECT COALESCE(MAX(wersja), 0) FROM kv_wersje WHERE sygn='") + m.sygn + "'");
            const bool table =
                Scalar(file, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name='") + m.table + "'") == 1;
            if ((version == 121) != table) {
                ++found.inconsistentModules;
                found.notes.push_back(std::string("inconsistent ") + db + " " + m.sygn);
            }
            if (version != 121) {
                ++found.databasesNotNew;
            }
        }
        found.lockRows += static_cast<int>(Scalar(file, "SELECT COUNT(*) FROM kv_locks"));
    }
    for (const auto& entry : fs::recursive_directory_iterator(sample.InstallDir())) {
        const std::string name = entry.path().filename().string();
        const bool temporary = name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.';
        const bool unpack = name.starts_with("kvupdateapp_");
        if (temporary || unpack) {
            ++found.leftovers;
            found.notes.push_back("left " + entry.path().string());
        }
    }
    return found;
}

// Kills the run `delay` after its log shows `line`; false when the line never came.
bool KillAfter(UpdateRun& run, const std::string& line, std::chrono::milliseconds delay) {
    if (!run.WaitForLogLine(line)) {
        return false;
    }
    std::this_thread::sleep_for(delay);
    run.Kill();
    return true;
}

bool HoldsTheDatabaseLock(const fs::path& database) {
    return Scalar(database, "SELECT COUNT(*) FROM kv_locks WHERE sygn='kvupdate_Database_UPDATE'") > 0;
}

// Kills the run once its log shows `line` and the database holds the lock row of its structure update: inside the
// update of that database.
bool KillInDatabaseUpdate(UpdateRun& run, const std::string& line, const fs::path& database) {
    if (!run.WaitForLogLine(line)) {
        return false;
    }
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline && !HoldsTheDatabaseLock(database);) {
        std::this_thread::sleep_for(2ms);
    }
    run.Kill();
    return HoldsTheDatabaseLock(database);
}

// Kills the run once its log shows `line` and the temporary file of the replacement of `target` is there: in the
// middle of installing that file.
bool KillInReplacement(UpdateRun& run, const std::string& line, const fs::path& target) {
    if (!run.WaitForLogLine(line)) {
        return false;
    }
    const std::string prefix = "." + target.filename().string() + ".";
    const auto replacing = [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(target.parent_path(), error)) {
            if (entry.path().filename().string().starts_with(prefix)) {
                return true;
            }
        }
        return false;
    };
    bool seen = false;
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline && !(seen = replacing());) {
        std::this_thread::sleep_for(1ms);
    }
    run.Kill();
    return seen;
}

class KilledUpdate : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SharedPackages(); }

    fs::path RunFolder(const fixtures::SampleInstallation& sample, const std::string& name) {
        return sample.Root() / ("run-" + name + "-" + std::to_string(++runs_));
    }

    // A rerun after a kill: started at once, it must end the update.
    void ExpectRerunFinishes(const fixtures::SampleInstallation& sample, const std::string& stage) {
        const Findings afterKill = Inspect(sample);
        EXPECT_EQ(afterKill.tornFiles, 0) << stage;
        EXPECT_EQ(afterKill.inconsistentModules, 0) << stage;
        UpdateRun rerun(sample, RunFolder(sample, "rerun"));
        ASSERT_TRUE(rerun.Started());
        const int status = rerun.Wait();
        const std::string output = rerun.Output();
        std::cout << "[ figures ] killed during " << stage << ": rerun " << rerun.Took().count() << " ms\n";
        EXPECT_EQ(status, 0) << stage << "\n" << output;
        EXPECT_NE(output.find("KONIEC"), std::string::npos) << stage << "\n" << output;
        EXPECT_EQ(output.find("BŁĄD"), std::string::npos) << stage << "\n" << output;
        const Findings after = Inspect(sample);
        EXPECT_EQ(after.tornFiles, 0) << stage;
        EXPECT_EQ(after.filesNotNew, 0) << stage;
        EXPECT_EQ(after.databasesNotNew, 0) << stage;
        EXPECT_EQ(after.lockRows, 0) << stage;
        EXPECT_EQ(after.leftovers, 0) << stage << ": " << ::testing::PrintToString(after.notes);
    }

    int runs_ = 0;
};

TEST_F(KilledUpdate, AKillInEachStageIsFinishedByTheNextRun) {
    struct Stage {
        const char* name;
        std::string line;  // the log line that starts the stage
        std::chrono::milliseconds delay;
        const char* database;  // for a database's update: killed once its lock row is there
        const char* target;    // for a package's files: killed while this file is being replaced
    };
    const std::vector<Stage> stages = {
        {"the downloads", "Pobieranie uaktualnień:", 150ms, nullptr, nullptr},
        {"unpacking", "Trwa rozpakowywanie uaktualnień...", 40ms, nullptr, nullptr},
        {"database Firma", "Uaktualnienie struktury bazy \"Firma\"", 0ms, "firma.db", nullptr},
        {"database Archiwum 2023", "Uaktualnienie struktury bazy \"Archiwum 2023\"", 0ms, "archiwum.db", nullptr},
        {"Korvena's files", "Uaktualnienie Programu \"Korvena\"", 0ms, nullptr, "Dokumenty/duzy.bin"},
        {"the module's files", std::string("Uaktualnienie Modułu \"") + kModuleName + "\"", 0ms, nullptr,
         "Moduly/Przyklad.dat"},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        const auto sample = SharedPackages().Installation();
        {
            UpdateRun run(*sample, RunFolder(*sample, "killed"));
            ASSERT_TRUE(run.Started());
            const bool killed =
                stage.database != nullptr ? KillInDatabaseUpdate(run, stage.line, sample->InstallDir() / stage.database)
                : stage.target != nullptr ? KillInReplacement(run, stage.line, sample->InstallDir() / stage.target)
                                          : KillAfter(run, stage.line, stage.delay);
            ASSERT_TRUE(killed) << run.Output();
        }
        ExpectRerunFinishes(*sample, stage.name);
    }
}

// A database whose update was killed keeps the killed run's lock row; the next run, started at once, waits for
// that row's lease (the production minute) to run out, takes it over and upgrades the database.
TEST_F(KilledUpdate, ADatabaseKilledInItsUpdateIsUpgradedByTheNextRun) {
    const auto sample = SharedPackages().Installation();
    {
        UpdateRun run(*sample, RunFolder(*sample, "killed"), /*productionLease=*/true);
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(
            KillInDatabaseUpdate(run, "Uaktualnienie struktury bazy \"Firma\"", sample->InstallDir() / "firma.db"));
    }
    ASSERT_EQ(Scalar(sample->InstallDir() / "firma.db", "SELECT COUNT(*) FROM kv_locks"), 1);
    UpdateRun rerun(*sample, RunFolder(*sample, "rerun"), /*productionLease=*/true);
    EXPECT_EQ(rerun.Wait(), 0) << rerun.Output();
    std::cout << "[ figures ] database killed in its update: rerun " << rerun.Took().count()
              << " ms with the production lease\n";
    EXPECT_LT(rerun.Took(), 90s);
    EXPECT_NE(rerun.Log().find("Przejęto blokadę \"kvupdate_Database_UPDATE\""), std::string::npos) << rerun.Log();
    const Findings after = Inspect(*sample);
    EXPECT_EQ(after.databasesNotNew, 0);
    EXPECT_EQ(after.inconsistentModules, 0);
    EXPECT_EQ(after.lockRows, 0);
    EXPECT_EQ(after.filesNotNew, 0);
}

// A database whose structure change fails shows "BŁĄD": kvtool ends with status 1, and the package whose change
// failed keeps its old files, and so does the module whose change that database did not get to, so that the next
// run, once the database can take the change, selects them again and brings that database up.
TEST_F(KilledUpdate, AFailedDatabaseFailsTheRunAndIsUpgradedByALaterOne) {
    const auto sample = SharedPackages().Installation();
    const fs::path archiwum = sample->InstallDir() / "archiwum.db";
    Execute(archiwum, "CREATE TABLE kv_raporty (id INTEGER)");  // in the way of Korvena's change
    UpdateRun failing(*sample, RunFolder(*sample, "failing"));
    EXPECT_EQ(failing.Wait(), 1) << failing.Output();
    EXPECT_NE(failing.Output().find("BŁĄD"), std::string::npos) << failing.Output();
    EXPECT_EQ(ReadFileBytes(sample->InstallDir() / "Korvena.exe"), SharedPackages().Files()[0].Old);
    EXPECT_EQ(ReadFileBytes(sample->InstallDir() / "Moduly" / "Przyklad.bpl"), SharedPackages().Files()[3].Old);
    EXPECT_EQ(Scalar(sample->InstallDir() / "firma.db", "SELECT COUNT(*) FROM kv_wersje WHERE wersja=121"), 2);

    Execute(archiwum, "DROP TABLE kv_raporty");
    UpdateRun later(*sample, RunFolder(*sample, "later"));
    EXPECT_EQ(later.Wait(), 0) << later.Output();
    const Findings after = Inspect(*sample);
    EXPECT_EQ(after.filesNotNew, 0);
    EXPECT_EQ(after.databasesNotNew, 0);
    EXPECT_EQ(after.lockRows, 0);
}

// Four workstations that share the program folder and the databases start together on fresh databases: each
// package is fetched once, each database upgraded once, and no run fails or shows "BŁĄD".
TEST_F(KilledUpdate, FourWorkstationsStartingTogetherAllSucceed) {
    const auto sample = SharedPackages().Installation();
    std::vector<std::unique_ptr<UpdateRun>> workstations;
    for (int i = 0; i < 4; ++i) {
        workstations.push_back(std::make_unique<UpdateRun>(*sample, RunFolder(*sample, "ws" + std::to_string(i))));
    }
    for (auto& ws : workstations) {
        const int status = ws->Wait();
        const std::string output = ws->Output();
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output.find("BŁĄD"), std::string::npos) << output;
        // Each either did the update or, coming after the others, found nothing left to do.
        EXPECT_TRUE(output.find("KONIEC") != std::string::npos ||
                    output.find("Brak uaktualnień dla tego komputera.") != std::string::npos)
            << output;
    }
    const Findings after = Inspect(*sample);
    EXPECT_EQ(after.filesNotNew, 0);
    EXPECT_EQ(after.databasesNotNew, 0);
    EXPECT_EQ(after.inconsistentModules, 0);
    EXPECT_EQ(after.lockRows, 0);
    EXPECT_EQ(after.leftovers, 0) << ::testing::PrintToString(after.notes);
}

// KVUPDATE_FAULT_KILLS kills at random moments of a whole update, each on a fresh installation, each followed by
// reruns started at once (a second one only when the first did not finish, counted). The kills go to each stage in
// turn, at a random moment within it: the downloads take most of a whole update and would otherwise get most kills.
TEST_F(KilledUpdate, RandomKills) {
    const char* count = std::getenv("KVUPDATE_FAULT_KILLS");
    if (count == nullptr || std::atoi(count) <= 0) {
        GTEST_SKIP() << "set KVUPDATE_FAULT_KILLS (the CTest entry labelled \"fault\")";
    }
    const int kills = std::atoi(count);
    std::mt19937 random(static_cast<uint32_t>(std::time(nullptr)));
    // The stages, by the log line that starts each, and when each started in a whole update here.
    const std::vector<std::string> stages = {"Pobieranie uaktualnień:",
                                             "Trwa rozpakowywanie uaktualnień...",
                                             "Uaktualnienie struktury bazy \"Firma\"",
                                             "Uaktualnienie struktury bazy \"Archiwum 2023\"",
                                             "Uaktualnienie Programu \"Korvena\"",
                                             std::string("Uaktualnienie Modułu \"") + kModuleName + "\"",
                                             "KONIEC"};
    std::vector<std::chrono::milliseconds> startsAt;
    {
        const auto sample = SharedPackages().Installation();
        const auto start = Clock::now();
        UpdateRun run(*sample, RunFolder(*sample, "whole"));
        for (const std::string& line : stages) {
            ASSERT_TRUE(run.WaitForLogLine(line)) << run.Output();
            startsAt.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
        }
        ASSERT_EQ(run.Wait(), 0) << run.Output();
    }
    const std::chrono::milliseconds whole = startsAt.back();
    std::vector<int> killsIn(stages.size() + 1, 0);  // by the last stage line logged; the last: before the downloads
    int torn = 0, inconsistent = 0, notCompleted = 0, fileChecks = 0, databaseChecks = 0;
    std::vector<long> rerunTimes;
    for (int k = 0; k < kills; ++k) {
        const auto sample = SharedPackages().Installation();
        // Each stage in turn, at a random moment of it as long as it lasted in the whole update.
        const size_t aimed = static_cast<size_t>(k) % (stages.size() - 1);
        const std::chrono::milliseconds at(std::uniform_int_distribution<long>(
            0, std::max<long>(1, (startsAt[aimed + 1] - startsAt[aimed]).count()))(random));
        {
            UpdateRun run(*sample, RunFolder(*sample, "killed"));
            run.WaitForLogLine(stages[aimed]);
            std::this_thread::sleep_for(at);
            run.Kill();
            const std::string log = run.Log();
            size_t stage = stages.size();
            for (size_t i = 0; i < stages.size(); ++i) {
                if (log.find(" " + stages[i] + "\r\n") != std::string::npos) {
                    stage = i;
                }
            }
            ++killsIn[stage];
        }
        Findings found = Inspect(*sample);
        torn += found.tornFiles;
        inconsistent += found.inconsistentModules;
        fileChecks += static_cast<int>(SharedPackages().Files().size());
        databaseChecks += 4;
        bool completed = false;
        for (int attempt = 0; attempt < 2 && !completed; ++attempt) {
            UpdateRun rerun(*sample, RunFolder(*sample, "rerun"));
            const int status = rerun.Wait();
            found = Inspect(*sample);
            torn += found.tornFiles;
            inconsistent += found.inconsistentModules;
            fileChecks += static_cast<int>(SharedPackages().Files().size());
            databaseChecks += 4;
            completed = status == 0 && found.filesNotNew == 0 && found.databasesNotNew == 0 && found.lockRows == 0 &&
                        found.leftovers == 0;
            if (attempt == 0) {
                rerunTimes.push_back(rerun.Took().count());
                if (!completed) {
                    ++notCompleted;
                    const std::string output = rerun.Output();
                    std::cout << "kill " << k << " at " << at.count() << " ms: the first rerun (status " << status
                              << ", " << found.lockRows
                              << " lock rows) did not complete: " << ::testing::PrintToString(found.notes) << "\n"
                              << output.substr(output.size() > 1500 ? output.size() - 1500 : 0) << "\n";
                }
            }
        }
    }
    std::sort(rerunTimes.begin(), rerunTimes.end());
    std::cout << "[ figures ] " << kills << " kills in a whole update of " << whole.count() << " ms: " << torn
              << " torn files in " << fileChecks << " file checks, " << inconsistent << " inconsistent modules in "
              << databaseChecks << " database checks, " << notCompleted
              << " first reruns that did not complete; rerun time min " << rerunTimes.front() << " ms, median "
              << rerunTimes[rerunTimes.size() / 2] << " ms, max " << rerunTimes.back() << " ms (lease " << kLeaseSeconds
              << " s)\n[ figures ] kills before the downloads " << killsIn[stages.size()];
    for (size_t i = 0; i < stages.size(); ++i) {
        std::cout << ", after \"" << stages[i] << "\" " << killsIn[i];
    }
    std::cout << "\n";
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(inconsistent, 0);
    EXPECT_EQ(notCompleted, 0);
}

}  // namespace
}  // namespace revanto
