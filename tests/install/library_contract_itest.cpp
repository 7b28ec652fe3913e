// The update-library contract with real shared libraries built by CMake: the sample library of the SDK, a probe
// library that calls the services as a file in its package folder tells it, and one without _DoAction. The
// database is a real SQLite file with Korvena's tables; the bridge is the scripted one of the tests.

#include "install/library_contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_thread_queue.h"
#include "env/installation.h"
#include "fixtures/korvena_database.h"
#include "fixtures/recording_log.h"
#include "fixtures/scripted_bridge.h"
#include "install/package_folders.h"
#include "platform/database.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes the bytes exactly as given, in binary mode, so CRLF endings and non-UTF-8 bytes reach the
// file unchanged. A failed ASSERT_TRUE here returns only from this helper, but it still marks the
// test as failed.
void WriteText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << file;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string.
std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own temporary root holding an install folder and an unpack folder, a SQLite
// database with the schema, and an open connection handed to the host. The module has a product
// name and a signature, which the error messages and the kv_wersje rows use.
class LibraryContract : public ::testing::Test {
protected:
    // Members are built in declaration order, not in the order listed here. That order is queue_,
    // bridge_, log_, database_, connection_, host_. Each object exists before the one that takes
    // it.
    LibraryContract()
        : bridge_(queue_),
          database_(fixtures::KorvenaSqliteSchema()),
          connection_(database_.Settings()),
          host_(bridge_, log_, false) {
        // The process id and a per-process counter give each fixture instance its own root.
        // Parallel test processes and successive tests in one process never share folders.
        static std::atomic<int> counter{0};
        root_ = fs::temp_directory_path() /
                ("revanto_libcontract_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        // Removes anything left at this path by an earlier run that had the same process id and
        // counter.
        fs::remove_all(root_);
        fs::create_directories(root_ / "install");
        fs::create_directories(root_ / "unpack");
        // The host reads these paths while it calls a library. Package folders are looked up under
        // UnpackFolder by index.
        host_.InstallDir = root_ / "install";
        host_.UnpackFolder = root_ / "unpack";
        connection_.Open();
        // A raw pointer to the fixture's connection, valid for the fixture's lifetime. Tests that
        // need "no database" set it to nullptr.
        host_.UpdateConnection = &connection_;
        // ProductName appears verbatim in the load and failed-call messages the tests expect.
        // Sygnatura is the key under which the version services read and write kv_wersje.
        modul_.ProductName = "Korvena - moduł Próba";
        modul_.Sygnatura = "Belmora_Proba%L1%";
        // Library calls change the working directory to the package folder, so the start directory
        // is kept to check it is restored and to restore it in the destructor.
        startDirectory_ = fs::current_path();
    }
    ~LibraryContract() override {
        // Leaves the removed root first, so the process is not left inside a folder that is about
        // to be deleted.
        fs::current_path(startDirectory_);
        std::error_code ec;
        // The error_code overload keeps a cleanup failure from throwing out of the destructor.
        fs::remove_all(root_, ec);
    }

    // A package folder with the library in it.
    fs::path Package(int index, const char* library) {
        // Package folders are named by their index, for example unpack/0. The library always goes
        // in as uaktualnienie.bpl, and overwriting lets a test replace the library in a folder it
        // used before.
        const fs::path folder = host_.UnpackFolder / std::to_string(index);
        fs::create_directories(folder);
        fs::copy_file(library, folder / "uaktualnienie.bpl", fs::copy_options::overwrite_existing);
        return folder;
    }
    // A package of the probe library whose action `action` runs these lines.
    fs::path Probe(const std::string& lines, int action = 1, int index = 0) {
        // The probe reads probeN.txt, where N is the action it is called with. So Probe(lines, 2)
        // must be followed by Call(2) for these lines to run.
        const fs::path folder = Package(index, PROBE_LIBRARY_PATH);
        WriteText(folder / ("probe" + std::to_string(action) + ".txt"), lines);
        return folder;
    }
    // Goes through the full load, call and unload path on each call, unlike LoadedUpdateLibrary,
    // which keeps one library loaded across several calls.
    int32_t Call(int32_t action, int index = 0) { return CallUpdateLibrary(host_, modul_, index, action); }

    // Returns the first column of the first row. When no row comes back, a failure naming the SQL
    // is recorded.
    int64_t Scalar(const std::string& sql) {
        Query q(connection_, sql);
        q.Execute();
        EXPECT_TRUE(q.Next()) << sql;
        return q.Int(0);
    }
    bool TableExists(const std::string& name) {
        // Counts sqlite_master entries of type table with that exact name; 1 means the table
        // exists.
        return Scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='" + name + "'") == 1;
    }

    // queue_ comes first because bridge_ is built from it, and log_ precedes host_, which takes it
    // by reference. Reordering these fields changes construction order.
    MainThreadQueue queue_;
    fixtures::ScriptedBridge bridge_;
    fixtures::RecordingLog log_;
    fixtures::KorvenaDatabase database_;
    Connection connection_;
    LibraryHost host_;
    TModul modul_;
    fs::path root_;
    fs::path startDirectory_;
};

// ----- The sample library of the SDK --------------------------------------------------------------------------

TEST_F(LibraryContract, SampleLibraryUpgradesTheDatabaseOnceAndRecordsItsVersion) {
    // The SDK sample library and its SQL script are placed in package 0. The script is named
    // schemat.sql, the name under which the sample's failure is logged below.
    const fs::path folder = Package(0, SAMPLE_LIBRARY_PATH);
    fs::copy_file(SAMPLE_SCRIPT_PATH, folder / "schemat.sql");
    // The sample records its version under its own signature, so the module's signature is changed
    // to match.
    modul_.Sygnatura = "Belmora_Przyklad%L1%";
    {
        // The library stays loaded for all three calls and is unloaded when the block ends. The
        // transaction is committed inside the block, before the checks below read the database.
        LoadedUpdateLibrary library(host_, modul_, 0);
        Transaction transaction(connection_);
        // Check, update, check: the update records the version, so the second check finds the
        // database current and answers not needed.
        EXPECT_EQ(library.Call(KV_ACTION_CHECK_DATABASE), KV_RESULT_NEEDED);
        EXPECT_EQ(library.Call(KV_ACTION_UPDATE_DATABASE), KV_RESULT_DONE);
        EXPECT_EQ(library.Call(KV_ACTION_CHECK_DATABASE), KV_RESULT_NOT_NEEDED);
        transaction.Commit();
    }
    EXPECT_TRUE(TableExists("kv_przyklad_kontrahenci"));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='ix_kv_przyklad_kontrahenci_nazwa'"), 1);
    // The version recorded and the number in the log line are the same, 121.
    EXPECT_EQ(Scalar("SELECT wersja FROM kv_wersje WHERE sygn='Belmora_Przyklad%L1%'"), 121);
    EXPECT_EQ(log_.StartingWith("Struktura bazy w wersji 121").size(), 1u);
    // A database already at the version is left alone.
    EXPECT_EQ(Call(KV_ACTION_CHECK_DATABASE), KV_RESULT_NOT_NEEDED);
}

TEST_F(LibraryContract, SampleLibraryFailsItsUpdateWhenTheScriptFails) {
    const fs::path folder = Package(0, SAMPLE_LIBRARY_PATH);
    // The first batch is valid SQL and the second is not. The script fails after creating a table,
    // and the version must not be written.
    WriteText(folder / "schemat.sql", "CREATE TABLE kv_przyklad_a (id INTEGER)\nGO\nTO NIE JEST SQL\nGO\n");
    modul_.Sygnatura = "Belmora_Przyklad%L1%";
    // The sample reports a failed update by returning 0, not by throwing.
    EXPECT_EQ(Call(KV_ACTION_UPDATE_DATABASE), 0);
    // The version is not recorded after a failed script, so the database still needs the update.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM kv_wersje"), 0);
    // The log line names the script file and the service that failed.
    EXPECT_EQ(log_.StartingWith("File: \"schemat.sql\" ExecuteScript Exception: ").size(), 1u);
    EXPECT_EQ(Call(KV_ACTION_CHECK_DATABASE), KV_RESULT_NEEDED);
}

TEST_F(LibraryContract, SampleLibraryInstallsItsFilesThroughTheInstallFilesService) {
    Package(0, SAMPLE_LIBRARY_PATH);
    // No connection is set, as during the program update. The install-files action must not need
    // the database.
    host_.UpdateConnection = nullptr;  // no database during the program update
    // Until the program update fills it in, the service reports that nothing was installed.
    EXPECT_EQ(Call(KV_ACTION_INSTALL_FILES), 0);
    int calls = 0;
    // The service receives the host itself. CurrentModul points at the fixture's module while the
    // library runs, and the working directory is the package folder. canonical resolves links,
    // such as a linked temporary folder, so the path compares equal to the one the process
    // reports.
    host_.InstallFiles = [&](LibraryHost& host) {
        ++calls;
        EXPECT_EQ(host.CurrentModul, &modul_);
        EXPECT_EQ(fs::current_path(), fs::canonical(host.UnpackFolder / "0"));
        return int32_t(1);
    };
    EXPECT_EQ(Call(KV_ACTION_INSTALL_FILES), KV_RESULT_DONE);
    EXPECT_EQ(calls, 1);
}

// ----- Loading and calling ------------------------------------------------------------------------------------

TEST_F(LibraryContract, TheLibraryRunsInItsPackageFolderWithTheInstallationFolderAndIsUnloadedAfter) {
    // The probe logs its working directory, the installation folder it was given, and the
    // GetVersion result, in that order.
    const fs::path folder = Probe("cwd\nfolder\ngetversion\n");
    EXPECT_EQ(Call(1), KV_RESULT_DONE);
    const std::vector<std::string> lines = log_.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "cwd=" + fs::canonical(folder).string());
    // The installation folder comes back exactly as the host holds it, not canonicalised.
    EXPECT_EQ(lines[1], "folder=" + host_.InstallDir.string());
    EXPECT_EQ(lines[2], "GetVersion=0");  // CurrentModul was set: no error

    // Loaded through the descriptor of the file opened in the package folder, on the main thread, and unloaded
    // afterwards.
    const std::vector<fixtures::BridgeCall> calls = bridge_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "LoadPackageSync");
    ASSERT_EQ(calls[0].args.size(), 1u);
    // The loader receives a /proc/self/fd path, meaning the library is opened first and loaded
    // through that descriptor, never by its path in the package folder.
    EXPECT_TRUE(std::regex_match(calls[0].args[0], std::regex("/proc/self/fd/[0-9]+"))) << calls[0].args[0];
    EXPECT_EQ(calls[1].name, "UnloadPackageSync");
    // After the call the current module is cleared and the working directory is back where it
    // started.
    EXPECT_EQ(host_.CurrentModul, nullptr);
    EXPECT_EQ(fs::current_path(), startDirectory_);
}

TEST_F(LibraryContract, APackageFolderThatCannotBeEnteredEndsTheStage) {
    try {
        // Package 5 was never created, so the folder cannot be entered. The failed-call handler
        // comes first, so an exception of that type fails the test rather than reaching the
        // general handler.
        Call(1, 5);
        FAIL() << "no exception";
    } catch (const ELibraryCallFailed&) {
        FAIL() << "counted as a failed call instead of ending the stage";
    } catch (const EKvException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Nie można przejść do folderu: \"" + (host_.UnpackFolder / "5").string() + "\"");
    }
    // Nothing was loaded, so the bridge saw no load or unload.
    EXPECT_TRUE(bridge_.Calls().empty());
    EXPECT_EQ(host_.CurrentModul, nullptr);
}

// A library the loader refuses ends the stage, and the message and the log say why, in the loader's words, naming
// the file by its path (not by the descriptor it was loaded through).
TEST_F(LibraryContract, ALibraryThatCannotBeLoadedEndsTheStageWithTheLoadersReason) {
    // what labels the case in the trace, place prepares the package folder, and reason is a
    // fragment of the loader's own error text.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> place;
        const char* reason;
    };
    const Case cases[] = {
        {"not a shared object",
         [](const fs::path& folder) { WriteText(folder / "uaktualnienie.bpl", "not a shared object"); },
         "file too short"},
        {"a symbol no library provides",
         [](const fs::path& folder) {
             // This library refers to a symbol that no loaded library defines, so the loader
             // refuses it at load time.
             fs::copy_file(UNRESOLVED_LIBRARY_PATH, folder / "uaktualnienie.bpl", fs::copy_options::overwrite_existing);
         },
         "undefined symbol: kv_component_the_workstation_lacks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases use package 0; the second case overwrites the file the first one placed.
        const fs::path folder = host_.UnpackFolder / "0";
        fs::create_directories(folder);
        c.place(folder);
        // The log is cleared so the last line checked below is the one this case produced.
        log_.Clear();
        const std::string base = "Nie można załadować biblioteki uaktualnienia \"Korvena - moduł Próba\"!";
        try {
            Call(1);
            FAIL() << "no exception";
        } catch (const ELibraryCallFailed&) {
            FAIL() << "counted as a failed call instead of ending the stage";
        } catch (const EKvException& e) {
            const std::string message = e.what();
            // The expected form is the base message, then "<br>", then the library's path in the
            // package folder, ": ", and the loader's reason. The descriptor path must not appear.
            EXPECT_TRUE(message.starts_with(base + "<br>" + (folder / "uaktualnienie.bpl").string() + ": ")) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
            EXPECT_EQ(message.find("/proc/self/fd"), std::string::npos) << message;
        }
        ASSERT_FALSE(log_.Lines().empty());
        // The log line has a leading "! " and a space where the message has "<br>".
        EXPECT_TRUE(log_.Lines().back().starts_with("! " + base + " ")) << log_.Lines().back();
        EXPECT_NE(log_.Lines().back().find(c.reason), std::string::npos) << log_.Lines().back();
        EXPECT_EQ(host_.CurrentModul, nullptr);
        EXPECT_EQ(fs::current_path(), startDirectory_);
    }
}

TEST_F(LibraryContract, ALibraryWithoutTheActionExportIsAFailedCall) {
    // This library loads but has no action export, so the call fails after loading. It still
    // unloads, as the bridge calls below show.
    Package(0, NO_ACTION_LIBRARY_PATH);
    modul_.ProductName = "Korvena - moduł bez akcji";
    try {
        Call(1);
        FAIL() << "no exception";
    } catch (const ELibraryCallFailed& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Biblioteka uaktualnienia \"Korvena - moduł bez akcji\" nie zawiera metody akcji!");
        // A missing action export is reported with the error kind, as a failed call rather than an
        // ended stage.
        EXPECT_EQ(e.Kind, TKUEType::kueError);
    }
    EXPECT_EQ(bridge_.CallNames(), (std::vector<std::string>{"LoadPackageSync", "UnloadPackageSync"}));
    EXPECT_EQ(host_.CurrentModul, nullptr);
}

TEST_F(LibraryContract, ALibraryStillHeldByTheLoaderDoesNotStandInForTheNextPackagesLibrary) {
    // The probe, a C++ library, stays mapped after it is unloaded (the loader keeps libraries with unique symbols).
    // The next package's library has the same file name and must still be its own.
    Probe("");
    // Package 0 holds the probe. Package 1 holds the no-action library under the same file name.
    // If the loader handed back the probe still mapped, the second call would succeed instead of
    // throwing.
    EXPECT_EQ(Call(1, 0), KV_RESULT_DONE);
    Package(1, NO_ACTION_LIBRARY_PATH);
    EXPECT_THROW(Call(1, 1), ELibraryCallFailed);
}

// A package folder renamed away after unpacking and replaced by one with another library: the library loaded is
// the one in the folder that unpacking holds open, never the one now found at the folder's name.
TEST_F(LibraryContract, ASwappedPackageFolderNeverGetsItsLibraryLoaded) {
    // The probe stays in the original folder. The PackageFolders set holds open handles to the
    // unpack root and to package 0, and the host uses them once Packages is set.
    Probe("return|12\n");
    PackageFolders folders;
    folders.Path = host_.UnpackFolder;
    folders.Root = Folder::Open(host_.UnpackFolder);
    folders.Packages.emplace(0, Folder::Open(host_.UnpackFolder / "0"));
    host_.Packages = &folders;
    // The held folder is moved away and a new folder 0 with the no-action library takes its name.
    // The call still reaches the probe through the held handle, so it succeeds.
    fs::rename(host_.UnpackFolder / "0", root_ / "moved-away");
    Package(0, NO_ACTION_LIBRARY_PATH);
    EXPECT_EQ(Call(1), KV_RESULT_DONE);
    // A link planted at the library's name in a held folder is not followed.
    fs::remove(root_ / "moved-away" / "uaktualnienie.bpl");
    // The held folder's library is replaced by a link to the new folder's library. Loading must
    // refuse the link rather than load the library it points to.
    fs::create_symlink(host_.UnpackFolder / "0" / "uaktualnienie.bpl", root_ / "moved-away" / "uaktualnienie.bpl");
    EXPECT_THROW(Call(1), EKvException);
    // An item that unpacking made no folder for has none to enter.
    EXPECT_THROW(Call(1, 3), EKvException);
}

TEST_F(LibraryContract, ResultsOfTheLibraryAreReturnedAsTheyAre) {
    // Each value, including 0, 10 and -1, is written after return| and must come back from Call
    // unchanged. There is no mapping onto the known result codes.
    for (const int32_t result :
         {int32_t(KV_RESULT_DONE), int32_t(KV_RESULT_NOT_NEEDED), int32_t(KV_RESULT_NEEDED), 0, 10, -1}) {
        Probe("return|" + std::to_string(result) + "\nlog never reached\n");
        EXPECT_EQ(Call(1), result);
    }
}

TEST_F(LibraryContract, AnExceptionLeavingTheLibraryIsAFailedCallAndTheNextCallWorks) {
    // line is the probe command that throws. message is what the failed-call exception must say:
    // the thrown text, or a generic message naming the product when the thrown object carries no
    // text.
    struct Case {
        const char* line;
        std::string message;
    };
    const Case cases[] = {
        {"throw|Błąd w bibliotece", "Błąd w bibliotece"},
        {"throwint", "Nieznany wyjątek w bibliotece uaktualnienia \"Korvena - moduł Próba\""},
    };
    for (const Case& c : cases) {
        // The "folder" line runs a service before the throw, so the library is mid-work when the
        // exception leaves it. The action number is 2, so the lines go to probe2.txt.
        Probe(std::string("folder\n") + c.line + "\n", 2);
        try {
            Call(2);
            ADD_FAILURE() << c.line << ": no exception";
        } catch (const ELibraryCallFailed& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(host_.CurrentModul, nullptr);
        EXPECT_EQ(fs::current_path(), startDirectory_);
        // Even on a throw the library is unloaded, the module cleared and the directory restored.
        // The final call shows the host is usable again.
        EXPECT_EQ(bridge_.CallNames().back(), "UnloadPackageSync");
    }
    Probe("return|12\n", 2);
    EXPECT_EQ(Call(2), KV_RESULT_DONE);
}

TEST_F(LibraryContract, TheUpdatersOwnCallFormHandsNoServiceReference) {
    Probe("");
    LoadedUpdateLibrary library(host_, modul_, 0);
    // The true argument makes the call pass a null service reference, and the probe answers 77.
    // With false the host's reference is passed and the probe finishes normally.
    EXPECT_EQ(library.Call(KV_ACTION_INSTALL_FILES, true), 77);  // the probe's answer to a null service reference
    EXPECT_EQ(library.Call(KV_ACTION_INSTALL_FILES, false), KV_RESULT_DONE);
}

TEST_F(LibraryContract, SynchronizeRunsTheLibrarysFunctionOnTheMainThread) {
    Probe("sync\n");
    // The runner posts the function to queue_, which only the test thread drains.
    host_.RunOnMainThread = [this](const std::function<void()>& f) { queue_.Call(f); };
    host_.UpdateConnection = nullptr;  // the connection belongs to this thread
    // The call runs on another thread. Its load, unload and synchronised function all wait on
    // queue_, so the test thread pumps the queue in 10 ms slices until the future is ready.
    // Without that pumping the call would never finish.
    auto result = std::async(std::launch::async, [this] { return Call(1); });
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        queue_.RunUntil(MainThreadQueue::Clock::now() + std::chrono::milliseconds(10));
    }
    EXPECT_EQ(result.get(), KV_RESULT_DONE);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"sync=other thread"}));
    // Loading and unloading went through the main thread's queue too.
    EXPECT_EQ(bridge_.CallNames(), (std::vector<std::string>{"LoadPackageSync", "UnloadPackageSync"}));

    // Without a main-thread runner the function runs at once on the calling thread.
    host_.RunOnMainThread = nullptr;
    Call(1);
    EXPECT_EQ(log_.Lines().back(), "sync=same thread");
}

// ----- Services -----------------------------------------------------------------------------------------------

TEST_F(LibraryContract, SetVersionInsertsThenUpdatesAndGetVersionReadsIt) {
    // The first SetVersion inserts a row and the second updates it. Both report 1, and each
    // GetVersion reads back the value just set.
    Probe("getversion\nsetversion|5\ngetversion\nsetversion|7\ngetversion\n");
    Call(1);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"GetVersion=0", "SetVersion=1", "GetVersion=5", "SetVersion=1",
                                                      "GetVersion=7"}));
    // After two sets there is still one row for the signature, holding the last value, 7.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM kv_wersje WHERE sygn='Belmora_Proba%L1%'"), 1);
    EXPECT_EQ(Scalar("SELECT wersja FROM kv_wersje WHERE sygn='Belmora_Proba%L1%'"), 7);
}

TEST_F(LibraryContract, GetVersionIsZeroWhenTheSignatureHasTwoRows) {
    // Two rows under the same signature make the version unreadable, so GetVersion answers 0. The
    // row with another signature and version 9 is ignored.
    connection_.ExecuteDirect("INSERT INTO kv_wersje VALUES ('Belmora_Proba%L1%', 5)");
    connection_.ExecuteDirect("INSERT INTO kv_wersje VALUES ('Belmora_Proba%L1%', 5)");
    connection_.ExecuteDirect("INSERT INTO kv_wersje VALUES ('Belmora_Inny%L1%', 9)");
    Probe("getversion\n");
    Call(1);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"GetVersion=0"}));
}

TEST_F(LibraryContract, VersionServicesWithoutACurrentItemDoNothing) {
    ASSERT_EQ(host_.CurrentModul, nullptr);
    // With no current module, both version services return 0 and touch nothing. SetVersion takes
    // its number as the pointer value itself, here 5.
    EXPECT_EQ(host_.Service(KV_SERVICE_GET_VERSION, nullptr, nullptr, 0), 0);
    EXPECT_EQ(host_.Service(KV_SERVICE_SET_VERSION, reinterpret_cast<const char*>(intptr_t(5)), nullptr, 0), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM kv_wersje"), 0);
}

TEST_F(LibraryContract, DatabaseServicesWithoutAConnectionFailWithALoggedMessage) {
    host_.UpdateConnection = nullptr;
    // Without a connection each database service logs its exception and returns -1. ExecuteQuery
    // also appends the SQL to the log line, and the probe logs the error text it fetched after the
    // "|".
    Probe("getversion\nexecute|SELECT 1\n");
    Call(1);
    EXPECT_EQ(log_.Lines(),
              (std::vector<std::string>{"GetVersion Exception: Brak połączenia z bazą danych", "GetVersion=-1",
                                        "ExecuteQuery Exception: Brak połączenia z bazą danych SQL: SELECT 1",
                                        "ExecuteQuery=-1|Brak połączenia z bazą danych"}));
}

TEST_F(LibraryContract, UnknownServiceCodesReturnZeroAndDoNothing) {
    // Unknown codes, including 0 and negative ones, return 0 both when called directly and when a
    // library asks for them.
    for (const int32_t code : {0, 10, 21, 50, 150, -1}) {
        EXPECT_EQ(host_.Service(code, "x", nullptr, 0), 0) << code;
    }
    Probe("service|55\n");
    Call(1);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Service=0"}));
}

TEST_F(LibraryContract, WriteLogAppendsTheLineAndReturnsZero) {
    // The text is passed to the log as is and the service returns 0.
    EXPECT_EQ(host_.Service(KV_SERVICE_WRITE_LOG, "Linia <b>biblioteki</b>", nullptr, 0), 0);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Linia <b>biblioteki</b>"}));  // the log strips the tags
}

TEST_F(LibraryContract, AnExceptionInsideAServiceIsLoggedAndReportedAsAFailure) {
    // The exception thrown inside InstallFiles is caught in the service. The library sees -1 and
    // carries on to the end of its action, so the call itself returns done.
    host_.InstallFiles = [](LibraryHost&) -> int32_t { throw std::runtime_error("dysk pełny"); };
    Probe("install\n", 3);
    EXPECT_EQ(Call(3), KV_RESULT_DONE);  // the library went on: nothing crossed into it
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"InstallFiles Exception: dysk pełny", "InstallFiles=-1"}));
    // The library's next call (its log line) succeeded, so no error is left to fetch.
    EXPECT_EQ(host_.LastServiceError(), "");
}

// CopyFiles

class CopyFiles : public LibraryContract {
protected:
    // Every CopyFiles test starts from a probe package holding two source files, a.txt and b.txt,
    // with the new content.
    void SetUp() override {
        folder_ = Probe("");
        WriteText(folder_ / "a.txt", "nowy a");
        WriteText(folder_ / "b.txt", "nowy b");
    }
    // Rewrites probe1.txt each time, so one test can run several copy lines in turn. The log keeps
    // accumulating across runs.
    void Run(const std::string& line) {
        WriteText(folder_ / "probe1.txt", line + "\n");
        Call(1);
    }
    fs::path folder_;
};

TEST_F(CopyFiles, CopiesTheListIntoASubfolderCreatedForIt) {
    fs::create_directories(host_.InstallDir / "Moduly");
    WriteText(host_.InstallDir / "Moduly" / "a.txt", "stary a");
    Run("copy|Moduly\\Nowy\\|a.txt|b.txt");
    const fs::path target = host_.InstallDir / "Moduly" / "Nowy";
    EXPECT_EQ(ReadText(target / "a.txt"), "nowy a");
    EXPECT_EQ(ReadText(target / "b.txt"), "nowy b");
    EXPECT_EQ(log_.Lines(),
              (std::vector<std::string>{"CopyFile a.txt -> " + (target / "a.txt").string(),
                                        "CopyFile b.txt -> " + (target / "b.txt").string(), "CopyFiles=1"}));
    // Nothing but the two files: no temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 2);
}

TEST_F(CopyFiles, OverwritesAnExistingFileAndJoinsTheNameToTheFolderWithoutASeparator) {
    WriteText(host_.InstallDir / "a.txt", "stary a");
    // An empty folder part means the installation folder itself, and the existing a.txt is
    // overwritten.
    Run("copy||a.txt");
    EXPECT_EQ(ReadText(host_.InstallDir / "a.txt"), "nowy a");
    // The folder part is joined to the name as plain text: "plik_" plus "b.txt" gives plik_b.txt
    // in the installation folder.
    Run("copy|plik_|b.txt");
    EXPECT_EQ(ReadText(host_.InstallDir / "plik_b.txt"), "nowy b");
    EXPECT_EQ(log_.StartingWith("CopyFiles=1").size(), 2u);
}

TEST_F(CopyFiles, AnEmptyListCopiesNothingAndSucceeds) {
    // A folder with no files still gets created, and the copy counts as a success.
    Run("copy|Nowy/");
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"CopyFiles=1"}));
    EXPECT_TRUE(fs::is_directory(host_.InstallDir / "Nowy"));
}

TEST_F(CopyFiles, StopsAtTheFirstFileThatCannotBeCopied) {
    // brak.txt does not exist. a.txt is copied first, the failure is logged with the system's
    // reason, and b.txt is never attempted.
    Run("copy|sub/|a.txt|brak.txt|b.txt");
    const fs::path target = host_.InstallDir / "sub";
    const std::vector<std::string> lines = log_.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "CopyFile a.txt -> " + (target / "a.txt").string());
    EXPECT_EQ(lines[1], "BŁĄD PODCZAS: CopyFile brak.txt -> " + (target / "brak.txt").string());
    // And why, in the system's words.
    EXPECT_TRUE(lines[2].starts_with("! ") && lines[2].find("brak.txt") != std::string::npos &&
                lines[2].find("No such file or directory") != std::string::npos)
        << lines[2];
    EXPECT_EQ(lines[3], "CopyFiles=0");
    // The file copied before the failure stays in place; nothing is rolled back.
    EXPECT_TRUE(fs::exists(target / "a.txt"));
    EXPECT_FALSE(fs::exists(target / "b.txt"));
}

TEST_F(CopyFiles, AFolderThatCannotBeCreatedIsLogged) {
    // "plik" is a regular file, so plik/sub/ cannot be created. The message shows the joined path
    // with its trailing slash.
    WriteText(host_.InstallDir / "plik", "");
    Run("copy|plik/sub/|a.txt");
    EXPECT_EQ(log_.Lines(),
              (std::vector<std::string>{"Nie można utworzyć folderu: " + (host_.InstallDir / "plik" / "sub/").string(),
                                        "CopyFiles=0"}));
}

TEST_F(CopyFiles, PlacesOutsideTheInstallationFolderAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* line;
        const char* refused;
    };
    // refused is the joined string that was rejected. For example, "sub/" plus "../b.txt" gives
    // "sub/../b.txt", and "sub/" plus "/etc/hostname" gives "sub//etc/hostname". In those two
    // cases a.txt is valid, yet nothing is copied and sub is never created, because the whole list
    // is checked first.
    const Case cases[] = {
        {"copy|..\\|a.txt", "..\\"},
        {"copy|sub/../../|a.txt", "sub/../../"},
        {"copy|..|", ".."},
        {"copy|/tmp/|a.txt", "/tmp/"},
        {"copy|C:\\Korvena\\|a.txt", "C:\\Korvena\\"},
        {"copy|sub/|a.txt|../b.txt", "sub/../b.txt"},
        {"copy|sub/|a.txt|/etc/hostname", "sub//etc/hostname"},
    };
    for (const Case& c : cases) {
        Run(c.line);
        const std::vector<std::string> lines = log_.Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2],
                  std::string("Odrzucono ścieżkę spoza folderu instalacji: \"") + c.refused + "\"")
            << c.line;
        EXPECT_EQ(lines.back(), "CopyFiles=0") << c.line;
    }
    // Across all cases no single file copy was even logged.
    EXPECT_TRUE(log_.StartingWith("CopyFile ").empty());
    EXPECT_FALSE(fs::exists(root_ / "a.txt"));
    EXPECT_FALSE(fs::exists(host_.InstallDir / "sub"));
}

// A folder link inside the installation folder that points outside: the copy is refused, nothing lands outside.
TEST_F(CopyFiles, AFolderLinkInsideTheInstallationIsNotFollowed) {
    // Dokumenty inside the installation folder links to a folder outside it. It is refused both as
    // the target folder and as part of a file name.
    fs::create_directories(root_ / "outside");
    fs::create_directory_symlink(root_ / "outside", host_.InstallDir / "Dokumenty");
    Run("copy|Dokumenty\\|a.txt");
    Run("copy||Dokumenty/b.txt");
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                                "Odrzucono ścieżkę spoza folderu instalacji: \"Dokumenty\\\"", "CopyFiles=0",
                                "Odrzucono ścieżkę spoza folderu instalacji: \"Dokumenty/b.txt\"", "CopyFiles=0"}));
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

// Asking the user

TEST_F(LibraryContract, AskUserShowsTheMessageBoxAndReturnsTheButton) {
    // The bridge answers the two message boxes in order, and the probe logs the button each
    // returns.
    bridge_.AnswerMessageBoxes({mb::kIdYes, mb::kIdNo});
    Probe("ask|Czy zaktualizować?|Uwaga!|8244\nask|Na pewno?|Pytanie|36\n");
    Call(1);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"AskUser=6", "AskUser=7"}));
    const std::vector<fixtures::BridgeCall> calls = bridge_.Calls();
    // The calls are load, two message boxes, and unload. Each box receives the text, the caption,
    // and the flags as a decimal string.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1], (fixtures::BridgeCall{"ShowMessageBox", {"Czy zaktualizować?", "Uwaga!", "8244"}}));
    EXPECT_EQ(calls[2], (fixtures::BridgeCall{"ShowMessageBox", {"Na pewno?", "Pytanie", "36"}}));
}

TEST_F(LibraryContract, AskUserInWaitApplicationModeAnswersZeroWithoutADialog) {
    // A second host built with true, sharing the fixture's bridge, log and folders. In this mode
    // AskUser answers 0 and the bridge sees no message box.
    LibraryHost waitAppHost(bridge_, log_, true);
    waitAppHost.UnpackFolder = host_.UnpackFolder;
    waitAppHost.InstallDir = host_.InstallDir;
    Probe("ask|Czy zaktualizować?|Uwaga!|8244\n");
    CallUpdateLibrary(waitAppHost, modul_, 0, 1);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"AskUser=0"}));
    EXPECT_EQ(bridge_.CallNames(), (std::vector<std::string>{"LoadPackageSync", "UnloadPackageSync"}));
}

// Queries

TEST_F(LibraryContract, OpenQueryHandsRowsToTheLibraryUntilItGivesTheQueryBack) {
    // The two rows sort by version, 3 then 12, which fixes the order of the logged rows.
    connection_.ExecuteDirect("INSERT INTO kv_wersje VALUES ('A%L1%', 3)");
    connection_.ExecuteDirect("INSERT INTO kv_wersje VALUES ('Zażółć', 12)");
    Probe("query|SELECT sygn, wersja, NULL FROM kv_wersje ORDER BY wersja|3\n");
    Call(1);
    // The probe logs each row's three columns with NULL spelled out, then the end-of-rows result,
    // then the result of giving the query back. After that the host holds no open query.
    EXPECT_EQ(log_.Lines(),
              (std::vector<std::string>{"row=A%L1%,3,NULL", "row=Zażółć,12,NULL", "end=0", "FreeObject=1"}));
    EXPECT_EQ(host_.OpenQueryCount(), 0u);
}

// A library that runs statements and SetVersion while it reads a query's rows (as SQL Server allows only when the
// result was read whole first): every statement succeeds, and the rows are those of the query's moment.
TEST_F(LibraryContract, StatementsAndSetVersionRunBetweenTheRowsOfAnOpenQuery) {
    // For each row the probe runs the INSERT, with '?' filled from the row's signature, and a
    // SetVersion. Each row logs two results of 1.
    connection_.ExecuteDirect("CREATE TABLE zrobione (sygn TEXT)");
    connection_.ExecuteDirect("INSERT INTO kv_wersje VALUES ('A%L1%', 3)");
    connection_.ExecuteDirect("INSERT INTO kv_wersje VALUES ('B%L1%', 12)");
    Probe("eachrow|SELECT sygn, wersja FROM kv_wersje ORDER BY wersja|INSERT INTO zrobione VALUES ('?')\n");
    Call(1);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"each=1,1", "each=1,1"}));
    // Both signatures reached the table, so every statement issued between rows ran.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM zrobione WHERE sygn IN ('A%L1%', 'B%L1%')"), 2);
    EXPECT_EQ(host_.OpenQueryCount(), 0u);
}

TEST_F(LibraryContract, AQueryThatCannotBeOpenedIsLoggedWithItsSql) {
    // The table does not exist. The failure is logged with the database's message and the SQL, and
    // no query is left open.
    Probe("query|SELECT * FROM brak_tabeli|1\n");
    Call(1);
    EXPECT_THAT(log_.Lines(), ElementsAre(AllOf(StartsWith("OpenQuery Exception: "), HasSubstr("brak_tabeli"),
                                                EndsWith(" SQL: SELECT * FROM brak_tabeli")),
                                          StartsWith("OpenQuery=-1|")));
    EXPECT_EQ(host_.OpenQueryCount(), 0u);
}

TEST_F(LibraryContract, QueriesTheLibraryKeepsAreDestroyedWithItAndForeignObjectsAreNotFreed) {
    Probe("queryleak|SELECT 1\nfreebad\n");
    // InstallFiles reports how many queries the host holds at that moment.
    host_.InstallFiles = [](LibraryHost& host) { return int32_t(host.OpenQueryCount()); };
    // Appends an install line to the script Probe wrote, so it runs after the leaked query and the
    // bad free.
    std::ofstream(host_.UnpackFolder / "0" / "probe1.txt", std::ios::app) << "install\n";
    Call(1);
    // The leaked query is still counted, 1, while the library runs. Freeing an object the host
    // never issued fails with -1.
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"leaked", "FreeObject Exception: Nieznany obiekt",
                                                      "FreeObject=-1|Nieznany obiekt", "InstallFiles=1"}));
    // Unloading destroyed the leaked query. A later free with a null object returns 1, as the test
    // expects.
    EXPECT_EQ(host_.OpenQueryCount(), 0u);
    EXPECT_EQ(host_.Service(KV_SERVICE_FREE_OBJECT, nullptr, nullptr, 0), 1);
}

TEST_F(LibraryContract, ExecuteQueryRunsTheTextAndLogsAFailureWithItsSql) {
    // A successful statement logs 1 with an empty error after the "|"; the failing one logs the
    // SQL and -1.
    Probe("execute|INSERT INTO kv_wersje VALUES ('X%L1%', 4)\nexecute|INSERT INTO brak VALUES (1)\n");
    Call(1);
    EXPECT_EQ(Scalar("SELECT wersja FROM kv_wersje WHERE sygn='X%L1%'"), 4);
    EXPECT_THAT(log_.Lines(), ElementsAre("ExecuteQuery=1|",
                                          AllOf(StartsWith("ExecuteQuery Exception: "),
                                                EndsWith(" SQL: INSERT INTO brak VALUES (1)")),
                                          StartsWith("ExecuteQuery=-1|")));
}

TEST_F(LibraryContract, ExecuteQueryFromAFile) {
    const fs::path folder = Probe("executefile|brak.sql\nexecutefile|dobry.sql\nexecutefile|zly.sql\n");
    // dobry.sql starts with the UTF-8 byte-order mark and spreads the statement over two lines. It
    // must run as one statement with the mark removed.
    WriteText(folder / "dobry.sql", "\xEF\xBB\xBFINSERT INTO kv_wersje\nVALUES ('F%L1%', 8)\n");
    WriteText(folder / "zly.sql", "DELETE FROM brak\n");
    Call(1);
    EXPECT_EQ(Scalar("SELECT wersja FROM kv_wersje WHERE sygn='F%L1%'"), 8);
    // A missing file fails with "Brak pliku" and its name. A failing file is logged with the file
    // name and its whole text as the SQL, trailing newline included.
    EXPECT_THAT(log_.Lines(), ElementsAre("ExecuteQuery_A Exception: Brak pliku: brak.sql",
                                          "ExecuteQuery_A=-1|Brak pliku: brak.sql", "ExecuteQuery_A=1|",
                                          AllOf(StartsWith("File: \"zly.sql\" ExecuteQuery_A Exception: "),
                                                EndsWith(" SQL: DELETE FROM brak\n")),
                                          StartsWith("ExecuteQuery_A=-1|")));
}

TEST_F(LibraryContract, ExecuteScriptStopsAtTheFirstFailingBatch) {
    const fs::path folder = Probe("script|brak.sql\nscript|skrypt.sql\n");
    // CRLF line ends and a lowercase go both split batches. The second batch fails, so the first
    // table remains and the third batch never runs.
    WriteText(folder / "skrypt.sql",
              "CREATE TABLE kv_pierwsza (id INTEGER)\r\nGO\r\n"
              "INSERT INTO kv_brak VALUES (1)\r\ngo\r\n"
              "CREATE TABLE kv_trzecia (id INTEGER)\r\nGO\r\n");
    Call(1);
    EXPECT_TRUE(TableExists("kv_pierwsza"));
    EXPECT_FALSE(TableExists("kv_trzecia"));
    EXPECT_THAT(log_.Lines(),
                ElementsAre("ExecuteScript Exception: Brak pliku: brak.sql", "ExecuteScript=-1|Brak pliku: brak.sql",
                            AllOf(StartsWith("File: \"skrypt.sql\" ExecuteScript Exception: "), HasSubstr("kv_brak")),
                            StartsWith("ExecuteScript=-1|")));
}

TEST_F(LibraryContract, ExecuteScriptRunsEveryBatchAndReturnsOne) {
    const fs::path folder = Probe("script|skrypt.sql\n");
    // The 'GO' inside a string literal and the semicolon inside a batch split nothing. A line of
    // spaces around GO does split, and the last batch runs without a closing GO. Row 2 takes the
    // default description 'GO'.
    WriteText(folder / "skrypt.sql",
              "-- nagłówek skryptu\nCREATE TABLE kv_a (id INTEGER, opis TEXT DEFAULT 'GO')\nGO\n"
              "INSERT INTO kv_a VALUES (1, 'a;b');\n  GO  \n"
              "INSERT INTO kv_a (id) VALUES (2)\n");
    Call(1);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"ExecuteScript=1|"}));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM kv_a"), 2);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM kv_a WHERE opis='GO'"), 1);
}

// Scripts written on Windows are Windows-1250, unless they begin with a UTF-8 byte-order mark; the library may name
// them in another letter case than the package stored them. The Polish letters arrive in the database intact.
TEST_F(LibraryContract, ScriptsAreWindows1250UnlessMarkedUtf8AndFoundAsWindowsFindsThem) {
    // The names differ in letter case from the stored files: SKRYPT.SQL finds skrypt.sql and
    // Wstaw.Sql finds wstaw.sql.
    const fs::path folder = Probe("script|SKRYPT.SQL\nexecutefile|Wstaw.Sql\n");
    // This script has no byte-order mark, so it is read as Windows-1250. The row it inserts must
    // read back as "Księgowość".
    const std::string cp1250 =
        "CREATE TABLE kv_pl (nazwa TEXT)\r\nGO\r\nINSERT INTO kv_pl VALUES ('Ksi\xEAgowo\x9C\xE6')\r\n";
    WriteText(folder / "skrypt.sql", cp1250);
    WriteText(folder / "wstaw.sql", "\xEF\xBB\xBFINSERT INTO kv_pl VALUES ('Zażółć gęślą jaźń')");
    Call(1);
    EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"ExecuteScript=1|", "ExecuteQuery_A=1|"}));
    // rowid order is insertion order: first the script's row, then the row from the marked UTF-8
    // file.
    Query rows(connection_, "SELECT nazwa FROM kv_pl ORDER BY rowid");
    rows.Execute();
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.Text(0), "Księgowość");
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.Text(0), "Zażółć gęślą jaźń");
}

// ----- The script splitter ------------------------------------------------------------------------------------

TEST(SplitScriptAtGo, SplitsOnlyAtLinesThatHoldOnlyGo) {
    // script is the input text and batches the expected output in order. An empty list means
    // nothing is to be run.
    struct Case {
        const char* script;
        std::vector<std::string> batches;
    };
    // Per the cases: a GO line is removed and ends the batch before it. Case and surrounding
    // whitespace do not matter. GOTO and "GO 5" are not separators. Batches holding only blank
    // lines or comments are dropped, but a comment before SQL is kept.
    const Case cases[] = {
        {"", {}},
        {"SELECT 1", {"SELECT 1"}},
        {"SELECT 1\nGO\nSELECT 2\nGO\n", {"SELECT 1\n", "SELECT 2\n"}},
        {"SELECT 1\r\ngo\r\nSELECT 2\r\n", {"SELECT 1\r\n", "SELECT 2\r\n"}},
        {"A;\nB;\n GO\t\nC", {"A;\nB;\n", "C"}},  // ";" ends nothing
        {"SELECT 'x'\nGOTO\nGO 5\nGO", {"SELECT 'x'\nGOTO\nGO 5\n"}},
        {"GO\n\n  \nGO\n-- tylko komentarz\nGO\nX\n", {"X\n"}},
        {"-- opis\nSELECT 1\n", {"-- opis\nSELECT 1\n"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitScriptAtGo(c.script), c.batches) << c.script;
    }
}

}  // namespace
}  // namespace revanto
