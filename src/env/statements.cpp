/*
 * Holds one fixed table that maps each Statement to its SQL Server and SQLite texts, and answers
 * lookups by enumerator. The table is indexed by the enumerator's value, and two compile-time
 * checks tie row order and row count to the enumeration, so a lookup is a bounds check and an
 * array access. StatementSql picks a column by the connection's dialect, and PrepareStatement in
 * the header builds a Query from that text. Every text is a string literal with static storage, so
 * the returned views and the span stay valid for the whole run. The PastedOriginal column is only
 * kept with the rows; none of the functions here reads it.
 */
#include "env/statements.h"

#include <array>
#include <stdexcept>

namespace revanto {

namespace {

// SQL Server's GETDATE() is the server's local time; SQLite keeps the same local-time text in DATETIME columns.
// DATEDIFF(s, a, b) counts second boundaries, which is the difference of the whole-second times.
//
// Texts marked "value bound as a parameter" differ from the documented ones only there: where a value was pasted
// into the text between quotes, a parameter stands, bound to the same value, so the rows written and read stay
// the same and no value can change the statement.
// One row per statement: SQL Server text, SQLite text, documented form when a value is now bound.
// clang-format off
constexpr std::array<StatementText, 26> kStatements{{
    {Statement::InsertLock, "InsertLock",
     // value bound as a parameter
     "INSERT INTO kv_locks VALUES('1',GETDATE(),:sygn,3)",
     "INSERT INTO kv_locks VALUES('1',datetime('now','localtime'),:sygn,3)",
     "INSERT INTO kv_locks VALUES('1',GETDATE(),'kvupdate_<name>',3)"},
    {Statement::DeleteLock, "DeleteLock",
     // value bound as a parameter
     "DELETE FROM kv_locks WHERE uid='1' AND sygn=:sygn",
     "DELETE FROM kv_locks WHERE uid='1' AND sygn=:sygn",
     "DELETE FROM kv_locks WHERE uid='1' AND sygn='kvupdate_<name>'"},
    {Statement::DeleteStaleLocks, "DeleteStaleLocks",
     "DELETE FROM kv_locks WHERE sygn LIKE 'kvupdate_%' AND uid=1 AND DATEDIFF(s, data, GETDATE()) > 60",
     "DELETE FROM kv_locks WHERE sygn LIKE 'kvupdate_%' AND uid=1 AND "
     "strftime('%s','now','localtime') - strftime('%s',data) > 60",
     nullptr},
    {Statement::RefreshLock, "RefreshLock",
     "UPDATE kv_locks SET data=GETDATE() WHERE uid='1' AND sygn=:sygn",
     "UPDATE kv_locks SET data=datetime('now','localtime') WHERE uid='1' AND sygn=:sygn",
     nullptr},
    {Statement::GetDbVersion, "GetDbVersion",
     "SELECT TOP 1 wersja FROM kv_wersje WHERE sygn=:sygn",
     "SELECT wersja FROM kv_wersje WHERE sygn=:sygn LIMIT 1",
     nullptr},
    {Statement::DeleteStaleLock, "DeleteStaleLock",
     "DELETE FROM kv_locks WHERE uid='1' AND sygn=:sygn AND DATEDIFF(s, data, GETDATE()) > :age",
     "DELETE FROM kv_locks WHERE uid='1' AND sygn=:sygn AND "
     "strftime('%s','now','localtime') - strftime('%s',data) > :age",
     nullptr},
    {Statement::SelectLockTime, "SelectLockTime",
     "SELECT data FROM kv_locks WHERE uid='1' AND sygn=:sygn",
     "SELECT data FROM kv_locks WHERE uid='1' AND sygn=:sygn",
     nullptr},

    {Statement::CountUpdateCapsTable, "CountUpdateCapsTable",
     "select COUNT(*) from dbo.sysobjects where name like 'kv_updatecaps_v2' AND xtype = 'U'",
     "select COUNT(*) from sqlite_master where name like 'kv_updatecaps_v2' AND type = 'table'",
     nullptr},
    {Statement::CreateUpdateCapsTable, "CreateUpdateCapsTable",
     "CREATE TABLE [dbo].[kv_updatecaps_v2] ( [id] varbinary(25) NOT NULL, [data] image ) ON [PRIMARY] "
     "TEXTIMAGE_ON [PRIMARY]",
     // varbinary(25): an identifier longer than 25 bytes cannot be stored.
     "CREATE TABLE kv_updatecaps_v2 ( id BLOB NOT NULL CHECK (length(id) <= 25), data BLOB )",
     nullptr},
    {Statement::AddUpdateCapsPrimaryKey, "AddUpdateCapsPrimaryKey",
     "ALTER TABLE [dbo].[kv_updatecaps_v2] ADD CONSTRAINT [PK_kv_updatecaps_v2] PRIMARY KEY CLUSTERED ([id]) ON "
     "[PRIMARY]",
     // SQLite adds no constraint to an existing table; a unique index refuses the same rows.
     "CREATE UNIQUE INDEX PK_kv_updatecaps_v2 ON kv_updatecaps_v2 (id)",
     nullptr},
    {Statement::SelectUpdateCaps, "SelectUpdateCaps",
     "SELECT data FROM kv_updatecaps_v2 WHERE id=:nip",
     "SELECT data FROM kv_updatecaps_v2 WHERE id=:nip",
     nullptr},
    {Statement::DeleteUpdateCaps, "DeleteUpdateCaps",
     "DELETE FROM kv_updatecaps_v2 WHERE id=:nip",
     "DELETE FROM kv_updatecaps_v2 WHERE id=:nip",
     nullptr},
    {Statement::InsertUpdateCaps, "InsertUpdateCaps",
     "INSERT kv_updatecaps_v2 VALUES (:nip, :data)",
     "INSERT INTO kv_updatecaps_v2 VALUES (:nip, :data)",
     nullptr},

    {Statement::DeleteUpdate, "DeleteUpdate",
     "DELETE FROM kv_updates WHERE sygnatura=:sygnatura",
     "DELETE FROM kv_updates WHERE sygnatura=:sygnatura",
     nullptr},
    {Statement::InsertUpdate, "InsertUpdate",
     "INSERT INTO kv_updates VALUES(:sygnatura, :major, :minor, :release, :build, :wersja_bazy, :wersja_lacznika, "
     "NULL, :complete)",
     "INSERT INTO kv_updates VALUES(:sygnatura, :major, :minor, :release, :build, :wersja_bazy, :wersja_lacznika, "
     "NULL, :complete)",
     nullptr},
    {Statement::UpdateProgress, "UpdateProgress",
     "UPDATE kv_updates SET complete=:complete WHERE sygnatura=:sygnatura",
     "UPDATE kv_updates SET complete=:complete WHERE sygnatura=:sygnatura",
     nullptr},
    {Statement::StoreUpdate, "StoreUpdate",
     "UPDATE kv_updates SET complete=:complete, _update=:data WHERE sygnatura=:sygnatura",
     "UPDATE kv_updates SET complete=:complete, _update=:data WHERE sygnatura=:sygnatura",
     nullptr},
    {Statement::PollUpdates, "PollUpdates",
     "SELECT sygnatura, complete, major, minor, release, build, wersja_bazy, wersja_lacznika FROM kv_updates "
     "WHERE complete != 0",
     "SELECT sygnatura, complete, major, minor, release, build, wersja_bazy, wersja_lacznika FROM kv_updates "
     "WHERE complete != 0",
     nullptr},
    {Statement::SelectUpdatePackage, "SelectUpdatePackage",
     // values bound as parameters (integers)
     "SELECT _update FROM kv_updates WHERE sygnatura=:sygnatura AND major=:major AND minor=:minor AND "
     "release=:release AND build=:build AND wersja_bazy=:wersja_bazy AND wersja_lacznika=:wersja_lacznika",
     "SELECT _update FROM kv_updates WHERE sygnatura=:sygnatura AND major=:major AND minor=:minor AND "
     "release=:release AND build=:build AND wersja_bazy=:wersja_bazy AND wersja_lacznika=:wersja_lacznika",
     "SELECT _update FROM kv_updates WHERE sygnatura=:sygnatura AND major='<major>' AND minor='<minor>' AND "
     "release='<release>' AND build='<build>' AND wersja_bazy='<WersjaBazy>' AND "
     "wersja_lacznika='<WersjaLacznika>'"},

    {Statement::GetVersion, "GetVersion",
     "SELECT wersja FROM kv_wersje WHERE sygn=:sygn",
     "SELECT wersja FROM kv_wersje WHERE sygn=:sygn",
     nullptr},
    {Statement::SetVersionUpdate, "SetVersionUpdate",
     // value bound as a parameter
     "UPDATE kv_wersje SET wersja = :wersja WHERE sygn=:sygn",
     "UPDATE kv_wersje SET wersja = :wersja WHERE sygn=:sygn",
     "UPDATE kv_wersje SET wersja = <number> WHERE sygn=:sygn"},
    {Statement::SetVersionInsert, "SetVersionInsert",
     // value bound as a parameter
     "INSERT INTO kv_wersje VALUES (:sygn, :wersja)",
     "INSERT INTO kv_wersje VALUES (:sygn, :wersja)",
     "INSERT INTO kv_wersje VALUES (:sygn, <number>)"},

    {Statement::SelectConsent, "SelectConsent",
     "SELECT wartosc1 FROM kv_opcje WHERE kvuniqueid = '{A64E-FEBA-BC2C-53F6}' AND wartosc1 = 'Nie'",
     "SELECT wartosc1 FROM kv_opcje WHERE kvuniqueid = '{A64E-FEBA-BC2C-53F6}' AND wartosc1 = 'Nie'",
     nullptr},
    {Statement::CountActiveSessions, "CountActiveSessions",
     "SELECT COUNT(*) FROM kv_session AS S, kv_userloginlog AS L WHERE S.logid = L.id AND "
     "DATEDIFF(s, lastupdate, GETDATE()) < 120",
     "SELECT COUNT(*) FROM kv_session AS S, kv_userloginlog AS L WHERE S.logid = L.id AND "
     "strftime('%s','now','localtime') - strftime('%s',lastupdate) < 120",
     nullptr},

    {Statement::SelectVersions, "SelectVersions",
     "SELECT sygn, wersja FROM kv_wersje ORDER BY sygn",
     "SELECT sygn, wersja FROM kv_wersje ORDER BY sygn",
     nullptr},
    {Statement::CountLock, "CountLock",
     "SELECT COUNT(*) FROM kv_locks WHERE sygn=:sygn",
     "SELECT COUNT(*) FROM kv_locks WHERE sygn=:sygn",
     nullptr},
}};
// clang-format on

constexpr bool TableFollowsEnumeration() {
    // Walks every row and compares its Id with its position; the first mismatch makes the function
    // false and the static_assert below fail at compile time.
    for (size_t i = 0; i < kStatements.size(); ++i) {
        // A row left out of the 26-element initializer is zero-filled, so its Id is InsertLock
        // (0); a missing row at any position but 0 therefore fails here too.
        if (static_cast<size_t>(kStatements[i].Id) != i) {
            return false;
        }
    }
    // True only when all 26 rows sit at their own positions.
    return true;
}
// StatementInfo relies on this: row i describes enumerator i, e.g. GetDbVersion, the fifth
// enumerator (value 4), is kStatements[4].
static_assert(TableFollowsEnumeration(), "statement table out of order");
// CountLock is the last enumerator; with its value 25 the table must have 26 rows, so inserting an
// enumerator before it without growing the array breaks the build.
static_assert(static_cast<size_t>(Statement::CountLock) + 1 == kStatements.size(),
              "every statement needs a row");

}  // namespace

// Exposes the rows in enumeration order, e.g. for a listing of every statement; the span views the
// namespace-scope array and never dangles.
std::span<const StatementText> AllStatements() {
    return kStatements;
}

// Finds a row by direct indexing; the static_asserts above guarantee that the row found carries
// the requested Id.
const StatementText& StatementInfo(Statement id) {
    // The enum class has an int underlying type, so a value cast from outside the enumerators can
    // arrive here; a negative value becomes a huge size_t and fails the same check as one that is
    // too large.
    const auto index = static_cast<size_t>(id);
    if (index >= kStatements.size()) {
        // Throws std::out_of_range rather than returning a row, so a caller never reads past the
        // table.
        throw std::out_of_range("unknown statement");
    }
    return kStatements[index];
}

// SQLite gets the Sqlite column and every other DatabaseKind the SqlServer column, e.g.
// StatementSql(Statement::GetDbVersion, DatabaseKind::Sqlite) gives the query with LIMIT 1 instead
// of TOP 1.
std::string_view StatementSql(Statement id, DatabaseKind dialect) {
    const StatementText& text = StatementInfo(id);
    // The string_view is built from the literal's pointer up to its terminating null, so it spans
    // the whole text.
    return dialect == DatabaseKind::Sqlite ? text.Sqlite : text.SqlServer;
}

}  // namespace revanto
