// The sync bookkeeping of the notes database: what goes out, how an answer is taken in,
// conflict copies, and pairing and leaving sync.
#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <sqlite3.h>

#include "server_store.h"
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
    EXPECT_EQ(out.changes[0], (wire::ChangeRecord{{"a", "<b>a</b>", "Green", 1, "2024-01-01 10:00:00", 0}, 4}));
    EXPECT_EQ(out.changes[1].id, "c");
    EXPECT_EQ(out.changes[1].deleted, 1);
    EXPECT_EQ(out.changes[1].base_rev, 6);
    EXPECT_EQ(out.marks, (std::map<QString, std::int64_t>{{"a", 2}, {"c", 1}}));
}

// SQLite's virtual machine steps of one call, counted with its progress handler.
long long vm_steps(sql::Database& db, const std::function<void()>& call) {
    long long steps = 0;
    sqlite3_progress_handler(
        db.handle(), 1, [](void* count) { return ++*static_cast<long long*>(count), 0; }, &steps);
    call();
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    return steps;
}

TEST_F(Synced, CollectingReadsTheUnsentNotesAloneInSlices) {
    // Every sync collects: with thousands of notes sent long ago it must not read them all.
    const auto collect_all = [&](std::size_t slice) {
        std::vector<std::string> ids;
        std::int64_t after = 0;
        for (;;) {
            Store::Outgoing out = store.outgoing(after, slice);
            for (const auto& c : out.changes) ids.push_back(c.id);
            if (out.changes.size() < slice) return ids;
        }
    };
    const auto fill_clean = [&](int from, int to) {
        sql::Transaction tx(store.database());
        for (int i = from; i < to; ++i) put("clean-" + std::to_string(i), {.dirty = 0});
        tx.commit();
    };
    put("d1", {.dirty = 1});
    fill_clean(0, 20);
    put("d2", {.dirty = 3});
    put("d3", {.dirty = 1});
    const long long few = vm_steps(store.database(), [&] { EXPECT_EQ(collect_all(2), (std::vector<std::string>{"d1", "d2", "d3"})); });
    fill_clean(20, 3000);
    put("d4", {.dirty = 1});
    const long long many = vm_steps(store.database(), [&] {
        EXPECT_EQ(collect_all(2), (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
    });
    // One more note collected costs some steps; 2,980 more clean notes must cost none.
    EXPECT_LT(many, few * 2) << few << " steps among 20 clean notes, " << many << " among 3000";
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
    const auto grew = std::find_if(next.changes.begin(), next.changes.end(), [](const auto& c) { return c.id == "grew"; });
    ASSERT_NE(grew, next.changes.end());
    EXPECT_EQ(grew->base_rev, 10);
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
    EXPECT_EQ(out.changes[0].html, "<p>here</p>");
    EXPECT_EQ(out.changes[0].base_rev, 0);
    EXPECT_TRUE(changed.contains(QString::fromStdString(out.changes[0].id)));
    EXPECT_EQ(store.row(QString::fromStdString(out.changes[0].id))->opened, 0);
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

// ---------------------------------------------------------------------------------------
// Two computers' notes databases and an in-process server store, with answers that may be
// lost after the server committed them.

namespace {

// The answer as the server writes it; a server from before the identity leaves it out.
json wire_answer(const server::SyncAnswer& a, bool tell_identity) {
    json answer = json::parse(wire::to_wire(a));
    if (!tell_identity) answer.erase("database_id");
    return answer;
}

// The change records as the server reads them from the body this computer sends.
std::vector<server::ChangeRecord> as_the_server_reads(const std::vector<wire::ChangeRecord>& changes) {
    const json body = json::parse(wire::sync_request_body(0, changes));
    std::vector<server::ChangeRecord> read;
    for (const json& c : body.at("changes")) read.push_back(wire::read_change(c).value());
    return read;
}

struct Lab {
    TempDir dir;
    server::ServerStore server{dir.path() / "server"};
    server::ServerStore other{dir.path() / "other"};  // another server, with a database of its own
    server::ServerStore* serving = &server;           // the one that pairings and syncs reach
    Store a{QString::fromStdString(dir.file("alpha/notes.sqlite3"))};
    Store b{QString::fromStdString(dir.file("beta/notes.sqlite3"))};
    bool tells_identity = true;  // false: a server from before the identity

    Lab() {
        pair(a);
        pair(b);
    }
    std::optional<ServerDatabase> database() {
        if (!tells_identity) return std::nullopt;
        return ServerDatabase{QString::fromStdString(serving->database_id()),
                              serving->sync(std::numeric_limits<std::int64_t>::max(), {}).rev};
    }
    void pair(Store& s) { s.start_sync("127.0.0.1", 8765, QString(64, 'f'), new_device(), "key", database()); }
    QString new_device() { return QStringLiteral("device-%1").arg(++devices); }

    struct Run {
        QSet<QString> changed, rebased;
    };
    // One sync; a lost answer was committed by the server and never taken in.
    Run sync(Store& s, bool lost = false) {
        Store::Outgoing out = s.outgoing();
        const json answer = wire_answer(
            serving->sync(s.setting("last_rev", "0")->toLongLong(), as_the_server_reads(out.changes)), tells_identity);
        Run run;
        if (!lost) run.changed = s.apply_sync(out.marks, answer, &run.rebased);
        return run;
    }
    std::string on_server(const QString& id) {
        for (const auto& n : serving->sync(-1, {}).notes)
            if (n.id == id.toStdString()) return n.deleted ? "(deleted)" : n.html + " " + n.color + " " + std::to_string(n.pinned);
        return "(none)";
    }
    int notes(Store& s) { return static_cast<int>(s.rows().size()); }
    int copies(Store& s) {
        int n = 0;
        for (const NoteRow& r : s.rows()) n += r.conflict;
        return n;
    }
    int devices = 0;
};

QString write(Store& s, const char* html) {
    const QString id = s.create().id;
    s.update(id, {{"html", QString::fromLatin1(html)}});
    return id;
}

}  // namespace

// A note this computer sent, whose answer was lost, then changed again: whether the refusal
// that follows is recognised as this computer's own write.
TEST(Rebase, OwnUnansweredWriteIsRebasedAndOnlyARealConflictCopies) {
    struct Case {
        const char* label;
        // Leads to the sync whose refusal is judged; returns the note.
        std::function<QString(Lab&)> before;
        bool rebased;
        std::string server_after;  // the server's version after the next sync
        int copies;                // conflict copies on alpha
    };
    // The note synced, then changed and sent with the answer lost.
    auto unanswered = [](Lab& l) {
        const QString id = write(l.a, "<p>one</p>");
        l.sync(l.a);
        l.a.update(id, {{"html", "<p>two</p>"}});
        l.sync(l.a, true);
        return id;
    };
    const Case cases[] = {
        {"then an edit",
         [&](Lab& l) {
             const QString id = unanswered(l);
             l.a.update(id, {{"html", "<p>three</p>"}});
             return id;
         },
         true, "<p>three</p> Yellow 0", 0},
        {"then a colour",
         [&](Lab& l) {
             const QString id = unanswered(l);
             l.a.update(id, {{"color", "Green"}});
             return id;
         },
         true, "<p>two</p> Green 0", 0},
        {"then a pin",
         [&](Lab& l) {
             const QString id = unanswered(l);
             l.a.update(id, {{"pinned", 1}});
             return id;
         },
         true, "<p>two</p> Yellow 1", 0},
        {"then a delete",
         [&](Lab& l) {
             const QString id = unanswered(l);
             l.a.remove(id);
             return id;
         },
         true, "(deleted)", 0},
        {"of a new note, then an edit",
         [&](Lab& l) {
             const QString id = write(l.a, "<p>new</p>");
             l.sync(l.a, true);
             l.a.update(id, {{"html", "<p>newer</p>"}});
             return id;
         },
         true, "<p>newer</p> Yellow 0", 0},
        {"after a request that never reached the server",
         [&](Lab& l) {
             const QString id = write(l.a, "<p>one</p>");
             l.sync(l.a);
             l.a.update(id, {{"html", "<p>two</p>"}});
             l.a.outgoing();  // collected; the connection failed before sending
             l.a.update(id, {{"html", "<p>three</p>"}});
             l.sync(l.a, true);
             l.a.update(id, {{"html", "<p>four</p>"}});
             return id;
         },
         true, "<p>four</p> Yellow 0", 0},
        {"then an hour of edits whose syncs never reached the server",
         [&](Lab& l) {
             const QString id = unanswered(l);
             for (int minute = 0; minute < 60; ++minute) {
                 l.a.update(id, {{"html", QStringLiteral("<p>offline %1</p>").arg(minute)}});
                 l.a.outgoing();  // collected; the server could not be reached
             }
             l.a.update(id, {{"html", "<p>three</p>"}});
             return id;
         },
         true, "<p>three</p> Yellow 0", 0},
        {"then a real conflict: beta changed it meanwhile",
         [&](Lab& l) {
             const QString id = unanswered(l);
             l.sync(l.b);
             l.b.update(id, {{"html", "<p>beta</p>"}});
             l.sync(l.b);
             l.a.update(id, {{"html", "<p>three</p>"}});
             return id;
         },
         false, "<p>beta</p> Yellow 0", 1},
        {"then pairing again with the same database",
         [&](Lab& l) {
             const QString id = unanswered(l);
             l.a.stop_sync();
             l.pair(l.a);
             l.a.update(id, {{"html", "<p>three</p>"}});
             return id;
         },
         true, "<p>three</p> Yellow 0", 0},
        {"then pairing again as new (no identity told): copies as before",
         [&](Lab& l) {
             const QString id = unanswered(l);
             l.a.stop_sync();
             l.tells_identity = false;
             l.pair(l.a);
             l.a.update(id, {{"html", "<p>three</p>"}});
             return id;
         },
         false, "<p>two</p> Yellow 0", 1},
        // What alpha sent the first server is no write of its own on the second, even where
        // that one holds the very same record (beta took it from the first and brought it).
        {"of a new note, then pairing again with another server: copies as before",
         [&](Lab& l) {
             const QString id = write(l.a, "<p>new</p>");
             l.sync(l.a, true);
             l.sync(l.b);
             l.serving = &l.other;
             l.b.stop_sync();
             l.pair(l.b);
             l.sync(l.b);
             l.a.stop_sync();
             l.pair(l.a);
             l.a.update(id, {{"html", "<p>newer</p>"}});
             return id;
         },
         false, "<p>new</p> Yellow 0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Lab lab;
        const QString id = c.before(lab);
        const int before = lab.notes(lab.a);
        const Lab::Run judged = lab.sync(lab.a);
        EXPECT_EQ(judged.rebased.contains(id), c.rebased);
        EXPECT_EQ(judged.rebased.size(), c.rebased ? 1 : 0);
        if (c.rebased) {
            // Nothing changed here: the change waits to go out on the server's revision.
            EXPECT_FALSE(judged.changed.contains(id));
            EXPECT_GT(lab.a.row(id)->dirty, 0);
            EXPECT_EQ(lab.a.outgoing().changes.at(0).base_rev, lab.server.sync(-1, {}).rev);
        }
        // The next sync sends the rebased change, or the copy, and is accepted.
        lab.sync(lab.a);
        EXPECT_EQ(lab.on_server(id), c.server_after);
        EXPECT_EQ(lab.notes(lab.a) - before, c.copies);
        EXPECT_TRUE(lab.a.outgoing().changes.empty());
    }
}

// Leaving sync and pairing again: the notes keep their revisions, unsent changes and
// deletions only with the very database they came from, not gone back to an older state.
TEST(PairingAgain, KeepsWhatItKnewOnlyWithTheDatabaseItLeft) {
    struct Case {
        const char* label;
        std::function<void(Lab&, const QString& same)> meanwhile;  // after leaving, before pairing again
        std::function<std::optional<ServerDatabase>(Lab&)> told;
        bool kept;
    };
    const Case cases[] = {
        {"the same database", [](Lab&, const QString&) {}, [](Lab& l) { return l.database(); }, true},
        {"the same database, changed elsewhere meanwhile",
         [](Lab& l, const QString& same) {
             l.b.update(same, {{"pinned", 1}});
             l.sync(l.b);
         },
         [](Lab& l) { return l.database(); }, true},
        {"the same database gone back to an older revision (a restored copy)", [](Lab&, const QString&) {},
         [](Lab& l) {
             auto d = l.database();
             d->rev -= 1;
             return d;
         },
         false},
        {"another database", [](Lab&, const QString&) {},
         [](Lab& l) {
             auto d = l.database();
             d->id = QStringLiteral("0a3f8c52-5d0e-4b8e-9d3c-1c2b3a4d5e6f");
             return d;
         },
         false},
        {"a server that tells no identity", [](Lab&, const QString&) {},
         [](Lab&) { return std::optional<ServerDatabase>(); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Lab lab;
        const QString same = write(lab.a, "<p>same</p>");
        const QString changed = write(lab.a, "<p>changed</p>");
        const QString deleted = write(lab.a, "<p>deleted</p>");
        const QString gone = write(lab.a, "<p>gone</p>");
        lab.sync(lab.a);
        lab.sync(lab.b);
        lab.a.remove(gone);
        lab.sync(lab.a);  // a deletion the server has: its tombstone is of no more use here
        lab.a.update(changed, {{"html", "<p>changed here</p>"}});
        lab.a.remove(deleted);
        const std::int64_t rev = lab.a.row(same)->rev;
        const std::int64_t changed_rev = lab.a.row(changed)->rev;

        lab.a.stop_sync();
        EXPECT_FALSE(lab.a.row(gone));
        EXPECT_EQ(lab.a.setting("last_rev"), QString::number(lab.server.sync(-1, {}).rev));
        c.meanwhile(lab, same);
        lab.a.start_sync("127.0.0.1", 8765, QString(64, 'f'), lab.new_device(), "key", c.told(lab));

        EXPECT_EQ(lab.a.setting("last_rev"), "0");  // every note is asked for again
        EXPECT_EQ(lab.a.row(same)->rev, c.kept ? rev : 0);
        EXPECT_EQ(lab.a.row(same)->dirty, c.kept ? 0 : 1);
        EXPECT_EQ(lab.a.row(changed)->dirty, 1);
        EXPECT_EQ(lab.a.row(changed)->rev, c.kept ? changed_rev : 0);
        EXPECT_EQ(lab.a.row(deleted).has_value(), c.kept);
        // Only notes changed on both sides may make copies; kept, none was. Starting over,
        // the note changed here comes back as a copy and the one deleted here comes back.
        lab.sync(lab.a);
        lab.sync(lab.a);
        EXPECT_EQ(lab.copies(lab.a), c.kept ? 0 : 1);
        EXPECT_EQ(lab.on_server(changed), c.kept ? "<p>changed here</p> Yellow 0" : "<p>changed</p> Yellow 0");
        EXPECT_EQ(lab.on_server(deleted), c.kept ? "(deleted)" : "<p>deleted</p> Yellow 0");
        EXPECT_EQ(lab.a.row(same)->pinned, lab.b.row(same)->pinned);
    }
}

// Deleting while sync is off keeps a tombstone while a database is kept to pair with again,
// so that pairing with it deletes the note there too; without one, the row goes as before.
TEST(PairingAgain, DeletionWhileOffReachesTheDatabaseItLeft) {
    Lab lab;
    const QString synced = write(lab.a, "<p>synced</p>");
    lab.sync(lab.a);
    lab.sync(lab.b);
    lab.a.stop_sync();
    const QString local = write(lab.a, "<p>never sent</p>");
    lab.a.remove(synced);
    lab.a.remove(local);
    EXPECT_EQ(lab.a.row(synced)->deleted, 1);
    EXPECT_EQ(lab.a.row(local)->deleted, 1);
    EXPECT_TRUE(lab.a.rows().empty());

    lab.pair(lab.a);
    lab.sync(lab.a);
    lab.sync(lab.b);
    EXPECT_EQ(lab.on_server(synced), "(deleted)");
    EXPECT_TRUE(lab.a.rows().empty());
    EXPECT_TRUE(lab.b.rows().empty());

    lab.a.stop_sync();
    lab.a.set_settings({{"database_id", std::nullopt}});  // as after a server that told none
    lab.a.stop_sync();
    const QString gone = write(lab.a, "<p>gone</p>");
    lab.a.remove(gone);
    EXPECT_FALSE(lab.a.row(gone));
}

// ---------------------------------------------------------------------------------------
// Peers from before the identity and the sent digests

// A server that does not tell its database's identity: everything as before it did.
TEST(OlderPeers, ServerWithoutTheIdentityKeepsTodaysBehaviour) {
    Lab lab;
    lab.tells_identity = false;
    lab.a.stop_sync();
    lab.pair(lab.a);  // told nothing
    const QString kept = write(lab.a, "<p>kept</p>");
    const QString doomed = write(lab.a, "<p>doomed</p>");
    lab.sync(lab.a);
    EXPECT_FALSE(lab.a.setting("database_id"));
    lab.a.remove(doomed);

    // Leaving drops the revision and every tombstone, and pairing again starts over.
    lab.a.stop_sync();
    for (const char* key : {"last_rev", "database_id", "database_device"}) EXPECT_FALSE(lab.a.setting(key)) << key;
    EXPECT_FALSE(lab.a.row(doomed));
    const QString offline = write(lab.a, "<p>offline</p>");
    lab.a.remove(offline);
    EXPECT_FALSE(lab.a.row(offline));  // deleted outright while sync is off
    lab.pair(lab.a);
    EXPECT_EQ(lab.a.row(kept)->rev, 0);
    EXPECT_EQ(lab.a.row(kept)->dirty, 1);

    // An identity learned once is forgotten as soon as an answer no longer tells it.
    Lab told;
    write(told.a, "<p>x</p>");
    told.sync(told.a);
    EXPECT_EQ(told.a.setting("database_id"), QString::fromStdString(told.server.database_id()));
    told.tells_identity = false;
    told.sync(told.a);
    EXPECT_FALSE(told.a.setting("database_id"));
    told.a.stop_sync();
    EXPECT_FALSE(told.a.setting("last_rev"));
    // That pairing asks such a server nothing more is the sync client's to show.
}

// A notes database written before the sent digests opens with the column added, and one
// written now stays usable by an older Quillbox, whose statements name their columns.
TEST(OlderPeers, NotesDatabaseWorksBothWays) {
    TempDir dir;
    const std::string file = dir.file("notes.sqlite3");
    {
        sql::Database old(file);
        old.exec(
            "CREATE TABLE notes (id TEXT PRIMARY KEY, html TEXT NOT NULL DEFAULT '', color TEXT NOT NULL DEFAULT "
            "'Yellow', geometry TEXT, opened INTEGER NOT NULL DEFAULT 1, pinned INTEGER NOT NULL DEFAULT 0, "
            "modified TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, rev INTEGER NOT NULL DEFAULT 0, dirty INTEGER NOT "
            "NULL DEFAULT 1, deleted INTEGER NOT NULL DEFAULT 0, conflict INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "INSERT INTO notes (id, html, rev, dirty) VALUES ('old', '<p>old</p>', 4, 1);"
            "INSERT INTO settings VALUES ('device', 'd1'), ('last_rev', '4');");
    }
    {
        Store store(QString::fromStdString(file));
        EXPECT_EQ(store.row("old")->html, "<p>old</p>");
        Store::Outgoing out = store.outgoing();
        ASSERT_EQ(out.changes.size(), 1u);
        EXPECT_EQ(out.changes[0].base_rev, 4);
        auto st = store.database().prepare("SELECT sent FROM notes WHERE id = 'old'");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0).size(), 64u);
        // Left with the identity known: revision, identity and a tombstone stay behind.
        store.set_settings({{"database_id", "db-1"}, {"database_device", "d1"}});
        store.remove("old");
        store.stop_sync();
        ASSERT_EQ(store.setting("database_id"), "db-1");
    }
    {
        // What the Quillbox before the digests does with it: it pairs elsewhere, makes,
        // edits, restores and deletes notes, takes an answer in and leaves again.
        sql::Database old(file);
        old.exec("DELETE FROM notes WHERE deleted = 1");
        old.exec("UPDATE notes SET rev = 0, dirty = CASE WHEN dirty < 1 THEN 1 ELSE dirty END");
        old.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('last_rev', '0'), ('device', 'd2')");
        old.run("INSERT INTO notes (id, color) VALUES (?, ?)", "made", "Green");
        old.run("UPDATE notes SET html = ?, modified = CURRENT_TIMESTAMP, conflict = 0, dirty = dirty + 1 WHERE id = ?",
                "<p>made</p>", "made");
        old.run("INSERT INTO notes (id, html, color, geometry, opened, pinned) VALUES (?, ?, ?, ?, ?, ?)", "restored",
                "<p>r</p>", "Blue", sql::null, 0, 1);
        old.run("UPDATE notes SET rev = ?1, dirty = CASE WHEN dirty = ?2 THEN 0 ELSE dirty END WHERE id = ?3", 9, 1,
                "restored");
        old.run("INSERT INTO notes (id, html, color, pinned, modified, rev, opened, dirty, geometry, deleted, conflict) "
                "VALUES (?, ?, ?, ?, ?, ?, 0, 0, NULL, 0, 0)",
                "theirs", "<p>t</p>", "Pink", 0, "2024-01-01 00:00:00", 10);
        old.run("UPDATE notes SET deleted = 1, html = '', opened = 0, conflict = 0, dirty = dirty + 1 WHERE id = ?",
                "made");
        old.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('last_rev', '10')");
        auto rows = old.prepare(
            "SELECT id, html, color, geometry, opened, pinned, modified, rev, dirty, deleted, conflict FROM notes "
            "WHERE deleted = 0");
        int live = 0;
        while (rows.step()) ++live;
        EXPECT_EQ(live, 2);
        old.exec("DELETE FROM notes WHERE deleted = 1");
        old.exec("DELETE FROM settings WHERE key IN ('host', 'port', 'fingerprint', 'device', 'key', 'last_rev', "
                 "'last_sync')");
    }
    {
        // Its pairing elsewhere spoilt the kept revisions: pairing with the database left
        // before starts over instead of trusting them.
        Store store(QString::fromStdString(file));
        store.start_sync("127.0.0.1", 8765, QString(64, 'f'), "d3", "key", ServerDatabase{"db-1", 100});
        EXPECT_EQ(store.row("theirs")->rev, 0);
        EXPECT_EQ(store.row("theirs")->dirty, 1);
        EXPECT_EQ(store.row("restored")->rev, 0);
    }
}

// ---------------------------------------------------------------------------------------
// An answer applied in slices, each a transaction of its own.

namespace {

// Every row and setting as text, a conflict copy's random id left out.
std::string state_of(Store& s) {
    std::string out;
    for (const char* q : {"SELECT quote(CASE WHEN conflict = 1 THEN 'copy' ELSE id END)||quote(html)||quote(color)||"
                          "quote(geometry)||quote(opened)||quote(pinned)||quote(modified)||quote(rev)||quote(dirty)||"
                          "quote(deleted)||quote(conflict)||quote(sent IS NULL) FROM notes ORDER BY 1, html",
                          "SELECT quote(key)||quote(value) FROM settings ORDER BY key"}) {
        auto st = s.database().prepare(q);
        while (st.step()) out += st.text(0) + "\n";
    }
    return out;
}

// The ids of a changed set, a conflict copy's named "copy".
std::multiset<std::string> named(Store& s, const QSet<QString>& ids) {
    std::multiset<std::string> out;
    for (const QString& id : ids) {
        const auto row = s.row(id);
        out.insert(row && row->conflict ? "copy" : id.toStdString());
    }
    return out;
}

// A database with a note in every sync state an answer can meet; the marks of its changes
// as collected, with one note edited and one own write changed since.
std::map<QString, std::int64_t> every_state(Store& s) {
    s.set_settings({{"device", QStringLiteral("dev")}, {"last_rev", QStringLiteral("2")}});
    auto put = [&](const char* id, const char* html, std::int64_t dirty, int deleted, std::int64_t rev) {
        s.database().run(
            "INSERT INTO notes (id, html, color, geometry, opened, pinned, modified, rev, dirty, deleted, conflict) "
            "VALUES (?, ?, 'Yellow', 'R0VP', ?, 0, '2024-01-01 10:00:00', ?, ?, ?, 0)",
            std::string(id), std::string(html), deleted ? 0 : 1, rev, dirty, deleted);
    };
    put("clean", "<p>clean</p>", 0, 0, 3);
    put("accepted", "<p>accepted</p>", 1, 0, 0);
    put("grown", "<p>grown</p>", 1, 0, 0);
    put("mine", "<p>mine</p>", 2, 0, 3);
    put("lost", "<p>lost</p>", 1, 0, 3);
    put("gone", "", 1, 1, 3);
    put("own", "<p>sent</p>", 1, 0, 3);
    const auto marks = s.outgoing().marks;
    // Edited after collection, with no new modified time, so that two databases stay alike.
    s.database().run("UPDATE notes SET html = html || '!', dirty = dirty + 1 WHERE id IN ('grown', 'own')");
    return marks;
}

json note_of(const char* id, const char* html, int deleted = 0, std::int64_t rev = 9,
             const char* modified = "2024-02-02 12:00:00") {
    return {{"id", id}, {"html", html}, {"color", "Yellow"}, {"pinned", 0}, {"modified", modified},
            {"deleted", deleted}, {"rev", rev}};
}

}  // namespace

TEST(SlicedApply, EndsAsTheOneTransactionDoes) {
    struct Case {
        const char* label;
        json answer;
        bool rebases;  // the own unanswered write is recognised
    };
    const json accepted = {{"accepted", 10}, {"grown", 11}, {"nowhere", 12}};
    const json notes = {note_of("clean", "<p>there</p>"), note_of("mine", "<p>there</p>"),
                        note_of("lost", "<p>there</p>"), note_of("gone", "<p>back</p>"),
                        note_of("fresh", "<p>new</p>"),   note_of("never", "", 1),
                        note_of("accepted", "<p>accepted</p>", 0, 10)};
    const Case cases[] = {
        {"nothing", sync_answer(20, json::object(), json::array(), json::array()), false},
        {"accepted only", sync_answer(20, accepted, json::array(), json::array()), false},
        {"server notes of every kind", sync_answer(20, json::object(), {"lost", "gone"}, notes), false},
        {"all at once, with an own unanswered write",
         [&] {
             json a = sync_answer(20, accepted, {"lost", "gone", "own"}, notes);
             a["notes"].push_back(note_of("own", "<p>sent</p>", 0, 8, "2024-01-01 10:00:00"));
             a["database_id"] = "db-1";
             return a;
         }(),
         true},
        {"a note deleted there that is clean here",
         sync_answer(20, json::object(), json::array(), {note_of("clean", "", 1)}), false},
    };
    for (const Case& c : cases) {
        for (const std::size_t slice : {1u, 2u, 5u, 1000u}) {
            SCOPED_TRACE(std::string(c.label) + ", slices of " + std::to_string(slice));
            TempDir dir;
            Store whole(QString::fromStdString(dir.file("whole.sqlite3")));
            Store sliced(QString::fromStdString(dir.file("sliced.sqlite3")));
            const auto marks = every_state(whole);
            ASSERT_EQ(every_state(sliced), marks);

            QSet<QString> rebased_whole;
            const QSet<QString> changed_whole = whole.apply_sync(marks, c.answer, &rebased_whole);

            SyncApply apply(marks, std::make_shared<const json>(c.answer));
            std::multiset<std::string> changed_sliced, listed_sliced;
            int slices = 0;
            while (!apply.done()) {
                // Until the last slice is in, the next sync asks from the old revision.
                EXPECT_EQ(sliced.setting("last_rev"), "2");
                QSet<QString> listed;
                for (const auto& id : named(sliced, sliced.apply_slice(apply, slice, &listed)))
                    changed_sliced.insert(id);
                for (const QString& id : listed) listed_sliced.insert(id.toStdString());
                ASSERT_LT(++slices, 100);
            }
            const std::size_t entries = c.answer["accepted"].size() + c.answer["notes"].size();
            EXPECT_EQ(slices, std::max<std::size_t>(1, (entries + slice - 1) / slice));
            EXPECT_EQ(state_of(sliced), state_of(whole));
            EXPECT_EQ(changed_sliced, named(whole, changed_whole));
            EXPECT_EQ(apply.rebased(), rebased_whole);
            EXPECT_EQ(rebased_whole.contains("own"), c.rebases);
            std::multiset<std::string> listed_whole;
            for (const json& n : c.answer["notes"]) listed_whole.insert(n["id"].get<std::string>());
            EXPECT_EQ(listed_sliced, listed_whole);
        }
    }
}

TEST(SlicedApply, AFailedSliceLeavesItsEntriesForTheNextOne) {
    TempDir dir;
    Store store(QString::fromStdString(dir.file("notes.sqlite3")));
    const auto marks = every_state(store);
    SyncApply apply(marks, std::make_shared<const json>(sync_answer(
                               20, json::object(), json::array(), {note_of("fresh", "<p>a</p>"), note_of("fresh2", "<p>b</p>")})));
    const std::string before = state_of(store);
    store.database().exec("CREATE TRIGGER refuse BEFORE INSERT ON notes BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_THROW(store.apply_slice(apply, 1), DatabaseError);
    EXPECT_FALSE(apply.done());
    store.database().exec("DROP TRIGGER refuse");
    EXPECT_EQ(state_of(store), before);
    EXPECT_EQ(store.apply_slice(apply, 1), QSet<QString>{"fresh"});
    EXPECT_EQ(store.apply_slice(apply, 1), QSet<QString>{"fresh2"});
    EXPECT_TRUE(apply.done());
    EXPECT_EQ(store.setting("last_rev"), "20");
    EXPECT_TRUE(store.apply_slice(apply, 1).isEmpty());
}

// A first sync taken in part, then cut short: what happens before the next sync, which asks
// from the old revision again, must leave both computers with the same notes and no copies.
TEST(SlicedApply, InterruptedBetweenSlicesTheNextSyncCompletesIt) {
    using Meanwhile = std::function<void(Lab&, std::optional<Store>& b, const std::string& file,
                                         const QString& theirs, const QString& mine)>;
    const Meanwhile killed = [](Lab&, std::optional<Store>& b, const std::string& file, const QString&,
                                const QString&) {
        b.reset();
        b.emplace(QString::fromStdString(file));
    };
    struct Case {
        const char* label;
        // beta's first answer holds 3 accepted ids, then 7 notes (alpha's 4 first); this
        // many of them are applied before the cut
        std::size_t slice;
        int slices;
        Meanwhile meanwhile;
        const char* theirs_after;  // the text of alpha's first note at the end, everywhere
        const char* mine_after;    // the text of beta's last note
    };
    const Case cases[] = {
        {"program closed or killed, acceptances in part", 2, 1, killed, "<p>1</p>", "<p>z</p>"},
        {"program closed or killed, notes in part", 3, 2, killed, "<p>1</p>", "<p>z</p>"},
        {"an own note edited before its acceptance was applied", 2, 1,
         [](Lab&, std::optional<Store>& b, const std::string&, const QString&, const QString& mine) {
             b->update(mine, {{"html", "<p>edited</p>"}});
         },
         "<p>1</p>", "<p>edited</p>"},
        {"a note taken in edited", 3, 2,
         [](Lab&, std::optional<Store>& b, const std::string&, const QString& theirs, const QString&) {
             b->update(theirs, {{"html", "<p>edited</p>"}});
         },
         "<p>edited</p>", "<p>z</p>"},
        {"sync left, the same server paired again", 3, 2,
         [](Lab& l, std::optional<Store>& b, const std::string&, const QString&, const QString&) {
             b->stop_sync();
             l.pair(*b);
         },
         "<p>1</p>", "<p>z</p>"},
        {"paired again at once", 2, 1,
         [](Lab& l, std::optional<Store>& b, const std::string&, const QString&, const QString&) { l.pair(*b); },
         "<p>1</p>", "<p>z</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Lab lab;
        QStringList theirs;
        for (const char* html : {"<p>1</p>", "<p>2</p>", "<p>3</p>", "<p>4</p>"}) theirs << write(lab.a, html);
        lab.sync(lab.a);

        const std::string file = lab.dir.file("gamma/notes.sqlite3");
        std::optional<Store> b(std::in_place, QString::fromStdString(file));
        lab.pair(*b);
        QStringList mine;
        for (const char* html : {"<p>x</p>", "<p>y</p>", "<p>z</p>"}) mine << write(*b, html);

        Store::Outgoing out = b->outgoing();
        SyncApply apply(out.marks, std::make_shared<const json>(
                                       wire_answer(lab.serving->sync(0, as_the_server_reads(out.changes)), true)));
        for (int i = 0; i < c.slices; ++i) b->apply_slice(apply, c.slice);
        ASSERT_FALSE(apply.done());
        EXPECT_EQ(b->setting("last_rev"), "0");

        c.meanwhile(lab, b, file, theirs.front(), mine.back());
        // Whatever is left goes out; a refusal of an own write rebases it, and the rebased
        // change goes out once more.
        for (int i = 0; i < 3; ++i) lab.sync(*b);
        lab.sync(lab.a);

        EXPECT_EQ(lab.copies(*b), 0);
        EXPECT_EQ(lab.copies(lab.a), 0);
        EXPECT_TRUE(b->outgoing().changes.empty());
        EXPECT_TRUE(lab.a.outgoing().changes.empty());
        auto texts = [](Store& s) {
            std::map<QString, QString> out;
            for (const NoteRow& r : s.rows())
                if (!r.deleted) out[r.id] = r.html;
            return out;
        };
        EXPECT_EQ(texts(*b), texts(lab.a));
        EXPECT_EQ(texts(*b).size(), 7u);
        EXPECT_EQ(lab.on_server(theirs.front()), std::string(c.theirs_after) + " Yellow 0");
        EXPECT_EQ(lab.on_server(mine.back()), std::string(c.mine_after) + " Yellow 0");
        EXPECT_EQ(b->setting("last_rev")->toLongLong(),
                  lab.serving->sync(std::numeric_limits<std::int64_t>::max(), {}).rev);
    }
}
