/*
 * Tests the database layer against SQLite files in per-test temporary folders. It covers ODBC
 * connection-string quoting, the password-free description, opening and closing, bound parameters
 * and column reads, transactions, multi-statement batches, locking between two connections, and a
 * large blob read without a copy. TempDir gives each test a fresh folder, and SqliteAt points
 * settings at a file inside it. The SqliteQueryTest fixture opens one connection and creates table
 * t before each test. TearDown destroys that connection before the fixture's TempDir removes the
 * folder holding its file.
 */
#include "platform/database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/child_peak_memory.h"

namespace revanto {
namespace {

namespace fs = std::filesystem;

// Owns a folder under the system temp directory, named from the process id and a counter, so
// parallel test processes and successive TempDirs in one process never share a folder.
class TempDir {
public:
    TempDir() {
        path_ =
            fs::temp_directory_path() / ("revanto_db_" + std::to_string(::getpid()) + "_" + std::to_string(next_++));
        // Clears any leftover from an earlier run that happened to get the same process id and
        // counter, so each test starts from an empty folder.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    // Removes the whole tree, database files included, so whatever opened files in it must be
    // closed before this runs.
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& Path() const { return path_; }

private:
    // Shared by every TempDir in the process; each construction takes the next value.
    static inline int next_ = 0;
    fs::path path_;
};

// With create false, opening a file that does not exist fails instead of making an empty database,
// as the first SQLite test checks.
DatabaseSettings SqliteAt(const fs::path& file, bool create = true) {
    DatabaseSettings settings;
    settings.Kind = DatabaseKind::Sqlite;
    settings.DatabaseName = file.string();
    settings.CreateIfMissing = create;
    return settings;
}

// --- ODBC connection string --------------------------------------------------------------------------------------

TEST(OdbcConnectionString, QuotesEveryValueSoNoneCanAddAttributes) {
    // Each case pairs a label, printed when the comparison fails, with its settings and the exact
    // string expected.
    struct Case {
        const char* name;
        DatabaseSettings settings;
        std::string expected;
    };
    DatabaseSettings plain;
    plain.Host = "srv\\KORVENA";
    plain.DatabaseName = "Firma";
    plain.User = "sa";
    plain.Password = "tajne";

    // Values carrying a closing brace and attribute separators; the expected string shows each "}"
    // doubled inside its braced value, so the injected text stays part of the password instead of
    // becoming a Trusted_Connection attribute.
    DatabaseSettings tricky = plain;
    tricky.User = "ja}";
    tricky.Password = "x};Trusted_Connection=yes;{";

    // With integrated login the expected string drops UID and PWD entirely and ends with
    // Trusted_Connection=yes.
    DatabaseSettings integrated = plain;
    integrated.IntegratedLogin = true;

    DatabaseSettings freetds = plain;
    freetds.OdbcDriver = "FreeTDS";

    // An emptied driver setting yields the same driver as `plain`, which keeps the
    // DatabaseSettings default.
    DatabaseSettings noDriver = plain;
    noDriver.OdbcDriver.clear();

    // Both encryption values come after PWD, each in braces, so the semicolon inside the trust
    // value cannot start an attribute of its own.
    DatabaseSettings encryption = plain;
    encryption.OdbcEncrypt = "no";
    encryption.OdbcTrustServerCertificate = "yes;Trusted_Connection=yes";

    const Case cases[] = {
        {"sql login", plain,
         "DRIVER={ODBC Driver 18 for SQL Server};SERVER={srv\\KORVENA};DATABASE={Firma};UID={sa};PWD={tajne}"},
        {"braces doubled", tricky,
         "DRIVER={ODBC Driver 18 for SQL Server};SERVER={srv\\KORVENA};DATABASE={Firma};UID={ja}}};"
         "PWD={x}};Trusted_Connection=yes;{}"},
        {"integrated login ignores user and password", integrated,
         "DRIVER={ODBC Driver 18 for SQL Server};SERVER={srv\\KORVENA};DATABASE={Firma};Trusted_Connection=yes"},
        {"driver from the setting", freetds,
         "DRIVER={FreeTDS};SERVER={srv\\KORVENA};DATABASE={Firma};UID={sa};PWD={tajne}"},
        {"empty driver setting means the default", noDriver,
         "DRIVER={ODBC Driver 18 for SQL Server};SERVER={srv\\KORVENA};DATABASE={Firma};UID={sa};PWD={tajne}"},
        {"encryption settings as braced attributes", encryption,
         "DRIVER={ODBC Driver 18 for SQL Server};SERVER={srv\\KORVENA};DATABASE={Firma};UID={sa};PWD={tajne};"
         "Encrypt={no};TrustServerCertificate={yes;Trusted_Connection=yes}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildOdbcConnectionString(c.settings), c.expected) << c.name;
    }
}

// The default kind yields "mssql:" with host and database name, the SQLite kind yields the file
// path; neither the user nor the password appears in either result.
TEST(DescribeDatabase, NeverShowsThePassword) {
    DatabaseSettings settings;
    settings.Host = "srv";
    settings.DatabaseName = "Firma";
    settings.User = "sa";
    settings.Password = "Sekret123";
    EXPECT_EQ(DescribeDatabase(settings), "mssql:srv/Firma");
    settings.Kind = DatabaseKind::Sqlite;
    settings.DatabaseName = "/var/lib/korvena/firma.db";
    EXPECT_EQ(DescribeDatabase(settings), "sqlite:/var/lib/korvena/firma.db");
}

// --- SQLite connections ------------------------------------------------------------------------------------------

TEST(SqliteConnection, MissingFileFailsUnlessCreationIsAsked) {
    TempDir dir;
    const fs::path file = dir.Path() / "firma.db";
    {
        // Without creation a missing file must make Open throw and leave the connection closed.
        Connection connection(SqliteAt(file, false));
        EXPECT_THROW(connection.Open(), DatabaseError);
        EXPECT_FALSE(connection.IsOpen());
        EXPECT_FALSE(fs::exists(file)) << "a misnamed database must not appear as an empty file";
    }
    {
        Connection connection(SqliteAt(file, true));
        connection.Open();
        EXPECT_TRUE(connection.IsOpen());
        connection.ExecuteDirect("CREATE TABLE t (a INTEGER)");
    }
    // The file now exists, so opening without creation works, and the same object can be closed
    // and opened again.
    Connection again(SqliteAt(file, false));
    again.Open();
    EXPECT_TRUE(again.IsOpen());
    again.Close();
    EXPECT_FALSE(again.IsOpen());
    again.Open();
    EXPECT_TRUE(again.IsOpen());
}

TEST(SqliteConnection, PathCharactersThatMeanSomethingInAUriStayPartOfTheName) {
    TempDir dir;
    // "%41", "#" and "?mode=ro" would act as an escape, a fragment and a parameter if the path
    // were read as an SQLite URI; the file must be created under exactly this name and accept
    // writes.
    const fs::path file = dir.Path() / "baza %41 #1 ?mode=ro.db";
    Connection connection(SqliteAt(file));
    connection.Open();
    connection.ExecuteDirect("CREATE TABLE t (a INTEGER)");
    connection.ExecuteDirect("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(fs::exists(file));
}

TEST(SqliteConnection, QueryWithoutOpenConnectionThrows) {
    TempDir dir;
    Connection connection(SqliteAt(dir.Path() / "a.db"));
    // Both preparing a Query and ExecuteDirect throw when Open was never called.
    EXPECT_THROW(Query(connection, "SELECT 1"), DatabaseError);
    EXPECT_THROW(connection.ExecuteDirect("SELECT 1"), DatabaseError);
}

TEST(SqliteConnection, UseFromAnotherThreadIsRefused) {
    TempDir dir;
    Connection connection(SqliteAt(dir.Path() / "a.db"));
    connection.Open();
    // The query is prepared on a second thread; the returned text must contain "thread", which the
    // "no error" fallback never does.
    auto result = std::async(std::launch::async, [&connection] {
        try {
            Query query(connection, "SELECT 1");
            return std::string("no error");
        } catch (const DatabaseError& error) {
            return std::string(error.what());
        }
    });
    EXPECT_NE(result.get().find("thread"), std::string::npos);
}

// --- Queries -----------------------------------------------------------------------------------------------------

class SqliteQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = std::make_unique<Connection>(SqliteAt(dir_.Path() / "q.db"));
        connection_->Open();
        // name is UNIQUE so the error test can provoke a constraint failure; b holds the blob
        // values.
        connection_->ExecuteDirect("CREATE TABLE t (name TEXT UNIQUE, n INTEGER, b BLOB)");
    }
    void TearDown() override { connection_.reset(); }

    TempDir dir_;
    std::unique_ptr<Connection> connection_;
};

TEST_F(SqliteQueryTest, ValuesRoundTripByIndexAndByName) {
    const std::string polish = "Zażółć gęślą jaźń";
    // The bytes contain zeros, so the length 6 is given explicitly rather than taken from the
    // literal.
    const QByteArray bytes("\x00\x01\xff\x00zz", 6);
    {
        Query insert(*connection_, "INSERT INTO t VALUES (:name, :n, :b)");
        insert.BindText(":name", polish);
        // The value lies beyond the 32-bit range, and the name is given without the colon, which
        // the bind accepts as well.
        insert.BindInt("n", 3000000000LL);
        insert.BindBlob(":b", bytes);
        insert.Execute();
        EXPECT_EQ(insert.RowsAffected(), 1);

        // The same statement again with new values; the blob from borrowed memory.
        const std::string raw("\x10\x00\x20", 3);
        insert.BindText(":name", "second");
        insert.BindNull(":n");
        // BindBlobView reads from raw's memory, so raw must still be alive when Execute runs, as
        // it is here within the block.
        insert.BindBlobView(":b", raw.data(), raw.size());
        insert.Execute();
    }
    Query select(*connection_, "SELECT name, n, b FROM t ORDER BY rowid");
    select.Execute();
    ASSERT_TRUE(select.Next());
    EXPECT_EQ(select.Text(0), polish);
    EXPECT_EQ(select.Int("n"), 3000000000LL);
    EXPECT_EQ(select.Blob("b"), bytes);
    EXPECT_FALSE(select.IsNull(1));
    ASSERT_TRUE(select.Next());
    EXPECT_EQ(select.Text("name"), "second");
    EXPECT_TRUE(select.IsNull("n"));
    // A NULL integer reads as 0, so IsNull is the only way to tell it from a stored zero.
    EXPECT_EQ(select.Int(1), 0);
    EXPECT_EQ(select.Blob(2), QByteArray("\x10\x00\x20", 3));
    EXPECT_FALSE(select.Next());
}

TEST_F(SqliteQueryTest, ErrorsCarryTheDriversText) {
    Query insert(*connection_, "INSERT INTO t (name) VALUES (:name)");
    insert.BindText(":name", "x");
    insert.Execute();
    try {
        // Executing again with the same bound name breaks the UNIQUE constraint, and the error
        // text must carry the driver's own message.
        insert.Execute();
        FAIL() << "a second row with the same name must be refused";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("UNIQUE"), std::string::npos) << error.what();
    }
    // A statement on a missing table fails already when the Query is constructed, not at Execute.
    EXPECT_THROW(Query(*connection_, "SELECT nothing FROM nowhere"), DatabaseError);
}

TEST_F(SqliteQueryTest, BadColumnReadsThrow) {
    connection_->ExecuteDirect("INSERT INTO t VALUES ('abc', 1, NULL)");
    Query select(*connection_, "SELECT name, n FROM t");
    select.Execute();
    // Reads throw before the first Next, for text read as an integer, for an index past the two
    // selected columns, and for an unknown name.
    EXPECT_THROW(select.Text(0), DatabaseError) << "before the first row";
    ASSERT_TRUE(select.Next());
    EXPECT_THROW(select.Int(0), DatabaseError) << "'abc' is not an integer";
    EXPECT_THROW(select.Text(2), DatabaseError);
    EXPECT_THROW(select.Text("missing"), DatabaseError);
}

TEST_F(SqliteQueryTest, TransactionRollsBackUnlessCommitted) {
    {
        // Leaving the scope without Commit rolls back, so only the committed 'kept' row remains.
        Transaction transaction(*connection_);
        connection_->ExecuteDirect("INSERT INTO t (name) VALUES ('dropped')");
    }
    {
        Transaction transaction(*connection_);
        connection_->ExecuteDirect("INSERT INTO t (name) VALUES ('kept')");
        transaction.Commit();
    }
    Query select(*connection_, "SELECT name FROM t");
    select.Execute();
    ASSERT_TRUE(select.Next());
    EXPECT_EQ(select.Text(0), "kept");
    EXPECT_FALSE(select.Next());
}

// The names in t, in order.
std::vector<std::string> Names(Connection& connection) {
    Query select(connection, "SELECT name FROM t ORDER BY rowid");
    select.Execute();
    std::vector<std::string> names;
    while (select.Next()) {
        names.push_back(select.Text(0));
    }
    return names;
}

TEST_F(SqliteQueryTest, ABatchRunsEveryStatementInOrderAndStopsAtTheFirstThatFails) {
    // Statements as a T-SQL script holds them: several in one batch, a semicolon inside a text, comments, a query
    // whose rows nobody reads, blanks at the end.
    connection_->ExecuteBatch("INSERT INTO t (name) VALUES ('a;b');\n"
                              "-- a comment; with a semicolon\n"
                              "SELECT name FROM t;\n"
                              "UPDATE t SET n = 1; INSERT INTO t (name, n) VALUES ('c', 2)\n  \n");
    // The semicolon inside 'a;b' and the one in the comment do not split statements, and the
    // SELECT's unread rows do not stop the UPDATE and INSERT after it.
    EXPECT_EQ(Names(*connection_), (std::vector<std::string>{"a;b", "c"}));

    {
        Transaction transaction(*connection_);
        try {
            // 'd' is inserted, the statement on the missing table throws, and the third statement
            // is never run.
            connection_->ExecuteBatch("INSERT INTO t (name) VALUES ('d');\n"
                                      "INSERT INTO missing VALUES (1);\n"
                                      "INSERT INTO t (name) VALUES ('never')");
            ADD_FAILURE() << "the failing statement must raise";
        } catch (const DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
        }
        // What ran before the failure is inside the transaction; what follows it never ran.
        EXPECT_EQ(Names(*connection_), (std::vector<std::string>{"a;b", "c", "d"}));
    }
    // The transaction ends without Commit, so 'd' goes and the two rows from the first batch
    // remain.
    EXPECT_EQ(Names(*connection_), (std::vector<std::string>{"a;b", "c"}));  // rolled back with the transaction
    // A batch holding only blanks and a comment runs nothing and raises nothing.
    EXPECT_NO_THROW(connection_->ExecuteBatch("  -- nothing but a comment\n"));
}

TEST_F(SqliteQueryTest, FinishedResultsLetOtherConnectionsWrite) {
    connection_->ExecuteDirect("INSERT INTO t (name) VALUES ('a')");
    connection_->ExecuteDirect("INSERT INTO t (name) VALUES ('b')");
    Connection other(SqliteAt(dir_.Path() / "q.db", false));
    other.Open();

    Query partly(*connection_, "SELECT name FROM t");
    partly.Execute();
    ASSERT_TRUE(partly.Next());
    // Finish ends the statement after one row so that the other connection's insert can go
    // through.
    partly.Finish();
    other.ExecuteDirect("INSERT INTO t (name) VALUES ('c')");

    Query whole(*connection_, "SELECT name FROM t");
    whole.Execute();
    int rows = 0;
    while (whole.Next()) {
        ++rows;
    }
    // Three rows: 'a' and 'b' plus 'c', written by the other connection after the partial read was
    // finished.
    EXPECT_EQ(rows, 3);
    // With the whole result read to its end, the other connection can write again.
    other.ExecuteDirect("INSERT INTO t (name) VALUES ('d')");
}

TEST_F(SqliteQueryTest, HeldRowsLeaveTheConnectionFreeWhileTheyAreWalked) {
    connection_->ExecuteDirect("INSERT INTO t VALUES ('a', 1, NULL), ('b', NULL, x'01'), ('c', 3, NULL)");
    Connection other(SqliteAt(dir_.Path() / "q.db", false));
    other.Open();

    Query held(*connection_, "SELECT name, n FROM t ORDER BY name");
    held.Execute();
    // HoldAllRows takes the remaining rows into the query, so later reads show the table as it was
    // here: the update to 'a' and the row 'd' below are not seen.
    held.HoldAllRows();
    ASSERT_TRUE(held.Next());
    // With the driver's result still open, the other connection's write would wait for it and fail; the same
    // connection's statements run between two rows, as a library runs them.
    other.ExecuteDirect("INSERT INTO t (name) VALUES ('d')");
    connection_->ExecuteDirect("UPDATE t SET n = 10 WHERE name = 'a'");
    EXPECT_EQ(held.Text("name"), "a");
    EXPECT_EQ(held.Int(1), 1);  // the row as it was read
    ASSERT_TRUE(held.Next());
    EXPECT_TRUE(held.IsNull("n"));
    // A NULL in a held row reads as 0, the same as for a live result.
    EXPECT_EQ(held.Int("n"), 0);
    EXPECT_THROW(held.Text(2), DatabaseError);
    ASSERT_TRUE(held.Next());
    EXPECT_EQ(held.Text(0), "c");
    EXPECT_FALSE(held.Next());  // 'd' came after the rows were read
    // Past the last held row, reads throw and Next keeps returning false.
    EXPECT_THROW(held.Text(0), DatabaseError);
    EXPECT_FALSE(held.Next());

    // Executing again reads from the driver again.
    held.Execute();
    int rows = 0;
    while (held.Next()) {
        ++rows;
    }
    // Four rows: the three held before plus 'd', now read from the table.
    EXPECT_EQ(rows, 4);
}

TEST_F(SqliteQueryTest, SecondWriterWaitsForTheFirstInsteadOfFailing) {
    const fs::path file = dir_.Path() / "q.db";
    // The open transaction with an insert keeps connection_ holding the write lock until Commit.
    connection_->BeginTransaction();
    connection_->ExecuteDirect("INSERT INTO t (name) VALUES ('first')");

    std::promise<void> started;
    auto writer = std::async(std::launch::async, [&file, &started] {
        Connection other(SqliteAt(file, false));
        other.Open();
        // Signalled after Open, so the main thread waits only once the writer exists; the 300 ms
        // sleep lets the writer reach its blocked insert before the commit releases the lock.
        started.set_value();
        other.ExecuteDirect("INSERT INTO t (name) VALUES ('second')");  // blocks until the first commits
        return true;
    });
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    connection_->Commit();
    EXPECT_TRUE(writer.get());

    Query count(*connection_, "SELECT COUNT(*) FROM t");
    count.Execute();
    ASSERT_TRUE(count.Next());
    // Both inserts committed: the writer's insert waited for the lock instead of failing.
    EXPECT_EQ(count.Int(0), 2);
}

// --- Large values read in place ----------------------------------------------------------------------------------

TEST_F(SqliteQueryTest, BlobRowQueryCountsTheRowsAndHoldsTheSingleValue) {
    // The same bytes as the blob of row 'one' below.
    const std::string bytes("\x00\x01\xff\x00zz", 6);
    connection_->ExecuteDirect("INSERT INTO t VALUES ('one', 1, x'0001ff007a7a'), ('two', 2, x'02'), "
                               "('second two', 2, x'03'), ('none', 3, NULL)");
    struct Case {
        int64_t n;
        int64_t rows;
        std::string value;
    };
    // n=1 matches one row and holds its blob; n=2 matches two rows and leaves the value empty; n=9
    // matches none; n=3 finds a NULL blob, read as empty; n=1 again shows the query reruns cleanly
    // after those.
    const Case cases[] = {{1, 1, bytes}, {2, 2, ""}, {9, 0, ""}, {3, 1, ""}, {1, 1, bytes}};
    BlobRowQuery query(*connection_, "SELECT b FROM t WHERE n=:n AND name<>:name");
    // The name filter excludes none of the four rows; it only checks that a text parameter and an
    // integer parameter can be bound together.
    query.BindText(":name", "Zażółć");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        query.BindInt("n", c.n);
        EXPECT_EQ(query.ExecuteAndCount(), c.rows);
        EXPECT_EQ(std::string(query.Value().begin(), query.Value().end()), c.value);
    }
    BlobRowQuery bad(*connection_, "SELECT b FROM t WHERE name=:name");
    // Binding a name the statement does not have throws, and preparing on a missing table throws
    // in the constructor.
    EXPECT_THROW(bad.BindText(":other", "x"), DatabaseError);
    EXPECT_THROW(BlobRowQuery(*connection_, "SELECT b FROM nowhere"), DatabaseError);
}

TEST_F(SqliteQueryTest, BlobRowQueryReadsALargeValueWithoutACopy) {
    // 96 MiB: read through Qt (a copy beside SQLite's own) the process would grow by about twice that.
    const int64_t size = int64_t(96) << 20;
    {
        std::string big(size_t(size), 'a');
        // The last byte differs from the rest, so checking it proves the value was read to its
        // end.
        big.back() = 0x5A;
        Query insert(*connection_, "INSERT INTO t VALUES ('big', 0, :b)");
        insert.BindBlobView(":b", big.data(), big.size());
        insert.Execute();
    }
    const fs::path file = dir_.Path() / "q.db";
    // The read runs in a new connection inside the lambda given to PeakMemoryOfChild; the growth
    // must be non-negative and below size + size/4 = 125,829,120 bytes, under the roughly twice
    // the value's size that an extra copy would cost.
    const int64_t grown = fixtures::PeakMemoryOfChild([&] {
        Connection connection(SqliteAt(file, false));
        connection.Open();
        BlobRowQuery query(connection, "SELECT b FROM t WHERE name='big'");
        return query.ExecuteAndCount() == 1 && int64_t(query.Value().size()) == size &&
               query.Value()[size_t(size) - 1] == 0x5A;
    });
    ASSERT_GE(grown, 0);
    EXPECT_LT(grown, size + size / 4);
}

}  // namespace
}  // namespace revanto
