#pragma once
// Every SQL statement the updater runs, by name, with its SQL Server text and the SQLite equivalent beside it.
// No other code writes SQL; what an update library sends goes to its connection unchanged.
//
// Values that vary (lock names, signatures, versions) are always bound parameters, never pasted into the text.

#include <span>
#include <string_view>

#include "platform/database.h"

namespace revanto {

enum class Statement {
    // Lock rows and version records shared with Korvena.
    InsertLock,        // :sygn = "kvupdate_" + name
    DeleteLock,        // :sygn = "kvupdate_" + name
    DeleteStaleLocks,  // this program's lock rows older than 60 seconds
    RefreshLock,       // :sygn; keeps a held lock younger than the clean-up age
    GetDbVersion,      // :sygn -> wersja (first row)
    DeleteStaleLock,   // :sygn, :age; the one lock row when nobody has refreshed it for more than :age seconds
    SelectLockTime,    // :sygn -> data, the time the row was made or last refreshed

    // Catalogue cache.
    CountUpdateCapsTable,   // -> COUNT(*) of tables named kv_updatecaps_v2
    CreateUpdateCapsTable,  // then AddUpdateCapsPrimaryKey
    AddUpdateCapsPrimaryKey,
    SelectUpdateCaps,  // :nip (binary) -> data
    DeleteUpdateCaps,  // :nip
    InsertUpdateCaps,  // :nip, :data (binary)

    // Package table.
    DeleteUpdate,    // :sygnatura
    InsertUpdate,    // :sygnatura, :major, :minor, :release, :build, :wersja_bazy, :wersja_lacznika, :complete (NULL)
    UpdateProgress,  // :complete, :sygnatura
    StoreUpdate,     // :complete, :data (binary), :sygnatura
    PollUpdates,     // -> sygnatura, complete, major, minor, release, build, wersja_bazy, wersja_lacznika
    SelectUpdatePackage,  // :sygnatura and the six version numbers -> _update

    // Services offered to update libraries.
    GetVersion,        // :sygn -> wersja
    SetVersionUpdate,  // :wersja, :sygn
    SetVersionInsert,  // :sygn, :wersja

    // Database structure update.
    SelectConsent,        // -> a row when the administrator withholds consent
    CountActiveSessions,  // -> COUNT(*) of sessions alive in the last 120 seconds
    // Pre-flight report (reads only).
    SelectVersions,  // -> sygn, wersja of every version record
    CountLock,       // :sygn -> COUNT(*) of lock rows of that name
};

struct StatementText {
    Statement Id;
    const char* Name;
    const char* SqlServer;
    const char* Sqlite;
    // The documented text when SqlServer differs from it because a value pasted into the text is now a bound
    // parameter; "<...>" marks the pasted value. Null when SqlServer is the documented text itself.
    const char* PastedOriginal;
};

// The whole table, in the order of the enumeration.
std::span<const StatementText> AllStatements();
const StatementText& StatementInfo(Statement id);
// The text of a statement in the dialect of a connection.
std::string_view StatementSql(Statement id, DatabaseKind dialect);

// Prepares a statement on a connection in its dialect; throws DatabaseError.
inline Query PrepareStatement(Connection& connection, Statement id) {
    return Query(connection, StatementSql(id, connection.Kind()));
}

}  // namespace revanto
