/*
 * Checks the statement table, where each Statement id has a name, a SQL Server text, a SQLite text
 * and, for some, a PastedOriginal form. The first tests compare the SQL Server texts with the
 * documented statements and check that both dialects name the same parameters. The rest prepare
 * the SQLite texts with PrepareStatement on a database built from the SQLite schema and check rows
 * and row counts, covering lock expiry, session counting, the cache table and package rows.
 * Parameters() scans SQL text for ":name" parameters so that tests can bind whatever each
 * statement names.
 */
#include "env/statements.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "fixtures/korvena_database.h"

namespace revanto {
namespace {

using fixtures::KorvenaDatabase;
using fixtures::KorvenaSqliteSchema;

// Collects parameter names without their colon, each name once. For example, "id=:nip AND x=:nip"
// gives {"nip"}.
std::set<std::string> Parameters(std::string_view sql) {
    static const std::regex kParameter(":([A-Za-z_][A-Za-z0-9_]*)");
    std::set<std::string> names;
    const std::string text(sql);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kParameter); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

// Searching resumes after the inserted text, so a replacement that contains `from` is not matched
// again. For example, replacing ":a" with "':a'" in ":a" gives "':a'" and stops. The match is
// plain text, so ":sygn" would also hit the start of ":sygnatura".
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// --- SQL Server texts against the documented ones ---------------------------------------------------------------

TEST(StatementTable, SqlServerTextsAreTheDocumentedOnes) {
    // These statements have no pasted values, so their SQL Server text must match character for
    // character and PastedOriginal must be null.
    const std::map<Statement, std::string> documented = {
        {Statement::DeleteStaleLocks,
         "DELETE FROM kv_locks WHERE sygn LIKE 'kvupdate_%' AND uid=1 AND DATEDIFF(s, data, GETDATE()) > 60"},
        {Statement::GetDbVersion, "SELECT TOP 1 wersja FROM kv_wersje WHERE sygn=:sygn"},
        {Statement::CountUpdateCapsTable,
         "select COUNT(*) from dbo.sysobjects where name like 'kv_updatecaps_v2' AND xtype = 'U'"},
        {Statement::CreateUpdateCapsTable,
         "CREATE TABLE [dbo].[kv_updatecaps_v2] ( [id] varbinary(25) NOT NULL, [data] image ) ON [PRIMARY] "
         "TEXTIMAGE_ON [PRIMARY]"},
        {Statement::AddUpdateCapsPrimaryKey,
         "ALTER TABLE [dbo].[kv_updatecaps_v2] ADD CONSTRAINT [PK_kv_updatecaps_v2] PRIMARY KEY CLUSTERED ([id]) ON "
         "[PRIMARY]"},
        {Statement::SelectUpdateCaps, "SELECT data FROM kv_updatecaps_v2 WHERE id=:nip"},
        {Statement::DeleteUpdateCaps, "DELETE FROM kv_updatecaps_v2 WHERE id=:nip"},
        {Statement::InsertUpdateCaps, "INSERT kv_updatecaps_v2 VALUES (:nip, :data)"},
        {Statement::DeleteUpdate, "DELETE FROM kv_updates WHERE sygnatura=:sygnatura"},
        {Statement::InsertUpdate,
         "INSERT INTO kv_updates VALUES(:sygnatura, :major, :minor, :release, :build, :wersja_bazy, "
         ":wersja_lacznika, NULL, :complete)"},
        {Statement::UpdateProgress, "UPDATE kv_updates SET complete=:complete WHERE sygnatura=:sygnatura"},
        {Statement::StoreUpdate, "UPDATE kv_updates SET complete=:complete, _update=:data WHERE sygnatura=:sygnatura"},
        {Statement::PollUpdates,
         "SELECT sygnatura, complete, major, minor, release, build, wersja_bazy, wersja_lacznika FROM kv_updates "
         "WHERE complete != 0"},
        {Statement::GetVersion, "SELECT wersja FROM kv_wersje WHERE sygn=:sygn"},
        {Statement::SelectConsent,
         "SELECT wartosc1 FROM kv_opcje WHERE kvuniqueid = '{A64E-FEBA-BC2C-53F6}' AND wartosc1 = 'Nie'"},
        {Statement::CountActiveSessions,
         "SELECT COUNT(*) FROM kv_session AS S, kv_userloginlog AS L WHERE S.logid = L.id AND DATEDIFF(s, "
         "lastupdate, GETDATE()) < 120"},
    };
    for (const auto& [id, text] : documented) {
        const StatementText& info = StatementInfo(id);
        EXPECT_EQ(info.SqlServer, text) << info.Name;
        EXPECT_EQ(info.PastedOriginal, nullptr) << info.Name << " is documented without pasted values";
    }
}

// Where a value was pasted into the documented text, our text has a parameter in its place: putting the value
// back where the parameter stands gives the documented statement, character for character.
TEST(StatementTable, BoundParametersStandExactlyWherePastedValuesWere) {
    struct Case {
        Statement id;
        std::map<std::string, std::string> pasted;  // parameter -> the literal that stood there
        std::string documented;                     // with the sample values pasted in
    };
    const Case cases[] = {
        {Statement::InsertLock,
         {{":sygn", "'kvupdate_Database_UPDATE'"}},
         "INSERT INTO kv_locks VALUES('1',GETDATE(),'kvupdate_Database_UPDATE',3)"},
        {Statement::DeleteLock,
         {{":sygn", "'kvupdate_Belmora_Korvena%L1%'"}},
         "DELETE FROM kv_locks WHERE uid='1' AND sygn='kvupdate_Belmora_Korvena%L1%'"},
        {Statement::SelectUpdatePackage,
         {{":major", "'5'"},
          {":minor", "'2'"},
          {":release", "'0'"},
          {":build", "'17'"},
          {":wersja_bazy", "'312'"},
          {":wersja_lacznika", "'3'"}},
         "SELECT _update FROM kv_updates WHERE sygnatura=:sygnatura AND major='5' AND minor='2' AND release='0' AND "
         "build='17' AND wersja_bazy='312' AND wersja_lacznika='3'"},
        {Statement::SetVersionUpdate, {{":wersja", "42"}}, "UPDATE kv_wersje SET wersja = 42 WHERE sygn=:sygn"},
        {Statement::SetVersionInsert, {{":wersja", "42"}}, "INSERT INTO kv_wersje VALUES (:sygn, 42)"},
    };
    for (const Case& c : cases) {
        const StatementText& info = StatementInfo(c.id);
        std::string text = info.SqlServer;
        // No case lists both a parameter and a longer parameter that it begins, which ReplaceAll's
        // plain-text match would otherwise mangle.
        for (const auto& [parameter, literal] : c.pasted) {
            text = ReplaceAll(text, parameter, literal);
        }
        EXPECT_EQ(text, c.documented) << info.Name;
        ASSERT_NE(info.PastedOriginal, nullptr) << info.Name << " must keep its documented form";
    }
}

TEST(StatementTable, BothDialectsTakeTheSameParameters) {
    // Binding code can bind the same names whichever dialect runs, and StatementSql must return
    // the table's text for the dialect asked for.
    for (const StatementText& info : AllStatements()) {
        EXPECT_EQ(Parameters(info.SqlServer), Parameters(info.Sqlite)) << info.Name;
        EXPECT_EQ(StatementSql(info.Id, DatabaseKind::SqlServer), info.SqlServer);
        EXPECT_EQ(StatementSql(info.Id, DatabaseKind::Sqlite), info.Sqlite);
    }
}

// --- SQLite texts on a real database -----------------------------------------------------------------------------

class SqliteStatementsTest : public ::testing::Test {
protected:
    // Each test gets a fresh database built from the SQLite schema, with the connection already
    // open.
    SqliteStatementsTest() : db_(KorvenaSqliteSchema()), connection_(db_.Settings()) { connection_.Open(); }

    // Prepares a statement and binds every parameter it names with a plausible value.
    void BindPlausible(Query& query, std::string_view sql) {
        for (const std::string& name : Parameters(sql)) {
            if (name == "sygn" || name == "sygnatura") {
                query.BindText(name, "kvupdate_Belmora_Korvena%L1%");
            } else if (name == "nip" || name == "data") {
                query.BindBlob(name, QByteArray("\x01\x02\x00\x03", 4));
            } else if (name == "complete") {
                query.BindInt(name, 100);
            } else {
                query.BindInt(name, 7);
            }
        }
    }

    // Runs a query that yields one row and returns its first column as an integer.
    int64_t Count(const std::string& sql) {
        Query query(connection_, sql);
        query.Execute();
        EXPECT_TRUE(query.Next());
        return query.Int(0);
    }

    KorvenaDatabase db_;
    Connection connection_;
};

TEST_F(SqliteStatementsTest, EveryStatementRunsInTableOrder) {
    // The table's order is also a working order: the cache table is created before it is written, a lock is
    // taken before it is released.
    for (const StatementText& info : AllStatements()) {
        SCOPED_TRACE(info.Name);
        Query query = PrepareStatement(connection_, info.Id);
        BindPlausible(query, info.Sqlite);
        EXPECT_NO_THROW(query.Execute()) << info.Sqlite;
        // Reads every row so that each query runs to its end before the next statement.
        while (query.Next()) {
        }
    }
    // Running the whole table leaves one version row with the bound signature and value 7, and one
    // package with complete 100 and its data stored.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_wersje WHERE sygn='kvupdate_Belmora_Korvena%L1%' AND wersja=7"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_updates WHERE complete=100 AND _update IS NOT NULL"), 1);
}

TEST_F(SqliteStatementsTest, StaleLockCleanUpAndRefreshCountSecondsLikeTheServer) {
    // The statement deletes only locks whose signature starts with "kvupdate_", whose uid is 1 and
    // which are more than 60 seconds old, so only the lock at -61 seconds qualifies. The -30
    // second lock is too young, "korvena_user" has another prefix, and "kvupdate_other" has uid 2.
    connection_.ExecuteDirect(
        "INSERT INTO kv_locks VALUES ('1', datetime('now','localtime','-61 seconds'), 'kvupdate_old', 3)");
    connection_.ExecuteDirect(
        "INSERT INTO kv_locks VALUES ('1', datetime('now','localtime','-30 seconds'), 'kvupdate_young', 3)");
    connection_.ExecuteDirect(
        "INSERT INTO kv_locks VALUES ('1', datetime('now','localtime','-600 seconds'), 'korvena_user', 3)");
    connection_.ExecuteDirect(
        "INSERT INTO kv_locks VALUES ('2', datetime('now','localtime','-600 seconds'), 'kvupdate_other', 3)");
    connection_.ExecuteDirect(
        "INSERT INTO kv_locks VALUES ('1', datetime('now','localtime','-600 seconds'), 'kvupdate_kept', 3)");

    // Refreshing the 600-second-old lock resets its time, so the clean-up below keeps it.
    Query refresh = PrepareStatement(connection_, Statement::RefreshLock);
    refresh.BindText(":sygn", "kvupdate_kept");
    refresh.Execute();
    EXPECT_EQ(refresh.RowsAffected(), 1);

    Query clean = PrepareStatement(connection_, Statement::DeleteStaleLocks);
    clean.Execute();
    EXPECT_EQ(clean.RowsAffected(), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks WHERE sygn='kvupdate_old'"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks"), 4) << "young, foreign and refreshed locks stay";
}

TEST_F(SqliteStatementsTest, ActiveSessionsAreThoseRefreshedInTheLast120Seconds) {
    // Two login rows but no sessions yet, so the count is 0.
    connection_.ExecuteDirect("INSERT INTO kv_userloginlog VALUES (1, 'anna', datetime('now','localtime'))");
    connection_.ExecuteDirect("INSERT INTO kv_userloginlog VALUES (2, 'jan', datetime('now','localtime'))");
    EXPECT_EQ(Count(std::string(StatementSql(Statement::CountActiveSessions, DatabaseKind::Sqlite))), 0);
    // A minute on either side of the limit: the clock may pass several second boundaries between these inserts and
    // the count, which reads its own "now", and must not carry a row across the limit.
    connection_.ExecuteDirect("INSERT INTO kv_session VALUES (1, 1, datetime('now','localtime','-60 seconds'))");
    connection_.ExecuteDirect("INSERT INTO kv_session VALUES (2, 2, datetime('now','localtime','-180 seconds'))");
    // Session 3 refers to logid 99, which has no login row, so the join leaves it out even though
    // it is fresh.
    connection_.ExecuteDirect("INSERT INTO kv_session VALUES (3, 99, datetime('now','localtime'))");  // no login row
    EXPECT_EQ(Count(std::string(StatementSql(Statement::CountActiveSessions, DatabaseKind::Sqlite))), 1);
}

TEST_F(SqliteStatementsTest, ConsentRowWithNieWithholdsConsent) {
    const std::string consent(StatementSql(Statement::SelectConsent, DatabaseKind::Sqlite));
    connection_.ExecuteDirect("INSERT INTO kv_opcje VALUES ('{A64E-FEBA-BC2C-53F6}', 'Tak')");
    // The statement returns a row only when the value is 'Nie', so 'Tak' counts 0 and the update
    // to 'Nie' counts 1.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM (" + consent + ")"), 0);
    connection_.ExecuteDirect("UPDATE kv_opcje SET wartosc1='Nie'");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM (" + consent + ")"), 1);
}

TEST_F(SqliteStatementsTest, CacheTableRefusesIdentifiersLongerThan25BytesAndDuplicates) {
    Query exists = PrepareStatement(connection_, Statement::CountUpdateCapsTable);
    exists.Execute();
    ASSERT_TRUE(exists.Next());
    // The table does not exist before CreateUpdateCapsTable and AddUpdateCapsPrimaryKey run; after
    // them the same prepared count reads 1.
    EXPECT_EQ(exists.Int(0), 0);
    PrepareStatement(connection_, Statement::CreateUpdateCapsTable).Execute();
    PrepareStatement(connection_, Statement::AddUpdateCapsPrimaryKey).Execute();
    exists.Execute();
    ASSERT_TRUE(exists.Next());
    EXPECT_EQ(exists.Int(0), 1);

    Query insert = PrepareStatement(connection_, Statement::InsertUpdateCaps);
    insert.BindBlob(":nip", QByteArray(25, 'n'));
    insert.BindBlob(":data", QByteArray("catalogue"));
    insert.Execute();
    EXPECT_EQ(insert.RowsAffected(), 1);
    // Executing again with the same bound identifier breaks the primary key.
    EXPECT_THROW(insert.Execute(), DatabaseError) << "one row per identifier";
    // A 26-byte identifier is one byte over the 25-byte column.
    insert.BindBlob(":nip", QByteArray(26, 'n'));
    EXPECT_THROW(insert.Execute(), DatabaseError) << "varbinary(25) holds no more";

    Query select = PrepareStatement(connection_, Statement::SelectUpdateCaps);
    select.BindBlob(":nip", QByteArray(25, 'n'));
    select.Execute();
    ASSERT_TRUE(select.Next());
    EXPECT_EQ(select.Blob(0), QByteArray("catalogue"));
}

TEST_F(SqliteStatementsTest, PackageRowsThroughTheirStates) {
    Query insert = PrepareStatement(connection_, Statement::InsertUpdate);
    insert.BindText(":sygnatura", "Belmora_Korvena%L1%");
    insert.BindInt(":major", 5);
    insert.BindInt(":minor", 2);
    insert.BindInt(":release", 0);
    insert.BindInt(":build", 17);
    insert.BindInt(":wersja_bazy", 312);
    insert.BindInt(":wersja_lacznika", 3);
    insert.BindNull(":complete");
    insert.Execute();

    Query poll = PrepareStatement(connection_, Statement::PollUpdates);
    poll.Execute();
    EXPECT_FALSE(poll.Next()) << "a row with complete NULL is not seen";

    Query progress = PrepareStatement(connection_, Statement::UpdateProgress);
    progress.BindText(":sygnatura", "Belmora_Korvena%L1%");
    progress.BindInt(":complete", 0);
    progress.Execute();
    poll.Execute();
    EXPECT_FALSE(poll.Next()) << "a row with complete 0 is not seen";

    Query store = PrepareStatement(connection_, Statement::StoreUpdate);
    store.BindText(":sygnatura", "Belmora_Korvena%L1%");
    store.BindInt(":complete", 100);
    const std::string package(100000, '\x5a');
    // The package string is declared before Execute reads the bound data and lives until the end
    // of the test.
    store.BindBlobView(":data", package.data(), package.size());
    store.Execute();
    poll.Execute();
    ASSERT_TRUE(poll.Next());
    EXPECT_EQ(poll.Text("sygnatura"), "Belmora_Korvena%L1%");
    EXPECT_EQ(poll.Int("complete"), 100);
    EXPECT_EQ(poll.Int("release"), 0);
    EXPECT_EQ(poll.Int("wersja_lacznika"), 3);

    struct Lookup {
        int build;
        bool found;
    };
    // Build 17 matches the stored row and build 18 does not, so the build takes part in the match.
    for (const Lookup& lookup : {Lookup{17, true}, Lookup{18, false}}) {
        Query select = PrepareStatement(connection_, Statement::SelectUpdatePackage);
        select.BindText(":sygnatura", "Belmora_Korvena%L1%");
        select.BindInt(":major", 5);
        select.BindInt(":minor", 2);
        select.BindInt(":release", 0);
        select.BindInt(":build", lookup.build);
        select.BindInt(":wersja_bazy", 312);
        select.BindInt(":wersja_lacznika", 3);
        select.Execute();
        ASSERT_EQ(select.Next(), lookup.found) << "build " << lookup.build;
        if (lookup.found) {
            EXPECT_EQ(select.Blob(0).size(), 100000);
            EXPECT_FALSE(select.Next());
        }
    }
}

TEST_F(SqliteStatementsTest, VersionRecordsReadTheFirstRowAndInsertWhenMissing) {
    Query update = PrepareStatement(connection_, Statement::SetVersionUpdate);
    update.BindText(":sygn", "Belmora_Modul%L1%");
    update.BindInt(":wersja", 41);
    update.Execute();
    // Updating a signature that has no row affects 0 rows, and that is what triggers the insert.
    EXPECT_EQ(update.RowsAffected(), 0);
    Query insert = PrepareStatement(connection_, Statement::SetVersionInsert);
    insert.BindText(":sygn", "Belmora_Modul%L1%");
    insert.BindInt(":wersja", 41);
    insert.Execute();
    EXPECT_EQ(insert.RowsAffected(), 1);
    // Only :wersja is bound again; the :sygn binding stays in effect for this execute.
    update.BindInt(":wersja", 42);
    update.Execute();
    EXPECT_EQ(update.RowsAffected(), 1);

    // A second row for the same signature with 99. GetDbVersion reads 42 from the first row and
    // never 99.
    connection_.ExecuteDirect("INSERT INTO kv_wersje VALUES ('Belmora_Modul%L1%', 99)");
    Query top = PrepareStatement(connection_, Statement::GetDbVersion);
    top.BindText(":sygn", "Belmora_Modul%L1%");
    top.Execute();
    ASSERT_TRUE(top.Next());
    EXPECT_EQ(top.Int(0), 42);
    EXPECT_FALSE(top.Next()) << "TOP 1 gives one row even when the signature has two";
}

}  // namespace
}  // namespace revanto
