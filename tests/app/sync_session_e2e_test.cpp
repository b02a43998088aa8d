// The sync session on its own, with no window at all, against the real server program: two
// computers pair, send and take in a note, and the signals tell a window what to save and what
// changed. A result whose asker is gone still changes the session, and tells nobody.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <chrono>
#include <memory>
#include <optional>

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

}  // namespace
