/*
 * Runs ServerStore against a real SQLite file in a temporary folder, with its clock replaced by
 * the fixture's `now` so pairing codes can be aged to exact instants. Each test works through the
 * store's own calls and then often opens a second connection to the file to see what was really
 * stored. Covered areas are file layout and modes, pairing codes with their wrong-attempt counter,
 * device keys and last_seen stamps, the note merge rule, revision numbering under concurrent
 * syncs, and readers that keep the state their sync left.
 */
#include "server_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "sha256.h"
#include "sqlite.h"
#include "support/modes.h"
#include "support/temp_dir.h"

using namespace qb::server;

namespace qb::server {
// Readable failure messages for note rows.
void PrintTo(const ServerNote& n, std::ostream* os) {
    *os << "{" << n.id << ", " << n.html << ", " << n.color << ", " << n.pinned << ", " << n.modified << ", "
        << n.deleted << ", rev " << n.rev << "}";
}
}  // namespace qb::server
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

// Clock reading the fixture starts from; tests move `now` relative to it to age codes.
constexpr double T0 = 1700000000.25;

struct StoreTest : ::testing::Test {
    qb::test::TempDir dir;
    double now = T0;
    // Declared after dir and now, so both exist when it is built; the lambda reads `now` on every
    // call, so later changes to `now` take effect.
    ServerStore store{dir.path() / "data" / "server", [this] { return now; }};

    // A second connection to the same file, as another process would have.
    qb::sql::Database peek() { return qb::sql::Database((dir.path() / "data" / "server" / "server.sqlite3").string(), false); }

    std::string one_text(const std::string& sql) {
        auto db = peek();
        auto st = db.prepare(sql);
        if (!st.step() || st.is_null(0)) return "<none>";
        return st.text(0);
    }
    std::string failures() { return one_text("SELECT value FROM meta WHERE key = 'failures'"); }
    std::string last_seen(const std::string& id) {
        return one_text("SELECT last_seen FROM devices WHERE id = '" + id + "'");
    }
};

TEST_F(StoreTest, OpeningMakesFolderTablesAndWalAndKeepsDataAcrossOpens) {
    // WAL mode belongs to the database file, so a fresh connection reports it too.
    EXPECT_EQ(one_text("PRAGMA journal_mode"), "wal");
    auto db = peek();
    auto st = db.prepare("SELECT name FROM sqlite_master ORDER BY name");
    std::vector<std::string> names;
    while (st.step()) names.push_back(st.text(0));
    EXPECT_THAT(names, ::testing::IsSupersetOf({"codes", "devices", "meta", "notes", "notes_rev"}));

    // Field order follows change() below: id, html, colour, pinned, modified, deleted, base
    // revision.
    store.sync(0, {{"n1", "<p>x</p>", "Blue", 0, "2024-01-01 00:00:00", 0, 0}});
    auto pairing = store.pair(store.new_code(), "Desk");
    ASSERT_TRUE(pairing);
    store.close();
    // Opened without a clock argument; the device and the note written before close must survive.
    ServerStore again(dir.path() / "data" / "server");
    EXPECT_TRUE(again.check(pairing->device_id, pairing->device_key));
    // One accepted note earlier means the current revision is 1.
    EXPECT_EQ(again.sync(0, {}).rev, 1);
}

TEST(ServerStoreFiles, FoldersItMakesAndANewDatabaseAreTheOwnersAlone) {
    namespace fs = std::filesystem;
    using qb::test::mode_of;
    // Under umask 022 new folders would default to 0755 and files to 0644, so 0700 and 0600 show
    // the store sets the modes itself.
    qb::test::ScopedUmask mask(022);
    qb::test::TempDir dir;
    {
        ServerStore made(dir.path() / "new" / "server");
        // A write makes SQLite create the -wal and -shm files whose modes are checked next.
        made.sync(0, {{"n1", "<p>x</p>", "Blue", 0, "2024-01-01 00:00:00", 0, 0}});
        EXPECT_EQ(mode_of(dir.path() / "new"), 0700u);
        EXPECT_EQ(mode_of(dir.path() / "new" / "server"), 0700u);
        for (const char* file : {"server.sqlite3", "server.sqlite3-wal", "server.sqlite3-shm"})
            EXPECT_EQ(mode_of(dir.path() / "new" / "server" / file), 0600u) << file;
        made.close();
    }
    // A folder that exists, as one named with --data may, keeps the mode it has.
    fs::create_directory(dir.path() / "named");
    fs::permissions(dir.path() / "named", fs::perms(0755));
    ServerStore named(dir.path() / "named");
    EXPECT_EQ(mode_of(dir.path() / "named"), 0755u);
    EXPECT_EQ(mode_of(dir.path() / "named" / "server.sqlite3"), 0600u);
    named.close();
}

TEST_F(StoreTest, CodeWithLeadingZeroIsSixCharactersAndPairs) {
    std::string code;
    // About one code in ten starts with 0; 300 tries miss with chance 0.9^300.
    for (int i = 0; i < 300 && (code.empty() || code[0] != '0'); ++i) code = store.new_code();
    ASSERT_EQ(code[0], '0');
    // The leading zero must stay as a character, giving exactly six digits.
    EXPECT_THAT(code, MatchesRegex("[0-9]{6}"));
    EXPECT_TRUE(store.pair(code, "Laptop"));
}

TEST_F(StoreTest, CodeIsAcceptedUpToItsExactExpiryAndCountedWhenWrong) {
    struct Case {
        const char* label;
        double after;                              // seconds from making the code to using it
        std::function<std::string(std::string)> sent;  // what the caller sends for the code
        bool accepted;
    };
    // Lifetime in seconds the cases are built around: accepted at exactly T0+600, refused one
    // representable double later.
    const double lifetime = 600;
    // Each pass makes a fresh code first, which resets the counter to 0; every refused case must
    // then add exactly one failure.
    const Case cases[] = {
        {"fresh", 0, [](std::string c) { return c; }, true},
        {"at the exact expiry instant", lifetime, [](std::string c) { return c; }, true},
        {"just after expiry", std::nextafter(T0 + lifetime, 2 * T0) - T0, [](std::string c) { return c; }, false},
        {"surrounded by blanks", 0, [](std::string c) { return " " + c + " "; }, false},
        {"another code", 0, [](std::string c) { return c == "123456" ? "654321" : "123456"; }, false},
        {"empty", 0, [](std::string) { return std::string(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Reset the clock before making the code so its expiry counts from T0.
        now = T0;
        std::string code = store.new_code();
        EXPECT_EQ(failures(), "0");
        now = T0 + c.after;
        // Comparing device counts shows that a refused code creates no device.
        auto before = store.devices().size();
        auto pairing = store.pair(c.sent(code), "Laptop");
        EXPECT_EQ(pairing.has_value(), c.accepted);
        EXPECT_EQ(store.devices().size(), before + (c.accepted ? 1 : 0));
        EXPECT_EQ(failures(), c.accepted ? "0" : "1");
    }
}

TEST_F(StoreTest, CodeWorksOnceAndManyMayBeOutstanding) {
    std::string a = store.new_code();
    std::string b = store.new_code();
    auto first = store.pair(a, "One");
    ASSERT_TRUE(first);
    // A used code is gone, so its second use counts as a wrong attempt.
    EXPECT_FALSE(store.pair(a, "Two"));
    EXPECT_EQ(failures(), "1");
    auto second = store.pair(b, "Three");
    ASSERT_TRUE(second);
    EXPECT_NE(first->device_id, second->device_id);
    // Version-4 UUID text: the 4 and the 8, 9, a or b nibble are fixed by that format.
    EXPECT_THAT(first->device_id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // 43 URL-safe base64 characters is the unpadded length of 32 bytes.
    EXPECT_THAT(first->device_key, MatchesRegex("[A-Za-z0-9_-]{43}"));
    EXPECT_EQ(failures(), "1") << "a successful pairing leaves the counter alone";
}

TEST_F(StoreTest, FifthWrongAttemptWipesEveryCodeUntilANewCodeResets) {
    auto wrong = [&] { EXPECT_FALSE(store.pair("not a code", "x")); };
    std::string a = store.new_code();
    std::string b = store.new_code();
    std::string c = store.new_code();
    // Four wrong attempts keep the codes, and the correct pairing that follows does not reset the
    // counter, so the next wrong one is the fifth.
    for (int i = 0; i < 4; ++i) wrong();
    EXPECT_TRUE(store.pair(a, "Fourth wrong attempt keeps codes")) ;
    wrong();  // the fifth
    EXPECT_EQ(failures(), "5");
    // The fifth failure deletes every outstanding code, including b and c, which were still valid.
    EXPECT_EQ(one_text("SELECT count(*) FROM codes"), "0");
    EXPECT_FALSE(store.pair(b, "valid but wiped"));
    EXPECT_FALSE(store.pair(c, "valid but wiped"));
    // Attempts with wiped codes are wrong too and keep counting: 5, then 6, then 7.
    EXPECT_EQ(failures(), "7");

    std::string d = store.new_code();
    std::string e = store.new_code();
    // Making a code sets the counter back to 0, so four more wrong attempts leave d and e usable.
    EXPECT_EQ(failures(), "0");
    for (int i = 0; i < 4; ++i) wrong();
    EXPECT_TRUE(store.pair(d, "after reset"));
    EXPECT_TRUE(store.pair(e, "after reset"));
}

TEST_F(StoreTest, NamesAreCutToEightyCharactersOrBecomeComputer) {
    struct Case {
        const char* label;
        std::string sent;
        std::string stored;
    };
    // A two-byte UTF-8 sequence; the cases show the 80 limit counts characters, not bytes.
    const std::string e_acute = "\xc3\xa9";
    std::string eighty_e, hundred_e;
    for (int i = 0; i < 80; ++i) eighty_e += e_acute;
    hundred_e = eighty_e;
    for (int i = 0; i < 20; ++i) hundred_e += e_acute;
    // Worked case: 79 plain characters plus one four-byte character reach exactly 80 characters
    // (83 bytes), so the cut keeps all four bytes and drops only the tail.
    const Case cases[] = {
        {"plain", "Kitchen laptop", "Kitchen laptop"},
        {"empty", "", "Computer"},
        {"exactly 80", std::string(80, 'n'), std::string(80, 'n')},
        {"100 characters", std::string(100, 'n'), std::string(80, 'n')},
        {"100 two-byte characters count as 100", hundred_e, eighty_e},
        {"cut keeps a character beyond the BMP whole", std::string(79, 'n') + "\xf0\x9f\x98\x80" + "tail",
         std::string(79, 'n') + "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto pairing = store.pair(store.new_code(), c.sent);
        ASSERT_TRUE(pairing);
        EXPECT_EQ(one_text("SELECT name FROM devices WHERE id = '" + pairing->device_id + "'"), c.stored);
    }
}

TEST_F(StoreTest, CheckAcceptsOnlyTheRightKeyAndStampsLastSeenOnlyThen) {
    auto a = store.pair(store.new_code(), "A");
    auto b = store.pair(store.new_code(), "B");
    ASSERT_TRUE(a && b);
    struct Case {
        const char* label;
        std::string id;
        std::string key;
    };
    // Each refused case must leave last_seen NULL, so a failed check never stamps the device.
    const Case refused[] = {
        {"wrong key", a->device_id, "wrong"},
        {"other device's key", a->device_id, b->device_key},
        {"key with a character more", a->device_id, a->device_key + "x"},
        {"empty key", a->device_id, ""},
        {"unknown id", "no-such-device", a->device_key},
        {"upper-cased id", [&] {
             // Ids are lower-case hex, so upper-casing changes the text; refusing it shows ids are
             // compared exactly.
             std::string up = a->device_id;
             for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return up;
         }(), a->device_key},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(store.check(c.id, c.key));
        EXPECT_EQ(last_seen(a->device_id), "<none>");
    }

    EXPECT_TRUE(store.check(a->device_id, a->device_key));
    // Stamp is date and time to the second, with no zone or fraction.
    EXPECT_THAT(last_seen(a->device_id), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    EXPECT_EQ(last_seen(b->device_id), "<none>");

    // A known old stamp, set through the second connection, shows that a wrong key leaves it and a
    // right key replaces it.
    peek().run("UPDATE devices SET last_seen = '2000-01-01 00:00:00'");
    EXPECT_FALSE(store.check(a->device_id, "wrong"));
    EXPECT_EQ(last_seen(a->device_id), "2000-01-01 00:00:00");
    EXPECT_TRUE(store.check(a->device_id, a->device_key));
    EXPECT_NE(last_seen(a->device_id), "2000-01-01 00:00:00");
}

TEST_F(StoreTest, RevokeByIdOrSharedNameAndDevicesOldestFirst) {
    auto a = store.pair(store.new_code(), "Shared");
    auto b = store.pair(store.new_code(), "Other");
    auto c = store.pair(store.new_code(), "Shared");
    ASSERT_TRUE(a && b && c);
    // created has one-second steps; make the order visible and not the insertion order.
    auto db = peek();
    // Rewritten created values give the order b, c, a, unlike the pairing order a, b, c.
    db.run("UPDATE devices SET created = '2024-01-03 00:00:00' WHERE id = ?", a->device_id);
    db.run("UPDATE devices SET created = '2024-01-01 00:00:00' WHERE id = ?", b->device_id);
    db.run("UPDATE devices SET created = '2024-01-02 00:00:00' WHERE id = ?", c->device_id);
    auto listed = store.devices();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, b->device_id);
    EXPECT_EQ(listed[1].id, c->device_id);
    EXPECT_EQ(listed[2].id, a->device_id);
    EXPECT_EQ(listed[0].name, "Other");
    EXPECT_EQ(listed[0].created, "2024-01-01 00:00:00");
    // A device that has never passed check has no last_seen.
    EXPECT_EQ(listed[0].last_seen, std::nullopt);

    // A code and a note made before revoking show that revoke touches neither.
    std::string code = store.new_code();
    store.sync(0, {{"n1", "x", "Blue", 0, "m", 0, 0}});
    EXPECT_EQ(store.revoke("nobody"), 0);
    // A name shared by two devices revokes both; the result is the number removed.
    EXPECT_EQ(store.revoke("Shared"), 2);
    EXPECT_FALSE(store.check(a->device_id, a->device_key));
    EXPECT_FALSE(store.check(c->device_id, c->device_key));
    EXPECT_TRUE(store.check(b->device_id, b->device_key));
    EXPECT_EQ(store.revoke(b->device_id), 1);
    EXPECT_TRUE(store.devices().empty());
    EXPECT_EQ(store.sync(-1, {}).notes.size(), 1u) << "notes are not touched";
    EXPECT_TRUE(store.pair(code, "codes are not touched"));
}

TEST_F(StoreTest, CodesAndKeysAreStoredOnlyAsDigests) {
    std::string used = store.new_code();
    std::string outstanding = store.new_code();
    auto pairing = store.pair(used, "Laptop");
    ASSERT_TRUE(pairing);
    EXPECT_TRUE(store.check(pairing->device_id, pairing->device_key));

    // The used code's row is gone, so this single-row query reads the outstanding code's digest.
    EXPECT_EQ(one_text("SELECT code_hash FROM codes"), qb::sha256_hex(outstanding));
    EXPECT_EQ(one_text("SELECT key_hash FROM devices"), qb::sha256_hex(pairing->device_key));
    // No cell of any table holds a secret in plain.
    auto db = peek();
    // Every cell, with NULL read as empty, is searched for the key and both codes as substrings.
    for (const char* table : {"codes", "devices", "meta", "notes"}) {
        auto st = db.prepare(std::string("SELECT * FROM ") + table);
        while (st.step()) {
            for (int i = 0; i < st.column_count(); ++i) {
                std::string cell = st.is_null(i) ? "" : st.text(i);
                EXPECT_EQ(cell.find(pairing->device_key), std::string::npos) << table;
                EXPECT_EQ(cell.find(outstanding), std::string::npos) << table << ": " << cell;
                EXPECT_EQ(cell.find(used), std::string::npos) << table << ": " << cell;
            }
        }
    }
}

// ---- the merge rule ----

ChangeRecord change(std::string id, std::string html, std::int64_t base_rev, int deleted = 0) {
    // Colour, pin flag and modified time are fixed to keep cases short; only id, html, deleted and
    // base_rev vary.
    return ChangeRecord{std::move(id), std::move(html), "Green", 1, "2024-05-01 10:00:00", deleted, base_rev};
}

// The stored row a change becomes: the same fixed fields, with its assigned revision in place of
// base_rev.
ServerNote row(std::string id, std::string html, std::int64_t rev, int deleted = 0) {
    return ServerNote{std::move(id), std::move(html), "Green", 1, "2024-05-01 10:00:00", deleted, rev};
}


TEST_F(StoreTest, MergeRule) {
    using Accepted = std::vector<std::pair<std::string, std::int64_t>>;
    // A new id is accepted whatever its base_rev. A change to a stored note is accepted only when
    // base_rev equals the stored rev, and it takes the next revision. Otherwise it conflicts, the
    // row is kept, and the row is sent back even below since. The returned notes are those newer
    // than since that this sync did not accept, in rev order, plus the conflict rows, each sent
    // once.
    struct Case {
        const char* label;
        std::vector<std::vector<ChangeRecord>> before;  // earlier syncs, each from since 0
        std::int64_t since;
        std::vector<ChangeRecord> changes;
        std::int64_t rev;
        // Id and revision given, in the order each id first appears in the request.
        Accepted accepted;
        std::vector<std::string> conflicts;
        std::vector<ServerNote> notes;
        std::vector<ServerNote> stored;  // the whole table afterwards, by rev
    };
    // Four notes, a to d, at revisions 1 to 4, made by one earlier sync.
    const auto four = std::vector<std::vector<ChangeRecord>>{
        {change("a", "A", 0), change("b", "B", 0), change("c", "C", 0), change("d", "D", 0)}};
    // Trace of the chained case: n gets 1, m gets 2, then n's change on base 1 matches and gets 3;
    // accepted lists n once, in its first place, with its final rev 3.
    const Case cases[] = {
        {"empty database, no changes", {}, 0, {}, 0, {}, {}, {}, {}},
        {"new note accepted whatever its base_rev", {}, 0, {change("n", "N", 7)}, 1, {{"n", 1}}, {}, {},
         {row("n", "N", 1)}},
        {"consecutive revisions in request order, accepted not sent back", four, 4,
         {change("y", "Y", 0), change("x", "X", 0)}, 6, {{"y", 5}, {"x", 6}}, {}, {},
         {row("a", "A", 1), row("b", "B", 2), row("c", "C", 3), row("d", "D", 4), row("y", "Y", 5), row("x", "X", 6)}},
        {"change on the newest version accepted, newer notes come back in rev order", four, 1,
         {change("a", "A2", 1)}, 5, {{"a", 5}}, {}, {row("b", "B", 2), row("c", "C", 3), row("d", "D", 4)},
         {row("b", "B", 2), row("c", "C", 3), row("d", "D", 4), row("a", "A2", 5)}},
        {"conflict keeps the stored row and sends it even below since", four, 4, {change("b", "mine", 1)}, 4, {},
         {"b"}, {row("b", "B", 2)}, {row("a", "A", 1), row("b", "B", 2), row("c", "C", 3), row("d", "D", 4)}},
        {"conflicting row already among the newer notes is sent once", four, 1, {change("c", "mine", 2)}, 4, {},
         {"c"}, {row("b", "B", 2), row("c", "C", 3), row("d", "D", 4)},
         {row("a", "A", 1), row("b", "B", 2), row("c", "C", 3), row("d", "D", 4)}},
        {"same note twice on the same base: first accepted, second a conflict against it",
         {{change("a", "A", 0)}}, 1, {change("a", "first", 1), change("a", "second", 1)}, 2, {{"a", 2}}, {"a"},
         {row("a", "first", 2)}, {row("a", "first", 2)}},
        {"new note twice with base 0", {}, 0, {change("n", "one", 0), change("n", "two", 0)}, 1, {{"n", 1}}, {"n"},
         {row("n", "one", 1)}, {row("n", "one", 1)}},
        {"same note chained on its new revision keeps its first place in accepted", {}, 0,
         {change("n", "one", 0), change("m", "M", 0), change("n", "two", 1)}, 3, {{"n", 3}, {"m", 2}}, {}, {},
         {row("m", "M", 2), row("n", "two", 3)}},
        {"two conflicts on one note list it twice and send the row once", four, 4,
         {change("a", "x", 0), change("a", "y", 3)}, 4, {}, {"a", "a"}, {row("a", "A", 1)},
         {row("a", "A", 1), row("b", "B", 2), row("c", "C", 3), row("d", "D", 4)}},
        {"deletion stores empty html and keeps colour, pin state and modified", {{change("a", "A", 0)}}, 1,
         {change("a", "<p>still here</p>", 1, 1)}, 2, {{"a", 2}}, {}, {}, {row("a", "", 2, 1)}},
        {"tombstone brought back by a change on its revision", {{change("a", "A", 0)}, {change("a", "A", 1, 1)}},
         2, {change("a", "back", 2)}, 3, {{"a", 3}}, {}, {}, {row("a", "back", 3)}},
        {"since -1 brings every note", four, -1, {}, 4, {}, {},
         {row("a", "A", 1), row("b", "B", 2), row("c", "C", 3), row("d", "D", 4)},
         {row("a", "A", 1), row("b", "B", 2), row("c", "C", 3), row("d", "D", 4)}},
        {"since above the current revision yields only conflict rows", four, 100,
         {change("d", "x", 1), change("e", "E", 0)}, 5, {{"e", 5}}, {"d"}, {row("d", "D", 4)},
         {row("a", "A", 1), row("b", "B", 2), row("c", "C", 3), row("d", "D", 4), row("e", "E", 5)}},
        {"ids compare as exact text", {{change("a", "A", 0)}}, 1, {change("A", "upper", 0)}, 2, {{"A", 2}}, {}, {},
         {row("a", "A", 1), row("A", "upper", 2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qb::test::TempDir fresh;
        // Each case starts from its own empty database.
        ServerStore s(fresh.path());
        // Setup syncs must all succeed, so a conflict there cannot distort a case.
        for (const auto& earlier : c.before) ASSERT_TRUE(s.sync(0, earlier).conflicts.empty());
        SyncAnswer answer = s.sync(c.since, c.changes);
        EXPECT_EQ(answer.rev, c.rev);
        EXPECT_EQ(answer.accepted, c.accepted);
        EXPECT_EQ(answer.conflicts, c.conflicts);
        EXPECT_EQ(answer.notes, c.notes);
        // The whole table afterwards, read with since -1, in revision order.
        EXPECT_EQ(s.sync(-1, {}).notes, c.stored);
    }
}

TEST_F(StoreTest, ConcurrentSyncsGiveEveryAcceptedChangeOneUniqueConsecutiveRevision) {
    // 32 threads times 50 syncs must use revisions 1 to 1600, each exactly once.
    constexpr int THREADS = 32;
    constexpr int SYNCS = 50;
    std::vector<std::vector<std::int64_t>> revs(THREADS);
    std::atomic<int> failures_seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Each thread keeps editing its own note on the revision it last got back.
            const std::string id = "note-" + std::to_string(t);
            std::int64_t base = 0;
            for (int i = 0; i < SYNCS; ++i) {
                // Each change is based on the revision this thread last received; since every
                // thread owns its note, any conflict means revisions were mishandled.
                SyncAnswer answer = store.sync(base, {change(id, "edit " + std::to_string(i), base)});
                if (answer.accepted.size() != 1 || answer.accepted[0].first != id || !answer.conflicts.empty()) {
                    ++failures_seen;
                    return;
                }
                // Other threads' newer notes come back, never the one just accepted.
                for (const auto& n : answer.notes) {
                    // Asked since base, every returned note must be newer than base, and the note
                    // just accepted must not come back.
                    if (n.id == id || n.rev <= base) ++failures_seen;
                }
                base = answer.accepted[0].second;
                revs[t].push_back(base);
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures_seen.load(), 0);

    std::set<std::int64_t> all;
    for (const auto& r : revs) {
        ASSERT_EQ(r.size(), static_cast<std::size_t>(SYNCS));
        // A thread's revisions rise because each change builds on the one before.
        EXPECT_TRUE(std::is_sorted(r.begin(), r.end()));
        all.insert(r.begin(), r.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(THREADS * SYNCS)) << "a revision was given twice";
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), THREADS * SYNCS);
    SyncAnswer final_state = store.sync(-1, {});
    EXPECT_EQ(final_state.rev, THREADS * SYNCS);
    ASSERT_EQ(final_state.notes.size(), static_cast<std::size_t>(THREADS));
    // Every note must end at its thread's last edit, index 49.
    for (const auto& n : final_state.notes) EXPECT_EQ(n.html, "edit " + std::to_string(SYNCS - 1)) << n.id;
}

// The notes of a sync are read after it returns; they must be those of the database this
// sync left, while other syncs go on writing and reading.
TEST_F(StoreTest, ReaderSeesTheDatabaseItsSyncLeftWhileOthersWrite) {
    const std::string a = "00000000-0000-4000-8000-00000000000a", b = "00000000-0000-4000-8000-00000000000b";
    // a is stored first and gets revision 1; b gets 2.
    store.sync(0, {change(a, "a1", 0), change(b, "b1", 0)});  // a at 1, b at 2

    // Drains a reader into html@rev strings in the order next() gives them.
    auto htmls = [](SyncReader& r) {
        std::vector<std::string> out;
        NoteView v;
        while (r.next(v)) out.push_back(std::string(v.html) + "@" + std::to_string(v.rev));
        return out;
    };
    // A download without changes, and one whose own change is refused while another is taken.
    auto plain = store.sync_reader(0, {});
    // a2 builds on a's revision 1 and becomes 3; b's base 0 is behind its revision 2, so it
    // conflicts.
    auto own = store.sync_reader(0, {change(a, "a2", 1), change(b, "stale", 0)});
    EXPECT_EQ(own->rev(), 3);
    ASSERT_EQ(own->conflicts().size(), 1u);

    // Meanwhile another computer changes both notes; neither reader waits for it or sees it.
    SyncAnswer later = store.sync(3, {change(a, "a3", 3), change(b, "b4", 2)});
    EXPECT_EQ(later.rev, 5);

    EXPECT_THAT(htmls(*plain), ElementsAre("a1@1", "b1@2"));
    EXPECT_THAT(htmls(*own), ElementsAre("b1@2"));  // a was taken; b comes as the conflict's version
    // restart rewinds over the same snapshot, so the later writes still stay hidden.
    own->restart();
    EXPECT_THAT(htmls(*own), ElementsAre("b1@2"));  // every pass reads the same
    // A reader made now sees both later revisions.
    EXPECT_THAT(htmls(*store.sync_reader(0, {})), ElementsAre("a3@4", "b4@5"));
}

TEST_F(StoreTest, ClosedStoreFailsWithDatabaseError) {
    store.close();
    // After close, both sync and code creation throw the database error type.
    EXPECT_THROW(store.sync(0, {}), qb::sql::DatabaseError);
    EXPECT_THROW(store.new_code(), qb::sql::DatabaseError);
}

}  // namespace

TEST_F(StoreTest, DatabaseIdentityIsMadeOnceAndToldInEverySyncAnswer) {
    // The identity is a version-4 UUID kept in meta and returned by sync answers and readers
    // alike.
    const std::string id = store.database_id();
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(one_text("SELECT value FROM meta WHERE key = 'database_id'"), id);
    EXPECT_EQ(store.sync(0, {}).database_id, id);
    // A reader reports the identity too, even for a sync that accepts a change.
    EXPECT_EQ(store.sync_reader(0, {{"n1", "<p>x</p>", "Blue", 0, "m", 0, 0}})->database_id(), id);

    // Kept by the file: another opening, as the command line's, reads the same one.
    ServerStore again{dir.path() / "data" / "server", [this] { return now; }};
    EXPECT_EQ(again.database_id(), id);
    // A new database gets another.
    ServerStore other{dir.path() / "elsewhere", [this] { return now; }};
    // A different folder holds a new database with its own identity.
    EXPECT_NE(other.database_id(), id);
}
