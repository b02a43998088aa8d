// Two notes databases syncing through one real server program on the loopback address:
// pairing with codes from the program's pair command, convergence, conflict copies,
// deletions against edits, edits made while a sync is on its way, revocation and a
// server whose certificate was made anew.
#include <gtest/gtest.h>

#include <QString>

#include <chrono>
#include <filesystem>
#include <map>
#include <tuple>

#include "client.h"
#include "store.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using qb::Store;
using qb::sync::Client;
using qb::sync::SyncError;
using qb::test::ServerProcess;
namespace fs = std::filesystem;

namespace {

constexpr const char* MISMATCH =
    "The sync server at this address is not the one this computer was paired with. Nothing was sent. "
    "If the server was reinstalled, disconnect and pair again.";

// One desktop computer: its notes database and the sync it would run.
struct Computer {
    std::string name;
    Store store;

    Computer(const qb::test::TempDir& dir, const std::string& n)
        : name(n), store(QString::fromStdString(dir.file(n + "/notes.sqlite3"))) {}

    std::string setting(const char* key) { return store.setting(key, QString())->toStdString(); }

    Client client() {
        return Client(setting("host"), std::string_view(setting("port")), setting("fingerprint"), setting("device"),
                      setting("key"), 10s);
    }

    // As the Sync dialog pairs with a typed address: /info first, then the code.
    void pair(std::uint16_t port, const std::string& code) {
        Client c("127.0.0.1", port, std::nullopt, std::nullopt, std::nullopt, 10s);
        c.info();
        c.pair(" " + code + " ", name);
        store.start_sync("127.0.0.1", port, QString::fromStdString(*c.fingerprint()),
                         QString::fromStdString(*c.device()), QString::fromStdString(*c.key()));
    }

    // The three steps of one sync, apart so that a test can act in between.
    struct Prepared {
        Store::Outgoing out;
        std::int64_t since;
    };
    Prepared prepare() { return {store.outgoing(), store.setting("last_rev", QStringLiteral("0"))->toLongLong()}; }
    QSet<QString> finish(Prepared& p) {
        nlohmann::json answer = client().sync(p.since, p.out.changes);
        return store.apply_sync(p.out.marks, answer);
    }
    QSet<QString> sync() {
        Prepared p = prepare();
        return finish(p);
    }

    QString write(const QString& html, const char* color = "Yellow") {
        QString id = store.create(color).id;
        store.update(id, {{"html", html}});
        return id;
    }

    // What a user sees: every note that is not a tombstone, by id.
    std::map<QString, std::tuple<QString, QString, int>> notes() {
        std::map<QString, std::tuple<QString, QString, int>> out;
        for (const auto& r : store.rows()) out[r.id] = {r.html, r.color, r.pinned};
        return out;
    }
};

class SyncEndToEnd : public ::testing::Test {
protected:
    qb::test::TempDir dir;
    ServerProcess server{dir.path() / "server"};
    Computer a{dir, "alpha"};
    Computer b{dir, "beta"};

    void SetUp() override {
        a.pair(server.port(), server.new_code());
        b.pair(server.port(), server.new_code());
    }

    // Syncs in turns until both hold the same notes and neither has anything to send.
    void converge() {
        for (int round = 0; round < 4; ++round) {
            a.sync();
            b.sync();
            if (a.notes() == b.notes() && a.store.outgoing().changes.empty() && b.store.outgoing().changes.empty())
                return;
        }
        FAIL() << "the two computers do not converge";
    }
};

}  // namespace

TEST_F(SyncEndToEnd, PairedComputersConvergeThroughEveryKindOfChange) {
    EXPECT_EQ(a.setting("fingerprint"), b.setting("fingerprint"));
    EXPECT_EQ(a.setting("fingerprint").size(), 64u);
    EXPECT_NE(a.setting("device"), b.setting("device"));

    QString shopping = a.write("<p>milk, eggs</p>");
    QString plans = a.write("<p>plans</p>", "Blue");
    QString idea = b.write("<p>an idea</p>", "Pink");
    converge();
    EXPECT_EQ(a.notes().size(), 3u);
    // Notes that arrive from elsewhere open no window.
    EXPECT_EQ(b.store.row(shopping)->opened, 0);
    EXPECT_EQ(a.store.row(idea)->opened, 0);

    b.store.update(shopping, {{"html", "<p>milk, eggs, bread</p>"}});
    a.store.update(plans, {{"color", "Green"}});
    b.store.update(idea, {{"pinned", 1}});
    QString later = b.write("<p>later</p>");
    converge();
    auto seen = a.notes();
    EXPECT_EQ(std::get<0>(seen.at(shopping)), "<p>milk, eggs, bread</p>");
    EXPECT_EQ(std::get<1>(seen.at(plans)), "Green");
    EXPECT_EQ(std::get<2>(seen.at(idea)), 1);
    EXPECT_TRUE(seen.count(later));

    a.store.remove(idea);
    b.store.remove(shopping);
    converge();
    EXPECT_EQ(a.notes().size(), 2u);
    EXPECT_FALSE(b.notes().count(idea));
    EXPECT_EQ(b.store.row(idea)->deleted, 1);
    EXPECT_EQ(a.setting("last_rev"), b.setting("last_rev"));
}

TEST_F(SyncEndToEnd, EditedOnBothSidesKeepsTheServersVersionAndACopyOfTheLoser) {
    QString note = a.write("<p>draft</p>");
    converge();
    a.store.update(note, {{"html", "<p>alpha's words</p>"}});
    b.store.update(note, {{"html", "<p>beta's words</p>"}});
    a.sync();

    QSet<QString> changed = b.sync();
    EXPECT_EQ(changed.size(), 2);
    EXPECT_TRUE(changed.contains(note));
    EXPECT_EQ(b.store.row(note)->html, "<p>alpha's words</p>");
    QString copy;
    for (const auto& r : b.store.rows())
        if (r.id != note) copy = r.id;
    ASSERT_FALSE(copy.isEmpty());
    EXPECT_EQ(b.store.row(copy)->html, "<p>beta's words</p>");
    EXPECT_EQ(b.store.row(copy)->conflict, 1);

    converge();
    EXPECT_EQ(std::get<0>(a.notes().at(copy)), "<p>beta's words</p>");
    EXPECT_EQ(std::get<0>(a.notes().at(note)), "<p>alpha's words</p>");
    EXPECT_EQ(a.notes().size(), 2u);
}

TEST_F(SyncEndToEnd, DeletedOnOneSideAndEditedOnTheOther) {
    QString first = a.write("<p>first</p>");
    QString second = a.write("<p>second</p>");
    converge();

    // The deletion reaches the server first: the edit survives as a copy.
    a.store.remove(first);
    b.store.update(first, {{"html", "<p>first, edited</p>"}});
    a.sync();
    b.sync();
    EXPECT_EQ(b.store.row(first)->deleted, 1);
    EXPECT_EQ(b.store.row(first)->opened, 0);
    converge();
    EXPECT_FALSE(a.notes().count(first));
    bool kept = false;
    for (const auto& [id, note] : a.notes()) kept |= std::get<0>(note) == "<p>first, edited</p>";
    EXPECT_TRUE(kept);

    // The edit reaches the server first: the deleted note comes back, without a copy.
    b.store.update(second, {{"html", "<p>second, edited</p>"}});
    a.store.remove(second);
    b.sync();
    const std::size_t before = b.notes().size();
    a.sync();
    EXPECT_EQ(a.store.row(second)->deleted, 0);
    EXPECT_EQ(a.store.row(second)->html, "<p>second, edited</p>");
    converge();
    EXPECT_EQ(b.notes().size(), before);
}

TEST_F(SyncEndToEnd, EditWhileTheSyncIsOnItsWayGoesOutAgain) {
    QString note = a.write("<p>one</p>");
    converge();
    a.store.update(note, {{"html", "<p>two</p>"}});
    Computer::Prepared on_the_way = a.prepare();
    a.store.update(note, {{"html", "<p>three</p>"}});
    a.finish(on_the_way);

    auto row = a.store.row(note);
    EXPECT_EQ(row->dirty, 2);
    auto next = a.store.outgoing();
    ASSERT_EQ(next.changes.size(), 1u);
    EXPECT_EQ(next.changes[0].base_rev, row->rev);

    converge();
    EXPECT_EQ(std::get<0>(b.notes().at(note)), "<p>three</p>");
    // No conflict copy was made anywhere: the second send was based on the first's revision.
    EXPECT_EQ(a.notes().size(), 1u);
}

TEST_F(SyncEndToEnd, RevokedComputerIsToldItIsNotPaired) {
    a.write("<p>x</p>");
    converge();
    server.command({"revoke", "beta"});
    b.write("<p>y</p>");
    try {
        b.sync();
        FAIL() << "no error";
    } catch (const SyncError& e) {
        EXPECT_STREQ(e.what(), "This computer is not paired with the server.");
    }
    EXPECT_NO_THROW(a.sync());
}

TEST_F(SyncEndToEnd, ServerWithANewCertificateIsRefusedByBoth) {
    a.write("<p>x</p>");
    converge();
    server.stop();
    fs::remove(server.folder() / "cert.pem");
    fs::remove(server.folder() / "key.pem");
    server.start();
    Client fresh("127.0.0.1", server.port(), std::nullopt, std::nullopt, std::nullopt, 10s);
    fresh.info();
    ASSERT_NE(*fresh.fingerprint(), a.setting("fingerprint"));

    const std::string log_before = server.log();
    ASSERT_NE(log_before.find("POST /sync"), std::string::npos);

    a.write("<p>not sent</p>");
    for (Computer* c : {&a, &b}) {
        SCOPED_TRACE(c->name);
        const std::string last_rev = c->setting("last_rev");
        try {
            c->sync();
            ADD_FAILURE() << "no error";
        } catch (const SyncError& e) {
            EXPECT_STREQ(e.what(), MISMATCH);
        }
        EXPECT_EQ(c->setting("last_rev"), last_rev);
    }
    EXPECT_FALSE(a.store.outgoing().changes.empty());
    // Neither request reached the server: its access log names no further /sync.
    const std::string after = server.log().substr(log_before.size());
    EXPECT_EQ(after.find("/sync"), std::string::npos) << after;
}
