// The download worker against the local update server over HTTPS, writing into the package table of a real SQLite
// database. A trigger records every write to the package row, so the tests see the row's whole history, not only
// where it ended.

#include "download/secondary_thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "env/installation.h"
#include "fixtures/download_server.h"
#include "fixtures/korvena_database.h"
#include "fixtures/recording_log.h"
#include "platform/log_sink.h"

namespace revanto {
namespace {

using namespace std::chrono_literals;
using fixtures::DownloadServer;
using fixtures::KorvenaDatabase;
using fixtures::KorvenaSqliteSchema;
using fixtures::ServedPackage;
using fixtures::RecordingLog;

// One write to kv_updates as the trigger saw it.
struct RowEvent {
    std::string kind;                 // "insert", "update", "delete"
    std::optional<int64_t> complete;  // the row's complete after the write (before, for a delete)
    double atMs = 0;                  // when, in milliseconds
};

struct PackageRow {
    TkvVersionNumber version;
    std::optional<int64_t> complete;
    std::optional<std::string> data;
};

constexpr const char* kSygn = "Belmora_Kadry%L1%";

class WorkerTest : public ::testing::Test {
protected:
    WorkerTest() : db_(KorvenaSqliteSchema()), connection_(db_.Settings()) {
        connection_.Open();
        connection_.ExecuteDirect("CREATE TABLE row_events (kind TEXT, complete INTEGER, at REAL)");
        connection_.ExecuteDirect(
            "CREATE TRIGGER row_inserted AFTER INSERT ON kv_updates BEGIN INSERT INTO row_events "
            "VALUES('insert', NEW.complete, julianday('now') * 86400000.0); END");
        connection_.ExecuteDirect(
            "CREATE TRIGGER row_updated AFTER UPDATE ON kv_updates BEGIN INSERT INTO row_events "
            "VALUES('update', NEW.complete, julianday('now') * 86400000.0); END");
        connection_.ExecuteDirect(
            "CREATE TRIGGER row_deleted AFTER DELETE ON kv_updates BEGIN INSERT INTO row_events "
            "VALUES('delete', OLD.complete, julianday('now') * 86400000.0); END");
    }

    // Runs one worker for the item to its end; false when it did not end in time.
    bool RunWorker(TModul& item, const DownloadSettings& settings, WorkerTiming timing = {.RefusalPause = 100ms},
                   std::optional<DatabaseSettings> database = std::nullopt) {
        TSecondaryThread worker;
        worker.Modul = &item;
        item.DownloadThread = &worker;
        opened_ = worker.Start(database ? *database : db_.Settings(), settings, log_, timing);
        return WaitFinished(worker);
    }

    static bool WaitFinished(const TSecondaryThread& worker, std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!worker.Finished()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::vector<RowEvent> Events() {
        Query query(connection_, "SELECT kind, complete, at FROM row_events ORDER BY rowid");
        query.Execute();
        std::vector<RowEvent> events;
        while (query.Next()) {
            events.push_back({query.Text(0), query.IsNull(1) ? std::nullopt : std::optional(query.Int(1)),
                              std::stod(query.Text(2))});
        }
        return events;
    }

    std::vector<PackageRow> Rows(const std::string& sygnatura = kSygn) {
        Query query(connection_,
                    "SELECT major, minor, release, build, complete, _update FROM kv_updates WHERE sygnatura=:s");
        query.BindText(":s", sygnatura);
        query.Execute();
        std::vector<PackageRow> rows;
        while (query.Next()) {
            PackageRow row;
            row.version = {static_cast<int32_t>(query.Int(0)), static_cast<int32_t>(query.Int(1)),
                           static_cast<int32_t>(query.Int(2)), static_cast<int32_t>(query.Int(3))};
            if (!query.IsNull(4)) {
                row.complete = query.Int(4);
            }
            if (!query.IsNull(5)) {
                const QByteArray blob = query.Blob(5);
                row.data = std::string(blob.constData(), static_cast<size_t>(blob.size()));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    static int32_t Complete(TModul& item) {
        std::lock_guard lock(item.Guard);
        return item.UpdateCap->Complete;
    }

    KorvenaDatabase db_;
    Connection connection_;
    RecordingLog log_;
    bool opened_ = false;
};

TEST_F(WorkerTest, StoresTheVerifiedPackageOnce) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = kSygn, .Size = 200000}});
    auto item = server.Item(0);
    ASSERT_TRUE(RunWorker(*item, server.Settings()));
    EXPECT_TRUE(opened_);

    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].version, (TkvVersionNumber{5, 2, 0, 17}));
    EXPECT_EQ(rows[0].complete, 100);
    ASSERT_TRUE(rows[0].data);
    EXPECT_EQ(*rows[0].data, server.Bytes(0));
    EXPECT_EQ(Complete(*item), 0);  // the worker sets only 101 and 102
    EXPECT_EQ(item->DownloadThread, nullptr);
    EXPECT_TRUE(log_.Lines().empty());

    // The row starts with complete NULL; a transfer shorter than the progress interval writes one percentage
    // (after the first block); the package is stored once, though the final callback sees it whole again.
    const auto events = Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, "insert");
    EXPECT_EQ(events[0].complete, std::nullopt);
    EXPECT_EQ(events[1].kind, "update");
    EXPECT_EQ(events[1].complete, 32768 * 100 / 200000);
    EXPECT_EQ(events[2].kind, "update");
    EXPECT_EQ(events[2].complete, 100);
}

TEST_F(WorkerTest, PackageOfOneBlockGetsNoPercentage) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = kSygn, .Size = 30000}});
    auto item = server.Item(0);
    ASSERT_TRUE(RunWorker(*item, server.Settings()));
    const auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "insert");
    EXPECT_EQ(events[1].complete, 100);
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Rows()[0].data, server.Bytes(0));
}

TEST_F(WorkerTest, PercentagesAtMostEveryHalfSecond) {
    // 16,384 bytes every 100 ms: twenty blocks of 32,768 bytes in four seconds, one every 200 ms.
    DownloadServer server(
        KVTOOL_PATH, {ServedPackage{.Sygnatura = kSygn, .Size = 20 * 32768, .Misbehave = "trickle", .Trickle = 163840}});
    auto item = server.Item(0);
    ASSERT_TRUE(RunWorker(*item, server.Settings()));
    std::vector<RowEvent> percentages;
    for (const RowEvent& e : Events()) {
        if (e.kind == "update" && e.complete && *e.complete < 100) {
            percentages.push_back(e);
        }
    }
    ASSERT_GE(percentages.size(), 3u);
    EXPECT_LE(percentages.size(), 12u);  // not one per block
    for (size_t i = 1; i < percentages.size(); ++i) {
        EXPECT_GT(percentages[i].atMs - percentages[i - 1].atMs, 300) << "percentage " << i;
        EXPECT_GT(*percentages[i].complete, *percentages[i - 1].complete);
    }
    EXPECT_EQ(Rows()[0].complete, 100);
}

TEST_F(WorkerTest, RefusedAnswerWritesNothingAndReports102) {
    const char* faults[] = {"type", "type-parameter", "length", "no-length"};
    for (const char* fault : faults) {
        DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = kSygn, .Size = 50000, .Misbehave = fault}});
        auto item = server.Item(0);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(RunWorker(*item, server.Settings(), {.RefusalPause = 150ms})) << fault;
        // The pause after the refusal, once at the answer's start and once more with the final callback.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << fault;
        EXPECT_EQ(Complete(*item), kCompleteRefused) << fault;
        EXPECT_TRUE(Events().empty()) << fault;
        EXPECT_TRUE(Rows().empty()) << fault;
        EXPECT_EQ(item->DownloadThread, nullptr) << fault;
        EXPECT_EQ(server.Downloads().size(), 1u) << fault;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Answers longer than the catalogue's Size: a gibibyte of zero bytes after the package, announced or not. Each is
// refused as one of the wrong length (102), the transfer stops there, and no package is stored; the peak memory of
// the process shows that the gibibyte was never read.

// The largest resident size this process has had, in bytes.
int64_t PeakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

constexpr int64_t kGibibyte = int64_t{1} << 30;

TEST_F(WorkerTest, AnswerAnnouncingMoreThanSizeIsRefusedBeforeItsBody) {
    // By its Content-Length, and by having none (a chunked body is not a package of a known length).
    for (const char* fault : {"over", "over-no-length"}) {
        DownloadServer server(KVTOOL_PATH,
                              {ServedPackage{.Sygnatura = kSygn, .Size = 50000, .Misbehave = fault, .Over = kGibibyte}});
        auto item = server.Item(0);
        ASSERT_TRUE(RunWorker(*item, server.Settings())) << fault;
        EXPECT_EQ(Complete(*item), kCompleteRefused) << fault;
        EXPECT_TRUE(Events().empty()) << fault;
        EXPECT_TRUE(Rows().empty()) << fault;
        EXPECT_EQ(item->DownloadThread, nullptr) << fault;
        EXPECT_EQ(server.Downloads().size(), 1u) << fault;
    }
    EXPECT_LT(PeakResidentBytes(), 256 << 20);
}

TEST_F(WorkerTest, BodyLongerThanSizeIsRefusedAtTheFirstByteBeyond) {
    // Chunked beside a Content-Length equal to Size, so the answer looks right until its body runs on: with a last
    // block shorter than the others, and with whole blocks (the package complete at a block's end, then more).
    for (const size_t size : {size_t{50000}, size_t{3 * 32768}}) {
        connection_.ExecuteDirect("DELETE FROM kv_updates");
        connection_.ExecuteDirect("DELETE FROM row_events");
        DownloadServer server(
            KVTOOL_PATH,
            {ServedPackage{.Sygnatura = kSygn, .Size = size, .Misbehave = "over-chunked", .Over = kGibibyte}});
        auto item = server.Item(0);
        ASSERT_TRUE(RunWorker(*item, server.Settings())) << size;
        EXPECT_EQ(Complete(*item), kCompleteRefused) << size;
        // The row was started when the head looked right; it never gets the package, nor 100.
        const auto rows = Rows();
        ASSERT_EQ(rows.size(), 1u) << size;
        EXPECT_EQ(rows[0].data, std::nullopt) << size;
        EXPECT_NE(rows[0].complete, 100) << size;
        for (const RowEvent& e : Events()) {
            EXPECT_NE(e.complete, 100) << size;
        }
        EXPECT_EQ(item->DownloadThread, nullptr) << size;
        EXPECT_EQ(server.Downloads().size(), 1u) << size;
        EXPECT_TRUE(log_.Lines().empty()) << size;
    }
    EXPECT_LT(PeakResidentBytes(), 256 << 20);
}

TEST_F(WorkerTest, WrongBytesLeaveTheRowAtZeroWithoutData) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = kSygn, .Size = 80000, .Misbehave = "bytes"}});
    auto item = server.Item(0);
    ASSERT_TRUE(RunWorker(*item, server.Settings()));
    EXPECT_EQ(Complete(*item), kCompleteBadCrc);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].complete, 0);
    EXPECT_EQ(rows[0].data, std::nullopt);
    EXPECT_EQ(Events().back().complete, 0);
}

TEST_F(WorkerTest, CutConnectionPutsTheRowBackToNull) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = kSygn, .Size = 200000, .Misbehave = "cut"}});
    auto item = server.Item(0);
    ASSERT_TRUE(RunWorker(*item, server.Settings()));
    EXPECT_EQ(Complete(*item), 0);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].complete, std::nullopt);
    EXPECT_EQ(rows[0].data, std::nullopt);
    // A percentage was written before the cut; the final callback found nothing and started the row anew.
    const auto events = Events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[1].kind, "update");
    EXPECT_GT(events[1].complete.value_or(0), 0);
    EXPECT_EQ(events[events.size() - 2].kind, "delete");
    EXPECT_EQ(events.back().kind, "insert");
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(WorkerTest, OlderCompleteVersionIsReplaced) {
    connection_.ExecuteDirect("INSERT INTO kv_updates VALUES('Belmora_Kadry%L1%', 5, 1, 0, 3, 120, 3, x'0102', 100)");
    connection_.ExecuteDirect("DELETE FROM row_events");
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = kSygn, .Size = 50000}});
    auto item = server.Item(0);
    ASSERT_TRUE(RunWorker(*item, server.Settings()));
    const auto events = Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "delete");  // the old row goes before the new one is written
    EXPECT_EQ(events[0].complete, 100);
    EXPECT_EQ(events[1].kind, "insert");
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].version, (TkvVersionNumber{5, 2, 0, 17}));
    EXPECT_EQ(rows[0].data, server.Bytes(0));
}

TEST_F(WorkerTest, TerminatedWorkerStopsAndTheRowKeepsItsPercentage) {
    DownloadServer server(KVTOOL_PATH,
                          {ServedPackage{.Sygnatura = kSygn, .Size = 400000, .Misbehave = "trickle", .Trickle = 80000}});
    auto item = server.Item(0);
    TSecondaryThread worker;
    worker.Modul = item.get();
    item->DownloadThread = &worker;
    ASSERT_TRUE(worker.Start(db_.Settings(), server.Settings(), log_));
    // Wait for the second percentage, then stop the worker in the middle of the body.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Events().size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    worker.Terminate();
    ASSERT_TRUE(WaitFinished(worker, 10s));
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].complete);
    EXPECT_GT(*rows[0].complete, 0);
    EXPECT_LT(*rows[0].complete, 100);
    EXPECT_EQ(rows[0].complete, Events().back().complete);
    EXPECT_EQ(rows[0].data, std::nullopt);
    EXPECT_EQ(item->DownloadThread, nullptr);
}

TEST_F(WorkerTest, ConnectionThatCannotOpenSendsNoRequest) {
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = kSygn}});
    auto item = server.Item(0);
    DatabaseSettings missing = db_.Settings();
    missing.DatabaseName = (db_.Folder() / "missing" / "none.db").string();
    ASSERT_TRUE(RunWorker(*item, server.Settings(), {}, missing));
    EXPECT_FALSE(opened_);
    EXPECT_TRUE(server.Downloads().empty());
    EXPECT_EQ(item->DownloadThread, nullptr);
}

TEST_F(WorkerTest, DatabaseErrorIsLoggedWithTheFirstGuardsMark) {
    connection_.ExecuteDirect("DROP TABLE kv_updates");
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = kSygn}});
    auto item = server.Item(0);
    ASSERT_TRUE(RunWorker(*item, server.Settings()));
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("!Secondary Thread 0x1 Exception.Message: ")) << lines[0];
    EXPECT_NE(lines[0].find("kv_updates"), std::string::npos) << lines[0];
    EXPECT_EQ(item->DownloadThread, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// A worker killed at a random point: the process that runs it gets SIGKILL while the package arrives, while it is
// stored or after. Whatever the moment, a row marked complete holds exactly the package, and a row that is not
// complete holds no package bytes.

// Runs one worker for `item` in a child process; returns the child's pid. The parent holds no open database
// connection while it forks, so the child starts with SQLite's state clean.
pid_t StartWorkerProcess(TModul& item, const DatabaseSettings& database, const DownloadSettings& settings) {
    const pid_t child = ::fork();
    if (child == 0) {
        NullLogSink log;
        TSecondaryThread worker;
        worker.Modul = &item;
        item.DownloadThread = &worker;
        if (!worker.Start(database, settings, log)) {
            ::_exit(2);
        }
        while (!worker.Finished()) {
            std::this_thread::sleep_for(1ms);
        }
        ::_exit(0);
    }
    return child;
}

TEST(WorkerKilled, NeverLeavesARowMarkedCompleteWithWrongBytes) {
    KorvenaDatabase db(KorvenaSqliteSchema());
    DownloadServer server(KVTOOL_PATH, {ServedPackage{.Sygnatura = kSygn, .Size = 24 << 20}});
    auto item = server.Item(0);

    // One undisturbed run shows how long a download takes here.
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    const pid_t first = StartWorkerProcess(*item, db.Settings(), server.Settings());
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    const auto whole = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    {
        Connection connection(db.Settings());
        connection.Open();
        connection.ExecuteDirect("DELETE FROM kv_updates");
    }

    std::mt19937 rng(20240611);
    int complete = 0;
    int unfinished = 0;
    constexpr int kKills = 30;
    // A busy machine may make the killed runs slower than the measured one, so that every kill falls before the
    // package is stored: then a few more go later and later, until one falls after it.
    constexpr int kLateKills = 6;
    for (int k = 0; k < kKills + kLateKills; ++k) {
        if (k >= kKills && complete > 0) {
            break;
        }
        // Spread over the whole run and a little past it, each at a random point of its own stretch.
        std::uniform_real_distribution<double> within(0.0, 1.0);
        const auto at = std::chrono::duration_cast<std::chrono::microseconds>(
            k < kKills ? whole * 1.2 * (k + within(rng)) / kKills : whole * (1 << (k - kKills + 1)));
        const pid_t child = StartWorkerProcess(*item, db.Settings(), server.Settings());
        std::this_thread::sleep_for(at);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

        Connection connection(db.Settings());
        connection.Open();
        Query check(connection, "PRAGMA integrity_check");
        check.Execute();
        ASSERT_TRUE(check.Next());
        EXPECT_EQ(check.Text(0), "ok") << "kill " << k;
        check.Finish();
        Query row(connection, "SELECT complete, _update FROM kv_updates WHERE sygnatura=:s");
        row.BindText(":s", kSygn);
        row.Execute();
        while (row.Next()) {
            const bool marked = !row.IsNull(0) && row.Int(0) == 100;
            if (marked) {
                ++complete;
                const QByteArray bytes = row.Blob(1);
                EXPECT_TRUE(std::string_view(bytes.constData(), size_t(bytes.size())) == server.Bytes(0))
                    << "kill " << k << " after " << at.count() << " us: complete with other bytes";
            } else {
                ++unfinished;
                EXPECT_TRUE(row.IsNull(1)) << "kill " << k << ": package bytes in a row not complete";
            }
        }
        // Each run starts without a row, so a complete one can only be that run's.
        connection.ExecuteDirect("DELETE FROM kv_updates");
    }
    // The kills fell both before the package was stored and after.
    EXPECT_GT(complete, 0);
    EXPECT_GT(unfinished, 0);
}

}  // namespace
}  // namespace revanto
