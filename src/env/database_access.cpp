/*
 * Turns sections of the database list into connection settings, opens the default database and
 * manages this program's lock rows, including a thread that keeps held rows fresh.
 * ConnectionRecipe reads one section by its index and parses "Auth" and "Driver";
 * ConnectDefaultDatabase walks the sections in order and builds a connection from each eligible
 * one. The lock helpers each prepare one statement, bind the prefixed row name and execute it.
 * LockKeeper shares held_ and stop_ with its thread under mutex_: Hold and Release change the
 * counts, and Run refreshes the held names every interval on a connection of its own.
 */
#include "env/database_access.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "env/enc_ini.h"
#include "env/kv_exception.h"
#include "env/statements.h"
#include "env/version_info.h"
#include "platform/log_sink.h"
#include "platform/text.h"

namespace revanto {

namespace {

// "Auth" as an integer: optional leading blanks, an optional sign, decimal digits, nothing after, 32-bit range.
bool ParseAuth(const std::string& text, int& value) {
    // Only spaces are skipped here; a leading tab leaves `at` on the tab, which the check below
    // rejects.
    size_t at = text.find_first_not_of(' ');
    if (at == std::string::npos) {
        return false;
    }
    const char* begin = text.c_str() + at;
    // The first character is checked because strtoll would itself skip other whitespace. Example:
    // "  -3" gives at = 2, begin "-3", value -3; " 12x" fails because end stops on 'x'.
    if (!(*begin == '+' || *begin == '-' || (*begin >= '0' && *begin <= '9'))) {
        return false;
    }
    char* end = nullptr;
    // Reset so that ERANGE can only come from this call.
    errno = 0;
    const long long number = std::strtoll(begin, &end, 10);
    // "3000000000" fits a long long but exceeds INT_MAX, so it is rejected here rather than
    // truncated.
    if (end == begin || *end != '\0' || errno == ERANGE || number < INT_MIN || number > INT_MAX) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

// The optional key "Driver"; absent means SQL Server, as in every list written for Korvena itself.
DatabaseKind DriverOf(const DatabaseListView& list, int index) {
    std::string driver;
    // Any exception from KeyValue counts as an absent key, so such sections fall back to SQL
    // Server.
    try {
        driver = list.KeyValue(index, "Driver");
    } catch (const std::exception&) {
        return DatabaseKind::SqlServer;
    }
    // Compared without letter case: "SQLite" and "MSSQL" are accepted; the message below keeps the
    // text as written.
    const std::string lower = AsciiLower(driver);
    if (lower.empty() || lower == "mssql") {
        return DatabaseKind::SqlServer;
    }
    if (lower == "sqlite") {
        return DatabaseKind::Sqlite;
    }
    throw DatabaseRecipeError("Unknown database driver \"" + driver + "\"");
}

}  // namespace

std::string EncIniSectionKeyValue(const TMJFEncIni& list, int index, std::string_view key) {
    const int pairs = list.PairCount(index);
    // Linear scan over the section's pairs; with a duplicated key the first pair wins.
    for (int i = 0; i < pairs; ++i) {
        const TMJFEncIniData& pair = list.GetPair(index, i);
        if (pair.Key == key) {
            return pair.Value;
        }
    }
    throw EMJFEncIniNoKey();
}

DatabaseSettings ConnectionRecipe(const DatabaseListView& list, int index, const DatabaseEnvironment& environment) {
    DatabaseSettings settings;
    settings.Host = list.KeyValue(index, "Host");
    settings.DatabaseName = list.KeyValue(index, "Dbname");
    settings.User = list.KeyValue(index, "User");
    settings.Password = list.KeyValue(index, "Password");
    // A missing key throws the list's error here, before any parsing.
    const std::string authText = list.KeyValue(index, "Auth");
    int auth = 0;
    if (!ParseAuth(authText, auth)) {
        throw DatabaseRecipeError("\"" + authText + "\" is not a valid integer value");
    }
    // "0" gives a SQL Server login; any other integer, "-1" included, gives integrated login.
    settings.IntegratedLogin = auth != 0;
    settings.Kind = DriverOf(list, index);
    // An empty setting leaves OdbcDriver at the value DatabaseSettings starts with.
    if (!environment.OdbcDriver.empty()) {
        settings.OdbcDriver = environment.OdbcDriver;
    }
    settings.OdbcEncrypt = environment.OdbcEncrypt;
    settings.OdbcTrustServerCertificate = environment.OdbcTrustServerCertificate;
    // Example: Dbname "data/firm.db" with InstallDir /opt/kv becomes /opt/kv/data/firm.db; an
    // absolute path stays as it is.
    if (settings.Kind == DatabaseKind::Sqlite) {
        const std::filesystem::path file(settings.DatabaseName);
        if (!file.is_absolute()) {
            settings.DatabaseName = (environment.InstallDir / file).string();
        }
    }
    return settings;
}

void LogConnectionFailure(LogSink& log, const DatabaseSettings& settings, std::string_view reason) {
    std::string text(reason);
    // An empty password is skipped: searching for "" would match at every position.
    if (!settings.Password.empty()) {
        // The search resumes 4 bytes on, past the inserted "****", so the mask is never searched.
        // Example: password "ab" in "xabab" gives "x****ab", then "x********".
        for (size_t at = text.find(settings.Password); at != std::string::npos;
             at = text.find(settings.Password, at + 4)) {
            text.replace(at, settings.Password.size(), "****");
        }
    }
    log.WriteLog("! Nie można połączyć z bazą danych " + DescribeDatabase(settings) + ": " + text);
}

void ConnectDefaultDatabase(std::unique_ptr<Connection>& defaultConnection, const DatabaseListView& list,
                            std::string_view defaultDatabase, const DatabaseEnvironment& environment, LogSink& log) {
    // Each eligible section replaces defaultConnection, which frees the connection that failed
    // before it.
    for (int i = 0; i < list.SectionCount(); ++i) {
        const std::string name = list.SectionName(i);
        // Exact comparison: a section that differs only in letter case is another database.
        const bool eligible = name != "%" && (defaultDatabase.empty() || name == defaultDatabase);
        if (!eligible) {
            continue;
        }
        log.WriteLog("DefaultDatabase=" + std::string(defaultDatabase));
        DatabaseSettings settings;
        try {
            // The keys of this very section, by its index: a same-named section in other letter case elsewhere in
            // the list must not lend it its server.
            settings = ConnectionRecipe(list, i, environment);
        } catch (const std::exception& e) {
            log.WriteLog("! Błąd opisu bazy danych " + name + ": " + e.what());
            break;  // a section that cannot be read ends the search
        }
        defaultConnection = std::make_unique<Connection>(std::move(settings));
        try {
            defaultConnection->Open();
        } catch (const DatabaseError& e) {
            // An unreachable database is not an error here: the next eligible one may do. The log says why.
            LogConnectionFailure(log, defaultConnection->Settings(), e.what());
        }
        // After a failed Open the connection is closed, so the loop moves on to the next eligible
        // section.
        if (defaultConnection->IsOpen()) {
            break;
        }
    }
    // When no section was eligible, defaultConnection keeps what it held on entry and only that
    // decides whether this throws.
    if (!defaultConnection || !defaultConnection->IsOpen()) {
        throw EKvException(kNoDefaultDatabaseMessage);
    }
}

void DisconnectDefaultDatabase(std::unique_ptr<Connection>& defaultConnection) {
    if (defaultConnection) {
        defaultConnection->Close();
        defaultConnection.reset();
    }
}

std::string LockRowName(std::string_view name) {
    return std::string(kLockPrefix) + std::string(name);
}

void InsertLock(Connection& connection, std::string_view name) {
    Query query = PrepareStatement(connection, Statement::InsertLock);
    query.BindText(":sygn", LockRowName(name));
    query.Execute();
}

void DeleteLock(Connection& connection, std::string_view name) {
    Query query = PrepareStatement(connection, Statement::DeleteLock);
    query.BindText(":sygn", LockRowName(name));
    query.Execute();
}

int64_t DeleteStaleLocks(Connection& connection) {
    Query query = PrepareStatement(connection, Statement::DeleteStaleLocks);
    query.Execute();
    return query.RowsAffected();
}

LockLease LockLeaseFromEnvironment() {
    // Yields a value only for a positive decimal number; "0", "-5" or unparseable text leave the
    // default. Example: KVUPDATE_LOCK_REFRESH_MS=500 gives Refresh 500 ms while Age stays 60 s.
    const auto positive = [](const char* name) -> std::optional<int64_t> {
        const char* text = std::getenv(name);
        if (text == nullptr) {
            return std::nullopt;
        }
        const std::optional<int32_t> value = ParseDecimalInt32(text);
        return value && *value > 0 ? std::optional<int64_t>(*value) : std::nullopt;
    };
    LockLease lease;
    if (const auto age = positive("KVUPDATE_LOCK_LEASE_SECONDS")) {
        lease.Age = std::chrono::seconds(*age);
    }
    if (const auto refresh = positive("KVUPDATE_LOCK_REFRESH_MS")) {
        lease.Refresh = std::chrono::milliseconds(*refresh);
    }
    return lease;
}

bool DeleteStaleLock(Connection& connection, std::string_view name, std::chrono::seconds age) {
    Query query = PrepareStatement(connection, Statement::DeleteStaleLock);
    query.BindText(":sygn", LockRowName(name));
    query.BindInt(":age", age.count());
    query.Execute();
    // A count above zero means the stale row was deleted and the caller may take the lock over.
    return query.RowsAffected() > 0;
}

std::optional<std::string> LockTime(Connection& connection, std::string_view name) {
    Query query = PrepareStatement(connection, Statement::SelectLockTime);
    query.BindText(":sygn", LockRowName(name));
    query.Execute();
    // No row means no lock of that name; otherwise the first column of the first row.
    if (!query.Next()) {
        return std::nullopt;
    }
    return query.Text(0);
}

std::string LockTakenOverLine(std::string_view name, std::chrono::seconds age) {
    return "Przejęto blokadę \"" + LockRowName(name) + "\", nieodświeżaną od ponad " + std::to_string(age.count()) +
           " s";
}

int TUpdateTools::GetDbVersion(std::string_view sygn, Connection& connection) const {
    Query query = PrepareStatement(connection, Statement::GetDbVersion);
    query.BindText(":sygn", sygn);
    query.Execute();
    // Only the first row is read; without a row the version is 0.
    return query.Next() ? static_cast<int>(query.Int(0)) : 0;
}

// --- LockKeeper -------------------------------------------------------------------------------------------------

LockKeeper::LockKeeper(DatabaseSettings settings, LogSink& log, std::chrono::milliseconds interval)
    : settings_(std::move(settings)), log_(log), interval_(interval), thread_([this] { Run(); }) {}

LockKeeper::~LockKeeper() {
    {
        // stop_ is set under the mutex so that the predicates of both waits in Run see it.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Waits for a refresh round already in progress to finish.
    thread_.join();
}

void LockKeeper::Hold(std::string_view name) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // operator[] creates a missing name with count 0, so the first hold makes it 1.
        ++held_[LockRowName(name)];
    }
    // Wakes Run if it sleeps on an empty set of names.
    wake_.notify_all();
}

void LockKeeper::Release(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = held_.find(LockRowName(name));
    // Releasing a name that is not held does nothing. Release does not notify; Run sees the change
    // after its current interval.
    if (it != held_.end() && --it->second <= 0) {
        held_.erase(it);
    }
}

void LockKeeper::Run() {
    // The connection lives and dies on this thread, as Qt requires; it stays open only while locks are held.
    std::unique_ptr<Connection> connection;
    bool failing = false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (held_.empty()) {
            if (connection) {
                // The lock is dropped while the connection closes, so Hold and Release are not
                // blocked meanwhile; continue rechecks the state afresh.
                lock.unlock();
                connection.reset();
                lock.lock();
                continue;
            }
            wake_.wait(lock, [this] { return stop_ || !held_.empty(); });
            continue;
        }
        // True only when stop_ is set, which ends the loop without a last refresh.
        if (wake_.wait_for(lock, interval_, [this] { return stop_; })) {
            break;
        }
        // The names are copied under the lock so that the database work below runs unlocked.
        std::vector<std::string> names;
        for (const auto& entry : held_) {
            names.push_back(entry.first);
        }
        lock.unlock();
        try {
            if (!connection) {
                connection = std::make_unique<Connection>(settings_);
            }
            // Open is called every round, also on a connection kept from the round before.
            connection->Open();
            Query refresh = PrepareStatement(*connection, Statement::RefreshLock);
            for (const std::string& name : names) {
                refresh.BindText(":sygn", name);
                refresh.Execute();
            }
            failing = false;
        } catch (const std::exception& error) {
            // Only the first failure of a run is logged; a successful round resets failing.
            if (!failing) {
                log_.WriteLog(std::string("!LockKeeper Exception.Message: ") + error.what());
            }
            failing = true;
            connection.reset();  // opened afresh at the next round
        }
        lock.lock();
    }
    // The connection is closed without the lock held, as in the loop above.
    lock.unlock();
    connection.reset();
}

}  // namespace revanto
