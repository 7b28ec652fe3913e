#pragma once
// Database connections and statements over Qt SQL: SQL Server through ODBC, SQLite for the embedded default.
//
// Qt's rule for connections holds here: a Connection is bound to the thread that first opens it, and it and its
// queries are used on that thread only (a use from another thread throws DatabaseError). Every Query must be
// destroyed before its Connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <QByteArray>
#include <QVariant>

class QSqlDatabase;
class QSqlQuery;
struct sqlite3_stmt;

namespace revanto {

// A failed database operation; the text is the driver's own (database text and driver text).
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class DatabaseKind { SqlServer, Sqlite };

inline constexpr const char* kDefaultOdbcDriver = "ODBC Driver 18 for SQL Server";

struct DatabaseSettings {
    DatabaseKind Kind = DatabaseKind::SqlServer;
    std::string Host;          // SQL Server: the server, e.g. "srv\\KORVENA" or "10.0.0.5,1433"
    std::string DatabaseName;  // SQL Server: the database; SQLite: the path of the database file
    std::string User;
    std::string Password;          // never logged or shown
    bool IntegratedLogin = false;  // SQL Server: the operating system's login; User and Password are ignored
    std::string OdbcDriver = kDefaultOdbcDriver;
    // SQL Server: the driver's Encrypt and TrustServerCertificate attributes ("yes", "no", "strict", ...), passed
    // as they are; empty leaves the driver's default (version 18 of Microsoft's driver encrypts and checks the
    // server's certificate, which most servers of a company's own network cannot pass).
    std::string OdbcEncrypt;
    std::string OdbcTrustServerCertificate;
    bool CreateIfMissing = false;  // SQLite: create a missing file (schema set-up); otherwise a missing file fails
};

// The ODBC connection string for SQL Server settings. Every value is enclosed in braces with "}" doubled, so no
// value (a password with ";" or "}") can add or change attributes. Holds the password: never log it.
std::string BuildOdbcConnectionString(const DatabaseSettings& settings);

// A description for logs and messages: "host/database" or the SQLite file; never the user's password.
std::string DescribeDatabase(const DatabaseSettings& settings);

class Connection {
public:
    explicit Connection(DatabaseSettings settings);
    // Closes the connection and removes it from Qt's registry.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const DatabaseSettings& Settings() const { return settings_; }
    DatabaseKind Kind() const { return settings_.Kind; }

    // Opens the connection on the calling thread (nothing when already open). SQL Server connections then read
    // uncommitted data; SQLite connections wait up to 10 seconds for a lock held by another process.
    // Throws DatabaseError with the driver's text.
    void Open();
    bool IsOpen() const;
    // Closes the connection; a later Open on the same thread opens it again.
    void Close();

    // Runs one statement without parameters or rows (set-up scripts, session options). Throws DatabaseError.
    void ExecuteDirect(std::string_view sql);
    // Runs a batch of statements without parameters (a script's text between two "GO" lines), in order, inside
    // whatever transaction is open: on SQL Server as one batch, as the server runs it; on SQLite, whose driver takes
    // one statement at a time, statement after statement, stopping at the first that fails. Rows a statement
    // returns are read and dropped. Throws DatabaseError with the failing statement's error.
    void ExecuteBatch(std::string_view sql);

    // Transactions; each throws DatabaseError when the driver refuses.
    void BeginTransaction();
    void Commit();
    void Rollback();

private:
    friend class Query;
    friend class BlobRowQuery;
    // The open Qt connection, checked for the calling thread; throws DatabaseError.
    QSqlDatabase& Handle();

    DatabaseSettings settings_;
    std::string name_;  // unique name in Qt's connection registry
    std::thread::id thread_;
    std::unique_ptr<QSqlDatabase> db_;  // created on the first Open
};

// Rolls back on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void Commit();
    void Rollback();

private:
    Connection& connection_;
    bool active_ = true;
};

// One prepared statement with named parameters (":name"). Bind values, Execute, then walk rows with Next.
// A statement may be executed again with new values.
class Query {
public:
    // Prepares the statement; throws DatabaseError when the connection is not open or the driver refuses it.
    Query(Connection& connection, std::string_view sql);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Parameter names are written with or without the leading colon. Every parameter must be bound before
    // Execute; a value stays bound for later executions until bound again.
    void BindText(std::string_view name, std::string_view value);
    void BindInt(std::string_view name, int64_t value);
    // Binds a binary value; the array is shared, not copied.
    void BindBlob(std::string_view name, const QByteArray& value);
    // Binds a binary value without copying it: the bytes must stay alive and unchanged until Execute returns.
    void BindBlobView(std::string_view name, const void* data, size_t size);
    // Binds NULL of integer type.
    void BindNull(std::string_view name);

    // Runs the statement; throws DatabaseError with the driver's text.
    void Execute();
    // Reads every row of the result the last Execute gave into this object and releases the driver's result, so
    // the connection is free for other statements while the rows are walked with Next (a half-read forward-only
    // result keeps a SQL Server connection busy). Throws DatabaseError on a failed fetch and when the rows hold
    // more than kMaxHeldResultBytes of values.
    void HoldAllRows();
    static constexpr size_t kMaxHeldResultBytes = size_t(256) << 20;
    // Moves to the next row of the result; false after the last, and the result is then released.
    bool Next();
    // Releases the result before its end. An unfinished result keeps the database's read lock (SQLite: another
    // connection cannot commit a write) until Finish, the next Execute or the destruction of the query.
    void Finish();
    // Rows changed by the last data-changing statement (-1 when the driver cannot tell).
    int64_t RowsAffected() const;

    // Column values of the current row, by index from 0 or by name. Text is UTF-8; NULL reads as "" or 0.
    // Int throws DatabaseError when the value is not an integer; an unknown column throws too.
    bool IsNull(int column) const;
    std::string Text(int column) const;
    int64_t Int(int column) const;
    QByteArray Blob(int column) const;
    int ColumnIndex(std::string_view name) const;
    bool IsNull(std::string_view column) const { return IsNull(ColumnIndex(column)); }
    std::string Text(std::string_view column) const { return Text(ColumnIndex(column)); }
    int64_t Int(std::string_view column) const { return Int(ColumnIndex(column)); }
    QByteArray Blob(std::string_view column) const { return Blob(ColumnIndex(column)); }

    const std::string& Sql() const { return sql_; }

private:
    void CheckColumn(int column) const;
    // The value in the current row, from the driver or from the held rows.
    QVariant Value(int column) const;

    std::string sql_;
    std::unique_ptr<QSqlQuery> query_;
    // Rows held by HoldAllRows: the column names, the rows, and the current one (-1 before the first).
    struct HeldRows;
    std::unique_ptr<HeldRows> held_;
};

// A statement whose rows hold one binary value each (column 0), for values too large to copy lightly (a package
// of hundreds of megabytes). On SQLite the value of the single row is read where SQLite keeps it, without a copy;
// other drivers hand it over once, as Query::Blob does. Named parameters as in Query. Used on the connection's
// thread only, and destroyed before the connection.
class BlobRowQuery {
public:
    // Prepares the statement; throws DatabaseError when the connection is not open or the driver refuses it.
    BlobRowQuery(Connection& connection, std::string_view sql);
    ~BlobRowQuery();
    BlobRowQuery(const BlobRowQuery&) = delete;
    BlobRowQuery& operator=(const BlobRowQuery&) = delete;

    void BindText(std::string_view name, std::string_view value);
    void BindInt(std::string_view name, int64_t value);

    // Runs the statement and counts its rows; when there is exactly one, its value is held for Value. (On SQLite the
    // single row is read a second time to hold it: counting the rows would otherwise need a copy of the first.)
    // Throws DatabaseError.
    int64_t ExecuteAndCount();
    // The value of the single row (empty for NULL); valid until the next Bind, ExecuteAndCount or the destruction.
    std::span<const uint8_t> Value() const;

private:
    // Lets go of the value held (SQLite: the statement is reset).
    void Release();

    std::string sql_;
    sqlite3_stmt* statement_ = nullptr;  // SQLite: the statement on SQLite's own handle
    std::unique_ptr<Query> query_;       // other drivers
    QByteArray held_;                    // other drivers: the single row's value
    std::span<const uint8_t> value_;
};

}  // namespace revanto
