/*
 * Checks SplitSqlScript, which cuts an SQL script into statements, and the two schema scripts, one
 * for SQLite and one for SQL Server. The scripts are read from the schema folder beside the test
 * sources. They must split into the same six CREATE TABLE statements, and the SQLite one must
 * apply again to a database it has already set up.
 */
#include "env/schema_script.h"

#include <gtest/gtest.h>

#include "fixtures/korvena_database.h"
#include "platform/database.h"
#include "platform/stream.h"

namespace revanto {
namespace {

TEST(SplitSqlScript, EndsStatementsAtSemicolonLinesAndGoLines) {
    struct Case {
        const char* name;
        const char* script;
        std::vector<std::string> expected;
    };
    // A statement ends at a line ending in a semicolon, which is kept, or at a line holding only
    // GO in any case with surrounding spaces, which is dropped. Comment lines and empty statements
    // are left out, but a lone ";" stays.
    const Case cases[] = {
        {"semicolons",
         "CREATE TABLE a (x INT);\nCREATE TABLE b (\n  y INT\n);\n",
         {"CREATE TABLE a (x INT);", "CREATE TABLE b (\n  y INT\n);"}},
        {"GO lines in any case, dropped",
         "CREATE TABLE a (x INT)\nGO\nCREATE TABLE b (y INT)\r\n  go \r\n",
         {"CREATE TABLE a (x INT)", "CREATE TABLE b (y INT)"}},
        {"comment lines and blank statements left out",
         "-- tables\n\n-- more;\nSELECT 1;\n;\nGO\nGO\n",
         {"SELECT 1;", ";"}},
        {"last statement without an end", "SELECT 1;\nSELECT 2", {"SELECT 1;", "SELECT 2"}},
        {"GO inside a line is text", "SELECT 'GO' AS GOGO\nGO", {"SELECT 'GO' AS GOGO"}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitSqlScript(c.script), c.expected) << c.name;
    }
}

TEST(SchemaScripts, BothDialectsCreateTheSameTables) {
    const auto read = [](const char* name) {
        const auto bytes = ReadFileBytes(std::filesystem::path(TEST_SOURCE_DIR) / ".." / "schema" / name);
        return std::string(bytes.begin(), bytes.end());
    };
    const auto sqlite = SplitSqlScript(read("korvena_sqlite.sql"));
    const auto mssql = SplitSqlScript(read("korvena_mssql.sql"));
    // Six statements each, and the loop below checks that each table is created exactly once in
    // each script.
    ASSERT_EQ(sqlite.size(), 6u);
    ASSERT_EQ(mssql.size(), 6u);
    for (const char* table : {"kv_locks", "kv_wersje", "kv_opcje", "kv_userloginlog", "kv_session", "kv_updates"}) {
        const auto creates = [](const std::vector<std::string>& statements, const std::string& head) {
            int count = 0;
            for (const auto& s : statements) {
                // The bool from starts_with adds 0 or 1 to the count.
                count += s.starts_with("CREATE TABLE " + head);
            }
            return count;
        };
        EXPECT_EQ(creates(sqlite, "IF NOT EXISTS " + std::string(table) + " ("), 1) << table;
        EXPECT_EQ(creates(mssql, "[dbo].[" + std::string(table) + "] ("), 1) << table;
    }
}

TEST(SchemaScripts, SqliteScriptAppliesAndCanBeAppliedAgain) {
    fixtures::KorvenaDatabase db(fixtures::KorvenaSqliteSchema());
    Connection connection(db.Settings());
    connection.Open();
    // The fixture has already applied this schema, so this run tests that applying it again
    // succeeds.
    ApplySchemaFile(connection, fixtures::KorvenaSqliteSchema());  // the demo may set up an existing file again
    Query tables(connection, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name LIKE 'kv%'");
    tables.Execute();
    ASSERT_TRUE(tables.Next());
    EXPECT_EQ(tables.Int(0), 6);
    // A plain CREATE TABLE for an existing table still throws DatabaseError, so errors from a
    // script are not swallowed.
    EXPECT_THROW(ApplySchemaScript(connection, "CREATE TABLE kv_locks (x INT);"), DatabaseError);
}

}  // namespace
}  // namespace revanto
