// The sync session on its own, with no window at all, against the real server program: two
// computers pair, send and take in a note, and the signals tell a window what to save and what
// changed. A result whose asker is gone still changes the session, and tells nobody.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "client.h"
#include "support/qt_app.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "sync_dialog.h"
#include "sync_session.h"

using namespace qb;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds NEVER = 3600s;
constexpr SyncTimes QUIET{NEVER, NEVER, NEVER};

template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class SyncSessionE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qb::test::qt_app(); }

    struct Computer {
        explicit Computer(const std::filesystem::path& file)
            : store(QString::fromStdString(file.string())), session(store, QUIET) {}
        Store store;
        SyncSession session;
    };

    // Pairs through the session as the dialog does; the outcome it reported.
    Outcome<Paired> pair(Computer& c) {
        QObject asker;
        std::optional<Outcome<Paired>> outcome;
        c.session.pair("127.0.0.1", QString::number(server.port()), QString::fromStdString(server.new_code()), &asker,
                       [&](Outcome<Paired> o) { outcome = std::move(o); });
        EXPECT_TRUE(spin_until([&] { return outcome.has_value(); }));
        return outcome.value_or(QStringLiteral("no answer"));
    }
    // Runs one background sync to its end.
    void sync(Computer& c) {
        QSignalSpy finished(&c.session, &SyncSession::run_finished);
        c.session.sync_now();
        ASSERT_TRUE(c.session.syncing());
        ASSERT_TRUE(spin_until([&] { return finished.count() == 1; }));
    }

    qb::test::TempDir dir;
    qb::test::ServerProcess server{dir.path() / "server"};
};

TEST_F(SyncSessionE2E, TwoComputersPairSendAndTakeInWithoutAnyWindow) {
    Computer a(dir.path() / "a.sqlite3");
    Computer b(dir.path() / "b.sqlite3");
    EXPECT_EQ(a.session.status_text(), "Saved on this computer · Sync is off");

    const Outcome<Paired> paired = pair(a);
    ASSERT_TRUE(std::holds_alternative<Paired>(paired)) << std::get<QString>(paired).toStdString();
    EXPECT_EQ(std::get<Paired>(paired).host, "127.0.0.1");
    EXPECT_EQ(std::get<Paired>(paired).server_id.size(), 19);
    EXPECT_TRUE(a.store.sync_enabled());
    // Pairing starts the first sync at once; let it end.
    ASSERT_TRUE(spin_until([&] { return !a.session.syncing(); }));
    ASSERT_TRUE(std::holds_alternative<Paired>(pair(b)));
    ASSERT_TRUE(spin_until([&] { return !b.session.syncing(); }));

    const NoteRow note = a.store.create();
    a.store.update(note.id, {{QStringLiteral("html"), QStringLiteral("<p>from a</p>")}});
    QSignalSpy saves(&a.session, &SyncSession::save_wanted);
    sync(a);
    EXPECT_GE(saves.count(), 1) << "pending edits are asked for before the notes are read";
    EXPECT_EQ(a.store.row(note.id)->dirty, 0);
    EXPECT_EQ(a.session.problem(), std::nullopt);
    EXPECT_TRUE(a.session.status_text().startsWith("Saved on this computer · Synced at ")) << a.session.status_text().toStdString();

    QSignalSpy taken(&b.session, &SyncSession::taken_in);
    sync(b);
    ASSERT_EQ(taken.count(), 1);
    const auto changed = taken.at(0).at(0).value<QSet<QString>>();
    const auto listed = taken.at(0).at(1).value<QSet<QString>>();
    EXPECT_TRUE(changed.contains(note.id));
    EXPECT_TRUE(listed.contains(note.id));
    const auto arrived = b.store.row(note.id);
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(arrived->html.contains("from a"));

    // Leaving sync is the session's too.
    EXPECT_EQ(b.session.disconnect_sync(), std::nullopt);
    EXPECT_FALSE(b.store.sync_enabled());
    EXPECT_EQ(b.session.status_text(), "Saved on this computer · Sync is off");
}

TEST_F(SyncSessionE2E, AnAskerThatIsGoneHearsNothingButThePairingStands) {
    Computer a(dir.path() / "a.sqlite3");
    bool told = false;
    auto asker = std::make_unique<QObject>();
    a.session.pair("127.0.0.1", QString::number(server.port()), QString::fromStdString(server.new_code()),
                   asker.get(), [&](Outcome<Paired>) { told = true; });
    asker.reset();  // the dialog closed while the request was under way
    ASSERT_TRUE(spin_until([&] { return a.store.sync_enabled(); }));
    ASSERT_TRUE(spin_until([&] { return a.session.working() == 0 && !a.session.syncing(); }));
    EXPECT_FALSE(told);
    EXPECT_EQ(a.session.problem(), std::nullopt);
}

// A timer falling due has its turn between the work a slice started (the list posts its calls
// as it takes the notes in) and the next slice. As posted calls, slices ran back to back with
// that work, and a first download held the window up for 47-52 ms at a time against 26-32.
TEST_F(SyncSessionE2E, TimersHaveATurnBetweenTheWorkOfASliceAndTheNext) {
    Computer a(dir.path() / "a.sqlite3");
    Computer b(dir.path() / "b.sqlite3");
    ASSERT_TRUE(std::holds_alternative<Paired>(pair(a)));
    ASSERT_TRUE(spin_until([&] { return !a.session.syncing(); }));
    ASSERT_TRUE(std::holds_alternative<Paired>(pair(b)));
    ASSERT_TRUE(spin_until([&] { return !b.session.syncing(); }));
    constexpr int NOTES = 6;
    for (int i = 0; i < NOTES; ++i) a.store.create();
    b.session.set_slice(1);
    ASSERT_NO_FATAL_FAILURE(sync(a));
    QObject work;
    int ticks = 0;
    std::optional<int> at_work;                  // the ticks when the last slice's work was done
    std::vector<std::pair<int, int>> at_slices;  // those ticks, and the ticks as the next slice begins
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    QObject::connect(&b.session, &SyncSession::taken_in, &work,
                     [&] { QMetaObject::invokeMethod(&work, [&] { at_work = ticks; }, Qt::QueuedConnection); });
    QObject::connect(&b.session, &SyncSession::save_wanted, &work, [&] {
        if (at_work) at_slices.emplace_back(*at_work, ticks);
        at_work.reset();
    });
    tick.start();
    sync(b);
    ASSERT_GE(at_slices.size(), static_cast<std::size_t>(NOTES - 1));
    for (std::size_t i = 0; i < at_slices.size(); ++i)
        EXPECT_GT(at_slices[i].second, at_slices[i].first) << "no tick before slice " << i + 2;
}

// A first download taken in a slice at a time and cut between two slices: the run stops,
// or goes on, as the cut asks, and the next sync completes what is left.
TEST_F(SyncSessionE2E, ASlicedRunCutBetweenSlicesIsCompletedByTheNextSync) {
    using Step = std::function<void(Computer& b, const QString& taken)>;
    const Step nothing = [](Computer&, const QString&) {};
    struct Case {
        const char* label;
        Step cut;     // at the first slice taken in; taken: a note it took in
        bool stops;   // the remaining slices are not applied
        Step then;    // what brings the next sync, once the run is over
        const char* problem;  // the sync problem the run left
        bool edited;  // the note taken in was edited meanwhile, and its edit must reach alpha
    };
    const Case cases[] = {
        {"another sync asked for meanwhile", [](Computer& b, const QString&) { b.session.sync_now(); },
         false, nothing, nullptr, false},
        {"a note taken in edited",
         [](Computer& b, const QString& taken) {
             b.store.update(taken, {{QStringLiteral("html"), QStringLiteral("<p>edited</p>")}});
         },
         false, [this](Computer& b, const QString&) { sync(b); }, nullptr, true},
        {"an edit that cannot be saved",
         [](Computer& b, const QString&) {
             QObject::connect(&b.session, &SyncSession::save_wanted, &b.session,
                              [&b] { b.session.hold_back(QStringLiteral("disk full")); },
                              Qt::SingleShotConnection);
         },
         true, [this](Computer& b, const QString&) { sync(b); }, "disk full", false},
        {"program closed", [](Computer& b, const QString&) { b.session.quit(); }, true,
         [](Computer& b, const QString&) { b.session.exit_sync(); }, nullptr, false},
        {"sync left",
         [](Computer& b, const QString&) { EXPECT_EQ(b.session.disconnect_sync(), std::nullopt); },
         true,
         [this](Computer& b, const QString&) {
             ASSERT_TRUE(std::holds_alternative<Paired>(pair(b)));
             ASSERT_TRUE(spin_until([&] { return !b.session.syncing(); }));
         },
         nullptr, false},
        {"paired again",
         [this](Computer& b, const QString&) {
             // As the dialog's pairing ends: the new connection stored, its first sync asked for.
             sync::Client again("127.0.0.1", server.port());
             again.pair(server.new_code(), "again");
             b.store.start_sync("127.0.0.1", server.port(), QString::fromStdString(*again.fingerprint()),
                                QString::fromStdString(*again.device()), QString::fromStdString(*again.key()));
             b.session.sync_now();
         },
         true,
         [](Computer& b, const QString&) {
             // The new pairing's first sync starts by itself once the old run has stopped.
             ASSERT_TRUE(spin_until([&] { return b.store.setting("last_rev") != "0" && !b.session.syncing(); }));
         },
         nullptr, false},
    };
    // Every case adds its notes to the one server: beta's first sync takes all made so far.
    std::size_t made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        qb::test::TempDir place;
        Computer a(place.path() / "a.sqlite3");
        Computer b(place.path() / "b.sqlite3");
        ASSERT_TRUE(std::holds_alternative<Paired>(pair(a)));
        ASSERT_TRUE(spin_until([&] { return !a.session.syncing(); }));
        for (int i = 0; i < 7; ++i) {
            const NoteRow note = a.store.create();
            a.store.update(note.id, {{QStringLiteral("html"), QStringLiteral("<p>note %1</p>").arg(i)}});
        }
        sync(a);
        made += 7;

        // beta's first sync, started by its pairing, takes them two at a time.
        b.session.set_slice(2);
        int slices = 0;
        bool syncing_after_first = false;
        QString taken;
        QSignalSpy finished(&b.session, &SyncSession::run_finished);
        QObject::connect(&b.session, &SyncSession::taken_in, &b.session,
                         [&](const QSet<QString>& changed, const QSet<QString>& listed) {
                             if (++slices > 1) return;
                             EXPECT_EQ(changed, listed);
                             taken = *listed.begin();
                             syncing_after_first = b.session.syncing();
                             c.cut(b, taken);
                         });
        ASSERT_TRUE(std::holds_alternative<Paired>(pair(b)));
        ASSERT_TRUE(spin_until([&] { return finished.count() >= 1; }));
        EXPECT_TRUE(syncing_after_first) << "a run is under way until its last slice is in";
        EXPECT_EQ(slices, c.stops ? 1 : static_cast<int>((made + 1) / 2));
        EXPECT_EQ(b.store.setting("last_rev") == "0", c.stops) << "the revision comes only with the last slice";
        EXPECT_EQ(b.session.problem(), c.problem ? std::optional(QString::fromUtf8(c.problem)) : std::nullopt);
        EXPECT_EQ(finished.count(), 1);

        c.then(b, taken);
        sync(a);
        auto texts = [](Store& s) {
            std::map<QString, QString> out;
            int copies = 0;
            for (const NoteRow& r : s.rows()) {
                if (!r.deleted) out[r.id] = r.html;
                copies += r.conflict;
            }
            EXPECT_EQ(copies, 0);
            return out;
        };
        EXPECT_EQ(texts(b.store), texts(a.store));
        EXPECT_EQ(texts(b.store).size(), made);
        EXPECT_EQ(a.store.row(taken)->html.contains("edited"), c.edited);
        EXPECT_EQ(b.store.outgoing().changes.size(), 0u);
    }
}

}  // namespace
