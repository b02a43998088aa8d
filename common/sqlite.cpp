/*
 * Wraps SQLite connections, prepared statements and transactions in RAII owners that turn every
 * failure into DatabaseError. A Statement keeps a pointer to its Database and reads that
 * connection's error messages, so the Database must outlive it. Transaction issues BEGIN on
 * construction and ROLLBACK in its destructor unless commit succeeded. Database::run combines
 * prepare, bind_all and execute.
 */
#include "sqlite.h"

#include <sqlite3.h>

namespace qb::sql {

namespace {
[[noreturn]] void raise_from(sqlite3* db, int code) {
    // Without a connection, only the generic text for the code is available.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    throw DatabaseError(message, code);
}
}  // namespace

Database::Database(const std::string& path, bool create) {
    // NOMUTEX turns off SQLite's per-connection locking, so one connection must not be used by two
    // threads at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (create) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails; the message is taken from
        // that handle before it is closed.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DatabaseError(message, rc);
    }
    // Extended result codes make DatabaseError::code() carry the detailed code, not only the
    // primary one.
    sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() { close(); }

// The moved-from object holds null, so its destructor and close do nothing.
Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void Database::close() {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void Database::raise(int code) const { raise_from(db_, code); }

void Database::exec(std::string_view sql) {
    if (!db_) throw DatabaseError("database is closed", SQLITE_MISUSE);
    // The copy supplies the terminating NUL that sqlite3_exec needs and a string_view does not
    // guarantee.
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // The message that sqlite3_exec allocated is copied out before it is freed with
        // sqlite3_free.
        std::string message = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw DatabaseError(message, rc);
    }
}

Statement Database::prepare(std::string_view sql) { return Statement(*this, sql); }

void Database::busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
    if (!db.handle()) throw DatabaseError("database is closed", SQLITE_MISUSE);
    // Only the first statement in sql is compiled; any text after it is ignored.
    int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) db.raise(rc);
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// The source's stmt_ is nulled, so only this object finalizes the statement.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Turns a failed bind, such as an out-of-range index, into DatabaseError carrying the connection's
// message.
#define QB_CHECK_BIND(call)                  \
    do {                                     \
        int rc_ = (call);                    \
        if (rc_ != SQLITE_OK) db_->raise(rc_); \
    } while (0)

Statement& Statement::bind(int index, std::int64_t value) {
    QB_CHECK_BIND(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    QB_CHECK_BIND(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view can go away before step runs.
    QB_CHECK_BIND(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, Null) {
    QB_CHECK_BIND(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind(index, null);
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    QB_CHECK_BIND(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
    return *this;
}

#undef QB_CHECK_BIND

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Reset so that the statement can be reused; the error stays on the connection.
    std::string message = sqlite3_errmsg(db_->handle());
    sqlite3_reset(stmt_);
    throw DatabaseError(message, rc);
}

int Statement::execute() {
    while (step()) {
    }
    // This is the change count of the most recent INSERT, UPDATE or DELETE on the connection;
    // after a statement that changes nothing, it still reports the earlier statement's count.
    return sqlite3_changes(db_->handle());
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // Clearing the bindings makes every parameter NULL again, so values from the previous use
    // cannot carry over.
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_index(std::string_view name) const {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
        // The first column whose name matches exactly wins, so duplicate names resolve to the
        // leftmost column.
        if (name == sqlite3_column_name(stmt_, i)) return i;
    }
    throw DatabaseError("no such column: " + std::string(name), SQLITE_ERROR);
}

std::string Statement::column_name(int index) const { return sqlite3_column_name(stmt_, index); }

bool Statement::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t Statement::int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::real(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::text(int index) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    // A NULL column yields an empty string, so text alone cannot tell NULL from ""; optional_text
    // can.
    return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string_view Statement::text_view(int index) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    return data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

std::optional<std::string> Statement::optional_text(int index) const {
    if (is_null(index)) return std::nullopt;
    return text(index);
}

Transaction::Transaction(Database& db, Mode mode) : db_(db) {
    switch (mode) {
        case Mode::Deferred: db_.exec("BEGIN DEFERRED"); break;
        case Mode::Immediate: db_.exec("BEGIN IMMEDIATE"); break;
        case Mode::Exclusive: db_.exec("BEGIN EXCLUSIVE"); break;
    }
}

Transaction::~Transaction() {
    // Nothing is rolled back after a successful commit or once the database has been closed.
    if (!done_ && db_.handle()) {
        // Nothing useful can be done with a failed rollback in a destructor.
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    // done_ is set only after COMMIT succeeds, so when COMMIT throws, the destructor still rolls
    // back.
    db_.exec("COMMIT");
    done_ = true;
}

}  // namespace qb::sql
