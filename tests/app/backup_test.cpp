// The backup file: its exact text, the round trip through restore, the checks that refuse
// a file before anything is added, and file-system failures on both sides.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "store.h"
#include "store_backup.h"
#include "support/files.h"
#include "support/modes.h"
#include "support/temp_dir.h"

using namespace qb;
using qb::test::TempDir;
using qb::test::put;
using qb::test::slurp;

namespace {

// Converts UTF-8 std::string to QString for the Store's paths and the compared texts.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The fields are positional, in the order insert binds them. The defaults give an open, unpinned,
// unsynced note (rev 0, dirty 1, not deleted).
struct Row {
    std::string id, html, color;
    std::optional<std::string> geometry;
    int opened = 1, pinned = 0;
    std::string modified;
    int rev = 0, dirty = 1, deleted = 0;
};

// Uses raw SQL rather than the Store's own calls, so a test can set rev, dirty, deleted and
// modified exactly.
void insert(Store& store, const Row& r) {
    store.database().run(
        "INSERT INTO notes (id, html, color, geometry, opened, pinned, modified, rev, dirty, deleted) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.id, r.html, r.color, r.geometry, r.opened, r.pinned, r.modified, r.rev, r.dirty, r.deleted);
}

// Every row of the notes table, to see that a failed restore added or changed nothing.
std::string dump(Store& store) {
    std::string out;
    // quote() writes each value as an SQL literal, so NULL, '' and 0 stay apart. Ordering by rowid
    // also makes reordered rows count as a change.
    auto st = store.database().prepare(
        "SELECT quote(id)||quote(html)||quote(color)||quote(geometry)||quote(opened)||quote(pinned)||"
        "quote(modified)||quote(rev)||quote(dirty)||quote(deleted)||quote(conflict) AS r FROM notes ORDER BY rowid");
    while (st.step()) out += st.text("r") + "\n";
    return out;
}

// SQLite's CURRENT_TIMESTAMP is fixed-width "YYYY-MM-DD HH:MM:SS" text, so plain string comparison
// orders these stamps in time.
std::string now(Store& store) {
    auto st = store.database().prepare("SELECT CURRENT_TIMESTAMP AS t");
    st.step();
    return st.text("t");
}

// Root ignores permission bits; while this lives, files are opened as an ordinary user.
class Unprivileged {
public:
    // Switches only when running as root. It aborts if the switch fails, because the permission
    // cases would not hold while still root.
    Unprivileged() : active_(geteuid() == 0) {
        if (active_ && seteuid(65534) != 0) std::abort();
    }
    ~Unprivileged() {
        // Returns to root when the scope ends, so the steps after it run with full rights again;
        // aborts if that fails.
        if (active_ && seteuid(0) != 0) std::abort();
    }

private:
    bool active_;
};

// The exact bytes expected of a backup with no notes: two-space indent, members in this order, no
// final newline.
const std::string EMPTY_BACKUP = "{\n  \"format\": \"quillbox\",\n  \"version\": 1,\n  \"notes\": []\n}";

}  // namespace

// Three rows are written directly: a clean grey note at rev 12, a pinned open pink note with dirty
// 2 and geometry, and a deleted blue one. The backup must equal the golden file byte for byte.
TEST(BackupFile, MatchesHandMadeGoldenFileAndReplacesTheOldFile) {
    TempDir dir;
    Store store(q(dir.file("notes.sqlite3")));
    store.set_settings({{"device", QString("dev")}});  // sync on, so deletion leaves a tombstone
    insert(store, {"7e1f0d2c-3b4a-4596-8877-665544332211", "", "Grey", std::nullopt, 0, 0,
                   "2023-01-02 03:04:05", 12, 0});
    // The text mixes quotes, a backslash, a tab, a newline, control characters, accented letters
    // and a character beyond the basic plane, so the golden file fixes how each one is written.
    insert(store, {"0b5c3a1e-6f7d-4e2a-9c4b-1d2e3f405162",
                   "<p class=\"big\">Caf\u00e9 d\u00e9j\u00e0 vu \u20ac5\t\\ \U0001F600\x01\x7f\n</p>", "Pink",
                   "AdnQywADAAAAAAAA+/9w==", 1, 1, "2024-05-06 07:08:09", 3, 2});
    insert(store, {"99999999-9999-4999-8999-999999999999", "", "Blue", std::nullopt, 0, 0,
                   "2025-01-01 00:00:00", 4, 1, 1});

    const std::string target = dir.file("backup.json");
    put(target, std::string(2000, 'x'));  // longer than the backup: nothing of it may stay
    store.backup(q(target));

    // Not __FILE__: the compiler cache rewrites source paths relative to the build folder.
    const char* source = std::getenv("QUILLBOX_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const auto data = std::filesystem::path(source) / "tests" / "app" / "data";
    const std::string golden = slurp((data / "backup_golden.json").string());
    // An empty golden text means nothing was read; it fails here rather than as a confusing
    // mismatch below.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(slurp(target), golden);
}

TEST(BackupFile, ANewBackupIsTheUsersAloneAndAReplacedOneKeepsItsRights) {
    // With umask 022 a plainly created file would get 0644. So 0600 for a new backup shows the
    // store sets that mode itself, while an existing file keeps its mode.
    qb::test::ScopedUmask mask(022);
    TempDir dir;
    Store store(q(dir.file("notes.sqlite3")));
    store.create();
    struct Case {
        const char* label;
        unsigned before;  // 0: no file yet
        unsigned after;
    };
    for (const Case& c : {Case{"a new backup", 0, 0600}, Case{"over a file shared on purpose", 0644, 0644},
                          Case{"over a private file", 0600, 0600}}) {
        SCOPED_TRACE(c.label);
        // Each case gets its own name from the decimal of its mode: 0644 gives "backup-420.json",
        // and no file gives "backup-0.json".
        const std::string target = dir.file(std::string("backup-") + std::to_string(c.before) + ".json");
        if (c.before) {
            put(target, "{}");
            std::filesystem::permissions(target, std::filesystem::perms(c.before));
        }
        store.backup(q(target));
        EXPECT_EQ(qb::test::mode_of(target), c.after);
        // The placeholder "{}" must have been replaced, not merely had its mode checked.
        EXPECT_NE(slurp(target), "{}");
    }
}

TEST(BackupFile, EmptyDatabaseWritesAnEmptyListThatRestoresNothing) {
    TempDir dir;
    Store store(q(dir.file("notes.sqlite3")));
    store.backup(q(dir.file("empty.json")));
    EXPECT_EQ(slurp(dir.file("empty.json")), EMPTY_BACKUP);
    EXPECT_TRUE(store.restore(q(dir.file("empty.json"))).isEmpty());
    EXPECT_TRUE(store.rows().empty());
}

TEST(BackupFile, RoundTripKeepsContentAndAddsNewUnsentNotes) {
    TempDir dir;
    Store source(q(dir.file("a.sqlite3")));
    // One note per colour, with text beyond the basic plane, accents, geometry and flags varied.
    const char* colors[] = {"Yellow", "Green", "Pink", "Purple", "Blue", "Grey"};
    std::map<QString, Row> originals;  // by html, which is unique here
    for (int i = 0; i < 6; ++i) {
        // For i from 0 to 5: odd i gets geometry and opened 1, i of 3 or more is pinned, rev is
        // 40+i and dirty is 0. The "#i" keeps every html unique.
        Row r{"00000000-0000-4000-8000-00000000000" + std::to_string(i),
              "<p>\u00c5ngstr\u00f6m \U0001D11E \U0010FFFD #" + std::to_string(i) + "</p>", colors[i],
              i % 2 ? std::optional<std::string>("AQID/+==" + std::to_string(i)) : std::nullopt, i % 2, i / 3,
              "2020-03-0" + std::to_string(i + 1) + " 10:00:00", 40 + i, 0};
        insert(source, r);
        originals[q(r.html)] = r;
    }
    source.backup(q(dir.file("b.json")));

    Store target(q(dir.file("c.sqlite3")));
    // A note already in the target shows that restore adds beside it; the loop below skips it.
    const auto existing = target.create("Green");
    // These stamps bracket the restore: each restored note's modified must fall between them, so
    // restored notes are stamped during the restore.
    const std::string before = now(target);
    const QSet<QString> ids = target.restore(q(dir.file("b.json")));
    const std::string after = now(target);

    ASSERT_EQ(ids.size(), 6);
    // A version-4 UUID: version digit 4 and variant digit 8, 9, a or b.
    const QRegularExpression uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    int restored = 0;
    for (const NoteRow& r : target.rows()) {
        if (r.id == existing.id) continue;
        SCOPED_TRACE(r.html.toStdString());
        ++restored;
        EXPECT_TRUE(ids.contains(r.id));
        EXPECT_TRUE(uuid4.match(r.id).hasMatch()) << r.id.toStdString();
        ASSERT_EQ(originals.count(r.html), 1u);
        const Row& o = originals[r.html];
        EXPECT_NE(r.id.toStdString(), o.id);
        EXPECT_EQ(r.color.toStdString(), o.color);
        EXPECT_EQ(r.geometry ? std::optional(r.geometry->toStdString()) : std::nullopt, o.geometry);
        EXPECT_EQ(r.opened, o.opened);
        EXPECT_EQ(r.pinned, o.pinned);
        // Restored notes start unsynced (rev 0, dirty 1, not deleted, no conflict), although the
        // source rows had rev 40+i and dirty 0.
        EXPECT_EQ(r.rev, 0);
        EXPECT_EQ(r.dirty, 1);
        EXPECT_EQ(r.deleted, 0);
        EXPECT_EQ(r.conflict, 0);
        EXPECT_LE(before, r.modified.toStdString());
        EXPECT_LE(r.modified.toStdString(), after);
    }
    EXPECT_EQ(restored, 6);

    // A second restore adds the notes again, under other ids.
    const QSet<QString> again = target.restore(q(dir.file("b.json")));
    EXPECT_EQ(again.size(), 6);
    EXPECT_FALSE(again.intersects(ids));
    // One existing note plus two restores of six notes each gives 13 rows.
    EXPECT_EQ(target.rows().size(), 13u);
}

// The case order shows which check runs first: colour before state, state before geometry. Reader
// failures are matched by prefix only.
TEST(RestoreChecks, RefusesBadFilesWithTheFirstFailureAndAddsNothing) {
    const std::string valid = R"({"html": "<p>a</p>", "color": "Yellow"})";
    const std::string JSON = "The backup file is not valid JSON: ";
    const std::string UTF8 = "The backup file is not UTF-8 text: ";
    struct Case {
        const char* label;
        std::string bytes;
        std::string message;  // a text ending in ": " is the start of the reader's description
    };
    const Case cases[] = {
        {"another format", R"({"format": "other", "version": 1, "notes": []})", "Unsupported backup format"},
        {"version 2", R"({"format": "quillbox", "version": 2, "notes": []})", "Unsupported backup format"},
        {"version as text", R"({"format": "quillbox", "version": "1", "notes": []})", "Unsupported backup format"},
        {"no format", R"({"version": 1, "notes": []})", "Unsupported backup format"},
        {"no notes member", R"({"format": "quillbox", "version": 1})", "The backup must contain a list of notes"},
        {"notes an object", R"({"format": "quillbox", "version": 1, "notes": {}})",
         "The backup must contain a list of notes"},
        {"top value a string", R"("notes")", "The backup must contain a list of notes"},
        {"note not an object", "[" + valid + ", 7]", "Invalid note content in backup"},
        {"html missing", R"([{"color": "Yellow"}])", "Invalid note content in backup"},
        {"html a number", R"([{"html": 5, "color": "Yellow"}])", "Invalid note content in backup"},
        {"third note lower-case colour", "[" + valid + ", " + valid + R"(, {"html": "", "color": "yellow"}])",
         "Invalid note colour in backup"},
        {"colour missing", R"([{"html": ""}])", "Invalid note colour in backup"},
        {"colour a number", R"([{"html": "", "color": 1}])", "Invalid note colour in backup"},
        {"colour checked before state", R"([{"html": "", "color": "Teal", "opened": 2}])",
         "Invalid note colour in backup"},
        {"opened 2", R"([{"html": "", "color": "Blue", "opened": 2}])", "Invalid note state in backup"},
        {"opened null", R"([{"html": "", "color": "Blue", "opened": null}])", "Invalid note state in backup"},
        {"pinned true", R"([{"html": "", "color": "Blue", "pinned": true}])", "Invalid note state in backup"},
        {"pinned 2^32+1, 1 when cut to int", R"([{"html": "", "color": "Blue", "pinned": 4294967297}])",
         "Invalid note state in backup"},
        {"pinned 0.5", R"([{"html": "", "color": "Blue", "pinned": 0.5}])", "Invalid note state in backup"},
        {"state checked before geometry", R"([{"html": "", "color": "Blue", "opened": "1", "geometry": 3}])",
         "Invalid note state in backup"},
        {"geometry a number", R"([{"html": "", "color": "Blue", "geometry": 3}])", "Invalid note geometry in backup"},
        {"geometry a list", R"([{"html": "", "color": "Blue", "geometry": []}])", "Invalid note geometry in backup"},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[" + valid + "]", JSON},
        {"syntax error", "[" + valid + ",]", JSON},
        {"empty file", "", JSON},
        {"number beyond double", "[1e999]", JSON},
        {"byte that is never UTF-8", "[{\"html\": \"\xFF\", \"color\": \"Blue\"}]", UTF8},
        {"UTF-8 of a surrogate", "[{\"html\": \"\xED\xA0\x80\", \"color\": \"Blue\"}]", UTF8},
        {"overlong UTF-8", "[{\"html\": \"\xC0\xAF\", \"color\": \"Blue\"}]", UTF8},
        {"cut-off UTF-8 at the end", "[]\xE2\x82", UTF8},
    };
    TempDir dir;
    Store store(q(dir.file("notes.sqlite3")));
    // One Purple note gives dump something to compare, so a partial insert would show.
    store.create("Purple");
    const std::string before = dump(store);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        put(dir.file("in.json"), c.bytes);
        try {
            store.restore(q(dir.file("in.json")));
            // ADD_FAILURE rather than FAIL, so the remaining cases still run.
            ADD_FAILURE() << "restored";
        } catch (const InvalidValue& e) {
            const std::string what = e.what();
            if (c.message.ends_with(": ")) {
                EXPECT_TRUE(what.starts_with(c.message)) << what;
                // The reader must add its own description after the prefix.
                EXPECT_GT(what.size(), c.message.size()) << what;
            } else {
                EXPECT_EQ(what, c.message);
            }
        }
        // The rows must also be unchanged in the "third note" case, whose first two notes were
        // valid.
        EXPECT_EQ(dump(store), before);
    }
}

// A bare array is taken. The second note's id (that of an existing note), modified, rev, dirty,
// deleted and conflict are ignored. A null geometry means none, and opened 1.0 counts as 1, unlike
// the refused 0.5.
TEST(RestoreChecks, AcceptsBareArraysAndIgnoresWhatItDoesNotUse) {
    TempDir dir;
    Store store(q(dir.file("notes.sqlite3")));
    const NoteRow existing = store.create("Purple");
    const std::string bytes = "[{\"html\": \"a\", \"color\": \"Green\"},"
                              " {\"id\": \"" + existing.id.toStdString() + "\", \"html\": \"b\", \"color\": \"Pink\","
                              " \"modified\": \"1999-01-01 00:00:00\", \"rev\": 9, \"dirty\": 0, \"deleted\": 1,"
                              " \"conflict\": 1, \"geometry\": null, \"opened\": 1.0, \"pinned\": 1},"
                              " {\"html\": \"c\", \"color\": \"yellow\", \"color\": \"Blue\", \"geometry\": \"Zz==\"}]";
    put(dir.file("bare.json"), bytes);
    const QSet<QString> ids = store.restore(q(dir.file("bare.json")));
    ASSERT_EQ(ids.size(), 3);
    EXPECT_FALSE(ids.contains(existing.id));
    // The existing note is untouched, although the file reused its id.
    EXPECT_EQ(store.row(existing.id)->html, existing.html);

    std::map<QString, NoteRow> by_html;
    // Keyed by html because the restored ids are new; three entries means three distinct notes.
    for (const QString& id : ids) by_html[store.row(id)->html] = *store.row(id);
    ASSERT_EQ(by_html.size(), 3u);
    const NoteRow& a = by_html["a"];  // missing flags: a closed, unpinned note
    EXPECT_EQ(a.color, "Green");
    EXPECT_FALSE(a.geometry);
    EXPECT_EQ(a.opened, 0);
    EXPECT_EQ(a.pinned, 0);
    const NoteRow& b = by_html["b"];  // sync state in the file is not taken
    EXPECT_EQ(b.opened, 1);
    EXPECT_EQ(b.pinned, 1);
    EXPECT_EQ(b.rev, 0);
    EXPECT_EQ(b.dirty, 1);
    EXPECT_EQ(b.deleted, 0);
    EXPECT_EQ(b.conflict, 0);
    EXPECT_NE(b.modified, "1999-01-01 00:00:00");
    const NoteRow& c = by_html["c"];  // of duplicate members the last counts
    EXPECT_EQ(c.color, "Blue");
    EXPECT_EQ(c.geometry, QString("Zz=="));
}

// Covers a missing file, a file with mode 0 and a folder. The OsError text must equal what QFile
// itself reports for the same path as the same user.
TEST(RestoreFile, UnreadableFilesAreOsErrors) {
    TempDir dir;
    Store store(q(dir.file("notes.sqlite3")));
    store.create();
    put(dir.file("locked.json"), EMPTY_BACKUP);
    chmod(dir.file("locked.json").c_str(), 0);
    std::filesystem::create_directory(dir.file("folder.json"));
    const std::string before = dump(store);
    for (const char* name : {"missing.json", "locked.json", "folder.json"}) {
        SCOPED_TRACE(name);
        QFile probe(q(dir.file(name)));
        std::string expected;
        {
            // The probe also runs unprivileged, since root could open the mode-0 file.
            Unprivileged user;
            EXPECT_FALSE(probe.open(QIODevice::ReadOnly));
            expected = probe.errorString().toStdString();
            try {
                store.restore(q(dir.file(name)));
                ADD_FAILURE() << "restored";
            } catch (const OsError& e) {
                EXPECT_EQ(e.what(), expected);
            }
        }
        // A non-empty expectation keeps an empty text from matching an empty one.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(dump(store), before);
    }
}

// A read-only folder (0555) makes QSaveFile refuse to open. The error shown must be QSaveFile's
// own text, and the old file must survive.
TEST(BackupFile, UnwritableFolderFailsWithTheSaveFileTextAndKeepsTheOldFile) {
    TempDir dir;
    Store store(q(dir.file("notes.sqlite3")));
    store.create("Blue");
    const std::filesystem::path folder = dir.path() / "locked";
    std::filesystem::create_directory(folder);
    const std::string target = (folder / "backup.json").string();
    put(target, "the former backup");
    chmod(folder.c_str(), 0555);

    std::string expected;
    {
        Unprivileged user;
        QSaveFile probe(q(target));
        ASSERT_FALSE(probe.open(QIODevice::WriteOnly));
        expected = probe.errorString().toStdString();
        try {
            store.backup(q(target));
            ADD_FAILURE() << "backed up";
        } catch (const OsError& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
    // Back as root here; the folder is made writable again so the temporary folder can be removed.
    chmod(folder.c_str(), 0755);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(slurp(target), "the former backup");
    // Only backup.json is in the folder, so no temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}
