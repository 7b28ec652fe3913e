/*
 * Opens Qt SQL connections to SQL Server through ODBC or to a SQLite file, and runs statements,
 * transactions and prepared queries on them. Connection::Open registers a QSqlDatabase under a
 * process-unique name and records the opening thread. Every later use goes through Handle, which
 * rejects a connection that was never opened and any thread but that one. Query wraps a
 * forward-only QSqlQuery and can copy its whole result into HeldRows so the driver's result is
 * freed early. BlobRowQuery hands SQLite statements straight to the sqlite3 handle behind Qt's
 * driver and passes every other kind to a Query.
 */
#include "platform/database.h"

#include <atomic>

#include <sqlite3.h>

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <cstddef>
#include <vector>

namespace revanto {

namespace {

// The explicit length lets a string_view that is not null-terminated convert, and it keeps
// embedded NUL bytes.
QString ToQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// An empty driver text is replaced, so a DatabaseError never carries an empty message.
std::string ErrorText(const QSqlError& error) {
    std::string text = error.text().toStdString();
    return text.empty() ? std::string("database error") : text;
}

// An ODBC attribute value in braces, "}" doubled: "pa;ss}" gives "{pa;ss}}}".
std::string Braced(const std::string& value) {
    std::string out = "{";
    for (char c : value) {
        out += c;
        // Doubling "}" keeps the value inside one braced attribute, so a ";" or "}" in it cannot
        // start a new attribute.
        if (c == '}') {
            out += '}';
        }
    }
    out += '}';
    return out;
}

// SQLite's URI form of a file path, so "mode=rw" can forbid creating a missing file. "%", "?" and "#" would end
// or change the path part; everything else stays as it is.
std::string SqliteUri(const std::string& path, bool create) {
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static const char kHex[] = "0123456789ABCDEF";
            uri += '%';
            // High nibble first, then low: "?" (0x3F) becomes "%3F", and "%" (0x25) becomes "%25".
            uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            uri += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            uri += c;
        }
    }
    // The query part comes after the escaped path, so a path "/d/a?b.db" opened without create
    // gives "file:/d/a%3Fb.db?mode=rw".
    uri += create ? "?mode=rwc" : "?mode=rw";
    return uri;
}

// "id" and ":id" both give ":id", the form both QSqlQuery and sqlite3_bind_parameter_index look
// up.
QString ParameterName(std::string_view name) {
    QString q = ToQString(name);
    if (!q.startsWith(QLatin1Char(':'))) {
        q.prepend(QLatin1Char(':'));
    }
    return q;
}

// SQLite's own handle of an open QSQLITE connection: Qt's driver is built on the system's SQLite, the library linked
// here, so the handle may be used directly.
sqlite3* SqliteHandle(QSqlDatabase& db) {
    const QVariant handle = db.driver()->handle();
    // The type name is checked before the cast below, so a driver reporting any other handle type
    // throws instead of being misread.
    if (!handle.isValid() || std::string_view(handle.typeName()) != "sqlite3*") {
        throw DatabaseError("The SQLite connection does not expose its handle");
    }
    // The variant stores the sqlite3 pointer itself, so constData points at that pointer; it is
    // null once the driver has closed the file.
    sqlite3* raw = *static_cast<sqlite3* const*>(handle.constData());
    if (raw == nullptr) {
        throw DatabaseError("The SQLite connection is not open");
    }
    return raw;
}

std::string NextConnectionName() {
    // The counter is atomic, so connections created on different threads still get distinct names;
    // the first is "revanto_db_1", and names are not reused.
    static std::atomic<uint64_t> counter{0};
    return "revanto_db_" + std::to_string(++counter);
}

}  // namespace

std::string BuildOdbcConnectionString(const DatabaseSettings& settings) {
    // An empty OdbcDriver falls back to the default rather than producing "DRIVER={}".
    const std::string driver = settings.OdbcDriver.empty() ? std::string(kDefaultOdbcDriver) : settings.OdbcDriver;
    std::string text =
        "DRIVER=" + Braced(driver) + ";SERVER=" + Braced(settings.Host) + ";DATABASE=" + Braced(settings.DatabaseName);
    // Example: Host "srv", DatabaseName "db", User "u", Password "p}" give
    // "DRIVER={…};SERVER={srv};DATABASE={db};UID={u};PWD={p}}}". With IntegratedLogin the user and
    // password are left out entirely.
    if (settings.IntegratedLogin) {
        text += ";Trusted_Connection=yes";
    } else {
        text += ";UID=" + Braced(settings.User) + ";PWD=" + Braced(settings.Password);
    }
    // Encrypt and TrustServerCertificate are added only when set, leaving the driver's default
    // otherwise.
    if (!settings.OdbcEncrypt.empty()) {
        text += ";Encrypt=" + Braced(settings.OdbcEncrypt);
    }
    if (!settings.OdbcTrustServerCertificate.empty()) {
        text += ";TrustServerCertificate=" + Braced(settings.OdbcTrustServerCertificate);
    }
    return text;
}

std::string DescribeDatabase(const DatabaseSettings& settings) {
    // Built from host and database name only, so neither the user nor the password can reach a log
    // through it.
    if (settings.Kind == DatabaseKind::Sqlite) {
        return "sqlite:" + settings.DatabaseName;
    }
    return "mssql:" + settings.Host + "/" + settings.DatabaseName;
}

// --- Connection -----------------------------------------------------------------------------------------------

Connection::Connection(DatabaseSettings settings) : settings_(std::move(settings)), name_(NextConnectionName()) {}

Connection::~Connection() {
    if (!db_) {
        return;
    }
    // Nothing is registered before the first Open, which is why an unopened Connection returns
    // early above.
    db_->close();
    db_.reset();  // the last copy must be gone before Qt forgets the connection
    QSqlDatabase::removeDatabase(QString::fromStdString(name_));
}

QSqlDatabase& Connection::Handle() {
    if (!db_) {
        throw DatabaseError("Connection is not open");
    }
    // thread_ is set once, when db_ is created, so the thread of the first Open owns the
    // connection for every later call, including reopening after Close.
    if (std::this_thread::get_id() != thread_) {
        throw DatabaseError("Connection used on a thread other than the one that opened it");
    }
    return *db_;
}

void Connection::Open() {
    // A reopen goes through Handle, so reopening from another thread throws. An already open
    // connection returns without re-running the SQL Server session statement.
    if (db_) {
        QSqlDatabase& db = Handle();
        if (db.isOpen()) {
            return;
        }
    } else {
        const bool sqlite = settings_.Kind == DatabaseKind::Sqlite;
        const QString driver = sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QODBC");
        // The check comes before addDatabase, so a missing driver leaves nothing registered and
        // db_ still empty.
        if (!QSqlDatabase::isDriverAvailable(driver)) {
            throw DatabaseError("Qt SQL driver " + driver.toStdString() + " is not available");
        }
        QString databaseName;
        QString options;
        if (sqlite) {
            databaseName = QString::fromStdString(SqliteUri(settings_.DatabaseName, settings_.CreateIfMissing));
            // Workstations sharing one file wait for each other's writes instead of failing at once.
            options = QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=10000");
        } else {
            // User and password travel inside the braced connection string; given to Qt separately they would be
            // appended unquoted.
            databaseName = QString::fromStdString(BuildOdbcConnectionString(settings_));
            // Qt's ODBC driver takes any connection string holding ".dsn" for the name of a file DSN, so such a
            // host, database, user or password could never connect; say so rather than fail obscurely.
            if (databaseName.contains(QStringLiteral(".dsn"), Qt::CaseInsensitive)) {
                throw DatabaseError(
                    "The text \".dsn\" in a server, database, user or password cannot be passed to "
                    "the ODBC driver");
            }
            options = QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=15");
        }
        // If the open below fails, db_ stays created; a later Open skips this branch and retries
        // with the same name and options.
        db_ = std::make_unique<QSqlDatabase>(QSqlDatabase::addDatabase(driver, QString::fromStdString(name_)));
        thread_ = std::this_thread::get_id();
        db_->setDatabaseName(databaseName);
        db_->setConnectOptions(options);
    }
    if (!db_->open()) {
        const std::string text = ErrorText(db_->lastError());
        // Closing after a failed open keeps IsOpen false, so the next Open tries the whole
        // sequence again.
        db_->close();
        throw DatabaseError(text);
    }
    if (settings_.Kind == DatabaseKind::SqlServer) {
        // Every connection of the updater reads uncommitted data, so it never waits on a product's transaction.
        QSqlQuery query(*db_);
        // Run after every successful open, including a reopen after Close, since the isolation
        // level belongs to the session. A failure closes the connection so it is not left open in
        // the default level.
        if (!query.exec(QStringLiteral("SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"))) {
            const std::string text = ErrorText(query.lastError());
            query.finish();
            db_->close();
            throw DatabaseError(text);
        }
    }
}

bool Connection::IsOpen() const {
    // Does not go through Handle, so it never throws and works from any thread.
    return db_ && db_->isOpen();
}

void Connection::Close() {
    if (db_) {
        // Before the first Open this does nothing. After it, a call from another thread throws
        // through Handle.
        Handle().close();
    }
}

void Connection::ExecuteDirect(std::string_view sql) {
    // Handle does not check that the connection is open; on a closed one, exec fails and the
    // driver's error is thrown.
    QSqlDatabase& db = Handle();
    QSqlQuery query(db);
    if (!query.exec(ToQString(sql))) {
        throw DatabaseError(ErrorText(query.lastError()));
    }
}

void Connection::ExecuteBatch(std::string_view sql) {
    if (Kind() != DatabaseKind::Sqlite) {
        ExecuteDirect(sql);
        return;
    }
    QSqlDatabase& db = Handle();
    if (!db.isOpen()) {
        throw DatabaseError("Connection is not open");
    }
    sqlite3* handle = SqliteHandle(db);
    // Each prepare compiles only the first statement in [next, end) and sets tail just past it.
    // For "CREATE TABLE a(x); INSERT INTO a VALUES(1);" the first pass runs the CREATE and the
    // second starts at " INSERT…".
    const char* next = sql.data();
    const char* const end = sql.data() + sql.size();
    while (next < end) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(handle, next, static_cast<int>(end - next), &statement, &tail) != SQLITE_OK) {
            // Statements already run by earlier passes stay done; only an enclosing transaction's
            // rollback undoes them.
            throw DatabaseError(sqlite3_errmsg(handle));
        }
        // A stretch of blanks or comments prepares to no statement at all.
        if (statement != nullptr) {
            int rc;
            // Rows are stepped through and discarded; only the final code tells success from
            // failure.
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            }
            if (rc != SQLITE_DONE) {
                const std::string error = sqlite3_errmsg(handle);
                // The message is copied before finalize, because finalizing can replace the
                // connection's error text.
                sqlite3_finalize(statement);
                throw DatabaseError(error);
            }
            sqlite3_finalize(statement);
        }
        // A tail that does not move forward would repeat the same text forever, so the loop ends
        // there.
        if (tail == nullptr || tail <= next) {
            break;
        }
        next = tail;
    }
}

void Connection::BeginTransaction() {
    QSqlDatabase& db = Handle();
    if (!db.transaction()) {
        throw DatabaseError(ErrorText(db.lastError()));
    }
}

void Connection::Commit() {
    QSqlDatabase& db = Handle();
    if (!db.commit()) {
        throw DatabaseError(ErrorText(db.lastError()));
    }
}

void Connection::Rollback() {
    QSqlDatabase& db = Handle();
    if (!db.rollback()) {
        throw DatabaseError(ErrorText(db.lastError()));
    }
}

// --- Transaction ----------------------------------------------------------------------------------------------

Transaction::Transaction(Connection& connection) : connection_(connection) {
    // If beginning throws, the constructor fails and no destructor runs, so no rollback is
    // attempted for a transaction that never began.
    connection_.BeginTransaction();
}

Transaction::~Transaction() {
    // Set to false by Commit or Rollback, so only an unfinished transaction is rolled back here.
    if (active_) {
        try {
            connection_.Rollback();
        } catch (const DatabaseError&) {
            // Nothing more can be done while unwinding; the server drops the transaction with the connection.
        }
    }
}

void Transaction::Commit() {
    // Cleared before committing, so a commit that throws is not followed by a rollback from the
    // destructor; the error reaches the caller.
    active_ = false;
    connection_.Commit();
}

void Transaction::Rollback() {
    active_ = false;
    connection_.Rollback();
}

// --- Query ----------------------------------------------------------------------------------------------------

Query::Query(Connection& connection, std::string_view sql) : sql_(sql) {
    // Handle rejects the wrong thread and an unopened connection; a closed one is caught just
    // after.
    QSqlDatabase& db = connection.Handle();
    if (!db.isOpen()) {
        throw DatabaseError("Connection is not open");
    }
    query_ = std::make_unique<QSqlQuery>(db);
    // Rows are read once, in order; a forward-only result does not keep every row (and its blobs) in memory.
    query_->setForwardOnly(true);
    if (!query_->prepare(ToQString(sql))) {
        throw DatabaseError(ErrorText(query_->lastError()));
    }
}

struct Query::HeldRows {
    // record supplies column names and count to ColumnIndex and CheckColumn after the driver's
    // result is released. current equals rows.size() once Next has passed the end.
    QSqlRecord record;
    std::vector<std::vector<QVariant>> rows;
    ptrdiff_t current = -1;
};

Query::~Query() = default;

void Query::BindText(std::string_view name, std::string_view value) {
    // fromUtf8 builds a new QString, so the caller's bytes need not outlive this call.
    query_->bindValue(ParameterName(name), ToQString(value));
}

void Query::BindInt(std::string_view name, int64_t value) {
    // Values that fit are bound as 32-bit integers, the width of the tables' int columns.
    if (value >= INT32_MIN && value <= INT32_MAX) {
        query_->bindValue(ParameterName(name), QVariant(static_cast<int>(value)));
    } else {
        query_->bindValue(ParameterName(name), QVariant(static_cast<qlonglong>(value)));
    }
}

void Query::BindBlob(std::string_view name, const QByteArray& value) {
    query_->bindValue(ParameterName(name), QVariant(value), QSql::In | QSql::Binary);
}

void Query::BindBlobView(std::string_view name, const void* data, size_t size) {
    BindBlob(name, QByteArray::fromRawData(static_cast<const char*>(data), static_cast<qsizetype>(size)));
}

void Query::BindNull(std::string_view name) {
    // A null QVariant typed int, so the driver sees an integer NULL rather than an untyped one.
    query_->bindValue(ParameterName(name), QVariant(QMetaType::fromType<int>()));
}

void Query::Execute() {
    // Held rows from the previous run are dropped, so Next and Value read the new result.
    held_.reset();
    if (!query_->exec()) {
        throw DatabaseError(ErrorText(query_->lastError()));
    }
}

namespace {

// About what a value takes in memory, for the bound on held rows.
size_t HeldSize(const QVariant& value) {
    // Example: a 10-character string counts sizeof(QVariant) + 20 bytes; numbers and other types
    // count only the variant.
    switch (value.typeId()) {
        case QMetaType::QString:
            return sizeof(QVariant) + static_cast<size_t>(value.toString().size()) * sizeof(QChar);
        case QMetaType::QByteArray:
            return sizeof(QVariant) + static_cast<size_t>(value.toByteArray().size());
        default:
            return sizeof(QVariant);
    }
}

}  // namespace

void Query::HoldAllRows() {
    auto held = std::make_unique<HeldRows>();
    held->record = query_->record();
    const int columns = held->record.count();
    size_t bytes = 0;
    // The running total is checked after each full row, so the limit can be passed by at most one
    // row before the throw.
    while (query_->next()) {
        std::vector<QVariant>& row = held->rows.emplace_back();
        row.reserve(static_cast<size_t>(columns));
        for (int column = 0; column < columns; ++column) {
            row.push_back(query_->value(column));
            bytes += HeldSize(row.back());
        }
        if (bytes > kMaxHeldResultBytes) {
            query_->finish();
            // kMaxHeldResultBytes >> 20 turns the 268435456-byte limit into the "256" of the
            // message.
            throw DatabaseError("The result is too large to hold (over " +
                                std::to_string(kMaxHeldResultBytes >> 20) + " MiB)");
        }
    }
    // next() returning false means either the end or a failed fetch; only the error tells them
    // apart.
    if (query_->lastError().isValid()) {
        throw DatabaseError(ErrorText(query_->lastError()));
    }
    query_->finish();
    // held_ is set only after the full read and finish, so a throw above leaves the query without
    // held rows.
    held_ = std::move(held);
}

bool Query::Next() {
    if (held_) {
        // Example with two held rows: current goes -1→0 (true), 0→1 (true), then is set to 2
        // (false), where CheckColumn reports no current row.
        if (held_->current + 1 < static_cast<ptrdiff_t>(held_->rows.size())) {
            ++held_->current;
            return true;
        }
        held_->current = static_cast<ptrdiff_t>(held_->rows.size());
        return false;
    }
    if (query_->next()) {
        return true;
    }
    // The end of the rows and a failed fetch look alike; only the error tells them apart.
    if (query_->lastError().isValid()) {
        throw DatabaseError(ErrorText(query_->lastError()));
    }
    // Finishing at the end releases the result and its read lock without waiting for Finish or
    // destruction.
    query_->finish();
    return false;
}

void Query::Finish() {
    held_.reset();
    query_->finish();
}

int64_t Query::RowsAffected() const {
    return query_->numRowsAffected();
}

void Query::CheckColumn(int column) const {
    // The row test uses the held index when rows are held, and otherwise the driver's own
    // position.
    const bool onRow = held_ ? held_->current >= 0 && held_->current < static_cast<ptrdiff_t>(held_->rows.size())
                             : query_->isValid();
    if (!onRow) {
        throw DatabaseError("No current row");
    }
    const int columns = held_ ? held_->record.count() : query_->record().count();
    if (column < 0 || column >= columns) {
        throw DatabaseError("Column " + std::to_string(column) + " is out of range");
    }
}

QVariant Query::Value(int column) const {
    CheckColumn(column);
    if (held_) {
        // Returns a copy of the held QVariant; the held rows are not changed by reading.
        return held_->rows[static_cast<size_t>(held_->current)][static_cast<size_t>(column)];
    }
    return query_->value(column);
}

bool Query::IsNull(int column) const {
    return Value(column).isNull();
}

std::string Query::Text(int column) const {
    return Value(column).toString().toStdString();
}

int64_t Query::Int(int column) const {
    const QVariant value = Value(column);
    // NULL reads as 0. Text such as "12" converts, while text like "abc" fails the conversion and
    // throws.
    if (value.isNull()) {
        return 0;
    }
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    if (!ok) {
        throw DatabaseError("Column " + std::to_string(column) +
                            " is not an integer: " + value.toString().toStdString());
    }
    return number;
}

QByteArray Query::Blob(int column) const {
    return Value(column).toByteArray();
}

int Query::ColumnIndex(std::string_view name) const {
    // Held rows keep their own record because the driver's record is gone after finish.
    const int index = (held_ ? held_->record : query_->record()).indexOf(ToQString(name));
    if (index < 0) {
        throw DatabaseError("Unknown column " + std::string(name));
    }
    return index;
}

// --- BlobRowQuery ---------------------------------------------------------------------------------------------

BlobRowQuery::BlobRowQuery(Connection& connection, std::string_view sql) : sql_(sql) {
    // Other drivers go entirely through a Query; statement_ then stays null, and sqlite3_finalize
    // on null does nothing.
    if (connection.Kind() != DatabaseKind::Sqlite) {
        query_ = std::make_unique<Query>(connection, sql);
        return;
    }
    QSqlDatabase& db = connection.Handle();
    if (!db.isOpen()) {
        throw DatabaseError("Connection is not open");
    }
    sqlite3* handle = SqliteHandle(db);
    // sql_ is used rather than the view because c_str() is null-terminated. Only the first
    // statement of the text is compiled, since the tail is not asked for.
    if (sqlite3_prepare_v2(handle, sql_.c_str(), static_cast<int>(sql_.size()), &statement_, nullptr) != SQLITE_OK) {
        throw DatabaseError(sqlite3_errmsg(handle));
    }
}

BlobRowQuery::~BlobRowQuery() {
    sqlite3_finalize(statement_);
}

namespace {

int SqliteParameter(sqlite3_stmt* statement, std::string_view name) {
    const std::string text = ParameterName(name).toStdString();
    // The name must carry its ":" prefix, which ParameterName adds; 0 means the statement has no
    // such parameter.
    const int index = sqlite3_bind_parameter_index(statement, text.c_str());
    if (index == 0) {
        throw DatabaseError("Unknown parameter " + text);
    }
    return index;
}

void CheckSqlite(sqlite3_stmt* statement, int rc) {
    if (rc != SQLITE_OK) {
        // The message comes from the statement's own connection via sqlite3_db_handle.
        throw DatabaseError(sqlite3_errmsg(sqlite3_db_handle(statement)));
    }
}

}  // namespace

void BlobRowQuery::BindText(std::string_view name, std::string_view value) {
    if (query_) {
        query_->BindText(name, value);
        return;
    }
    // Release resets the statement first, since values can only be bound to a statement that is
    // not running. SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end after this
    // call.
    Release();
    CheckSqlite(statement_, sqlite3_bind_text64(statement_, SqliteParameter(statement_, name), value.data(),
                                                value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void BlobRowQuery::BindInt(std::string_view name, int64_t value) {
    if (query_) {
        query_->BindInt(name, value);
        return;
    }
    Release();
    CheckSqlite(statement_, sqlite3_bind_int64(statement_, SqliteParameter(statement_, name), value));
}

int64_t BlobRowQuery::ExecuteAndCount() {
    Release();
    if (query_) {
        query_->Execute();
        int64_t rows = 0;
        while (query_->Next()) {
            // Only the first row's value is copied; further rows are just counted. When there is
            // not exactly one row, held_ is cleared and value_ stays empty from Release.
            if (++rows == 1) {
                held_ = query_->Blob(0);
            }
        }
        if (rows == 1) {
            value_ = {reinterpret_cast<const uint8_t*>(held_.constData()), static_cast<size_t>(held_.size())};
        } else {
            held_.clear();
        }
        return rows;
    }
    const auto step = [this] {
        const int rc = sqlite3_step(statement_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            const std::string text = sqlite3_errmsg(sqlite3_db_handle(statement_));
            // Resetting before the throw leaves the statement ready to be bound and run again.
            sqlite3_reset(statement_);
            throw DatabaseError(text);
        }
        return rc == SQLITE_ROW;
    };
    sqlite3_reset(statement_);
    int64_t rows = 0;
    while (step()) {
        ++rows;
    }
    // The counting run is reset so the next step starts a fresh run, which is read for the single
    // value.
    sqlite3_reset(statement_);
    if (rows != 1) {
        return rows;
    }
    if (!step()) {
        return 0;  // the row went away meanwhile
    }
    // The pointer belongs to SQLite and stays valid only while the statement stays on this row.
    // That is why it is not reset here, and why Release resets it.
    const void* data = sqlite3_column_blob(statement_, 0);
    const int size = sqlite3_column_bytes(statement_, 0);
    // A null pointer means NULL or empty unless the connection reports out of memory, which is the
    // only case that throws.
    if (data == nullptr && sqlite3_errcode(sqlite3_db_handle(statement_)) == SQLITE_NOMEM) {
        throw DatabaseError(sqlite3_errmsg(sqlite3_db_handle(statement_)));
    }
    // A null pointer gives an empty span with size 0.
    value_ = {static_cast<const uint8_t*>(data), data == nullptr ? 0 : static_cast<size_t>(size)};
    return 1;
}

void BlobRowQuery::Release() {
    // value_ is cleared before the reset, because the reset invalidates the bytes it points to.
    value_ = {};
    held_.clear();
    if (statement_ != nullptr) {
        sqlite3_reset(statement_);  // a statement takes new values only when it is not running
    }
}

std::span<const uint8_t> BlobRowQuery::Value() const {
    // Returns the span set by the last ExecuteAndCount; it is empty unless exactly one row was
    // found.
    return value_;
}

}  // namespace revanto
