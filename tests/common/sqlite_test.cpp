#include "sqlite.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using qb::sql::Database;
using qb::sql::DatabaseError;
using qb::sql::Transaction;

namespace {

struct SqliteTest : ::testing::Test {
    qb::test::TempDir dir;
    Database db{dir.file("t.sqlite3")};
    void SetUp() override { db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, extra TEXT)"); }
    std::int64_t count() {
        auto st = db.prepare("SELECT count(*) FROM t");
        st.step();
        return st.int64(0);
    }
};

TEST_F(SqliteTest, BindsAndReadsByNameIncludingNullAndEmbeddedNul) {
    std::string with_nul("a\0b", 3);
    db.run("INSERT INTO t (id, name, extra) VALUES (?, ?, ?)", 7, with_nul, qb::sql::null);
    auto st = db.prepare("SELECT id, name, extra FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64("id"), 7);
    EXPECT_EQ(st.text("name"), with_nul);
    EXPECT_TRUE(st.is_null("extra"));
    EXPECT_EQ(st.optional_text("extra"), std::nullopt);
    EXPECT_FALSE(st.step());
    EXPECT_THROW(st.column_index("missing"), DatabaseError);
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessage) {
    db.run("INSERT INTO t (id, name) VALUES (1, 'x')");
    try {
        db.run("INSERT INTO t (id, name) VALUES (1, 'y')");
        FAIL() << "expected a constraint error";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.id");
    }
    try {
        db.prepare("SELEC nonsense");
        FAIL() << "expected a syntax error";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos);
    }
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
    {
        Transaction tx(db);
        db.run("INSERT INTO t (name) VALUES ('kept')");
        tx.commit();
    }
    try {
        Transaction tx(db);
        db.run("INSERT INTO t (name) VALUES ('dropped')");
        db.run("INSERT INTO t (name) VALUES (NULL)");  // NOT NULL fails mid-transaction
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
    EXPECT_THROW(Database(dir.file("none.sqlite3"), false), DatabaseError);
    EXPECT_THROW(Database(dir.file("no/such/folder/x.sqlite3")), DatabaseError);
}

}  // namespace
