// The notes database: schema and upgrade, the dirty counter, bad arguments,
// listing order and database errors.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "store.h"
#include "support/temp_dir.h"

using namespace qb;
using qb::test::TempDir;

namespace {

// Builds the database path inside the temporary directory as a QString; the default name lets a
// test reopen the same file that an earlier connection or Store made.
QString qpath(const TempDir& dir, const char* name = "notes.sqlite3") {
    return QString::fromStdString(dir.file(name));
}

std::vector<std::string> column_names(sql::Database& db) {
    std::vector<std::string> out;
    auto st = db.prepare("PRAGMA table_info(notes)");
    while (st.step()) out.push_back(st.text("name"));
    return out;
}

// Everything in the notes and settings tables, as text, to see that nothing changed.
std::string dump(sql::Database& db) {
    // quote() writes NULL apart from the empty string and text apart from numbers, so a dirty of 1
    // and a dirty of '1' give different lines. Ordering by rowid and by key keeps the text stable
    // between calls. The sent column is not part of the dump.
    std::string out;
    for (const char* q : {"SELECT quote(id)||quote(html)||quote(color)||quote(geometry)||quote(opened)||"
                          "quote(pinned)||quote(modified)||quote(rev)||quote(dirty)||quote(deleted)||"
                          "quote(conflict) AS r FROM notes ORDER BY rowid",
                          "SELECT quote(key)||quote(value) AS r FROM settings ORDER BY key"}) {
        auto st = db.prepare(q);
        while (st.step()) out += st.text("r") + "\n";
    }
    return out;
}

// The expected columns in table order: the first seven are the ones the old schemas in the upgrade
// tests create, and the other five come after them.
const std::vector<std::string> TWELVE = {"id",       "html", "color", "geometry", "opened",   "pinned",
                                         "modified", "rev",  "dirty", "deleted",  "conflict", "sent"};

}  // namespace

// The test does not make the directories a and b, so opening the Store has to create them before
// it can make the file.
TEST(Store, NewDatabaseHasTwelveColumnsInOrderAndWal) {
    TempDir dir;
    Store store(QString::fromStdString((dir.path() / "a" / "b" / "notes.sqlite3").string()));
    EXPECT_EQ(column_names(store.database()), TWELVE);
    auto st = store.database().prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "wal");
    EXPECT_EQ(store.path(), QString::fromStdString((dir.path() / "a" / "b" / "notes.sqlite3").string()));
}

// The old table has only the first seven columns and two notes. Opening the Store must add the
// five later columns, and a second opening must leave both the rows and the settings untouched.
TEST(Store, SevenColumnDatabaseIsUpgradedAndReopeningChangesNothing) {
    TempDir dir;
    {
        // The inner scope closes this connection before the Store opens the same file.
        sql::Database old(dir.file("notes.sqlite3"));
        old.exec(
            "CREATE TABLE notes (id TEXT PRIMARY KEY, html TEXT NOT NULL DEFAULT '', "
            "color TEXT NOT NULL DEFAULT 'Yellow', geometry TEXT, opened INTEGER NOT NULL DEFAULT 1, "
            "pinned INTEGER NOT NULL DEFAULT 0, modified TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
            "INSERT INTO notes (id, html, color, pinned, modified) VALUES "
            "('a', '<p>a</p>', 'Blue', 1, '2020-01-01 10:00:00'), ('b', '', 'Grey', 0, '2021-01-01 10:00:00');");
    }
    std::string first;
    {
        Store store(qpath(dir));
        EXPECT_EQ(column_names(store.database()), TWELVE);
        auto rows = store.rows();
        ASSERT_EQ(rows.size(), 2u);
        for (const auto& r : rows) {
            SCOPED_TRACE(r.id.toStdString());
            EXPECT_EQ(r.rev, 0);
            EXPECT_EQ(r.dirty, 1);
            EXPECT_EQ(r.deleted, 0);
            EXPECT_EQ(r.conflict, 0);
        }
        // The listing is newest first, so 'b' (2021) is rows[0] and 'a' (2020) is rows[1].
        EXPECT_EQ(rows[1].html, "<p>a</p>");
        EXPECT_EQ(rows[1].color, "Blue");
        EXPECT_EQ(rows[1].pinned, 1);
        // A setting is written first so that the dump before reopening also covers a non-empty
        // settings table.
        store.set_settings({{"x", "1"}});
        first = dump(store.database());
    }
    Store again(qpath(dir));
    EXPECT_EQ(column_names(again.database()), TWELVE);
    EXPECT_EQ(dump(again.database()), first);
}

// The file already has rev and dirty, as if an earlier upgrade had stopped partway. Opening must
// add only deleted, conflict and sent (9 + 3 = 12) without failing on the two columns that already
// exist.
TEST(Store, InterruptedUpgradeIsFinishedOnce) {
    TempDir dir;
    {
        sql::Database old(dir.file("notes.sqlite3"));
        old.exec(
            "CREATE TABLE notes (id TEXT PRIMARY KEY, html TEXT NOT NULL DEFAULT '', "
            "color TEXT NOT NULL DEFAULT 'Yellow', geometry TEXT, opened INTEGER NOT NULL DEFAULT 1, "
            "pinned INTEGER NOT NULL DEFAULT 0, modified TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
            "ALTER TABLE notes ADD COLUMN rev INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE notes ADD COLUMN dirty INTEGER NOT NULL DEFAULT 1;");
    }
    Store store(qpath(dir));
    EXPECT_EQ(column_names(store.database()), TWELVE);
}

TEST(Store, CreateGivesADefaultNote) {
    TempDir dir;
    Store store(qpath(dir));
    NoteRow n = store.create();
    // The id must be a lowercase UUID of version 4: a '4' starts the third group and one of 8, 9,
    // a or b starts the fourth.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                    .match(n.id)
                    .hasMatch())
        << n.id.toStdString();
    EXPECT_EQ(n.color, "Yellow");
    EXPECT_EQ(n.html, "");
    EXPECT_FALSE(n.geometry);
    EXPECT_EQ(n.opened, 1);
    EXPECT_EQ(n.pinned, 0);
    EXPECT_EQ(n.rev, 0);
    EXPECT_EQ(n.dirty, 1);
    EXPECT_EQ(n.deleted, 0);
    EXPECT_EQ(n.conflict, 0);
    // modified is stored as 'YYYY-MM-DD HH:MM:SS' text, the same form the listing tests write by
    // hand.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(n.modified).hasMatch());
    EXPECT_EQ(store.create("Purple").color, "Purple");
}

// Each bad call must throw InvalidValue with the expected text and leave the dump unchanged. The
// colour check is case-sensitive ('yellow' fails though 'Yellow' is the default). In update, one
// disallowed, repeated or wrongly cased name rejects the whole call, including valid fields sent
// with it.
TEST(Store, BadArgumentsRaiseAndWriteNothing) {
    TempDir dir;
    Store store(qpath(dir));
    QString id = store.create().id;
    struct Case {
        const char* label;
        std::function<void()> call;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"lower-case colour", [&] { store.create("yellow"); }, "Invalid note colour"},
        {"unknown colour", [&] { store.create("Red"); }, "Invalid note colour"},
        {"empty colour", [&] { store.create(""); }, "Invalid note colour"},
        {"no fields", [&] { store.update(id, {}); }, "Invalid note fields"},
        {"modified", [&] { store.update(id, {{"modified", "2000-01-01 00:00:00"}}); }, "Invalid note fields"},
        {"id", [&] { store.update(id, {{"id", "x"}}); }, "Invalid note fields"},
        {"good and bad", [&] { store.update(id, {{"html", "x"}, {"dirty", 0}}); }, "Invalid note fields"},
        {"SQL in a name", [&] { store.update(id, {{"html = 'x', dirty", 0}}); }, "Invalid note fields"},
        {"upper case", [&] { store.update(id, {{"HTML", "x"}}); }, "Invalid note fields"},
        {"twice", [&] { store.update(id, {{"html", "x"}, {"html", "y"}}); }, "Invalid note fields"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string before = dump(store.database());
        // If the call returns, ADD_FAILURE records it. An exception of another type would leave
        // the loop and fail the whole test.
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const InvalidValue& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(dump(store.database()), before);
    }
}

// Each case starts from html '<p>a</p>', geometry 'old', dirty 0, conflict 1 and an old modified
// stamp. Writing html always moves modified and clears conflict, even when the text is unchanged.
// A changed colour, pin or html raises dirty by one per call, however many of them change
// together. opened and geometry touch none of the three columns.
TEST(Store, DirtyCounterOfUpdate) {
    struct Case {
        const char* label;
        Fields fields;
        int dirty;            // from 0
        bool modified_moves;  // from an old stamp to now
        int conflict;         // from 1
    };
    const std::vector<Case> cases = {
        {"same html: modified and conflict, not dirty", {{"html", "<p>a</p>"}}, 0, true, 0},
        {"new html", {{"html", "<p>b</p>"}}, 1, true, 0},
        {"new colour", {{"color", "Blue"}}, 1, false, 1},
        {"new pin", {{"pinned", 1}}, 1, false, 1},
        {"same colour and pin, new geometry", {{"color", "Green"}, {"pinned", 0}, {"geometry", "AdnQyw=="}}, 0,
         false, 1},
        {"html and colour both change: one rise", {{"html", "<p>b</p>"}, {"color", "Pink"}}, 1, true, 0},
        {"html, colour and pin all change: one rise",
         {{"html", "<p>b</p>"}, {"color", "Pink"}, {"pinned", true}},
         1,
         true,
         0},
        {"opened", {{"opened", 0}}, 0, false, 1},
        {"geometry to null", {{"geometry", QVariant()}}, 0, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Store store(qpath(dir));
        // The note is made Green with pinned 0, so the case that writes Green and 0 changes
        // neither value.
        QString id = store.create("Green").id;
        // Raw SQL sets values that update cannot set, such as dirty, conflict and modified, to
        // give each case the same known starting row.
        store.database().run(
            "UPDATE notes SET html = '<p>a</p>', geometry = 'old', dirty = 0, conflict = 1, "
            "modified = '2000-01-01 00:00:00' WHERE id = ?",
            id.toStdString());
        store.update(id, c.fields);
        NoteRow r = *store.row(id);
        EXPECT_EQ(r.dirty, c.dirty);
        EXPECT_EQ(r.conflict, c.conflict);
        EXPECT_EQ(r.modified != "2000-01-01 00:00:00", c.modified_moves) << r.modified.toStdString();
        for (const auto& [name, value] : c.fields) {
            if (name == "html") {
                EXPECT_EQ(r.html, value.toString());
            }
            if (name == "color") {
                EXPECT_EQ(r.color, value.toString());
            }
            if (name == "pinned") {
                // The "pinned" value true is a bool QVariant; toInt gives 1, matching the stored
                // column.
                EXPECT_EQ(r.pinned, value.toInt());
            }
            if (name == "opened") {
                EXPECT_EQ(r.opened, value.toInt());
            }
            if (name == "geometry") {
                // A null QVariant must store SQL NULL, which row() reads back as an empty
                // optional.
                EXPECT_EQ(r.geometry, value.isNull() ? std::nullopt : std::optional(value.toString()));
            }
        }
        // Twice in a row: the second write of the same values raises nothing.
        store.update(id, c.fields);
        // For "new html", dirty stays 1 instead of reaching 2, because the second write finds the
        // values already stored.
        EXPECT_EQ(store.row(id)->dirty, c.dirty);
    }
}

// With sync off, remove deletes the row. With sync on, it leaves a tombstone: deleted 1, dirty
// raised from 2 to 3, html emptied, opened and conflict cleared, and colour, pin, geometry,
// modified and rev kept. In both cases rows() no longer lists the note.
TEST(Store, DirtyCounterOfDelete) {
    struct Case {
        const char* label;
        bool sync;
        bool listed_after;
        bool row_after;
    };
    const std::vector<Case> cases = {
        {"sync off: row removed", false, false, false},
        {"sync on: tombstone with dirty 3", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Store store(qpath(dir));
        // A "device" setting turns sync on even when its value is the empty string, as the next
        // check shows.
        if (c.sync) store.set_settings({{"device", ""}});
        EXPECT_EQ(store.sync_enabled(), c.sync);
        NoteRow n = store.create("Blue");
        store.update(n.id, {{"html", "<p>x</p>"}, {"pinned", 1}, {"geometry", "g"}});
        store.database().run("UPDATE notes SET rev = 7, conflict = 1, dirty = 2 WHERE id = ?", n.id.toStdString());
        NoteRow before = *store.row(n.id);
        QString other = store.create().id;
        store.remove(n.id);
        EXPECT_EQ(store.rows().size(), 1u);
        EXPECT_EQ(store.rows()[0].id, other);
        auto r = store.row(n.id);
        ASSERT_EQ(r.has_value(), c.row_after);
        // With sync off there is no row left to inspect.
        if (!r) continue;
        EXPECT_EQ(r->deleted, 1);
        EXPECT_EQ(r->dirty, 3);
        EXPECT_EQ(r->html, "");
        EXPECT_EQ(r->opened, 0);
        EXPECT_EQ(r->conflict, 0);
        EXPECT_EQ(r->color, before.color);
        EXPECT_EQ(r->pinned, before.pinned);
        EXPECT_EQ(r->geometry, before.geometry);
        EXPECT_EQ(r->modified, before.modified);
        EXPECT_EQ(r->rev, 7);
    }
}

// update and remove of an unknown id must raise nothing and write nothing, in both sync modes. The
// device setting is written before each dump, so it does not count as a change.
TEST(Store, MissingIdChangesNothing) {
    TempDir dir;
    Store store(qpath(dir));
    store.create();
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "sync on" : "sync off");
        if (sync) store.set_settings({{"device", "d"}});
        std::string before = dump(store.database());
        store.update("no-such-id", {{"html", "x"}, {"color", "Blue"}});
        store.remove("no-such-id");
        EXPECT_EQ(dump(store.database()), before);
    }
    EXPECT_FALSE(store.row("no-such-id"));
}

TEST(Store, Settings) {
    TempDir dir;
    Store store(qpath(dir));
    // Setting a key to nullopt deletes it, and deleting a key that does not exist is not an error.
    store.set_settings({{"gone", std::nullopt}});  // no row: no error
    EXPECT_EQ(store.setting("gone"), std::nullopt);
    EXPECT_EQ(store.setting("gone", "dflt"), "dflt");
    // When a key appears twice in one call, the later value wins, so host ends as "b".
    store.set_settings({{"port", QString::number(8765)}, {"host", "a"}, {"host", "b"}});
    EXPECT_EQ(store.setting("port"), "8765");
    EXPECT_EQ(store.setting("host", "dflt"), "b");
    store.set_settings({{"host", std::nullopt}});
    EXPECT_EQ(store.setting("host"), std::nullopt);
    EXPECT_FALSE(store.sync_enabled());
}

// rows() sorts by modified, newest first, and breaks ties by later insertion first. Here d (May 2)
// comes first, then b before a (same second, b inserted later), then c (one second earlier).
TEST(Store, ListingNewestFirstAndLaterInsertFirstWithinASecond) {
    TempDir dir;
    Store store(qpath(dir));
    QString a = store.create().id, b = store.create().id, c = store.create().id, d = store.create().id;
    auto stamp = [&](const QString& id, const char* when) {
        store.database().run("UPDATE notes SET modified = ? WHERE id = ?", when, id.toStdString());
    };
    stamp(a, "2024-05-01 12:00:00");
    stamp(b, "2024-05-01 12:00:00");  // same second as a, inserted later
    stamp(c, "2024-05-01 11:59:59");
    stamp(d, "2024-05-02 00:00:00");
    std::vector<QString> order;
    for (const auto& r : store.rows()) order.push_back(r.id);
    EXPECT_EQ(order, (std::vector<QString>{d, b, a, c}));

    // Two notes really created within one second.
    TempDir dir2;
    Store fresh(qpath(dir2));
    QString first = fresh.create().id, second = fresh.create().id;
    // The order is checked only when both stamps fell in the same second. Otherwise this part
    // checks nothing.
    if (fresh.row(first)->modified == fresh.row(second)->modified) {
        EXPECT_EQ(fresh.rows()[0].id, second);
        EXPECT_EQ(fresh.rows()[1].id, first);
    }
}

// A second connection rebuilds the settings table with a CHECK constraint. set_settings writes "a"
// and then "b", and the failure on "b" must undo "a" too. The exception text is SQLite's own
// message.
TEST(Store, DatabaseErrorsCarrySqliteMessageAndRollBack) {
    TempDir dir;
    Store store(qpath(dir));
    QString id = store.create().id;

    // A constraint fails in the second of two writes: the first is rolled back with it.
    sql::Database other(dir.file("notes.sqlite3"));
    other.exec(
        "DROP TABLE settings;"
        "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL CHECK (value <> 'bad'))");
    try {
        store.set_settings({{"a", "1"}, {"b", "bad"}});
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "CHECK constraint failed: value <> 'bad'");
    }
    EXPECT_EQ(store.setting("a"), std::nullopt);

    // Another connection holds the write lock longer than the wait.
    store.database().busy_timeout(50);
    std::string before = dump(store.database());
    other.exec("BEGIN IMMEDIATE");
    struct Case {
        const char* label;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"create", [&] { store.create(); }},
        {"update", [&] { store.update(id, {{"html", "x"}}); }},
        {"remove", [&] { store.remove(id); }},
        {"set_settings", [&] { store.set_settings({{"k", "v"}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const DatabaseError& e) {
            EXPECT_STREQ(e.what(), "database is locked");
        }
    }
    // ROLLBACK releases the lock. The unchanged dump shows that none of the four failed calls
    // wrote anything, and the next update shows the Store is still usable.
    other.exec("ROLLBACK");
    EXPECT_EQ(dump(store.database()), before);
    store.update(id, {{"html", "x"}});  // the store works again
    EXPECT_EQ(store.row(id)->html, "x");
}

TEST(Store, UnreadableFileRaisesOnOpening) {
    TempDir dir;
    // A directory at the database path cannot be opened as a file, so constructing the Store
    // throws.
    std::filesystem::create_directory(dir.path() / "notes.sqlite3");
    EXPECT_THROW(Store(qpath(dir)), DatabaseError);
    TempDir dir2;
    {
        // A file of 4096 'x' bytes lacks SQLite's header, so opening it fails with SQLite's "file
        // is not a database" message.
        std::FILE* f = std::fopen(dir2.file("notes.sqlite3").c_str(), "wb");
        std::string garbage(4096, 'x');
        std::fwrite(garbage.data(), 1, garbage.size(), f);
        std::fclose(f);
    }
    try {
        Store s(qpath(dir2));
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "file is not a database");
    }
}
