#pragma once
// A small RAII wrapper over SQLite 3, shared by the notes database and the server database.
// Errors carry SQLite's own message; transactions roll back unless committed.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace qb::sql {

// A database failure; what() is SQLite's own message.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

struct Null {};
inline constexpr Null null{};

class Statement;

class Database {
public:
    // Opens (creating if missing) the file at path.
    explicit Database(const std::string& path, bool create = true);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;

    // Runs one or more statements that take no parameters.
    void exec(std::string_view sql);
    // Prepares one statement and binds the arguments in order, then runs it to completion.
    template <typename... Args>
    int run(std::string_view sql, const Args&... args);

    Statement prepare(std::string_view sql);

    void busy_timeout(int milliseconds);
    std::int64_t last_insert_rowid() const;
    int changes() const;
    bool is_open() const { return db_ != nullptr; }
    void close();
    sqlite3* handle() const { return db_; }

    // Throws DatabaseError built from the connection's current error.
    [[noreturn]] void raise(int code) const;

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;

    // Parameters are numbered from 1.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, Null);
    Statement& bind(int index, const std::optional<std::string>& value);
    Statement& bind_blob(int index, const void* data, std::size_t size);

    template <typename... Args>
    Statement& bind_all(const Args&... args) {
        int i = 1;
        (bind(i++, args), ...);
        return *this;
    }

    // Advances; true while a row is available.
    bool step();
    // Runs to completion, discarding rows; returns the number of changed rows.
    int execute();
    void reset();

    int column_count() const;
    // Index of a result column by name; throws DatabaseError if there is none.
    int column_index(std::string_view name) const;
    std::string column_name(int index) const;
    bool is_null(int index) const;
    std::int64_t int64(int index) const;
    double real(int index) const;
    std::string text(int index) const;
    // The text without a copy; valid until the next step, reset or read of this column.
    std::string_view text_view(int index) const;
    std::optional<std::string> optional_text(int index) const;

    std::int64_t int64(std::string_view name) const { return int64(column_index(name)); }
    std::string text(std::string_view name) const { return text(column_index(name)); }
    std::optional<std::string> optional_text(std::string_view name) const {
        return optional_text(column_index(name));
    }
    bool is_null(std::string_view name) const { return is_null(column_index(name)); }

private:
    Database* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Begins a transaction; the destructor rolls it back unless commit() was called.
class Transaction {
public:
    enum class Mode { Deferred, Immediate, Exclusive };
    explicit Transaction(Database& db, Mode mode = Mode::Immediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool done_ = false;
};

template <typename... Args>
int Database::run(std::string_view sql, const Args&... args) {
    Statement st(*this, sql);
    st.bind_all(args...);
    return st.execute();
}

}  // namespace qb::sql
