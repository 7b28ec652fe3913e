// The download stage against the local update server over HTTPS, on a real SQLite database shared the way the
// workstations of an installation share their default database: the poll, the workers, the lock rows, the idle
// time-out, termination and the verification. The bridge is the scripted one, served on the test's main thread.
//
// The test program also plays a second workstation: started with REVANTO_WORKSTATION set, the test
// Workstation.Child runs one stage in its own process and writes what it saw to a file.

#include "download/download_all.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_thread_queue.h"
#include "env/kv_exception.h"
#include "fixtures/download_server.h"
#include "fixtures/korvena_database.h"
#include "fixtures/recording_log.h"
#include "fixtures/scripted_bridge.h"
#include "fixtures/spawned_process.h"
#include "platform/log_sink.h"

namespace revanto {
namespace {

using namespace std::chrono_literals;
using fixtures::DownloadServer;
using fixtures::KorvenaDatabase;
using fixtures::KorvenaSqliteSchema;
using fixtures::ServedPackage;
using fixtures::RecordingLog;
using fixtures::ScriptedBridge;

// Short intervals, so that the idle time-out of the tests comes within seconds.
DownloadTiming FastTiming(int idleLimit = 240) {
    DownloadTiming timing;
    timing.PollInterval = 100ms;
    timing.IdleLimit = idleLimit;
    timing.StopPause = 100ms;
    timing.Lease.Refresh = 200ms;
    timing.RetryFirst = 50ms;
    timing.RetryMax = 200ms;
    timing.Worker.RefusalPause = 50ms;
    return timing;
}

int32_t Complete(TModul& item) {
    std::lock_guard lock(item.Guard);
    return item.UpdateCap->Complete;
}

// One run of the stage on its own thread (with its own default connection, as the primary worker has), while the
// test's main thread serves the bridge.
class StageRun {
public:
    struct Outcome {
        bool ended = false;
        bool result = false;
        std::string error;  // the EKvException's message; "other: ..." for any other error
    };

    explicit StageRun(DatabaseSettings database) : database_(std::move(database)) {
        bridge.On("ShowDownloadProgress", [this](ScriptedBridge&) {
            std::vector<int32_t> values;
            for (const auto& item : *modules_) {
                if (item->UpdateCap) {
                    values.push_back(Complete(*item));
                }
            }
            shown.push_back(values);
        });
    }

    // Runs the stage until it ends (or `limit` passes); `stopWhen` is asked on the main thread every 20 ms and
    // terminates the stage once it says so; `onSleep` runs at each of the stage's sleeps, on its thread.
    Outcome Run(TModulList& modules, const DownloadSettings& request, DownloadTiming timing, bool internetOff = false,
                const std::function<bool()>& stopWhen = {}, std::chrono::seconds limit = 60s) {
        modules_ = &modules;
        Outcome outcome;
        std::atomic<bool> done{false};
        std::thread stage([&] {
            try {
                Connection connection(database_);
                connection.Open();
                DownloadContext context{
                    .Modules = modules,
                    .DefaultConnection = connection,
                    .Screen = bridge,
                    .Log = log,
                    .Terminated = [this] { return terminated_.load(); },
                    .Sleep =
                        [this](std::chrono::milliseconds duration) {
                            if (onSleep) {
                                onSleep();
                            }
                            const auto end = std::chrono::steady_clock::now() + duration;
                            while (!terminated_ && std::chrono::steady_clock::now() < end) {
                                std::this_thread::sleep_for(5ms);
                            }
                        },
                    .InternetOff = internetOff,
                    .Request = request,
                    .Timing = timing,
                };
                outcome.result = DownloadAll(context);
            } catch (const EKvException& e) {
                outcome.error = e.what();
            } catch (const std::exception& e) {
                outcome.error = std::string("other: ") + e.what();
            }
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            queue.RunUntil(std::chrono::steady_clock::now() + 20ms);
            if (stopWhen && !terminated_ && stopWhen()) {
                terminated_ = true;
            }
        }
        if (!done) {
            terminated_ = true;  // a stage that hangs: end it so the test can report it
            while (!done) {
                queue.RunUntil(std::chrono::steady_clock::now() + 20ms);
            }
        } else {
            outcome.ended = true;
        }
        stage.join();
        queue.RunPending();
        return outcome;
    }

    std::vector<std::string> WorkLines() { return bridge.Model().WorkLines(); }
    // The primary worker is terminated already when the stage starts.
    void TerminateFirst() { terminated_ = true; }

    MainThreadQueue queue;
    ScriptedBridge bridge{queue};
    RecordingLog log;
    std::vector<std::vector<int32_t>> shown;  // Complete of each item at each ShowDownloadProgress
    std::function<void()> onSleep;

private:
    DatabaseSettings database_;
    TModulList* modules_ = nullptr;
    std::atomic<bool> terminated_{false};
};

// The package table and the lock table as a workstation's database holds them, with a trigger that records every
// lock row taken and released.
class DownloadStageTest : public ::testing::Test {
protected:
    DownloadStageTest() : db_(KorvenaSqliteSchema()), connection_(db_.Settings()) {
        connection_.Open();
        connection_.ExecuteDirect("CREATE TABLE lock_events (kind TEXT, sygn TEXT)");
        connection_.ExecuteDirect(
            "CREATE TRIGGER lock_taken AFTER INSERT ON kv_locks BEGIN INSERT INTO lock_events "
            "VALUES('insert', NEW.sygn); END");
        connection_.ExecuteDirect(
            "CREATE TRIGGER lock_released AFTER DELETE ON kv_locks BEGIN INSERT INTO lock_events "
            "VALUES('delete', OLD.sygn); END");
    }

    void InsertRow(const std::string& sygnatura, TkvVersionNumber v, int wersjaBazy, int wersjaLacznika,
                   std::optional<int> complete, const std::string& data = "x") {
        Query insert(connection_, "INSERT INTO kv_updates VALUES(:s, :a, :b, :c, :d, :db, :l, :data, :complete)");
        insert.BindText(":s", sygnatura);
        insert.BindInt(":a", v.Major);
        insert.BindInt(":b", v.Minor);
        insert.BindInt(":c", v.Release);
        insert.BindInt(":d", v.Build);
        insert.BindInt(":db", wersjaBazy);
        insert.BindInt(":l", wersjaLacznika);
        insert.BindBlobView(":data", data.data(), data.size());
        if (complete) {
            insert.BindInt(":complete", *complete);
        } else {
            insert.BindNull(":complete");
        }
        insert.Execute();
    }

    // A lock row of another workstation, created `age` seconds ago.
    void InsertForeignLock(const std::string& sygnatura, int age) {
        Query insert(connection_, "INSERT INTO kv_locks VALUES('1', datetime('now','localtime', :age), :sygn, 3)");
        insert.BindText(":age", "-" + std::to_string(age) + " seconds");
        insert.BindText(":sygn", "kvupdate_" + sygnatura);
        insert.Execute();
    }

    std::vector<std::string> LockEvents() {
        Query query(connection_, "SELECT kind, sygn FROM lock_events ORDER BY rowid");
        query.Execute();
        std::vector<std::string> events;
        while (query.Next()) {
            events.push_back(query.Text(0) + " " + query.Text(1));
        }
        return events;
    }

    int64_t Count(const std::string& sql) {
        Query query(connection_, sql);
        query.Execute();
        return query.Next() ? query.Int(0) : -1;
    }

    // complete and whether _update equals `bytes`, of the row of this signature; nullopt when there is none.
    std::optional<std::pair<std::optional<int64_t>, std::string>> Row(const std::string& sygnatura) {
        Query query(connection_, "SELECT complete, _update FROM kv_updates WHERE sygnatura=:s");
        query.BindText(":s", sygnatura);
        query.Execute();
        if (!query.Next()) {
            return std::nullopt;
        }
        const QByteArray blob = query.Blob(1);
        return std::make_pair(query.IsNull(0) ? std::nullopt : std::optional(query.Int(0)),
                              std::string(blob.constData(), static_cast<size_t>(blob.size())));
    }

    // What a workstation in a process of its own needs to fetch package 0 of `server` into this test's database.
    std::vector<std::string> WorkstationEnvironment(const DownloadServer& server, const std::string& sygnatura) {
        return {"REVANTO_WS_DB=" + db_.File().string(),
                "REVANTO_WS_SERVER=" + server.Settings().Server,
                "REVANTO_WS_CA=" + server.CaFile().string(),
                "REVANTO_WS_SYGN=" + sygnatura,
                "REVANTO_WS_SIZE=" + std::to_string(server.Bytes(0).size()),
                "REVANTO_WS_CRC=" + std::to_string(server.Crc(0))};
    }

    KorvenaDatabase db_;
    Connection connection_;
};

const std::string kOkLine = std::string(kDownloadStatusLine) + "<> " + kStatusOk;

TEST_F(DownloadStageTest, PackagesAlreadyCompleteNeedNoLockNorWorker) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "Belmora_Korvena%L1%"},
                                        ServedPackage{.Sygnatura = "Belmora_Kadry%L1%", .Version = {1, 4, 0, 2}}});
    TModulList modules;
    modules.push_back(server.Item(0, true));
    modules.push_back(std::make_unique<TModul>());  // an item without an entry is not looked at
    modules.push_back(server.Item(1));
    InsertRow("Belmora_Korvena%L1%", {5, 2, 0, 17}, 120, 3, 100);
    InsertRow("Belmora_Kadry%L1%", {1, 4, 0, 2}, 120, 3, 100);

    StageRun run(db_.Settings());
    const auto outcome = run.Run(modules, server.Settings(), FastTiming());
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.error, "");
    EXPECT_TRUE(outcome.result);
    EXPECT_TRUE(server.Downloads().empty());
    EXPECT_TRUE(LockEvents().empty());
    EXPECT_EQ(run.WorkLines(), (std::vector<std::string>{kOkLine, "* Program Produkt Belmora_Korvena%L1%<> 100 %",
                                                         "* Moduł Produkt Belmora_Kadry%L1%<> 100 %"}));
    EXPECT_EQ(run.log.Lines(), (std::vector<std::string>{kDownloadStatusLine}));  // the item lines are not logged
}

TEST_F(DownloadStageTest, MissingPackagesAreFetchedInParallelUnderTheirLocks) {
    DownloadServer server(
        KVTOOL_PATH, {ServedPackage{.Sygnatura = "A%L1%", .Size = 4 * 32768, .Misbehave = "trickle", .Trickle = 131072},
                      ServedPackage{.Sygnatura = "B%L1%", .Size = 4 * 32768, .Misbehave = "trickle", .Trickle = 131072}});
    TModulList modules;
    modules.push_back(server.Item(0));
    modules.push_back(server.Item(1));

    StageRun run(db_.Settings());
    const auto outcome = run.Run(modules, server.Settings(), FastTiming());
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.error, "");
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(Row("A%L1%")->second, server.Bytes(0));
    EXPECT_EQ(Row("B%L1%")->second, server.Bytes(1));
    EXPECT_EQ(server.Downloads().size(), 2u);
    // Both locks were taken before either was released: the two packages came at the same time. Each is released
    // as soon as its package is stored, whichever comes first.
    const std::vector<std::string> events = LockEvents();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2),
              (std::vector<std::string>{"insert kvupdate_A%L1%", "insert kvupdate_B%L1%"}));
    EXPECT_THAT(std::vector<std::string>(events.begin() + 2, events.end()),
                ::testing::UnorderedElementsAre("delete kvupdate_A%L1%", "delete kvupdate_B%L1%"));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks"), 0);
    for (const auto& item : modules) {
        EXPECT_FALSE(item->LockTaken);
        EXPECT_EQ(item->DownloadThread, nullptr);
    }
    // The percentages were shown as they rose, and the lines end at 100 %.
    ASSERT_GE(run.shown.size(), 3u);
    bool partial = false;
    for (const auto& values : run.shown) {
        partial = partial || (values[0] > 0 && values[0] < 100);
    }
    EXPECT_TRUE(partial);
    EXPECT_EQ(run.WorkLines(),
              (std::vector<std::string>{kOkLine, "* Moduł Produkt A%L1%<> 100 %", "* Moduł Produkt B%L1%<> 100 %"}));
}

TEST_F(DownloadStageTest, OlderCompleteVersionInTheTableIsFetchedAndReplaced) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "A%L1%", .Size = 50000}});
    InsertRow("A%L1%", {5, 1, 0, 3}, 120, 3, 100, "old package");
    TModulList modules;
    modules.push_back(server.Item(0));
    StageRun run(db_.Settings());
    const auto outcome = run.Run(modules, server.Settings(), FastTiming());
    EXPECT_TRUE(outcome.result) << outcome.error;
    EXPECT_EQ(server.Downloads().size(), 1u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_updates"), 1);
    EXPECT_EQ(Count("SELECT minor FROM kv_updates"), 2);
    EXPECT_EQ(Row("A%L1%")->second, server.Bytes(0));
}

TEST_F(DownloadStageTest, RowMatchesOnlyWithEveryVersionColumn) {
    // Each row differs from the entry in one column; none of them is the package.
    const TkvVersionNumber v{5, 2, 0, 17};
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "A%L1%"}});
    TModulList modules;
    modules.push_back(server.Item(0));
    struct Case {
        TkvVersionNumber version;
        int db, connector;
        const char* sygnatura;
    };
    const Case cases[] = {{{6, 2, 0, 17}, 120, 3, "A%L1%"},
                          {{5, 3, 0, 17}, 120, 3, "A%L1%"},
                          {{5, 2, 1, 17}, 120, 3, "A%L1%"},
                          {{5, 2, 0, 18}, 120, 3, "A%L1%"},
                          {v, 121, 3, "A%L1%"},
                          {v, 120, 4, "A%L1%"},
                          {v, 120, 3, "a%L1%"}};
    for (const Case& c : cases) {
        connection_.ExecuteDirect("DELETE FROM kv_updates");
        InsertRow(c.sygnatura, c.version, c.db, c.connector, 100);
        StageRun run(db_.Settings());
        const auto outcome = run.Run(modules, server.Settings(), FastTiming(3), /*internetOff=*/true);
        EXPECT_EQ(outcome.error, kDownloadIdleMessage) << c.sygnatura << " " << c.db << " " << c.connector;
    }
}

TEST_F(DownloadStageTest, InternetOffWithAPackageMissingEndsInTheIdleTimeOut) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "A%L1%"}, ServedPackage{.Sygnatura = "B%L1%"}});
    TModulList modules;
    modules.push_back(server.Item(0));
    modules.push_back(server.Item(1));
    InsertRow("B%L1%", {5, 2, 0, 17}, 120, 3, 100);

    StageRun run(db_.Settings());
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run.Run(modules, server.Settings(), FastTiming(5), /*internetOff=*/true);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.error, kDownloadIdleMessage);
    // The first poll changed the sum (B at 100); the five polls after it did not.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_TRUE(server.Downloads().empty());
    EXPECT_TRUE(LockEvents().empty());
    EXPECT_EQ(run.log.Lines(), (std::vector<std::string>{kDownloadStatusLine, "A%L1%=0%", "B%L1%=100%"}));
}

TEST_F(DownloadStageTest, ServerThatKeepsRefusingEndsInTheIdleTimeOut) {
    // A refused answer (102) and a wrong checksum (101, row at 0) both leave the package missing: a new worker at
    // every poll after the last one ended, and the same lock all along.
    for (const char* fault : {"type", "bytes"}) {
        connection_.ExecuteDirect("DELETE FROM lock_events");
        DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "A%L1%", .Size = 40000, .Misbehave = fault}});
        TModulList modules;
        modules.push_back(server.Item(0));
        StageRun run(db_.Settings());
        // Four seconds without change: time enough for a second request however busy the machine is (a worker's
        // request took more than the one and a half seconds of fifteen polls under load).
        const auto outcome = run.Run(modules, server.Settings(), FastTiming(40));
        ASSERT_TRUE(outcome.ended) << fault;
        EXPECT_EQ(outcome.error, kDownloadIdleMessage) << fault;
        const size_t requests = server.Downloads().size();
        EXPECT_GE(requests, 2u) << fault;
        EXPECT_EQ(LockEvents(), (std::vector<std::string>{"insert kvupdate_A%L1%", "delete kvupdate_A%L1%"})) << fault;
        EXPECT_EQ(modules[0]->DownloadThread, nullptr) << fault;
        // Every worker has ended with the stage: no request comes after it.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(server.Downloads().size(), requests) << fault;
    }
}

TEST_F(DownloadStageTest, CutConnectionGetsANewWorkerOnTheNextPoll) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "A%L1%", .Size = 200000, .Misbehave = "cut"}});
    TModulList modules;
    modules.push_back(server.Item(0));
    StageRun run(db_.Settings());
    const auto outcome =
        run.Run(modules, server.Settings(), FastTiming(), false, [&] { return server.Downloads().size() >= 3; });
    ASSERT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.error, "");
    EXPECT_GE(server.Downloads().size(), 3u);
    EXPECT_EQ(LockEvents(), (std::vector<std::string>{"insert kvupdate_A%L1%", "delete kvupdate_A%L1%"}));
    const auto row = Row("A%L1%");
    ASSERT_TRUE(row);
    EXPECT_NE(row->first, 100);
    EXPECT_EQ(run.WorkLines().front(), kDownloadStatusLine);  // no "OK"
}

TEST_F(DownloadStageTest, TerminatingTheStageStopsTheWorkersAndReleasesTheLocks) {
    DownloadServer server(
        KVTOOL_PATH, {ServedPackage{.Sygnatura = "A%L1%", .Size = 60 * 32768, .Misbehave = "trickle", .Trickle = 65536}});
    TModulList modules;
    modules.push_back(server.Item(0));
    StageRun run(db_.Settings());
    const auto start = std::chrono::steady_clock::now();
    const auto outcome =
        run.Run(modules, server.Settings(), FastTiming(), false, [&] { return Complete(*modules[0]) > 0; });
    ASSERT_TRUE(outcome.ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the thirty seconds of the whole package
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks"), 0);
    EXPECT_EQ(modules[0]->DownloadThread, nullptr);
    EXPECT_FALSE(modules[0]->LockTaken);
    // The row keeps its last percentage; nothing writes it any more.
    const auto row = Row("A%L1%");
    ASSERT_TRUE(row && row->first);
    EXPECT_LT(*row->first, 100);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Row("A%L1%")->first, row->first);
    EXPECT_EQ(server.Downloads().size(), 1u);
}

TEST_F(DownloadStageTest, VerificationMarksThePackagesThatAreNotRight) {
    // A stage terminated before its first poll keeps the states the items had: the verification alone speaks.
    TModulList modules;
    const int32_t states[] = {100, kCompleteBadCrc, kCompleteRefused, 42};
    StageRun run(db_.Settings());
    for (int32_t state : states) {
        auto item = std::make_unique<TModul>();
        item->Sygnatura = "S" + std::to_string(state);
        item->UpdateCap = std::make_unique<TUpdateCap>();
        item->UpdateCap->Complete = state;
        item->WorkLine = run.bridge.Model().AddWorkLine("* Moduł " + item->Sygnatura);
        modules.push_back(std::move(item));
    }
    run.TerminateFirst();
    const auto outcome = run.Run(modules, {}, FastTiming());
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(run.WorkLines(), (std::vector<std::string>{"* Moduł S100", std::string("* Moduł S101<> ") + kBadCrcSuffix,
                                                         std::string("* Moduł S102<> ") + kRefusedSuffix, "* Moduł S42",
                                                         kDownloadStatusLine}));
}

TEST_F(DownloadStageTest, WorkerWithoutAConnectionEndsTheStage) {
    // This workstation holds the lock, and the database becomes unreachable for new connections between two polls.
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "A%L1%"}});
    TModulList modules;
    modules.push_back(server.Item(0));
    modules[0]->LockTaken = true;
    TSecondaryThread registered;  // a worker of the item still registered at the first poll
    modules[0]->DownloadThread = &registered;
    const std::filesystem::path moved = db_.File().string() + ".moved";
    StageRun run(db_.Settings());
    run.onSleep = [&] {
        std::lock_guard lock(modules[0]->Guard);
        if (modules[0]->DownloadThread != nullptr) {
            std::filesystem::rename(db_.File(), moved);
            modules[0]->DownloadThread = nullptr;
        }
    };
    const auto outcome = run.Run(modules, server.Settings(), FastTiming());
    EXPECT_EQ(outcome.error, kWorkerConnectionMessage);
    EXPECT_TRUE(server.Downloads().empty());
    EXPECT_EQ(modules[0]->DownloadThread, nullptr);
    std::filesystem::rename(moved, db_.File());
}

TEST_F(DownloadStageTest, StaleLockOfAGoneHolderIsRemovedAtTheStart) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "A%L1%", .Size = 40000}});
    InsertForeignLock("A%L1%", 120);
    InsertForeignLock("Database_UPDATE", 120);  // the database update's lock is one of this program's too
    InsertForeignLock("B%L1%", 30);             // a holder seen 30 seconds ago is alive
    TModulList modules;
    modules.push_back(server.Item(0));
    StageRun run(db_.Settings());
    const auto outcome = run.Run(modules, server.Settings(), FastTiming());
    EXPECT_TRUE(outcome.result) << outcome.error;
    EXPECT_EQ(server.Downloads().size(), 1u);
    EXPECT_EQ(LockEvents(), (std::vector<std::string>{"insert kvupdate_A%L1%", "insert kvupdate_Database_UPDATE",
                                                      "insert kvupdate_B%L1%", "delete kvupdate_A%L1%",
                                                      "delete kvupdate_Database_UPDATE", "insert kvupdate_A%L1%",
                                                      "delete kvupdate_A%L1%"}));
}

TEST_F(DownloadStageTest, FreshLockOfAnotherWorkstationStartsNoWorker) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "A%L1%"}});
    InsertForeignLock("A%L1%", 30);
    TModulList modules;
    modules.push_back(server.Item(0));
    StageRun run(db_.Settings());
    const auto outcome = run.Run(modules, server.Settings(), FastTiming(5));
    EXPECT_EQ(outcome.error, kDownloadIdleMessage);
    EXPECT_TRUE(server.Downloads().empty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks"), 1);  // the other workstation's lock is left alone
    EXPECT_FALSE(modules[0]->LockTaken);
}

// A package that keeps arriving damaged is asked for again after 1 s, 2 s, 4 s ... (up to 60 s), not at every poll:
// the production timing over the two minutes of the idle limit. Every failed request is logged with its reason.
TEST_F(DownloadStageTest, ADamagedPackageIsRequestedAgainOnlyAfterAGrowingPause) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "A%L1%", .Size = 40000, .Misbehave = "bytes"}});
    TModulList modules;
    modules.push_back(server.Item(0));
    StageRun run(db_.Settings());
    const auto start = std::chrono::steady_clock::now();
    // Two minutes: the idle limit ends the stage about then (a poll that happens to see a percentage of a failing
    // download starts it again, so the stage is ended at two minutes in any case).
    const auto outcome = run.Run(
        modules, server.Settings(), DownloadTiming{}, false,
        [&] { return std::chrono::steady_clock::now() - start >= 120s; }, 150s);
    ASSERT_TRUE(outcome.ended);
    EXPECT_TRUE(outcome.error == kDownloadIdleMessage || outcome.error.empty()) << outcome.error;
    const size_t requests = server.Downloads().size();
    EXPECT_GE(requests, 5u);
    EXPECT_LE(requests, 8u);
    const std::vector<std::string> failures = run.log.StartingWith("!Pobranie uaktualnienia \"A%L1%\" nieudane");
    EXPECT_EQ(failures.size(), requests);
    const std::vector<std::string> pauses = {"1000", "2000", "4000", "8000", "16000", "32000", "60000", "60000"};
    for (size_t i = 0; i < failures.size(); ++i) {
        EXPECT_NE(failures[i].find("(" + std::to_string(i + 1) + "): błędna suma CRC"), std::string::npos)
            << failures[i];
        EXPECT_TRUE(failures[i].ends_with("ponowna próba za " + pauses.at(i) + " ms")) << failures[i];
    }
}

// A request that gets no answer at all says why in the log, once per item and reason however often it is tried.
TEST_F(DownloadStageTest, ARequestWithoutAnAnswerLogsTheTransportsReasonOnce) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = "A%L1%"}});
    struct Case {
        const char* name;
        DownloadSettings request;
        const char* reason;  // a part of what the transport says
    };
    DownloadSettings unknownCa = server.Settings();
    unknownCa.Https.CaFile.clear();  // the throw-away CA is not in the system's store
    DownloadSettings refused = server.Settings();
    refused.Server = "127.0.0.1:1";
    const Case cases[] = {{"unknown CA", unknownCa, "certificate"}, {"refused", refused, "onnect"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TModulList modules;
        modules.push_back(server.Item(0));
        StageRun run(db_.Settings());
        DownloadTiming timing = FastTiming(20);
        timing.RetryMax = 50ms;
        const auto outcome = run.Run(modules, c.request, timing);
        EXPECT_EQ(outcome.error, kDownloadIdleMessage);
        const std::vector<std::string> lines = run.log.StartingWith("!Nie można pobrać uaktualnienia \"A%L1%\": ");
        ASSERT_EQ(lines.size(), 1u) << "tried again and again, logged once";
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_TRUE(server.Downloads().empty());
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Two workstations, two processes

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// One workstation's stage, in a process of its own; what it saw goes to the file REVANTO_WS_OUT:
// "shown <Complete>" for every ShowDownloadProgress, then "result true|false" or "error <message>".
TEST(Workstation, Child) {
    if (Env("REVANTO_WORKSTATION").empty()) {
        GTEST_SKIP() << "a second workstation, started by TwoWorkstationsDownloadOnePackageOnce";
    }
    DatabaseSettings database;
    database.Kind = DatabaseKind::Sqlite;
    database.DatabaseName = Env("REVANTO_WS_DB");
    DownloadSettings request;
    request.Server = Env("REVANTO_WS_SERVER");
    request.Action = "/kvupdate/download";
    request.Https.CaFile = Env("REVANTO_WS_CA");
    TModulList modules;
    auto item = std::make_unique<TModul>();
    item->Sygnatura = Env("REVANTO_WS_SYGN");
    item->ProductName = item->Sygnatura;
    item->UpdateCap = std::make_unique<TUpdateCap>();
    item->UpdateCap->Version = {5, 2, 0, 17};
    item->UpdateCap->WersjaBazy = 120;
    item->UpdateCap->WersjaLacznika = 3;
    item->UpdateCap->Size = std::stoll(Env("REVANTO_WS_SIZE"));
    item->UpdateCap->CRC = static_cast<uint32_t>(std::stoul(Env("REVANTO_WS_CRC")));
    modules.push_back(std::move(item));

    StageRun run(database);
    const auto outcome = run.Run(modules, request, FastTiming());
    std::ofstream out(Env("REVANTO_WS_OUT"));
    for (const auto& values : run.shown) {
        out << "shown " << values.at(0) << "\n";
    }
    out << (outcome.error.empty() ? std::string("result ") + (outcome.result ? "true" : "false")
                                  : "error " + outcome.error)
        << "\n";
}

class Workstation {
public:
    Workstation(const std::filesystem::path& out, const std::vector<std::string>& env) {
        std::vector<std::string> environment = env;
        environment.push_back("REVANTO_WORKSTATION=1");
        environment.push_back("REVANTO_WS_OUT=" + out.string());
        pid_ = fixtures::SpawnProcess({"/proc/self/exe", "--gtest_filter=Workstation.Child"}, environment);
        if (pid_ < 0) {
            throw std::runtime_error("cannot start a second workstation");
        }
    }
    ~Workstation() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }
    // The exit status, after the process has ended.
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

std::vector<std::string> ReadLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(DownloadStageTest, TwoWorkstationsDownloadOnePackageOnce) {
    // Thirty blocks at four blocks a second: about seven seconds for the first workstation's download.
    DownloadServer server(
        KVTOOL_PATH,
        {ServedPackage{.Sygnatura = "Belmora_Kadry%L1%", .Size = 30 * 32768, .Misbehave = "trickle", .Trickle = 131072}});
    const std::vector<std::string> env = WorkstationEnvironment(server, "Belmora_Kadry%L1%");
    const std::filesystem::path outA = db_.Folder() / "a.txt", outB = db_.Folder() / "b.txt";

    Workstation first(outA, env);
    // The first workstation holds the lock and writes percentages.
    const auto until = [&](const std::function<bool()>& condition) {
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    ASSERT_TRUE(until([&] {
        const auto row = Row("Belmora_Kadry%L1%");
        return row && row->first && *row->first > 0;
    }));
    // However long its download takes, its lock stays younger than the clean-up age: make it look two minutes
    // old, and its keeper makes it young again before the second workstation starts.
    connection_.ExecuteDirect("UPDATE kv_locks SET data=datetime('now','localtime','-120 seconds')");
    ASSERT_TRUE(until(
        [&] { return Count("SELECT strftime('%s','now','localtime') - strftime('%s',data) FROM kv_locks") < 60; }));

    Workstation second(outB, env);
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(first.Wait(), 0);

    EXPECT_EQ(server.Downloads().size(), 1u);  // one download for both
    const auto row = Row("Belmora_Kadry%L1%");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->first, 100);
    EXPECT_EQ(row->second, server.Bytes(0));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks"), 0);
    EXPECT_EQ(LockEvents(),
              (std::vector<std::string>{"insert kvupdate_Belmora_Kadry%L1%", "delete kvupdate_Belmora_Kadry%L1%"}));

    const auto linesA = ReadLines(outA), linesB = ReadLines(outB);
    ASSERT_FALSE(linesA.empty());
    ASSERT_FALSE(linesB.empty());
    EXPECT_EQ(linesA.back(), "result true");
    EXPECT_EQ(linesB.back(), "result true");
    // The second workstation showed the percentages the first one wrote, rising to 100.
    std::vector<int> shownB;
    for (const std::string& line : linesB) {
        if (line.starts_with("shown ")) {
            shownB.push_back(std::stoi(line.substr(6)));
        }
    }
    ASSERT_GE(shownB.size(), 3u);
    EXPECT_GT(shownB.front(), 0);
    EXPECT_LT(shownB.front(), 100);
    EXPECT_EQ(shownB.back(), 100);
    for (size_t i = 1; i < shownB.size(); ++i) {
        EXPECT_GT(shownB[i], shownB[i - 1]);
    }
}

// The holder of a package's lock is killed in the middle of its download: its row is no longer refreshed, and
// another workstation waiting for the package takes the lock over once the lease (the production 60 s) has run
// out, fetches the package and completes well within the idle limit.
TEST_F(DownloadStageTest, AKilledHoldersLockIsTakenOverAndThePackageCompleted) {
    DownloadServer server(
        KVTOOL_PATH,
        {ServedPackage{.Sygnatura = "Belmora_Kadry%L1%", .Size = 8 * 32768, .Misbehave = "trickle", .Trickle = 131072}});
    const std::vector<std::string> env = WorkstationEnvironment(server, "Belmora_Kadry%L1%");
    {
        Workstation holder(db_.Folder() / "holder.txt", env);
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            const auto row = Row("Belmora_Kadry%L1%");
            if (row && row->first && *row->first > 0) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }  // SIGKILL in the middle of the download
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(Count("SELECT COUNT(*) FROM kv_locks"), 1) << "the dead holder's row stays behind";

    TModulList modules;
    modules.push_back(server.Item(0));
    StageRun run(db_.Settings());
    const auto outcome = run.Run(modules, server.Settings(), DownloadTiming{}, false, {}, 150s);
    const auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_TRUE(outcome.result) << outcome.error;
    EXPECT_LT(took, 70s);
    EXPECT_GE(took, 55s) << "a row refreshed a moment ago is not taken at once";
    std::cout << "[ figures ] package taken over and complete "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after its holder died\n";
    EXPECT_EQ(Row("Belmora_Kadry%L1%")->second, server.Bytes(0));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks"), 0);
    EXPECT_EQ(server.Downloads().size(), 2u);
    EXPECT_THAT(run.log.Lines(), ::testing::Contains(LockTakenOverLine("Belmora_Kadry%L1%", 60s)));
}

// A live holder whose download is slow keeps its row moving: a waiting workstation never takes it over, even with
// a lease much shorter than the download.
TEST_F(DownloadStageTest, ALiveHoldersLockIsNeverTakenOver) {
    DownloadServer server(
        KVTOOL_PATH,
        {ServedPackage{.Sygnatura = "Belmora_Kadry%L1%", .Size = 30 * 32768, .Misbehave = "trickle", .Trickle = 131072}});
    const std::vector<std::string> env = WorkstationEnvironment(server, "Belmora_Kadry%L1%");
    Workstation holder(db_.Folder() / "holder.txt", env);  // its keeper refreshes every 200 ms
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         Count("SELECT COUNT(*) FROM kv_locks") == 0 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
    }
    TModulList modules;
    modules.push_back(server.Item(0));
    StageRun run(db_.Settings());
    DownloadTiming timing = FastTiming();
    timing.Lease.Age = 2s;  // the download takes about seven
    const auto outcome = run.Run(modules, server.Settings(), timing);
    EXPECT_TRUE(outcome.result) << outcome.error;
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(server.Downloads().size(), 1u);
    EXPECT_THAT(run.log.Lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("Przejęto blokadę"))));
    EXPECT_EQ(LockEvents(),
              (std::vector<std::string>{"insert kvupdate_Belmora_Kadry%L1%", "delete kvupdate_Belmora_Kadry%L1%"}));
}

}  // namespace
}  // namespace revanto
