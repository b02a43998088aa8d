// Two notes list windows on two notes databases stand for two computers syncing through a
// real QuillboxServer process: what the answers do to open note windows, failures in the
// status line, results that come back too late, and the last sync when the program closes.
// A scripted server in this process gives the answers a real one never gives.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLabel>
#include <QListView>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimeZone>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "listener.h"
#include "manager.h"
#include "support/fake_dialogs.h"
#include "support/net.h"
#include "support/qt_app.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace qb;
using namespace std::chrono_literals;
using nlohmann::json;
using qb::test::FakeDialogs;
using qb::test::ServerProcess;
using qb::test::TempDir;

// Readable failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

constexpr std::chrono::milliseconds NEVER = 3600s;
constexpr SyncTimes QUIET{NEVER, NEVER, NEVER};
constexpr int WAIT_MS = 60000;

// One computer: its notes database and its list window.
struct Computer {
    std::string name;
    Store store;
    std::unique_ptr<Manager> window;

    Computer(const TempDir& dir, const std::string& n)
        : name(n), store(QString::fromStdString(dir.file(n + "/notes.sqlite3"))) {}
    ~Computer() { close_window(); }

    Manager& open() {
        window = std::make_unique<Manager>(store, QUIET);
        window->session().set_launch([](const QString&) {});
        return *window;
    }
    void close_window() {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // As the Sync dialog pairs with a typed address.
    void pair(std::uint16_t port, const std::string& code) {
        sync::Client c("127.0.0.1", port, std::nullopt, std::nullopt, std::nullopt, 10s);
        c.info();
        c.pair(code, name);
        store.start_sync("127.0.0.1", port, QString::fromStdString(*c.fingerprint()),
                         QString::fromStdString(*c.device()), QString::fromStdString(*c.key()));
    }

    // One sync straight through the store, without a window (as before the program starts).
    void sync_store() {
        sync::Client c(setting("host").toStdString(), std::string_view(setting("port").toStdString()),
                       setting("fingerprint").toStdString(), setting("device").toStdString(),
                       setting("key").toStdString(), 10s);
        Store::Outgoing out = store.outgoing();
        store.apply_sync(out.marks, c.sync(setting("last_rev").toLongLong(), out.changes));
    }

    // One background run, waited for.
    void sync() {
        Manager& m = *window;
        m.session().sync_now();
        ASSERT_TRUE(m.session().syncing()) << name << ": no run started";
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m.session().syncing(); }, WAIT_MS)) << name << ": the run did not end";
    }

    QString write(const QString& text, int opened = 0) {
        const QString id = store.create().id;
        store.update(id, {{"html", "<p>" + text + "</p>"}, {"opened", opened}});
        return id;
    }
    Note* window_of(const QString& id) {
        auto it = window->windows().find(id);
        return it == window->windows().end() ? nullptr : it->second.data();
    }
    Note* open_note(const QString& id) {
        window->open_note(*store.row(id));
        return window_of(id);
    }
    QString setting(const char* key) { return store.setting(key, QString("(none)")).value(); }
    // Plain text of every note that is not a tombstone.
    std::multiset<QString> texts() {
        std::multiset<QString> out;
        for (const NoteRow& r : store.rows()) out.insert(plain(r.html));
        return out;
    }
    static QString plain(const QString& html) {
        QTextDocument doc;
        doc.setHtml(html);
        return doc.toPlainText();
    }
    std::set<QString> listed() {
        std::set<QString> ids;
        const QAbstractItemModel* model = window->list_view()->model();
        for (int i = 0; i < model->rowCount(); ++i) ids.insert(model->index(i, 0).data(Qt::UserRole).toString());
        return ids;
    }
};

void type(Note* w, const QString& text) {
    QTextCursor cursor = w->editor->textCursor();
    cursor.movePosition(QTextCursor::End);
    w->editor->setTextCursor(cursor);
    w->editor->insertPlainText(text);
}

class SyncWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qb::test::qt_app(); }

    // Both computers paired, holding the given notes, list windows open, nothing to send.
    void SetUp() override {
        a.pair(server.port(), server.new_code());
        b.pair(server.port(), server.new_code());
        note = a.write("first");
        a.sync_store();
        b.sync_store();
        // Both hold a note, so neither window makes a first empty one.
        a.open();
        b.open();
        ASSERT_TRUE(b.store.row(note));
        ASSERT_EQ(a.texts(), b.texts());
    }

    TempDir dir;
    ServerProcess server{dir.path() / "server"};
    FakeDialogs dialogs;
    Computer a{dir, "alpha"};
    Computer b{dir, "beta"};
    QString note;
};

TEST_F(SyncWindows, ChangedElsewhereShowsInAWindowWithoutEdits) {
    Note* w = b.open_note(note);
    a.store.update(note, {{"html", "<p>second</p>"}, {"color", "Green"}, {"pinned", 1}});
    a.sync();
    b.sync();
    ASSERT_EQ(b.window_of(note), w);
    EXPECT_EQ(w->editor->toPlainText(), "second");
    EXPECT_EQ(w->styleSheet(), Note::style_for("Green"));
    EXPECT_TRUE(w->pin_action->isChecked());
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(w->dirty);
    EXPECT_FALSE(w->timer->isActive());
    EXPECT_EQ(b.store.row(note)->dirty, 0);
    EXPECT_EQ(b.window->session().problem(), std::nullopt);
}

TEST_F(SyncWindows, EditWhileTheRunIsOnItsWayGoesOutOnTheAcceptedRevision) {
    Note* w = a.open_note(note);
    type(w, " one");
    a.window->session().sync_now();  // saves " one" and sends it
    ASSERT_TRUE(a.window->session().syncing());
    type(w, " two");       // waiting for its save when the answer comes
    ASSERT_TRUE(QTest::qWaitFor([&] { return !a.window->session().syncing(); }, WAIT_MS));

    EXPECT_EQ(w->editor->toPlainText(), "first one two");
    const NoteRow row = *a.store.row(note);
    EXPECT_EQ(Computer::plain(row.html), "first one two");
    EXPECT_GT(row.dirty, 0);
    const QString accepted_rev = QString::number(row.rev);

    a.sync();
    EXPECT_EQ(a.store.row(note)->dirty, 0);
    b.sync();
    // Based on the accepted revision: the server took it as it is, no conflict copy anywhere.
    EXPECT_EQ(b.texts(), std::multiset<QString>{"first one two"});
    EXPECT_EQ(a.texts(), std::multiset<QString>{"first one two"});
    EXPECT_GT(a.store.row(note)->rev, row.rev) << accepted_rev.toStdString();
}

TEST_F(SyncWindows, EditWaitingForItsSaveKeepsBothTextsAgainstAChangeElsewhere) {
    Note* w = b.open_note(note);
    a.store.update(note, {{"html", "<p>alpha's words</p>"}});
    a.sync();
    b.window->session().sync_now();
    ASSERT_TRUE(b.window->session().syncing());
    // Typed while the run is on its way: waiting for its save when the answer comes.
    type(w, ", beta's words");
    ASSERT_TRUE(w->timer->isActive());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b.window->session().syncing(); }, WAIT_MS));
    // The edit was saved before the answer was taken in, so the answer did not overwrite it.
    ASSERT_EQ(b.window_of(note), w);
    EXPECT_EQ(w->editor->toPlainText(), "first, beta's words");
    EXPECT_FALSE(w->dirty);
    EXPECT_GT(b.store.row(note)->dirty, 0);

    b.sync();  // refused as a conflict: the other computer's version comes in, beta's text as a copy
    EXPECT_EQ(w->editor->toPlainText(), "alpha's words");
    EXPECT_EQ(b.window->windows().size(), 2u);
    b.sync();
    a.sync();
    const std::multiset<QString> both{"alpha's words", "first, beta's words"};
    EXPECT_EQ(a.texts(), both);
    EXPECT_EQ(b.texts(), both);
}

// A window's save that failed leaves its edit with the timer stopped: the edit is saved before
// an answer is applied, or the answer waits, and it never overwrites the other computer's text.
TEST_F(SyncWindows, EditLeftByAFailedSaveIsNeverOverwrittenNorWrittenOverANewerText) {
    const char* refuse =
        "CREATE TEMP TRIGGER refuse BEFORE UPDATE OF geometry ON notes BEGIN SELECT RAISE(ABORT, 'disk says no'); END";
    Note* w = b.open_note(note);
    b.store.database().exec(refuse);
    type(w, ", beta's words");
    ASSERT_FALSE(w->save());
    ASSERT_TRUE(w->dirty);
    ASSERT_FALSE(w->timer->isActive());
    a.store.update(note, {{"html", "<p>alpha's words</p>"}});
    a.sync();

    // Still failing when the answer comes: nothing of it is applied, the edit stays.
    const QString last_rev = b.setting("last_rev");
    b.sync();
    ASSERT_TRUE(b.window->session().problem());
    EXPECT_TRUE(b.window->session().problem()->contains("disk says no"));
    EXPECT_EQ(b.setting("last_rev"), last_rev);
    EXPECT_EQ(Computer::plain(b.store.row(note)->html), "first");
    EXPECT_EQ(w->editor->toPlainText(), "first, beta's words");
    EXPECT_TRUE(w->dirty);

    // Saved first once it can be: refused as a conflict later, so both texts are kept.
    b.store.database().exec("DROP TRIGGER refuse");
    b.sync();
    EXPECT_EQ(b.window->session().problem(), std::nullopt);
    EXPECT_FALSE(w->dirty);
    b.sync();
    b.sync();
    a.sync();
    const std::multiset<QString> both{"alpha's words", "first, beta's words"};
    EXPECT_EQ(a.texts(), both);
    EXPECT_EQ(b.texts(), both);
    EXPECT_EQ(w->editor->toPlainText(), "alpha's words");
}

// Only a colour could not be saved: it too is saved before the answer, not dropped by a reload.
TEST_F(SyncWindows, ColourLeftByAFailedSaveIsSavedBeforeTheAnswer) {
    Note* w = b.open_note(note);
    b.store.database().exec(
        "CREATE TEMP TRIGGER refuse BEFORE UPDATE OF geometry ON notes BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    w->set_color("Purple");
    ASSERT_FALSE(w->dirty);
    ASSERT_TRUE(w->save_failure);
    b.store.database().exec("DROP TRIGGER refuse");
    a.store.update(note, {{"html", "<p>alpha's words</p>"}});
    a.sync();
    b.sync();
    b.sync();
    a.sync();
    // Changed on both sides: alpha's text in the note, beta's colour in a copy of its version.
    std::multiset<QString> colours;
    for (const NoteRow& r : a.store.rows()) colours.insert(r.color);
    EXPECT_EQ(colours, (std::multiset<QString>{"Purple", "Yellow"}));
    EXPECT_EQ(a.texts(), (std::multiset<QString>{"alpha's words", "first"}));
}

// A lost answer followed by an edit: the refusal that follows is this computer's own write,
// so the edit goes out again at once, with no copy and without waiting for the next minute.
TEST_F(SyncWindows, OwnUnansweredWriteIsSentAgainAtOnceWithoutACopy) {
    a.store.update(note, {{"html", "<p>sent</p>"}});
    {
        // Committed by the server; the answer never arrives.
        Store::Outgoing out = a.store.outgoing();
        a.window->session().client().sync(a.setting("last_rev").toLongLong(), out.changes);
    }
    a.store.update(note, {{"html", "<p>edited after</p>"}});
    a.sync();
    // The first run was refused; a second one, started by itself, has sent the edit.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return a.store.row(note)->dirty == 0 && !a.window->session().syncing(); }, WAIT_MS));
    b.sync();
    EXPECT_EQ(a.texts(), std::multiset<QString>{"edited after"});
    EXPECT_EQ(b.texts(), std::multiset<QString>{"edited after"});
}

// Pairing again through the session, as the Sync dialog does: with the same server every note
// keeps its revision and only what changed on both sides could make a copy; with another
// server everything goes out as new, as before.
TEST_F(SyncWindows, PairingAgainKeepsRevisionsOnlyWithTheSameServer) {
    auto pair_again = [&](std::uint16_t port, const std::string& code) {
        ASSERT_EQ(a.window->session().disconnect_sync(), std::nullopt);
        std::optional<Outcome<Paired>> outcome;
        a.window->session().pair("127.0.0.1", QString::number(port), QString::fromStdString(code), a.window.get(),
                                 [&](Outcome<Paired> o) { outcome = std::move(o); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, WAIT_MS));
        ASSERT_TRUE(std::holds_alternative<Paired>(*outcome)) << std::get<QString>(*outcome).toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !a.window->session().syncing(); }, WAIT_MS));
    };
    const std::int64_t rev = a.store.row(note)->rev;
    b.store.update(note, {{"html", "<p>changed on beta meanwhile</p>"}});
    b.sync();
    pair_again(server.port(), server.new_code());
    // The pairing's first sync has run: beta's change came in over the kept revision.
    EXPECT_EQ(a.texts(), std::multiset<QString>{"changed on beta meanwhile"});
    EXPECT_GT(a.store.row(note)->rev, rev);
    EXPECT_EQ(a.store.row(note)->dirty, 0);

    ServerProcess other{dir.path() / "other"};
    pair_again(other.port(), other.new_code());
    EXPECT_EQ(a.store.row(note)->rev, 1);  // sent as new to an empty server
}

TEST_F(SyncWindows, DeletedElsewhereClosesTheWindowWithoutSaving) {
    QPointer<Note> w = b.open_note(note);
    a.store.remove(note);
    a.sync();
    b.sync();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w.isNull());
    EXPECT_EQ(b.window->windows().count(note), 0u);
    const NoteRow row = *b.store.row(note);
    EXPECT_EQ(row.deleted, 1);
    EXPECT_EQ(row.dirty, 0);  // the closing window wrote nothing
    EXPECT_TRUE(b.store.outgoing().changes.empty());
    EXPECT_EQ(b.listed().count(note), 0u);
}

TEST_F(SyncWindows, ConflictCopyOfAnOpenNoteOpensBesideIt) {
    Note* w = b.open_note(note);
    a.store.update(note, {{"html", "<p>alpha's words</p>"}});
    a.sync();
    type(w, ", beta's words");
    ASSERT_TRUE(w->save());
    b.sync();

    EXPECT_EQ(w->editor->toPlainText(), "alpha's words");
    QString copy;
    for (const NoteRow& r : b.store.rows())
        if (r.id != note) copy = r.id;
    ASSERT_FALSE(copy.isEmpty());
    EXPECT_EQ(b.store.row(copy)->conflict, 1);
    Note* beside = b.window_of(copy);
    ASSERT_NE(beside, nullptr);
    EXPECT_TRUE(beside->isVisible());
    EXPECT_EQ(beside->editor->toPlainText(), "first, beta's words");
    EXPECT_EQ(b.store.row(copy)->opened, 1);
    EXPECT_EQ(b.listed().count(copy), 1u);
}

TEST_F(SyncWindows, NoteNewFromElsewhereIsListedWithoutAWindow) {
    const QString fresh = a.write("from alpha", 1);
    a.sync();
    b.sync();
    EXPECT_EQ(b.listed().count(fresh), 1u);
    EXPECT_EQ(b.window_of(fresh), nullptr);
    EXPECT_EQ(b.store.row(fresh)->opened, 0);
}

TEST_F(SyncWindows, FailuresBecomeTheSyncProblemUntilASuccess) {
    Manager& m = *a.window;
    const QString port = a.setting("port");
    const QString key = a.setting("key");
    struct Case {
        const char* label;
        const char* setting;
        QString value;
    };
    const Case cases[] = {
        {"refused connection", "port", QString::number(qb::test::free_port())},
        {"401: a key the server does not know", "key", QString("not-the-key")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        a.store.set_settings({{"port", port}, {"key", key}, {c.setting, c.value}});
        std::string expected;
        try {
            m.session().client().sync(0, {});
        } catch (const sync::SyncError& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty());
        a.sync();
        ASSERT_TRUE(m.session().problem());
        EXPECT_EQ(m.session().problem()->toStdString(), expected);
        EXPECT_EQ(m.status_label()->text().toStdString(), "Saved on this computer · Sync problem: " + expected);
    }
    EXPECT_EQ(m.session().problem(), "This computer is not paired with the server.");

    a.store.set_settings({{"port", port}, {"key", key}});
    a.write("after the failures");
    a.sync();
    EXPECT_EQ(m.session().problem(), std::nullopt);
    const QString last_sync = a.setting("last_sync");
    const QDateTime utc = QDateTime::fromString(last_sync, "yyyy-MM-dd HH:mm:ss");
    ASSERT_TRUE(utc.isValid()) << last_sync.toStdString();
    QDateTime as_utc = utc;
    as_utc.setTimeZone(QTimeZone::utc());
    EXPECT_EQ(m.status_label()->text(), "Saved on this computer · Synced at " + as_utc.toLocalTime().toString("HH:mm"));
    EXPECT_TRUE(a.store.outgoing().changes.empty());
}

// Exit sync: the pending edit goes out and the answer is taken in.
TEST_F(SyncWindows, ClosingSendsThePendingEditAndTakesTheAnswerIn) {
    const QString elsewhere = b.write("from beta");
    b.sync();
    Note* w = a.open_note(note);
    type(w, ", last words");
    ASSERT_TRUE(w->timer->isActive());
    ASSERT_EQ(a.setting("last_sync"), "(none)");

    a.window->close();
    EXPECT_TRUE(a.window->quitting());
    const NoteRow row = *a.store.row(note);
    EXPECT_EQ(Computer::plain(row.html), "first, last words");
    EXPECT_EQ(row.dirty, 0);
    EXPECT_EQ(row.opened, 1);  // reopens at the next start
    EXPECT_TRUE(a.store.row(elsewhere));
    EXPECT_EQ(a.setting("last_sync").size(), 19);
    b.sync();
    EXPECT_EQ(b.texts(), (std::multiset<QString>{"first, last words", "from beta"}));
}

TEST_F(SyncWindows, ClosingDuringARunDoesNoExitSync) {
    Note* w = a.open_note(note);
    const auto count_syncs = [&] {
        const std::string log = server.log();
        int n = 0;
        for (std::size_t at = log.find("POST /sync"); at != std::string::npos; at = log.find("POST /sync", at + 1)) ++n;
        return n;
    };
    const int before = count_syncs();
    const QString last_rev = a.setting("last_rev");
    a.store.set_settings({{"last_sync", std::nullopt}});
    type(w, " one");
    a.window->session().sync_now();
    type(w, " two");
    a.window->close();
    // The abandoned run ends later; nothing of its answer is taken in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !a.window->session().syncing(); }, WAIT_MS));
    QTest::qWait(100);
    const NoteRow row = *a.store.row(note);
    EXPECT_EQ(Computer::plain(row.html), "first one two");
    EXPECT_GT(row.dirty, 0);
    EXPECT_EQ(a.setting("last_rev"), last_rev);
    EXPECT_EQ(a.setting("last_sync"), "(none)");
    EXPECT_EQ(count_syncs(), before + 1);
}

// Answers a real server never gives, from a server in this process: scripted per device,
// optionally held back until the test lets them go.
class ScriptedServer {
public:
    explicit ScriptedServer(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        server::ListenerOptions options;
        options.timeout = 30s;
        options.serve = [this](server::ServerContext&, const http::Request& req, const std::string&) {
            const std::string auth = req.header("Authorization").value_or("");
            const std::string device = auth.substr(auth.find(' ') + 1, auth.find(':') - auth.find(' ') - 1);
            ++requests;
            if (device == held_device) {
                reached = true;
                gate.wait();
            }
            const json body = answers.count(device) ? answers.at(device) : json::object();
            return http::Response{http::write_response(200, {{"Content-Type", "application/json"}}, body.dump()), {}};
        };
        listener = std::make_unique<server::Server>("127.0.0.1", 0, nullptr, folder, false, options);
        loop = std::thread([this] { listener->serve_forever(); });
    }
    ~ScriptedServer() {
        release();
        listener->request_stop();
        loop.join();
    }
    void release() {
        if (!released.exchange(true)) opened.set_value();
    }
    void pair(Store& store, const QString& device) {
        store.start_sync("127.0.0.1", listener->address().port, QString::fromStdString(listener->fingerprint()),
                         device, "key");
    }

    std::map<std::string, json> answers;  // by device id; set before the first request
    std::string held_device;              // its requests wait for release()
    std::atomic<bool> reached{false};
    std::atomic<int> requests{0};

private:
    std::promise<void> opened;
    std::shared_future<void> gate{opened.get_future().share()};
    std::atomic<bool> released{false};
    std::unique_ptr<server::Server> listener;
    std::thread loop;
};

class ScriptedAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qb::test::qt_app(); }

    // Everything a user could see or the next sync would use.
    struct Seen {
        std::vector<std::tuple<QString, QString, std::int64_t, std::int64_t, int>> rows;
        std::map<QString, QString> settings;
        std::set<QString> windows;
        QString status;
        std::optional<QString> problem;
        bool operator==(const Seen&) const = default;
    };
    Seen seen() {
        Seen s;
        auto st = me.store.database().prepare("SELECT id, html, rev, dirty, deleted FROM notes ORDER BY id");
        while (st.step())
            s.rows.emplace_back(QString::fromStdString(st.text(0)), QString::fromStdString(st.text(1)), st.int64(2),
                                st.int64(3), static_cast<int>(st.int64(4)));
        auto ss = me.store.database().prepare("SELECT key, value FROM settings ORDER BY key");
        while (ss.step()) s.settings[QString::fromStdString(ss.text(0))] = QString::fromStdString(ss.text(1));
        for (const auto& [id, w] : me.window->windows())
            if (w && w->isVisible()) s.windows.insert(id);
        s.status = me.window->status_label()->text();
        s.problem = me.window->session().problem();
        return s;
    }
    // An answer that accepts the note, hands over a new one and moves last_rev to rev.
    json answer(int rev) {
        return json{{"rev", rev},
                    {"accepted", {{note.toStdString(), rev}}},
                    {"conflicts", json::array()},
                    {"notes", json::array({json{{"id", "7f1c2a4e-3b5d-4c6e-8f90-a1b2c3d4e5f6"},
                                                {"html", "<p>from the old server</p>"},
                                                {"color", "Yellow"},
                                                {"pinned", 0},
                                                {"modified", "2026-01-01 10:00:00"},
                                                {"deleted", 0},
                                                {"rev", rev}}})}};
    }

    TempDir dir;
    FakeDialogs dialogs;
    ScriptedServer server{dir.path() / "scripted"};
    Computer me{dir, "me"};
    QString note = me.write("mine", 1);
};

TEST_F(ScriptedAnswers, AnswerThatCannotBeReadAppliesNothing) {
    struct Case {
        const char* label;
        json answer;
    };
    json lacking = answer(5);
    lacking.erase("notes");
    json wrong = answer(5);
    wrong["notes"] = "none";
    const Case cases[] = {{"lacking notes", lacking}, {"notes not a list", wrong}, {"not an object", json::array()}};
    me.open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string device = std::string("dev-") + c.label;
        server.answers[device] = c.answer;
        server.pair(me.store, QString::fromStdString(device));
        me.window->session().set_problem(std::nullopt);
        me.window->show_status();
        const Seen before = seen();
        me.sync();
        EXPECT_EQ(me.window->session().problem(), "The sync server sent an answer Quillbox does not understand.");
        Seen after = seen();
        EXPECT_EQ(after.rows, before.rows);
        EXPECT_EQ(after.settings, before.settings);  // last_rev and last_sync as they were
        EXPECT_EQ(after.status,
                  "Saved on this computer · Sync problem: The sync server sent an answer Quillbox does not understand.");
    }
}

TEST_F(ScriptedAnswers, ResultAfterADisconnectIsDropped) {
    server.answers["dev-1"] = answer(42);
    server.held_device = "dev-1";
    server.pair(me.store, "dev-1");
    me.open();
    me.window->session().set_problem("an earlier problem");
    me.window->session().sync_now();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.reached.load(); }, WAIT_MS));
    // What the Sync dialog's Disconnect does.
    me.store.stop_sync();
    me.window->session().set_problem(std::nullopt);
    me.window->show_status();
    const Seen disconnected = seen();
    EXPECT_EQ(disconnected.status, "Saved on this computer · Sync is off");

    server.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !me.window->session().syncing(); }, WAIT_MS));
    EXPECT_EQ(seen(), disconnected);
}

TEST_F(ScriptedAnswers, ResultOfAnEarlierPairingIsDropped) {
    server.answers["dev-old"] = answer(42);
    server.answers["dev-new"] = json{{"rev", 7}, {"accepted", json::object()}, {"conflicts", json::array()},
                                     {"notes", json::array()}};
    server.held_device = "dev-old";
    server.pair(me.store, "dev-old");
    const std::int64_t dirty = me.store.row(note)->dirty;
    me.open();
    me.window->session().sync_now();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.reached.load(); }, WAIT_MS));
    // Disconnect and pair again while the old run is under way.
    me.store.stop_sync();
    server.pair(me.store, "dev-new");

    server.release();
    // The old answer is dropped and the new pairing gets its first sync.
    ASSERT_TRUE(QTest::qWaitFor([&] { return me.setting("last_rev") == "7"; }, WAIT_MS)) << me.setting("last_rev").toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !me.window->session().syncing(); }, WAIT_MS));
    EXPECT_EQ(server.requests.load(), 2);
    const NoteRow row = *me.store.row(note);
    EXPECT_EQ(row.rev, 0);  // not the old server's revision
    EXPECT_EQ(row.dirty, dirty);  // still to be sent to the new server
    EXPECT_FALSE(me.store.row("7f1c2a4e-3b5d-4c6e-8f90-a1b2c3d4e5f6"));
    EXPECT_EQ(me.window->session().problem(), std::nullopt);
    EXPECT_EQ(me.window->windows().size(), 1u);
}

TEST(ExitSync, GivesUpAfterItsTimeLimitAndKeepsTheEditCounted) {
    qb::test::qt_app();
    TempDir dir;
    FakeDialogs dialogs;
    qb::test::SilentListener silent;
    Computer me{dir, "me"};
    const QString note = me.write("mine", 1);
    me.store.start_sync("127.0.0.1", silent.port(), QString(64, QChar('a')), "dev", "key");
    me.store.update(note, {{"html", "<p>mine</p>"}});
    me.store.database().run("UPDATE notes SET dirty = 0");
    me.open();
    Note* w = me.window_of(note);
    ASSERT_NE(w, nullptr);
    type(w, ", unsent");

    const auto started = std::chrono::steady_clock::now();
    me.window->close();
    const auto took = std::chrono::steady_clock::now() - started;
    // Bounded by the exit sync's own limit, well below the 15 s of a background run.
    EXPECT_LT(took, 10s) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_EQ(silent.accepted(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return silent.hung_up() == 1; }, WAIT_MS));
    const NoteRow row = *me.store.row(note);
    EXPECT_EQ(Computer::plain(row.html), "mine, unsent");
    EXPECT_GT(row.dirty, 0);
    EXPECT_EQ(me.store.outgoing().changes.size(), 1u);
}

}  // namespace
