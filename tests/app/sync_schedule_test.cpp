// The sync schedule of the notes list window without a sync server: the status line, when a
// sync may start, the first and periodic syncs, keeping the hosted server running, and the
// runner's one queued answer per run.
#include <gtest/gtest.h>

#include <mutex>

#include <QLabel>
#include <QSignalSpy>
#include <QDateTime>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <memory>

#include "manager.h"
#include "support/fake_dialogs.h"
#include "support/net.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

using namespace qb;
using namespace std::chrono_literals;
using qb::test::FakeDialogs;
using qb::test::TempDir;

namespace {

// An hour is far longer than any test here runs, so a timer set to NEVER does not fire during a
// test.
constexpr std::chrono::milliseconds NEVER = 3600s;
// Timers that stay out of the way of a test that drives sync_now itself.
constexpr SyncTimes QUIET{NEVER, NEVER, NEVER};

// Each test gets a fresh temporary folder and note store. Members are destroyed in reverse order,
// so the manager goes before the store it was built on, and the store before its folder.
class SyncSchedule : public ::testing::Test {
protected:
    // Sets up the Qt application once for the whole suite, before any widget, timer or event loop
    // is used.
    static void SetUpTestSuite() { qb::test::qt_app(); }
    void TearDown() override {
        // Destroys the manager first, then runs any deferred deletions still queued, so objects
        // scheduled with deleteLater are gone before the store and folder are destroyed.
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Sync on, with a server at the given loopback port.
    void pair_with(std::uint16_t port) {
        // Only turns sync on. Port 1 is used where no sync is meant to reach a server.
        store.start_sync(QStringLiteral("127.0.0.1"), port, QString(64, QChar('a')), QStringLiteral("device-1"),
                         QStringLiteral("key-1"));
    }
    // Writes one setting. The tests pass an empty SettingValue (std::nullopt) to leave host_server
    // or last_sync unset.
    void set(const char* key, const SettingValue& value) { store.set_settings({{QString::fromLatin1(key), value}}); }

    Manager& start(SyncTimes times = QUIET) {
        // The new Manager is built before any previous one is destroyed, so loops call
        // manager.reset() before starting again.
        manager = std::make_unique<Manager>(store, times);
        // Called on a worker.
        manager->session().set_launch([this](const QString& folder) { note_launch(folder); });
        return *manager;
    }
    // The open window of the first note, with an edit waiting for its delayed save.
    Note* typing(Manager& m) {
        // Takes the first entry of the manager's window map and needs at least one open window. An
        // empty map would make begin() invalid.
        Note* w = m.windows().begin()->second;
        // The inserted text marks the note dirty and starts its save timer, as
        // SyncNowDoesNothingWhileRunningQuittingOrOff checks.
        w->editor->insertPlainText(QStringLiteral("typed"));
        return w;
    }

    TempDir dir;
    Store store{QString::fromStdString(dir.file("notes.sqlite3"))};
    FakeDialogs dialogs;
    std::unique_ptr<Manager> manager;
    // The launch callback runs on a worker thread, so every access to launched goes through
    // launch_mutex.
    void note_launch(const QString& folder) {
        std::lock_guard lock(launch_mutex);
        launched << folder;
    }
    // Returns a copy taken under the lock, so callers can read it while a worker may still append.
    QStringList launches() {
        std::lock_guard lock(launch_mutex);
        return launched;
    }
    std::mutex launch_mutex;
    QStringList launched;
};

// Runs every case twice, without and with hosting. Hosting only appends its own part at the end of
// whatever text the case expects.
TEST_F(SyncSchedule, StatusLineShowsTheFirstTextThatApplies) {
    struct Case {
        const char* label;
        bool sync_on;
        std::optional<QString> problem;
        SettingValue last_sync;
        QString text;
    };
    // TZ is XST-02:30: 23:45 UTC is 02:15 of the next day here. A sync of today shows its time
    // alone; one of another day its date too.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The stamp is written in UTC in the stored format. The status line converts it to local time
    // and shows only hour and minute because it falls on the current local day.
    const QString today_stamp = now.toString("yyyy-MM-dd HH:mm:ss");
    const QString today_local = now.toLocalTime().toString("HH:mm");
    const Case cases[] = {
        {"sync off", false, std::nullopt, std::nullopt, "Saved on this computer · Sync is off"},
        {"sync off wins over a problem", false, "boom", QString("2026-03-01 23:45:00"),
         "Saved on this computer · Sync is off"},
        {"not synced yet", true, std::nullopt, std::nullopt, "Saved on this computer · Not synced yet"},
        {"synced today, local hour and minute", true, std::nullopt, today_stamp,
         "Saved on this computer · Synced at " + today_local},
        {"synced on another day, local date and time", true, std::nullopt, QString("2026-03-01 23:45:00"),
         "Saved on this computer · Synced at 2026-03-02 02:15"},
        {"a problem wins over the last sync", true, "Cannot reach the sync server.", QString("2026-03-01 23:45:00"),
         "Saved on this computer · Sync problem: Cannot reach the sync server."},
        {"markup in a problem is text", true, "<b>refused</b>", std::nullopt,
         "Saved on this computer · Sync problem: <b>refused</b>"},
    };
    Manager& m = start();
    // Plain text format is why the markup case shows its tags literally instead of bold text.
    EXPECT_EQ(m.status_label()->textFormat(), Qt::PlainText);
    for (const bool hosting : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (hosting ? ", hosting" : ""));
            if (c.sync_on)
                pair_with(1);
            else
                store.stop_sync();
            set("last_sync", c.last_sync);
            set("host_server", hosting ? SettingValue(QStringLiteral("1")) : std::nullopt);
            // Sets the problem directly, and show_status renders the line again from the store and
            // session as they now are.
            m.session().set_problem(c.problem);
            m.show_status();
            EXPECT_EQ(m.status_label()->text(), hosting ? c.text + " · This computer is the sync server" : c.text);
        }
    }
}

// Only the exact string "1" means hosting: "0", " 1", "true" and an unset value all read as false.
TEST_F(SyncSchedule, HostingIsExactlyTheSettingOne) {
    Manager& m = start();
    for (const auto& [value, expected] : std::vector<std::pair<SettingValue, bool>>{
             {std::nullopt, false}, {QString("1"), true}, {QString("0"), false}, {QString(" 1"), false},
             {QString("true"), false}}) {
        set("host_server", value);
        EXPECT_EQ(m.session().hosting(), expected) << value.value_or("(none)").toStdString();
    }
    // The hosted server's folder is "sync-server" inside the same folder as the notes database.
    EXPECT_EQ(m.session().server_folder(), QString::fromStdString((dir.path() / "sync-server").string()));
}

TEST_F(SyncSchedule, SyncNowDoesNothingWhileRunningQuittingOrOff) {
    enum class When { Running, Quitting, Off };
    const std::pair<const char*, When> cases[] = {
        {"while a run is under way", When::Running}, {"while quitting", When::Quitting}, {"with sync off", When::Off}};
    for (const auto& [label, when] : cases) {
        SCOPED_TRACE(label);
        // Each case gets its own listener and manager. The listener outlives the manager because
        // the manager is reset before the loop body ends.
        qb::test::SilentListener silent;  // keeps a started run under way
        if (when == When::Off)
            store.stop_sync();
        else
            pair_with(silent.port());
        Manager& m = start();
        if (when == When::Running) {
            // Starts a run against the silent listener, which never answers, so the second
            // sync_now finds one under way.
            m.session().sync_now();
            ASSERT_TRUE(m.session().syncing());
        }
        if (when == When::Quitting) m.session().quit();
        // A snapshot taken before typing, so the test can check that no save reached the store.
        const QString html_before = store.rows().front().html;

        Note* w = typing(m);
        m.session().sync_now();
        // A run that started would have saved the waiting edit first.
        EXPECT_TRUE(w->timer->isActive());
        EXPECT_TRUE(w->dirty);
        EXPECT_EQ(store.rows().front().html, html_before);
        EXPECT_EQ(m.session().syncing(), when == When::Running);
        EXPECT_EQ(m.session().problem(), std::nullopt);
        // Stopping the timer keeps the delayed save from firing while the manager is being torn
        // down.
        w->timer->stop();
        manager.reset();
    }
}

// Default SyncTimes is the shipped schedule: a repeating 60 s timer, and a single-shot first sync
// after 1 s, or 3 s when hosting.
TEST_F(SyncSchedule, ShippedScheduleIsAMinuteAfterOneOrThreeSeconds) {
    for (const bool hosting : {false, true}) {
        SCOPED_TRACE(hosting ? "hosting" : "not hosting");
        set("host_server", hosting ? SettingValue(QStringLiteral("1")) : std::nullopt);
        Manager& m = start(SyncTimes{});
        EXPECT_TRUE(m.session().sync_timer()->isActive());
        EXPECT_FALSE(m.session().sync_timer()->isSingleShot());
        EXPECT_EQ(m.session().sync_timer()->intervalAsDuration(), 60000ms);
        EXPECT_TRUE(m.session().first_sync()->isActive());
        EXPECT_TRUE(m.session().first_sync()->isSingleShot());
        EXPECT_EQ(m.session().first_sync()->intervalAsDuration(), hosting ? 3000ms : 1000ms);
        manager.reset();
    }
}

TEST_F(SyncSchedule, FirstSyncAndThePeriodicOnesRunByThemselves) {
    // Nothing listens on the server's port: every run ends with the client's refusal.
    struct Case {
        const char* label;
        bool hosting;
        SyncTimes times;
        int runs;  // runs to wait for
    };
    // The cases show the field order of SyncTimes: periodic interval, first sync, then first sync
    // when hosting. For example, {NEVER, 10ms, NEVER} fires only the first sync, and only when not
    // hosting.
    const Case cases[] = {
        {"first sync", false, {NEVER, 10ms, NEVER}, 1},
        {"first sync when hosting", true, {NEVER, NEVER, 10ms}, 1},
        {"periodic syncs", false, {30ms, NEVER, NEVER}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A free port has nothing listening, so each run is refused quickly.
        pair_with(qb::test::free_port());
        set("host_server", c.hosting ? SettingValue(QStringLiteral("1")) : std::nullopt);
        Manager& m = start(c.times);
        int runs = 0;
        // Counts finished runs. In the periodic case, three runs at 30 ms each prove that the
        // timer repeats.
        QObject::connect(&m.session(), &SyncSession::run_finished, [&] { ++runs; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return runs >= c.runs; }, 60000)) << runs;
        ASSERT_TRUE(m.session().problem());
        // The refusal becomes the session's problem, which names the host and port it tried.
        EXPECT_TRUE(m.session().problem()->startsWith("Cannot reach the sync server at 127.0.0.1:")) << m.session().problem()->toStdString();
        manager.reset();
    }
}

TEST_F(SyncSchedule, KeepHostingTurnsAFailedLaunchIntoTheSyncProblem) {
    pair_with(1);
    set("last_sync", QString("2026-03-01 23:45:00"));
    set("host_server", QString("1"));
    // With QUIET timers only the hosting launch happens. It is posted to the event loop, so
    // replacing the launch callback right after start still takes effect.
    Manager& m = start();
    m.session().set_launch([this](const QString& folder) {
        note_launch(folder);
        throw OsError("No such file or directory");
    });
    // Read before any event is processed, so the failing launch has not run yet and the last sync
    // still shows.
    EXPECT_EQ(m.status_label()->text(),
              "Saved on this computer · Synced at 2026-03-02 02:15 · This computer is the sync server");
    // Launched from the event loop, once, right after construction.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.session().problem().has_value(); }, 10000));
    EXPECT_EQ(launches(), QStringList{m.session().server_folder()});
    // The OsError message appears in parentheses at the end of the problem text.
    EXPECT_EQ(m.session().problem(), "the sync server on this computer could not start (No such file or directory)");
    EXPECT_EQ(m.status_label()->text(),
              "Saved on this computer · Sync problem: the sync server on this computer could not start (No such file "
              "or directory) · This computer is the sync server");

    // A launch that works leaves the problem as it was.
    m.session().set_launch([this](const QString& folder) { note_launch(folder); });
    // Launches again on a worker. working() falling to zero marks its end, and processEvents then
    // delivers anything it queued for the main thread.
    m.session().keep_hosting();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.session().working() == 0; }, 10000));
    QCoreApplication::processEvents();
    EXPECT_EQ(launches().size(), 2);
    EXPECT_TRUE(m.session().problem());
}

TEST_F(SyncSchedule, KeepHostingWithTheRealLaunchAndNoServerProgram) {
    // No server program lies beside the test program: the launch fails with the system's error.
    set("host_server", QString("1"));
    // Built directly, without start, so the real launch stays in place instead of the recording
    // one.
    manager = std::make_unique<Manager>(store, QUIET);
    Manager& m = *manager;
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.session().problem().has_value(); }, 30000));
    const QString prefix = "the sync server on this computer could not start (";
    EXPECT_TRUE(m.session().problem()->startsWith(prefix)) << m.session().problem()->toStdString();
    EXPECT_TRUE(m.session().problem()->endsWith("No such file or directory)")) << m.session().problem()->toStdString();
    // Sync is off here, which the status line says first.
    EXPECT_EQ(m.status_label()->text(), "Saved on this computer · Sync is off · This computer is the sync server");
    // Once sync is on, the problem outranks the other texts. show_status is called because pairing
    // alone does not redraw the line here.
    pair_with(1);
    m.show_status();
    EXPECT_EQ(m.status_label()->text(),
              "Saved on this computer · Sync problem: " + *m.session().problem() + " · This computer is the sync server");
}

TEST_F(SyncSchedule, NotHostingLaunchesNothing) {
    pair_with(1);
    start();
    // Gives the event loop time to deliver a launch, if one had been posted.
    QTest::qWait(50);
    EXPECT_TRUE(launches().isEmpty());
}

TEST_F(SyncSchedule, RunnerAnswersOnceThroughTheEventLoop) {
    SyncRunner runner;
    std::vector<std::pair<Marks, SyncResult>> results;
    std::vector<QThread*> threads;
    // Records the thread of each answer, to show that done arrives on the main thread.
    QObject::connect(&runner, &SyncRunner::done, [&](const Marks& marks, const SyncResult& result) {
        results.emplace_back(marks, result);
        threads.push_back(QThread::currentThread());
    });
    const std::uint16_t port = qb::test::free_port();
    const Marks marks{{QStringLiteral("n1"), 3}};
    // The client gets a 2 s time limit against a port with no listener. The marks passed in come
    // back unchanged with the answer.
    runner.start(sync::Client("127.0.0.1", port, std::string(64, 'a'), "d", "k", 2s), 0, {}, marks);
    // Never from inside start, even when the worker is quick.
    EXPECT_TRUE(results.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !results.empty(); }, 30000));
    // Waits a little longer, so that a second answer would be caught before the count is checked.
    QTest::qWait(100);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(threads[0], QCoreApplication::instance()->thread());
    EXPECT_EQ(results[0].first, marks);
    const auto* error = std::get_if<sync::SyncError>(&results[0].second);
    ASSERT_NE(error, nullptr);
    // rfind(prefix, 0) == 0 is a prefix test: the message must start with the refused host and
    // port.
    EXPECT_EQ(std::string(error->what()).rfind("Cannot reach the sync server at 127.0.0.1:" + std::to_string(port), 0),
              0u)
        << error->what();
}

TEST_F(SyncSchedule, RunnerGoneBeforeItsRunEndsHearsNothing) {
    // Under AddressSanitizer this also shows that the worker touches nothing of the runner.
    qb::test::SilentListener silent;
    auto runner = std::make_unique<SyncRunner>();
    int heard = 0;
    QObject::connect(runner.get(), &SyncRunner::done, [&] { ++heard; });
    // A 300 ms limit bounds how long the worker waits on the silent listener.
    runner->start(sync::Client("127.0.0.1", silent.port(), std::string(64, 'a'), "d", "k", 300ms), 0, {}, {});
    // Waiting until the connection is accepted makes sure the run is under way before the runner
    // is destroyed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.accepted() == 1; }, 30000));
    runner.reset();
    // The worker gives up after its time limit and hangs up; then its answer has nowhere to go.
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.hung_up() == 1; }, 30000));
    // Extra time for a late answer to surface, so that heard staying zero means something.
    QTest::qWait(200);
    EXPECT_EQ(heard, 0);
}

TEST(SyncAnswer, MembersAreCheckedOnlyForPresence) {
    using nlohmann::json;
    // Every non-object value fails, and each object case leaves out exactly one of rev, notes,
    // accepted and conflicts.
    const std::pair<const char*, json> bad[] = {
        {"not an object", json::array({1, 2})},
        {"a string", json("rev")},
        {"no notes", json{{"rev", 1}, {"accepted", json::object()}, {"conflicts", json::array()}}},
        {"no rev", json{{"notes", json::array()}, {"accepted", json::object()}, {"conflicts", json::array()}}},
        {"no accepted", json{{"rev", 1}, {"notes", json::array()}, {"conflicts", json::array()}}},
        {"no conflicts", json{{"rev", 1}, {"accepted", json::object()}, {"notes", json::array()}}},
    };
    for (const auto& [label, answer] : bad) EXPECT_FALSE(has_answer_members(answer)) << label;
    // Wrong types inside are apply_sync's to refuse.
    EXPECT_TRUE(has_answer_members(json{{"rev", "x"}, {"accepted", 1}, {"conflicts", 2}, {"notes", nullptr}}));
}

}  // namespace
