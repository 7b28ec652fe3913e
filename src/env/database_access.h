#pragma once
// Database access of the stages: connections made from database list sections, the default database, the lock
// rows shared with Korvena and the version records.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/database.h"

namespace revanto {

class LogSink;
class TMJFEncIni;

// The database list as the stages read it: sections in file order, each with named keys.
class DatabaseListView {
public:
    virtual ~DatabaseListView() = default;
    virtual int SectionCount() const = 0;
    virtual std::string SectionName(int index) const = 0;
    // The value of `key` (exact letter case) in the section at `index`; throws std::runtime_error (for the
    // encrypted list, EMJFEncIniNoKey) when the section has no such key.
    virtual std::string KeyValue(int index, std::string_view key) const = 0;
};

// The value of `key` (exact letter case) in the section at `index` of the encrypted database list, for a
// DatabaseListView over it. Read by index, not by name: the list's name lookup ignores letter case, so a section
// "FIRMA" earlier in the list would otherwise lend its keys to "Firma". Throws EMJFEncIniNoKey when the key is
// missing, EMJFEncIniOutOfBounds for a bad index.
std::string EncIniSectionKeyValue(const TMJFEncIni& list, int index, std::string_view key);

// What the recipe needs beside the section.
struct DatabaseEnvironment {
    std::filesystem::path InstallDir;  // SQLite files named by a relative "Dbname" lie here
    std::string OdbcDriver;            // the setting OdbcDriver; empty for the default driver
    std::string OdbcEncrypt;                 // the setting OdbcEncrypt; empty for the driver's default
    std::string OdbcTrustServerCertificate;  // the setting OdbcTrustServerCertificate; empty likewise
};

// A section whose "Auth" or "Driver" cannot be used.
class DatabaseRecipeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The connection settings of the section at `index`: keys "Host", "Dbname", "User", "Password", "Auth" (an
// integer: 0 = SQL Server login, any other = integrated login) and the optional "Driver" ("mssql" or absent:
// SQL Server; "sqlite": the SQLite file "Dbname", relative to InstallDir unless absolute). All five keys are read
// whatever the driver. Throws the list's error for a missing key and DatabaseRecipeError for an "Auth" that is
// not an integer or an unknown "Driver".
DatabaseSettings ConnectionRecipe(const DatabaseListView& list, int index, const DatabaseEnvironment& environment);

inline constexpr const char* kNoDefaultDatabaseMessage = "Nie można połączyć się z domyślną bazą danych!";

// Writes the log line of a connection that could not be opened: "! Nie można połączyć z bazą danych <database>:
// <the driver's reason>", the database as DescribeDatabase gives it and the password, should the driver's text
// hold it, masked.
void LogConnectionFailure(LogSink& log, const DatabaseSettings& settings, std::string_view reason);

// Connects `defaultConnection` to the default database: the first section, in list order, whose name is not "%"
// and equals `defaultDatabase` exactly (any name when `defaultDatabase` is empty) and accepts a connection. Logs
// "DefaultDatabase=" + defaultDatabase for every section tried. A failed connect moves on to the next section; a
// section whose keys cannot be read ends the search. Throws EKvException (kNoDefaultDatabaseMessage) when no
// connection is open at the end. The connection belongs to the calling thread.
void ConnectDefaultDatabase(std::unique_ptr<Connection>& defaultConnection, const DatabaseListView& list,
                            std::string_view defaultDatabase, const DatabaseEnvironment& environment, LogSink& log);
// Closes and frees the default connection, if any.
void DisconnectDefaultDatabase(std::unique_ptr<Connection>& defaultConnection);

// Lock rows in kv_locks: "kvupdate_" + name, owner "1", the server's time of creation, kind 3. Korvena refuses a
// second row of the same name, so a failing InsertLock means the lock is held elsewhere.
inline constexpr std::string_view kLockPrefix = "kvupdate_";
std::string LockRowName(std::string_view name);
// Throws DatabaseError when the row cannot be inserted (held elsewhere, or any database error).
void InsertLock(Connection& connection, std::string_view name);
// Throws DatabaseError.
void DeleteLock(Connection& connection, std::string_view name);
// Removes this program's lock rows older than 60 seconds, whoever holds them; returns how many. Throws
// DatabaseError.
int64_t DeleteStaleLocks(Connection& connection);

// Lock rows are leases: a holder refreshes its rows every Refresh; a row nobody has refreshed for longer than Age
// belongs to a holder that has died and is taken over by whoever waits for it.
struct LockLease {
    std::chrono::seconds Age{60};
    std::chrono::milliseconds Refresh{20000};
};
// The production lease, unless the environment shortens it for tests: KVUPDATE_LOCK_LEASE_SECONDS (Age) and
// KVUPDATE_LOCK_REFRESH_MS (Refresh), positive decimal numbers; anything else is ignored.
LockLease LockLeaseFromEnvironment();
// Deletes the lock row `name` when its time has not moved for more than `age` (by the database's clock), so that a
// waiting workstation can take it over; a refreshed row is never touched. True when a row was deleted. Throws
// DatabaseError.
bool DeleteStaleLock(Connection& connection, std::string_view name, std::chrono::seconds age);
// The time of the lock row `name` as the database keeps it (made or last refreshed); nothing when there is no row.
// Throws DatabaseError.
std::optional<std::string> LockTime(Connection& connection, std::string_view name);
// The log line of a lock row taken over from a holder that stopped refreshing it.
std::string LockTakenOverLine(std::string_view name, std::chrono::seconds age);

// Services offered to update libraries.
class TUpdateTools {
public:
    // The version recorded for `sygn` in kv_wersje (the first row), 0 when there is none. Throws DatabaseError.
    int GetDbVersion(std::string_view sygn, Connection& connection) const;
};

// Keeps this process's lock rows alive: while names are held, refreshes their creation time every `interval`
// on a connection of its own, opened on its own thread from `settings`, so the 60-second clean-up of another
// workstation removes only locks whose holder has died. One keeper per database. Refresh failures are logged once
// per run of failures (a line beginning with "!") and retried at the next interval.
class LockKeeper {
public:
    static constexpr std::chrono::milliseconds kDefaultInterval{20000};

    LockKeeper(DatabaseSettings settings, LogSink& log, std::chrono::milliseconds interval = kDefaultInterval);
    // Stops the thread at once, without waiting for the interval.
    ~LockKeeper();
    LockKeeper(const LockKeeper&) = delete;
    LockKeeper& operator=(const LockKeeper&) = delete;

    // Starts or stops refreshing the lock `name` (as given to InsertLock). Holds are counted: a name held twice
    // is refreshed until released twice.
    void Hold(std::string_view name);
    void Release(std::string_view name);

private:
    void Run();

    const DatabaseSettings settings_;
    LogSink& log_;
    const std::chrono::milliseconds interval_;

    std::mutex mutex_;
    std::condition_variable wake_;     // guarded by mutex_
    bool stop_ = false;                // guarded by mutex_
    std::map<std::string, int> held_;  // row names and hold counts; guarded by mutex_
    std::thread thread_;               // started last
};

}  // namespace revanto
