/*
 * Checks the qb::sql wrapper over SQLite: binding and reading by column name, error text,
 * transactions that roll back unless committed, and how opening fails. The SqliteTest fixture
 * gives each test a fresh database in a temporary folder, holding one table t. For permission
 * failures, a forked child opens and writes the file, possibly as another user, and sends its
 * error message back through a pipe.
 */
#include "sqlite.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using qb::sql::Database;
using qb::sql::DatabaseError;
using qb::sql::Transaction;

namespace {

struct SqliteTest : ::testing::Test {
    qb::test::TempDir dir;
    // Declared after dir, so the folder exists before the database file is opened in it.
    Database db{dir.file("t.sqlite3")};
    void SetUp() override { db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, extra TEXT)"); }
    // count(*) always yields exactly one row, so a single step suffices.
    std::int64_t count() {
        auto st = db.prepare("SELECT count(*) FROM t");
        st.step();
        return st.int64(0);
    }
};

TEST_F(SqliteTest, BindsAndReadsByNameIncludingNullAndEmbeddedNul) {
    std::string with_nul("a\0b", 3);
    // qb::sql::null binds SQL NULL; the string with an embedded NUL is bound with its full 3-byte
    // length.
    db.run("INSERT INTO t (id, name, extra) VALUES (?, ?, ?)", 7, with_nul, qb::sql::null);
    auto st = db.prepare("SELECT id, name, extra FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64("id"), 7);
    EXPECT_EQ(st.text("name"), with_nul);
    EXPECT_TRUE(st.is_null("extra"));
    EXPECT_EQ(st.optional_text("extra"), std::nullopt);
    EXPECT_FALSE(st.step());
    // An unknown column name throws rather than returning an index.
    EXPECT_THROW(st.column_index("missing"), DatabaseError);
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessage) {
    db.run("INSERT INTO t (id, name) VALUES (1, 'x')");
    try {
        db.run("INSERT INTO t (id, name) VALUES (1, 'y')");
        FAIL() << "expected a constraint error";
    } catch (const DatabaseError& e) {
        // what() is SQLite's own message, unchanged.
        EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.id");
    }
    try {
        db.prepare("SELEC nonsense");
        FAIL() << "expected a syntax error";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos);
    }
}

// The message of the first failure of open-then-write in a child process, which may run as
// another user; "" when both succeed.
std::string failure_in_child(const std::string& path, uid_t as) {
    int out[2];
    // The returned text is compared with an expected error, so a setup failure also yields a
    // non-matching text.
    if (::pipe(out) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::string message;
        // setuid is tried only when another uid is asked for; otherwise the child keeps running as
        // itself.
        if (as != ::geteuid() && ::setuid(as) != 0) message = "cannot change user";
        if (message.empty()) try {
                Database db(path);
                db.exec("CREATE TABLE IF NOT EXISTS w (x); INSERT INTO w VALUES (1)");
            } catch (const DatabaseError& e) {
                message = e.what();
            }
        // The parent sees only what is written here, and an empty write means success; _exit then
        // ends the child without running exit handlers or the destructors of the enclosing frames.
        [[maybe_unused]] ssize_t n = ::write(out[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string message;
    char buf[512];
    // Reads until end of file, which arrives once the child exits, because the parent has closed
    // its own write end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return message;
}

TEST(SqliteMessages, NameTheFileAndWhatToDo) {
    qb::test::TempDir dir;
    // A file the test's user owns, unwritable for anyone else and, below root, for the owner too.
    const std::string readonly = dir.file("readonly.sqlite3");
    { Database(readonly).exec("CREATE TABLE w (x)"); }
    ::chmod(readonly.c_str(), 0444);
    ::chmod(dir.path().c_str(), 0755);
    // Root ignores the 0444 mode, so as root the child runs under uid 65534; any other user stays
    // itself, since the owner is refused too.
    const uid_t other = ::geteuid() == 0 ? 65534 : ::geteuid();
    const std::string missing = dir.file("no-such-folder/notes.sqlite3");
    struct Row {
        const char* label;
        std::string path;
        std::string message;
    } rows[] = {
        {"folder missing", missing,
         "unable to open database file: " + missing +
             ". Check that the folder holding it exists and that you may read and write there."},
        {"file read-only", readonly,
         "attempt to write a readonly database: " + readonly +
             ". Check that you may write to this file and to the folder holding it."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Each message is SQLite's text, then the path, then advice that matches the cause.
        EXPECT_EQ(failure_in_child(row.path, other), row.message);
    }
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
    {
        // Committed, so this row stays after tx leaves scope.
        Transaction tx(db);
        db.run("INSERT INTO t (name) VALUES ('kept')");
        tx.commit();
    }
    try {
        Transaction tx(db);
        db.run("INSERT INTO t (name) VALUES ('dropped')");
        db.run("INSERT INTO t (name) VALUES (NULL)");  // NOT NULL fails mid-transaction
        // Never reached: the NULL insert throws, and leaving the scope without commit rolls back
        // 'dropped' too, so the count stays 1.
        tx.commit();
    } catch (const DatabaseError&) {
    }
    EXPECT_EQ(count(), 1);
    // The connection is usable again: no transaction was left open.
    Transaction tx(db);
    db.run("INSERT INTO t (name) VALUES ('again')");
    tx.commit();
    EXPECT_EQ(count(), 2);
}

TEST(SqliteOpen, MissingFileWithoutCreateFails) {
    qb::test::TempDir dir;
    // false asks not to create a missing file; the second call fails even with creation allowed,
    // because the folder is missing.
    EXPECT_THROW(Database(dir.file("none.sqlite3"), false), DatabaseError);
    EXPECT_THROW(Database(dir.file("no/such/folder/x.sqlite3")), DatabaseError);
}

}  // namespace
