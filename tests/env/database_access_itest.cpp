// Lock rows across connections and threads, and the lock keeper, on a real SQLite database.

#include "env/database_access.h"
#include "fixtures/recording_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/korvena_database.h"
#include "platform/log_sink.h"

namespace revanto {
namespace {

using namespace std::chrono_literals;
using fixtures::KorvenaDatabase;
using fixtures::KorvenaSqliteSchema;

using fixtures::RecordingLog;

class LockRowsTest : public ::testing::Test {
protected:
    LockRowsTest() : db_(KorvenaSqliteSchema()), connection_(db_.Settings()) { connection_.Open(); }

    // Seconds since the lock row was created or last refreshed; -1 when there is no row.
    int64_t Age(const std::string& name) {
        Query query(connection_,
                    "SELECT strftime('%s','now','localtime') - strftime('%s',data) FROM kv_locks "
                    "WHERE sygn=:sygn");
        query.BindText(":sygn", LockRowName(name));
        query.Execute();
        return query.Next() ? query.Int(0) : -1;
    }

    void MakeOld(const std::string& name) {
        Query query(connection_,
                    "UPDATE kv_locks SET data=datetime('now','localtime','-120 seconds') "
                    "WHERE sygn=:sygn");
        query.BindText(":sygn", LockRowName(name));
        query.Execute();
    }

    // Waits (up to a generous limit) until the row has been refreshed.
    bool WaitUntilYoung(const std::string& name) {
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            const int64_t age = Age(name);
            if (age >= 0 && age < 60) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    KorvenaDatabase db_;
    Connection connection_;
    RecordingLog log_;
};

TEST_F(LockRowsTest, WorkstationsRacingForOneLockLetExactlyOneWin) {
    constexpr int kContenders = 6;
    std::atomic<int> ready{0};
    std::atomic<int> winners{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kContenders; ++i) {
        threads.emplace_back([&] {
            Connection own(db_.Settings());
            own.Open();
            ++ready;
            while (ready < kContenders) {
                std::this_thread::yield();
            }
            try {
                InsertLock(own, "Belmora_Korvena%L1%");
                ++winners;
            } catch (const DatabaseError&) {
                ++refused;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(refused, kContenders - 1);
}

TEST_F(LockRowsTest, HeldLockSurvivesTheCleanUpWhileTheKeeperRuns) {
    InsertLock(connection_, "Held");
    InsertLock(connection_, "Abandoned");
    MakeOld("Abandoned");
    {
        LockKeeper keeper(db_.Settings(), log_, 50ms);
        keeper.Hold("Held");
        MakeOld("Held");  // created long ago, by its creation time it would be stale
        ASSERT_TRUE(WaitUntilYoung("Held"));
        EXPECT_EQ(DeleteStaleLocks(connection_), 1);
        EXPECT_GE(Age("Held"), 0) << "the held lock is still there";
        EXPECT_EQ(Age("Abandoned"), -1) << "a lock nobody refreshes is removed";

        // Released: no longer refreshed, so once old it goes.
        keeper.Release("Held");
        std::this_thread::sleep_for(200ms);  // rounds that would have refreshed it
        MakeOld("Held");
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(DeleteStaleLocks(connection_), 1);
        EXPECT_EQ(Age("Held"), -1);
    }
    EXPECT_TRUE(log_.Lines().empty());
}

// Taking over one lock row: only that row, only once nobody has refreshed it for longer than the lease, and never
// a row whose keeper runs.
TEST_F(LockRowsTest, AStaleRowIsTakenOverAndAFreshOrRefreshedOneIsNot) {
    InsertLock(connection_, "Dead");
    InsertLock(connection_, "Fresh");
    InsertLock(connection_, "Other");
    MakeOld("Dead");
    MakeOld("Other");
    EXPECT_FALSE(DeleteStaleLock(connection_, "Fresh", 60s));
    EXPECT_TRUE(DeleteStaleLock(connection_, "Dead", 60s));
    EXPECT_FALSE(DeleteStaleLock(connection_, "Dead", 60s)) << "gone already";
    EXPECT_EQ(Age("Dead"), -1);
    EXPECT_GE(Age("Other"), 100) << "another name is left to its own waiter";
    EXPECT_GE(Age("Fresh"), 0);
    // The lease is the caller's: two minutes old is not stale under a lease of five.
    EXPECT_FALSE(DeleteStaleLock(connection_, "Other", 300s));
    EXPECT_TRUE(DeleteStaleLock(connection_, "Other", 60s));

    // A row whose keeper runs moves, and is never stale however short the lease.
    InsertLock(connection_, "Held");
    LockKeeper keeper(db_.Settings(), log_, 200ms);
    keeper.Hold("Held");
    const std::optional<std::string> first = LockTime(connection_, "Held");
    ASSERT_TRUE(first);
    std::optional<std::string> later = first;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         later == first && std::chrono::steady_clock::now() < deadline;) {
        EXPECT_FALSE(DeleteStaleLock(connection_, "Held", 1s));
        std::this_thread::sleep_for(100ms);
        later = LockTime(connection_, "Held");
    }
    EXPECT_NE(later, first) << "a waiter sees the time of a live holder's row move";
    EXPECT_EQ(LockTime(connection_, "Nobody"), std::nullopt);
}

TEST_F(LockRowsTest, TheLeaseComesFromTheEnvironmentOnlyWhenItIsAPositiveNumber) {
    struct Case {
        const char* age;
        const char* refresh;
        std::chrono::seconds wantAge;
        std::chrono::milliseconds wantRefresh;
    };
    const Case cases[] = {
        {nullptr, nullptr, 60s, 20000ms},
        {"5", "1000", 5s, 1000ms},
        {"0", "-3", 60s, 20000ms},
        {"5s", "", 60s, 20000ms},
    };
    for (const Case& c : cases) {
        c.age ? ::setenv("KVUPDATE_LOCK_LEASE_SECONDS", c.age, 1) : ::unsetenv("KVUPDATE_LOCK_LEASE_SECONDS");
        c.refresh ? ::setenv("KVUPDATE_LOCK_REFRESH_MS", c.refresh, 1) : ::unsetenv("KVUPDATE_LOCK_REFRESH_MS");
        const LockLease lease = LockLeaseFromEnvironment();
        EXPECT_EQ(lease.Age, c.wantAge) << (c.age ? c.age : "unset");
        EXPECT_EQ(lease.Refresh, c.wantRefresh) << (c.refresh ? c.refresh : "unset");
    }
    ::unsetenv("KVUPDATE_LOCK_LEASE_SECONDS");
    ::unsetenv("KVUPDATE_LOCK_REFRESH_MS");
}

TEST_F(LockRowsTest, HoldsAreCounted) {
    InsertLock(connection_, "Dwa");
    LockKeeper keeper(db_.Settings(), log_, 50ms);
    keeper.Hold("Dwa");
    keeper.Hold("Dwa");
    keeper.Release("Dwa");
    MakeOld("Dwa");
    EXPECT_TRUE(WaitUntilYoung("Dwa")) << "still held once";
}

TEST_F(LockRowsTest, KeeperStopsAtOnceEvenWithALongInterval) {
    InsertLock(connection_, "Dlugi");
    const auto start = std::chrono::steady_clock::now();
    {
        LockKeeper keeper(db_.Settings(), log_, std::chrono::hours(1));
        keeper.Hold("Dlugi");
        std::this_thread::sleep_for(20ms);
    }
    // An hour's wait would hit the test's own time-out long before; this only shows it did not wait at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(LockRowsTest, UnreachableDatabaseIsLoggedOnceAndRetried) {
    DatabaseSettings missing = db_.Settings();
    missing.DatabaseName = (db_.Folder() / "brak.db").string();
    LockKeeper keeper(missing, log_, 20ms);
    keeper.Hold("X");
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         log_.Lines().empty() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);  // several more failing rounds
    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("!LockKeeper", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace revanto
