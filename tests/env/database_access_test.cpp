/*
 * Tests connecting to a database described in the database list, and the lock and version rows,
 * partly on temporary SQLite databases. ConnectionRecipe turns one list section plus a
 * DatabaseEnvironment into DatabaseSettings, which BuildOdbcConnectionString renders as text.
 * ConnectDefaultDatabase uses the section named exactly as asked, or, for an empty name, tries
 * sections in order and logs each attempt and failure through the log sink. The LockTest fixture
 * opens two connections to one database, so InsertLock, DeleteLock and DeleteStaleLocks can be
 * checked across connections. GetDbVersion is checked against the same schema.
 */
#include "env/database_access.h"
#include "fixtures/recording_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "env/default_secrets.h"
#include "env/enc_ini.h"
#include "env/kv_exception.h"
#include "fixtures/korvena_database.h"
#include "fixtures/memory_database_list.h"
#include "platform/log_sink.h"

namespace revanto {
namespace {

using fixtures::KorvenaDatabase;
using fixtures::KorvenaSqliteSchema;
using fixtures::MemoryDatabaseList;
using Keys = std::vector<std::pair<std::string, std::string>>;

using fixtures::RecordingLog;

// A complete section for a SQLite file. The auth argument can be replaced to make the section
// unreadable.
Keys SqliteKeys(const std::string& file, const std::string& auth = "0") {
    return {{"Driver", "sqlite"}, {"Host", "localhost"}, {"Dbname", file},
            {"User", "sa"},       {"Password", "tajne"}, {"Auth", auth}};
}

// --- Connection recipe ------------------------------------------------------------------------------------------

TEST(ConnectionRecipe, SectionKeysGiveTheConnectionSettings) {
    struct Case {
        const char* name;
        Keys keys;
        DatabaseKind kind;
        std::string host, database;
        bool integrated;
        std::string driver;
    };
    const Keys sqlServer = {
        {"Host", "srv\\KORVENA"}, {"Dbname", "Firma"}, {"User", "sa"}, {"Password", "tajne"}, {"Auth", "0"}};
    // Copies the SQL Server section and applies changes: a key already present gets the new value,
    // and any other key is appended. For example, {"Auth", "1"} replaces Auth, while {"Driver",
    // "mssql"} adds Driver.
    auto with = [&sqlServer](std::vector<std::pair<std::string, std::string>> changes) {
        Keys keys = sqlServer;
        for (const auto& [key, value] : changes) {
            bool replaced = false;
            for (auto& [k, v] : keys) {
                if (k == key) {
                    v = value;
                    replaced = true;
                }
            }
            if (!replaced) {
                keys.emplace_back(key, value);
            }
        }
        return keys;
    };
    // Any Auth other than 0 means integrated login, negatives included, and leading blanks are
    // accepted. A relative SQLite Dbname is joined to InstallDir, while an absolute one is kept.
    // The driver name matches "SQLite" as well as "sqlite". Host and OdbcDriver pass through
    // unchanged for SQLite too.
    const Case cases[] = {
        {"no driver key: SQL Server login", sqlServer, DatabaseKind::SqlServer, "srv\\KORVENA", "Firma", false,
         "FreeTDS"},
        {"mssql", with({{"Driver", "mssql"}}), DatabaseKind::SqlServer, "srv\\KORVENA", "Firma", false, "FreeTDS"},
        {"Auth 1: integrated login", with({{"Auth", "1"}}), DatabaseKind::SqlServer, "srv\\KORVENA", "Firma", true,
         "FreeTDS"},
        {"Auth -7: integrated login", with({{"Auth", "-7"}}), DatabaseKind::SqlServer, "srv\\KORVENA", "Firma", true,
         "FreeTDS"},
        {"Auth with leading blanks", with({{"Auth", "  0"}}), DatabaseKind::SqlServer, "srv\\KORVENA", "Firma", false,
         "FreeTDS"},
        {"sqlite, relative file", with({{"Driver", "sqlite"}, {"Dbname", "dane/firma.db"}}), DatabaseKind::Sqlite,
         "srv\\KORVENA", "/opt/Belmora/Korvena/dane/firma.db", false, "FreeTDS"},
        {"sqlite, absolute file", with({{"Driver", "SQLite"}, {"Dbname", "/srv/firma.db"}}), DatabaseKind::Sqlite,
         "srv\\KORVENA", "/srv/firma.db", false, "FreeTDS"},
    };
    const DatabaseEnvironment environment{"/opt/Belmora/Korvena", "FreeTDS"};
    for (const Case& c : cases) {
        MemoryDatabaseList list({{"Firma", c.keys}});
        const DatabaseSettings settings = ConnectionRecipe(list, 0, environment);
        EXPECT_EQ(settings.Kind, c.kind) << c.name;
        EXPECT_EQ(settings.Host, c.host) << c.name;
        EXPECT_EQ(settings.DatabaseName, c.database) << c.name;
        EXPECT_EQ(settings.IntegratedLogin, c.integrated) << c.name;
        EXPECT_EQ(settings.OdbcDriver, c.driver) << c.name;
        // User and password are only expected for a SQL Server login.
        if (c.kind == DatabaseKind::SqlServer && !c.integrated) {
            EXPECT_EQ(settings.User, "sa") << c.name;
            EXPECT_EQ(settings.Password, "tajne") << c.name;
        }
    }

    MemoryDatabaseList list({{"Firma", sqlServer}});
    // An empty environment falls back to kDefaultOdbcDriver.
    EXPECT_EQ(ConnectionRecipe(list, 0, DatabaseEnvironment{}).OdbcDriver, kDefaultOdbcDriver);
}

TEST(ConnectionRecipe, TheEncryptionSettingsReachTheConnectionString) {
    MemoryDatabaseList list(
        {{"Firma", {{"Host", "srv"}, {"Dbname", "Firma"}, {"User", "sa"}, {"Password", "tajne"}, {"Auth", "0"}}}});
    // The third and fourth environment values reach the string as Encrypt and
    // TrustServerCertificate, each in braces. With an empty environment, no Encrypt part is
    // written at all.
    const DatabaseEnvironment environment{"/opt/Belmora/Korvena", "", "optional", "yes"};
    const std::string text = BuildOdbcConnectionString(ConnectionRecipe(list, 0, environment));
    EXPECT_NE(text.find(";Encrypt={optional};TrustServerCertificate={yes}"), std::string::npos) << text;
    EXPECT_EQ(BuildOdbcConnectionString(ConnectionRecipe(list, 0, DatabaseEnvironment{})).find("Encrypt"),
              std::string::npos);
}

TEST(ConnectionRecipe, IntegratedLoginLeavesUserAndPasswordOutOfTheConnection) {
    MemoryDatabaseList list(
        {{"Firma", {{"Host", "srv"}, {"Dbname", "Firma"}, {"User", "sa"}, {"Password", "tajne"}, {"Auth", "1"}}}});
    const std::string text = BuildOdbcConnectionString(ConnectionRecipe(list, 0, DatabaseEnvironment{}));
    // With Auth 1, the string carries Trusted_Connection=yes, and neither the user nor the
    // password appears anywhere in it.
    EXPECT_NE(text.find("Trusted_Connection=yes"), std::string::npos);
    EXPECT_EQ(text.find("sa"), std::string::npos);
    EXPECT_EQ(text.find("tajne"), std::string::npos);
}

TEST(ConnectionRecipe, UnusableSectionsAreErrors) {
    const Keys complete = {{"Host", "srv"}, {"Dbname", "Firma"}, {"User", "sa"}, {"Password", "x"}, {"Auth", "0"}};
    // Dropping any one of the five required keys makes the section unusable.
    for (const char* missing : {"Host", "Dbname", "User", "Password", "Auth"}) {
        Keys keys;
        for (const auto& kv : complete) {
            if (kv.first != missing) {
                keys.push_back(kv);
            }
        }
        MemoryDatabaseList list({{"Firma", keys}});
        EXPECT_THROW(ConnectionRecipe(list, 0, DatabaseEnvironment{}), std::runtime_error) << missing;
    }
    MemoryDatabaseList lowerCaseKey(
        {{"Firma", {{"host", "srv"}, {"Dbname", "Firma"}, {"User", "sa"}, {"Password", "x"}, {"Auth", "0"}}}});
    EXPECT_THROW(ConnectionRecipe(lowerCaseKey, 0, DatabaseEnvironment{}), std::runtime_error)
        << "key names compare exactly";
    // Auth must be a plain whole number. Empty text, letters, trailing characters or blanks, a
    // fraction, the 11-digit 99999999999 and a bare minus sign all give DatabaseRecipeError.
    for (const char* auth : {"", "x", "1x", "0 ", "1.0", "99999999999", "-"}) {
        Keys keys = complete;
        keys.back().second = auth;
        MemoryDatabaseList list({{"Firma", keys}});
        EXPECT_THROW(ConnectionRecipe(list, 0, DatabaseEnvironment{}), DatabaseRecipeError) << "Auth=" << auth;
    }
    Keys oracle = complete;
    oracle.emplace_back("Driver", "oracle");
    MemoryDatabaseList list({{"Firma", oracle}});
    // A driver other than SQL Server or SQLite is a recipe error, not a connection failure.
    EXPECT_THROW(ConnectionRecipe(list, 0, DatabaseEnvironment{}), DatabaseRecipeError);
}

// --- Default database -------------------------------------------------------------------------------------------

class DefaultDatabaseTest : public ::testing::Test {
protected:
    // Two SQLite databases. InstallDir is the first one's folder, so relative Dbname values such
    // as "brak.db" resolve there.
    DefaultDatabaseTest() : first_(KorvenaSqliteSchema(), "first.db"), second_(KorvenaSqliteSchema(), "second.db") {
        environment_.InstallDir = first_.Folder();
    }

    std::string Connected() const {
        // The open connection's database file, or "-" when there is none or it is closed.
        return connection_ && connection_->IsOpen() ? connection_->Settings().DatabaseName : std::string("-");
    }

    KorvenaDatabase first_, second_;
    DatabaseEnvironment environment_;
    RecordingLog log_;
    std::unique_ptr<Connection> connection_;
};

TEST_F(DefaultDatabaseTest, OnlyTheSectionNamedExactlyIsTried) {
    // "%" and "FIRMA" lead to working databases too; only "Firma" may be used.
    MemoryDatabaseList list({{"%", SqliteKeys(first_.File())},
                             {"FIRMA", SqliteKeys(first_.File())},
                             {"Firma", SqliteKeys(second_.File())}});
    ConnectDefaultDatabase(connection_, list, "Firma", environment_, log_);
    EXPECT_EQ(Connected(), second_.File().string());
    // One log line, naming the section that was asked for.
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"DefaultDatabase=Firma"});
}

TEST_F(DefaultDatabaseTest, NoExactNameMeansNoDefaultDatabase) {
    MemoryDatabaseList list({{"%", SqliteKeys(first_.File())}, {"FIRMA", SqliteKeys(first_.File())}});
    // Asking for "%" by name fails too, although a "%" section exists, and "FIRMA" does not stand
    // in for "Firma". The failure is a kueError EKvException with a fixed message, nothing is
    // logged, and connection_ stays null.
    for (const char* name : {"Firma", "%"}) {
        try {
            ConnectDefaultDatabase(connection_, list, name, environment_, log_);
            FAIL() << name;
        } catch (const EKvException& error) {
            EXPECT_STREQ(error.what(), "Nie można połączyć się z domyślną bazą danych!");
            EXPECT_EQ(error.Kind, TKUEType::kueError);
        }
    }
    EXPECT_TRUE(log_.Lines().empty());
    EXPECT_EQ(connection_, nullptr);
}

TEST_F(DefaultDatabaseTest, EmptyNameTakesTheFirstSectionThatConnects) {
    MemoryDatabaseList list({{"%", SqliteKeys(first_.File())},
                             {"Stara", SqliteKeys("brak.db")},  // relative to InstallDir; no such file
                             {"Nowa", SqliteKeys(second_.File())},
                             {"Trzecia", SqliteKeys(first_.File())}});
    // "%" is passed over without an attempt, "Stara" fails, and "Nowa" connects, so "Trzecia" is
    // never reached. Each attempt is preceded by a "DefaultDatabase=" line carrying the requested
    // (empty) name.
    ConnectDefaultDatabase(connection_, list, "", environment_, log_);
    EXPECT_EQ(Connected(), second_.File().string());
    // The database that could not be opened is logged with the driver's reason.
    ASSERT_EQ(log_.Lines().size(), 3u);
    EXPECT_EQ(log_.Lines()[0], "DefaultDatabase=");
    const std::string failure =
        "! Nie można połączyć z bazą danych sqlite:" + (first_.Folder() / "brak.db").string() + ": ";
    EXPECT_TRUE(log_.Lines()[1].starts_with(failure)) << log_.Lines()[1];
    EXPECT_GT(log_.Lines()[1].size(), failure.size()) << "the reason follows";
    EXPECT_EQ(log_.Lines()[2], "DefaultDatabase=");
    // The failed attempt must not leave an empty SQLite file behind.
    EXPECT_FALSE(std::filesystem::exists(first_.Folder() / "brak.db")) << "an unreachable file is not created";
}

TEST_F(DefaultDatabaseTest, UnreadableSectionEndsTheSearch) {
    Keys withoutAuth = SqliteKeys("brak.db");
    withoutAuth.pop_back();
    // A section missing Auth, or with Auth "tak", cannot become settings. The search stops with an
    // exception even though "Dobra" after it would connect. The log holds the attempt line and a
    // description error naming the section.
    for (const Keys& broken : {withoutAuth, SqliteKeys(first_.File(), "tak")}) {
        log_.Clear();
        MemoryDatabaseList list({{"Zepsuta", broken}, {"Dobra", SqliteKeys(second_.File())}});
        EXPECT_THROW(ConnectDefaultDatabase(connection_, list, "", environment_, log_), EKvException);
        ASSERT_EQ(log_.Lines().size(), 2u);
        EXPECT_EQ(log_.Lines()[0], "DefaultDatabase=");
        EXPECT_TRUE(log_.Lines()[1].starts_with("! Błąd opisu bazy danych Zepsuta: ")) << log_.Lines()[1];
        EXPECT_EQ(Connected(), "-");
    }
}

TEST_F(DefaultDatabaseTest, NothingReachableFails) {
    MemoryDatabaseList list({{"A", SqliteKeys("brak1.db")}, {"B", SqliteKeys("/nonexistent/dir/brak2.db")}});
    EXPECT_THROW(ConnectDefaultDatabase(connection_, list, "", environment_, log_), EKvException);
    // Each of the two failed attempts writes its "DefaultDatabase=" line and its reason, giving
    // four lines. A list holding only "%" fails, because that section is never tried.
    EXPECT_EQ(log_.Lines().size(), 4u);  // each database tried, and why it could not be opened
    MemoryDatabaseList onlyPercent({{"%", SqliteKeys(first_.File())}});
    EXPECT_THROW(ConnectDefaultDatabase(connection_, onlyPercent, "", environment_, log_), EKvException);
}

TEST(LogConnectionFailure, NamesTheDatabaseAndTheReasonButNeverThePassword) {
    DatabaseSettings settings;
    settings.Host = "srv";
    settings.DatabaseName = "Firma";
    settings.User = "sa";
    settings.Password = "tajne";
    RecordingLog log;
    LogConnectionFailure(log, settings, "Login failed (tajne); again: tajnetajne");
    ASSERT_EQ(log.Lines().size(), 1u);
    // Every occurrence of the password in the reason becomes four asterisks, whatever its length,
    // so two adjacent occurrences give eight.
    EXPECT_EQ(log.Lines()[0], "! Nie można połączyć z bazą danych " + DescribeDatabase(settings) +
                                  ": Login failed (****); again: ********");
}

TEST_F(DefaultDatabaseTest, DisconnectFreesTheConnection) {
    MemoryDatabaseList list({{"Firma", SqliteKeys("second.db")}});  // relative: the second database's folder
    environment_.InstallDir = second_.Folder();
    ConnectDefaultDatabase(connection_, list, "", environment_, log_);
    EXPECT_EQ(Connected(), second_.File().string());
    DisconnectDefaultDatabase(connection_);
    EXPECT_EQ(connection_, nullptr);
    // Disconnecting again with a null pointer is allowed and changes nothing.
    DisconnectDefaultDatabase(connection_);  // nothing to do
    EXPECT_EQ(connection_, nullptr);
}

// The real database list file: a section is read by its own keys even when another differs only in letter case.
TEST(EncIniSectionKeyValue, SectionsKeepTheirOwnKeys) {
    // The process id in the name keeps parallel test runs from sharing one file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("revanto_dbconfig_" + std::to_string(::getpid()) + ".dat");
    {
        TMJFEncIni ini;
        ini.Create(file, kDefaultDatabaseListPassword);
        // "FIRMA" becomes section 0 with Host and Auth. "Firma" becomes section 1 with Host only,
        // which is what makes the missing Auth detectable.
        const int upper = ini.AddSection("FIRMA");
        ini.AddPair(upper, "Host", "serwer-a");
        ini.AddPair(upper, "Auth", "0");
        const int exact = ini.AddSection("Firma");
        ini.AddPair(exact, "Host", "serwer-b");
        ini.Close();
    }
    TMJFEncIni ini;
    ASSERT_TRUE(ini.Open(file, kDefaultDatabaseListPassword, false));
    EXPECT_EQ(EncIniSectionKeyValue(ini, 0, "Host"), "serwer-a");
    EXPECT_EQ(EncIniSectionKeyValue(ini, 1, "Host"), "serwer-b");
    EXPECT_EQ(EncIniSectionKeyValue(ini, 0, "Auth"), "0");
    EXPECT_THROW(EncIniSectionKeyValue(ini, 1, "Auth"), EMJFEncIniNoKey) << "FIRMA must not lend its key to Firma";
    EXPECT_THROW(EncIniSectionKeyValue(ini, 0, "host"), EMJFEncIniNoKey) << "key names compare exactly";
    EXPECT_THROW(EncIniSectionKeyValue(ini, 2, "Host"), EMJFEncIniOutOfBounds);
    ini.Close();
    std::filesystem::remove(file);
}

// --- Locks and versions -----------------------------------------------------------------------------------------

class LockTest : public ::testing::Test {
protected:
    // Two connections to the same database stand for two workstations.
    LockTest() : db_(KorvenaSqliteSchema()), first_(db_.Settings()), second_(db_.Settings()) {
        first_.Open();
        second_.Open();
    }

    // Runs a query that must return one row and gives its first column as an integer, reading
    // through first_.
    int64_t Count(const std::string& sql) {
        Query query(first_, sql);
        query.Execute();
        EXPECT_TRUE(query.Next());
        return query.Int(0);
    }

    KorvenaDatabase db_;
    Connection first_, second_;
};

TEST_F(LockTest, OnlyOneConnectionTakesALock) {
    InsertLock(first_, "Belmora_Korvena%L1%");
    EXPECT_THROW(InsertLock(second_, "Belmora_Korvena%L1%"), DatabaseError);
    EXPECT_THROW(InsertLock(first_, "Belmora_Korvena%L1%"), DatabaseError) << "not even the holder twice";
    InsertLock(second_, "Database_UPDATE");  // another name is another lock

    {
        // The stored row has uid "1", the name with the "kvupdate_" prefix, rodzaj 3, and data in
        // local time within five seconds of now.
        Query row(first_,
                  "SELECT uid, sygn, rodzaj, strftime('%s','now','localtime') - strftime('%s',data) "
                  "FROM kv_locks ORDER BY rowid");
        row.Execute();
        ASSERT_TRUE(row.Next());
        EXPECT_EQ(row.Text(0), "1");
        EXPECT_EQ(row.Text(1), "kvupdate_Belmora_Korvena%L1%");
        EXPECT_EQ(row.Int(2), 3);
        EXPECT_LE(std::abs(row.Int(3)), 5) << "created now, in local time";
    }

    // Once the holder deletes it, the other connection can take the same name.
    DeleteLock(first_, "Belmora_Korvena%L1%");
    InsertLock(second_, "Belmora_Korvena%L1%");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks"), 2);
}

TEST_F(LockTest, NamesAreValuesNotSql) {
    // The name is bound as a value. The row stores it literally behind the prefix, and kv_wersje
    // keeps its one row.
    const std::string name = "x',3); DELETE FROM kv_wersje; --";
    first_.ExecuteDirect("INSERT INTO kv_wersje VALUES ('s', 1)");
    InsertLock(first_, name);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks WHERE sygn='kvupdate_x'',3); DELETE FROM kv_wersje; --'"), 1);
    DeleteLock(first_, name);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_wersje"), 1);
}

TEST_F(LockTest, DeleteLockRemovesOnlyThisProgramsRowOfThatName) {
    // A row of the same name but uid '7' survives DeleteLock, while the row InsertLock wrote is
    // removed even through the other connection. The match is on uid and name, not on the
    // connection that inserted it.
    first_.ExecuteDirect("INSERT INTO kv_locks VALUES ('7', datetime('now','localtime'), 'kvupdate_Obcy', 3)");
    InsertLock(first_, "Moj");
    DeleteLock(second_, "Obcy");
    DeleteLock(second_, "Moj");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks WHERE sygn='kvupdate_Obcy'"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks"), 1);
}

TEST_F(LockTest, CleanUpRemovesLocksOlderThan60Seconds) {
    InsertLock(first_, "Stary");
    InsertLock(first_, "Mlody");
    // 90 seconds is past the 60-second limit and 30 seconds is not. The call returns 1, the number
    // of rows removed, after which the old name can be taken again.
    first_.ExecuteDirect(
        "UPDATE kv_locks SET data=datetime('now','localtime','-90 seconds') WHERE sygn='kvupdate_Stary'");
    first_.ExecuteDirect(
        "UPDATE kv_locks SET data=datetime('now','localtime','-30 seconds') WHERE sygn='kvupdate_Mlody'");
    EXPECT_EQ(DeleteStaleLocks(second_), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks WHERE sygn='kvupdate_Stary'"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kv_locks WHERE sygn='kvupdate_Mlody'"), 1);
    InsertLock(second_, "Stary");  // free again
}

TEST_F(LockTest, GetDbVersionReadsTheRecordOrZero) {
    TUpdateTools tools;
    // With no record the version is 0. Afterwards, only the row with exactly the asked name
    // counts, not the other "%L1%" entry.
    EXPECT_EQ(tools.GetDbVersion("Belmora_Korvena%L1%", first_), 0);
    first_.ExecuteDirect("INSERT INTO kv_wersje VALUES ('Belmora_Korvena%L1%', 312)");
    first_.ExecuteDirect("INSERT INTO kv_wersje VALUES ('Belmora_Inny%L1%', 5)");
    EXPECT_EQ(tools.GetDbVersion("Belmora_Korvena%L1%", first_), 312);
}

}  // namespace
}  // namespace revanto
