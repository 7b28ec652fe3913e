#pragma once
// The database structure update: database by database, each module's update library is asked whether the database
// needs its update and, if so, updates it, with the administrator's standing consent, after the user's
// confirmation, with new logins blocked by the lock row "Database_UPDATE", after every user has left the database,
// and inside one transaction per module. Before anything else it notices an update of the updater itself, which is
// installed alone in this run, without touching any database.

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "env/database_access.h"
#include "env/installation.h"

namespace revanto {

class LibraryHost;

// The lock row that keeps Korvena's users from logging in while a database is updated.
inline constexpr std::string_view kDatabaseUpdateLock = "Database_UPDATE";

inline constexpr const char* kAttentionCaption = "Uwaga!";
inline constexpr int kConfirmFlags = 8244;  // Yes and No, exclamation, task-modal
inline constexpr int kErrorsFlags = 8212;   // Yes and No, stop, task-modal
inline constexpr const char* kNoConnectionStatus = "<FONT COLOR=\"#FF8040\">Brak połączenia.</FONT>";
inline constexpr const char* kNoConsentStatus = "<FONT COLOR=\"#FF8040\">Brak zgody administratora.</FONT>";
inline constexpr const char* kInProgressStatus = "<FONT COLOR=\"clRed\">TRWA...</FONT>";
inline constexpr const char* kUpdatedStatus = "<FONT COLOR=\"clGreen\">Uaktualniono</FONT>";
inline constexpr const char* kNotNeededStatus = "<FONT COLOR=\"clGreen\">Nie wymaga aktualizacji</FONT>";
inline constexpr const char* kAbortedLine = "<FONT COLOR=\"clRed\">Przerwano proces aktualizacji</FONT>";
inline constexpr const char* kLockFailedMessage = "Nie można włączyć blokowady logowania!";

// Taking the lock row: this many tries, this far apart, while its holder is alive (its row's time moves). A row
// whose time has not moved since the first try is waited for until its lease runs out and is then taken over.
inline constexpr int kLockTries = 30;
inline constexpr std::chrono::milliseconds kLockRetryPause{1000};
// The pause between two looks at the sessions while users are still logged in.
inline constexpr std::chrono::milliseconds kLogoutPollPause{1000};
// A library whose check still answers "needed" after this many successful updates of one database is not going to
// stop: its module counts as failed and its transaction is rolled back.
inline constexpr int kMaxUpdateRounds = 100;

// "Uaktualnienie struktury bazy \"<name>\"": the work-list line of a database.
std::string DatabaseLine(const std::string& name);
// The confirmation asked once per database before its first module is updated.
std::string ConfirmationText(const std::string& name);
// The wait window's text while users are logged in.
std::string LogoutWaitText(const std::string& name);
// The log line and the question after a database with errors (the question adds "!\nCzy chcesz kontynuować ?").
std::string DatabaseErrorsText(const std::string& name);
// The last question when some databases failed; note the two blanks after "się".
std::string FailedDatabasesText(int count);

// Whether the module's update applies to the database `name`: false without an item; true when its BazyDanych is
// empty or holds only ";" separators; otherwise true when some non-empty part between ";" equals the name, both
// compared with blanks and control characters removed at both ends and in lower case (Polish letters included).
bool AppliesToDatabase(const TModul* modul, std::string_view name);

// What the stage works with.
struct DatabaseUpdateContext {
    // InstallDir, UnpackFolder, the bridge and the log. Its UpdateConnection is the database being updated while
    // the stage runs and null afterwards.
    LibraryHost& Host;
    TModulList& Modules;
    const DatabaseListView& DatabaseList;
    // Where SQLite files named by the list lie and which ODBC driver serves SQL Server.
    DatabaseEnvironment Environment;
    // Set to the updater's own item when its update is among the chosen ones.
    int& SelfUpdateIndex;
    // The pause between lock tries: the worker's sleep, which ends early when the window is closed, belongs here;
    // a plain sleep of the thread when empty.
    std::function<void(std::chrono::milliseconds)> Sleep;
    // The pause between looks at the sessions. The wait for the users has no way out, so this must really pause
    // even after the window was closed (else the wait would query the database back to back); a plain sleep of the
    // thread when empty.
    std::function<void(std::chrono::milliseconds)> LogoutPause;
    // How often a held lock row is refreshed, and when a row nobody refreshes is taken over.
    LockLease Lease;
    // Filled with the indices (in Modules) of the modules whose update some database still lacks because it showed
    // "BŁĄD" there; when set, the program update leaves their files as they are, so that the next run selects them
    // again and brings that database up.
    std::set<size_t>* Behind = nullptr;
};

// UpdateDatabases. Returns true to let the installation go on (also when the updater's own update was found, and
// when the user chose to go on past failed databases), false when the user ended it. Throws (EKvException,
// DatabaseError, the list's errors) for faults outside the library calls: a package folder that cannot be made
// current, a library that cannot be loaded, a section whose keys cannot be read, a failed query of the stage; the
// lock row is deleted, the connection released and the Close item given back first.
bool UpdateDatabases(DatabaseUpdateContext& context);

}  // namespace revanto
