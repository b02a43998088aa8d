// The sync bookkeeping of the notes database: what goes out, how an answer is taken in,
// conflict copies, and pairing and leaving sync.
#include <gtest/gtest.h>

#include <QString>

#include <optional>
#include <string>

#include "store.h"
#include "support/temp_dir.h"

using namespace qb;
using nlohmann::json;
using qb::test::TempDir;

namespace {

const QString ID = QStringLiteral("11111111-1111-4111-8111-111111111111");
const std::string SID = ID.toStdString();

// A notes database with sync on.
struct Synced : ::testing::Test {
    TempDir dir;
    Store store{QString::fromStdString(dir.file("notes.sqlite3"))};
    Synced() { store.set_settings({{"device", QStringLiteral("dev")}, {"last_rev", QStringLiteral("2")}}); }

    // A note row with exactly this sync state.
    struct Local {
        std::string html = "<p>here</p>";
        std::string color = "Yellow";
        int pinned = 0;
        int opened = 1;
        std::int64_t dirty = 0;
        int deleted = 0;
        std::int64_t rev = 3;
        std::optional<std::string> geometry = "R0VP";
        std::string modified = "2024-01-01 10:00:00";
    };
    void put(const std::string& id, const Local& l) {
        store.database().run(
            "INSERT INTO notes (id, html, color, geometry, opened, pinned, modified, rev, dirty, deleted, conflict) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
            id, l.html, l.color, l.geometry, l.opened, l.pinned, l.modified, l.rev, l.dirty, l.deleted);
    }
    int count() {
        auto st = store.database().prepare("SELECT count(*) FROM notes");
        st.step();
        return static_cast<int>(st.int64(0));
    }
    // Every row and setting as text, to see that nothing changed.
    std::string dump() {
        std::string out;
        for (const char* q : {"SELECT quote(id)||quote(html)||quote(color)||quote(geometry)||quote(opened)||"
                              "quote(pinned)||quote(modified)||quote(rev)||quote(dirty)||quote(deleted)||"
                              "quote(conflict) FROM notes ORDER BY rowid",
                              "SELECT quote(key)||quote(value) FROM settings ORDER BY key"}) {
            auto st = store.database().prepare(q);
            while (st.step()) out += st.text(0) + "\n";
        }
        return out;
    }
};

json server_note(const std::string& id, const std::string& html, int deleted = 0, std::int64_t rev = 7,
                 const std::string& color = "Blue", int pinned = 1) {
    return {{"id", id},       {"html", html},         {"color", color}, {"pinned", pinned},
            {"modified", "2024-02-02 12:00:00"}, {"deleted", deleted}, {"rev", rev}};
}

json sync_answer(std::int64_t rev, json accepted, json conflicts, json notes) {
    return {{"rev", rev}, {"accepted", std::move(accepted)}, {"conflicts", std::move(conflicts)},
            {"notes", std::move(notes)}};
}

}  // namespace

TEST_F(Synced, OutgoingSendsEveryDirtyNoteWithItsMark) {
    put("a", {.html = "<b>a</b>", .color = "Green", .pinned = 1, .dirty = 2, .rev = 4});
    put("b", {.dirty = 0});
    put("c", {.html = "", .opened = 0, .dirty = 1, .deleted = 1, .rev = 6});
    Store::Outgoing out = store.outgoing();

    ASSERT_EQ(out.changes.size(), 2u);
    EXPECT_EQ(out.changes[0].dump(),
              R"({"id":"a","html":"<b>a</b>","color":"Green","pinned":1,"modified":"2024-01-01 10:00:00",)"
              R"("deleted":0,"base_rev":4})");
    EXPECT_EQ(out.changes[1]["id"], "c");
    EXPECT_EQ(out.changes[1]["deleted"], 1);
    EXPECT_EQ(out.changes[1]["base_rev"], 6);
    EXPECT_EQ(out.marks, (std::map<QString, std::int64_t>{{"a", 2}, {"c", 1}}));
}

TEST_F(Synced, AcceptedChangesResetOnlyUnchangedCounters) {
    put("same", {.dirty = 1, .rev = 0});
    put("grew", {.dirty = 1, .rev = 0});
    put("unmarked", {.dirty = 2, .rev = 1});
    Store::Outgoing out = store.outgoing();
    out.marks.erase("unmarked");
    store.update("grew", {{"html", "<p>typed while the sync was on its way</p>"}});

    json answer = sync_answer(12, {{"same", 9}, {"grew", 10}, {"unmarked", 11}, {"nowhere", 12}}, json::array(),
                              json::array());
    QSet<QString> changed = store.apply_sync(out.marks, answer);

    EXPECT_TRUE(changed.isEmpty());
    EXPECT_EQ(store.row("same")->dirty, 0);
    EXPECT_EQ(store.row("same")->rev, 9);
    EXPECT_EQ(store.row("grew")->dirty, 2);
    EXPECT_EQ(store.row("grew")->rev, 10);
    EXPECT_EQ(store.row("unmarked")->dirty, 2);
    EXPECT_EQ(store.row("unmarked")->rev, 11);
    EXPECT_FALSE(store.row("nowhere"));
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(store.setting("last_rev"), "12");

    // The edited note goes out again, now based on the revision it was given.
    Store::Outgoing next = store.outgoing();
    ASSERT_EQ(next.changes.size(), 2u);
    for (const auto& c : next.changes)
        if (c["id"] == "grew") EXPECT_EQ(c["base_rev"], 10);
    EXPECT_EQ(next.marks.at("grew"), 2);
}

// One server note against one local row, each row a situation of its own.
TEST_F(Synced, ServerNotesAgainstLocalRows) {
    struct After {
        std::string html;
        std::string color;
        int pinned;
        int opened;
        std::int64_t dirty;
        int deleted;
        std::int64_t rev;
        std::string modified;
    };
    struct Case {
        const char* label;
        std::optional<Local> local;
        bool conflict;   // the id is in the answer's conflicts
        json server;     // the server note
        std::optional<After> after;  // the row afterwards; nothing: no row
        bool copy;       // a conflict copy of the local text is made
        bool returned;   // the note's id is in the changed set
    };
    const std::string server_time = "2024-02-02 12:00:00";
    const std::string local_time = "2024-01-01 10:00:00";
    const Case cases[] = {
        {"changed here, not in conflict: skipped", Local{.dirty = 2}, false, server_note(SID, "<p>there</p>"),
         After{"<p>here</p>", "Yellow", 0, 1, 2, 0, 3, local_time}, false, false},
        {"clean here: taken in, opened kept", Local{.dirty = 0}, false, server_note(SID, "<p>there</p>"),
         After{"<p>there</p>", "Blue", 1, 1, 0, 0, 7, server_time}, false, true},
        {"conflict with equal content: no copy", Local{.color = "Blue", .pinned = 1, .dirty = 1}, true,
         server_note(SID, "<p>here</p>"), After{"<p>here</p>", "Blue", 1, 1, 0, 0, 7, server_time}, false, true},
        {"conflict with other text: copy", Local{.dirty = 1}, true, server_note(SID, "<p>there</p>"),
         After{"<p>there</p>", "Blue", 1, 1, 0, 0, 7, server_time}, true, true},
        {"conflict with only another colour: copy", Local{.color = "Pink", .pinned = 1, .dirty = 1}, true,
         server_note(SID, "<p>here</p>"), After{"<p>here</p>", "Blue", 1, 1, 0, 0, 7, server_time}, true, true},
        {"changed here, deleted there: copy and tombstone", Local{.dirty = 1}, true, server_note(SID, "", 1),
         After{"", "Blue", 1, 0, 0, 1, 7, server_time}, true, true},
        {"deleted here, changed there: note back, no copy",
         Local{.html = "", .opened = 0, .dirty = 1, .deleted = 1}, true, server_note(SID, "<p>there</p>"),
         After{"<p>there</p>", "Blue", 1, 0, 0, 0, 7, server_time}, false, true},
        {"deleted there, clean here: tombstone", Local{.dirty = 0}, false, server_note(SID, "", 1),
         After{"", "Blue", 1, 0, 0, 1, 7, server_time}, false, true},
        {"deleted there, never here: nothing", std::nullopt, false, server_note(SID, "", 1), std::nullopt, false,
         false},
        {"new here: stored closed and clean", std::nullopt, false, server_note(SID, "<p>new</p>"),
         After{"<p>new</p>", "Blue", 1, 0, 0, 0, 7, server_time}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store.database().exec("DELETE FROM notes");
        if (c.local) put(SID, *c.local);
        json conflicts = c.conflict ? json::array({SID}) : json::array();
        QSet<QString> changed = store.apply_sync({}, sync_answer(8, json::object(), conflicts, {c.server}));
        EXPECT_EQ(store.setting("last_rev"), "8");

        auto row = store.row(ID);
        ASSERT_EQ(row.has_value(), c.after.has_value());
        if (row) {
            EXPECT_EQ(row->html.toStdString(), c.after->html);
            EXPECT_EQ(row->color.toStdString(), c.after->color);
            EXPECT_EQ(row->pinned, c.after->pinned);
            EXPECT_EQ(row->opened, c.after->opened);
            EXPECT_EQ(row->dirty, c.after->dirty);
            EXPECT_EQ(row->deleted, c.after->deleted);
            EXPECT_EQ(row->rev, c.after->rev);
            EXPECT_EQ(row->modified.toStdString(), c.after->modified);
            EXPECT_EQ(row->conflict, 0);
            // Geometry belongs to this computer: never taken from the server.
            EXPECT_EQ(row->geometry.has_value(), c.local.has_value());
        }
        EXPECT_EQ(count(), (c.after ? 1 : 0) + (c.copy ? 1 : 0));
        EXPECT_EQ(changed.contains(ID), c.returned);
        EXPECT_EQ(changed.size(), (c.returned ? 1 : 0) + (c.copy ? 1 : 0));
        if (c.copy) {
            QString copy_id;
            for (const QString& id : changed)
                if (id != ID) copy_id = id;
            auto kept = store.row(copy_id);
            ASSERT_TRUE(kept);
            EXPECT_EQ(copy_id.size(), 36);
            EXPECT_EQ(kept->html.toStdString(), c.local->html);
            EXPECT_EQ(kept->color.toStdString(), c.local->color);
            EXPECT_EQ(kept->pinned, c.local->pinned);
            EXPECT_EQ(kept->opened, c.local->opened);
            EXPECT_EQ(kept->geometry, QString::fromStdString(*c.local->geometry));
            EXPECT_EQ(kept->modified.toStdString(), local_time);
            EXPECT_EQ(kept->rev, 0);
            EXPECT_EQ(kept->dirty, 1);
            EXPECT_EQ(kept->conflict, 1);
            EXPECT_EQ(kept->deleted, 0);
        }
    }
}

TEST_F(Synced, CopyOfAClosedNoteStaysClosedAndGoesOutAsNew) {
    put(SID, {.opened = 0, .dirty = 3});
    QSet<QString> changed =
        store.apply_sync({}, sync_answer(8, json::object(), {SID}, {server_note(SID, "<p>there</p>")}));
    ASSERT_EQ(changed.size(), 2);
    Store::Outgoing out = store.outgoing();
    ASSERT_EQ(out.changes.size(), 1u);
    EXPECT_EQ(out.changes[0]["html"], "<p>here</p>");
    EXPECT_EQ(out.changes[0]["base_rev"], 0);
    EXPECT_TRUE(changed.contains(QString::fromStdString(out.changes[0]["id"].get<std::string>())));
    EXPECT_EQ(store.row(QString::fromStdString(out.changes[0]["id"].get<std::string>()))->opened, 0);
}

TEST_F(Synced, EmptyAnswerOnlyWritesLastRev) {
    put(SID, {.dirty = 1});
    std::string before = dump();
    QSet<QString> changed = store.apply_sync({{ID, 1}}, sync_answer(5, json::object(), json::array(), json::array()));
    EXPECT_TRUE(changed.isEmpty());
    EXPECT_EQ(store.setting("last_rev"), "5");
    store.set_settings({{"last_rev", QStringLiteral("2")}});
    EXPECT_EQ(dump(), before);
}

TEST_F(Synced, UnreadableAnswersChangeNothing) {
    put(SID, {.dirty = 1, .rev = 0});
    put("other", {.dirty = 0});
    const json good_note = server_note("fresh", "<p>new</p>");
    auto without = [](json j, const char* name) {
        j.erase(name);
        return j;
    };
    auto with = [](json j, const char* name, json value) {
        j[name] = std::move(value);
        return j;
    };
    const json base = sync_answer(9, {{SID, 9}}, json::array(), {good_note, server_note("other", "<p>x</p>", 1)});
    struct Case {
        const char* label;
        json answer;
    };
    const Case cases[] = {
        {"not an object", json::array({1, 2})},
        {"no rev", without(base, "rev")},
        {"rev a float", with(base, "rev", 9.0)},
        {"rev a string", with(base, "rev", "9")},
        {"rev beyond 64 bits", with(base, "rev", std::uint64_t{1} << 63)},
        {"no accepted", without(base, "accepted")},
        {"accepted a list", with(base, "accepted", json::array())},
        {"accepted revision a string", with(base, "accepted", {{SID, "9"}})},
        {"no conflicts", without(base, "conflicts")},
        {"conflicts an object", with(base, "conflicts", json::object())},
        {"conflict id a number", with(base, "conflicts", {1})},
        {"no notes", without(base, "notes")},
        {"notes an object", with(base, "notes", json::object())},
        {"a note that is a string", with(base, "notes", {good_note, "x"})},
        {"second note without rev", with(base, "notes", {good_note, without(good_note, "rev")})},
        {"second note without id", with(base, "notes", {good_note, without(good_note, "id")})},
        {"second note without html", with(base, "notes", {good_note, without(good_note, "html")})},
        {"second note without modified", with(base, "notes", {good_note, without(good_note, "modified")})},
        {"second note with pinned true", with(base, "notes", {good_note, with(good_note, "pinned", true)})},
        {"second note with deleted 2", with(base, "notes", {good_note, with(good_note, "deleted", 2)})},
        {"second note with a null colour", with(base, "notes", {good_note, with(good_note, "color", nullptr)})},
    };
    const std::string before = dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            store.apply_sync({{ID, 1}}, c.answer);
            ADD_FAILURE() << "no error";
        } catch (const InvalidValue& e) {
            EXPECT_STREQ(e.what(), "The sync server sent an answer Quillbox does not understand.");
        }
        EXPECT_EQ(dump(), before);
    }
    // The same answer, readable, is taken in.
    EXPECT_EQ(store.apply_sync({{ID, 1}}, base).size(), 2);
    EXPECT_NE(dump(), before);
}

TEST_F(Synced, DatabaseErrorRollsBackEverything) {
    put(SID, {.dirty = 1, .rev = 0});
    // A trigger stands in for a failing disk at the last write of the answer.
    store.database().exec(
        "CREATE TRIGGER fail BEFORE INSERT ON settings WHEN NEW.key = 'last_rev' "
        "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    const std::string before = dump();
    json answer = sync_answer(9, {{SID, 9}}, json::array(), {server_note("fresh", "<p>new</p>")});
    EXPECT_THROW(store.apply_sync({{ID, 1}}, answer), DatabaseError);
    EXPECT_EQ(dump(), before);
}

TEST_F(Synced, StartSyncMarksEverythingAsNew) {
    put("zero", {.dirty = 0, .rev = 5});
    put("one", {.dirty = 1, .rev = 6});
    put("three", {.dirty = 3, .rev = 7});
    put("gone", {.html = "", .opened = 0, .dirty = 0, .deleted = 1, .rev = 8});
    store.set_settings({{"last_sync", QStringLiteral("2024-01-01 00:00:00")}, {"host_server", QStringLiteral("1")},
                        {"last_rev", QStringLiteral("8")}});

    store.start_sync("192.168.1.20", 8765, QString(64, 'f'), "dev-2", "key-2");

    EXPECT_FALSE(store.row("gone"));
    for (auto [id, dirty] : {std::pair{"zero", 1}, std::pair{"one", 1}, std::pair{"three", 3}}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(store.row(id)->dirty, dirty);
        EXPECT_EQ(store.row(id)->rev, 0);
    }
    EXPECT_EQ(store.setting("host"), "192.168.1.20");
    EXPECT_EQ(store.setting("port"), "8765");
    EXPECT_EQ(store.setting("fingerprint"), QString(64, 'f'));
    EXPECT_EQ(store.setting("device"), "dev-2");
    EXPECT_EQ(store.setting("key"), "key-2");
    EXPECT_EQ(store.setting("last_rev"), "0");
    EXPECT_FALSE(store.setting("last_sync"));
    EXPECT_EQ(store.setting("host_server"), "1");
    EXPECT_TRUE(store.sync_enabled());
}

TEST_F(Synced, StopSyncDropsTombstonesAndTheConnection) {
    store.start_sync("127.0.0.1", 8765, QString(64, 'f'), "dev-2", "key-2");
    store.set_settings({{"last_sync", QStringLiteral("2024-01-01 00:00:00")}, {"host_server", QStringLiteral("1")}});
    put("kept", {.dirty = 2, .rev = 4});
    NoteRow doomed = store.create();
    store.remove(doomed.id);
    ASSERT_TRUE(store.row(doomed.id));

    store.stop_sync();

    EXPECT_FALSE(store.row(doomed.id));
    EXPECT_EQ(store.row("kept")->dirty, 2);
    EXPECT_EQ(store.row("kept")->rev, 4);
    for (const char* key : {"host", "port", "fingerprint", "device", "key", "last_rev", "last_sync"})
        EXPECT_FALSE(store.setting(key)) << key;
    EXPECT_EQ(store.setting("host_server"), "1");
    EXPECT_FALSE(store.sync_enabled());
}
