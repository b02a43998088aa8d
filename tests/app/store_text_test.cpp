// The plain texts kept beside the notes' html: never stale, whoever writes the html, and read
// back exactly as Qt's rich-text document made them.
#include <gtest/gtest.h>

#include <QFile>
#include <QApplication>
#include <QTextDocument>

#include <functional>

#include "store.h"
#include "support/corpus.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

using namespace qb;
using qb::test::TempDir;
using qb::test::qt_plain;
using qb::test::qt_html;

namespace {

class StoreTextTest : public ::testing::Test {
protected:
    // SetUpTestSuite runs once, before the first test of the suite, so qt_app() is called ahead of
    // any QTextDocument work done by qt_html or qt_plain.
    static void SetUpTestSuite() { qb::test::qt_app(); }

    // These members are initialized in declaration order: path reads dir, and store reads path.
    // Moving any of them above the one it uses would read a member that is not yet built.
    TempDir dir;
    QString path = QString::fromStdString(dir.file("notes.sqlite3"));
    std::unique_ptr<Store> store = std::make_unique<Store>(path);

    // Creates an empty row, then stores the html that qt_html makes of the words. No text is
    // derived here; text_now does that later.
    QString add(const QString& text) {
        NoteRow r = store->create();
        store->update(r.id, {{"html", qt_html(text)}});
        return r.id;
    }
    // Scans the whole listing for the id. It returns -1 when the note is not listed, as with a
    // removed note. The tests read 0 as listed with no kept text, and a positive value as the seq
    // of a kept text.
    std::int64_t seq_of(const QString& id) {
        for (const ListedNote& n : store->listing())
            if (n.id == id) return n.text_seq;
        return -1;
    }
    // The text the list would get now: the kept one, or a freshly derived one.
    QString text_now(const QString& id) {
        // An empty result becomes the marker "(no note)". The removal case in the
        // derived-elsewhere test expects exactly that string.
        auto t = store->derive_text(id);
        return t ? t->text : QString("(no note)");
    }
};

// Each case writes the same fresh html through a different path. After any of them, the kept text
// must be gone and a new derivation must give the new words. The later triggers test shows that
// the cases run on other connections depend on the note_text triggers in the database.
TEST_F(StoreTextTest, AWriteOfTheHtmlByAnyWriterReplacesTheKeptText) {
    struct Case {
        const char* label;
        std::function<void(const QString& id)> write;  // writes qt_html("new text") somehow
    };
    const QString fresh = qt_html("new text");
    const std::vector<Case> cases = {
        {"this store's update", [&](const QString& id) { store->update(id, {{"html", fresh}}); }},
        {"another connection's update",
         [&](const QString& id) {
             // The second connection opens the same file. Its busy_timeout of 5000 lets its write
             // wait out a lock held by the store's connection instead of failing at once.
             sql::Database other(path.toStdString());
             other.busy_timeout(5000);
             other.run("UPDATE notes SET html = ? WHERE id = ?", fresh.toStdString(), id.toStdString());
         }},
        {"another connection deletes and inserts the same id",
         [&](const QString& id) {
             sql::Database other(path.toStdString());
             other.busy_timeout(5000);
             // The delete and the insert commit together. The id survives, but the row is new, and
             // the kept text must still be dropped.
             sql::Transaction tx(other);
             other.run("DELETE FROM notes WHERE id = ?", id.toStdString());
             other.run("INSERT INTO notes (id, html) VALUES (?, ?)", id.toStdString(), fresh.toStdString());
             tx.commit();
         }},
        {"a sync taking in the server's version",
         [&](const QString& id) {
             // dirty is cleared directly in the table. Then apply_sync is given the server's copy
             // of the note at rev 7, listed under conflicts and carrying the fresh html.
             store->database().run("UPDATE notes SET dirty = 0 WHERE id = ?", id.toStdString());
             nlohmann::json note = {{"id", id.toStdString()}, {"html", fresh.toStdString()}, {"color", "Yellow"},
                                    {"pinned", 0},          {"modified", "2030-01-01 00:00:00"},
                                    {"deleted", 0},         {"rev", 7}};
             store->apply_sync({}, {{"rev", 7}, {"accepted", nlohmann::json::object()}, {"conflicts", {id.toStdString()}},
                                    {"notes", {note}}});
         }},
    };
    // Every case makes its own note, so one case's write never touches another's text. The store
    // and its file carry over from case to case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString id = add("old text");
        ASSERT_EQ(text_now(id), "old text");
        // A derived text has a positive seq. That seq is kept to compare against the seq given to
        // the text derived after the write.
        const auto kept = seq_of(id);
        ASSERT_GT(kept, 0);

        c.write(id);
        // The kept text is checked three ways. derived_text must be empty, the listing must show
        // seq 0, and deriving again must give the new words under a larger seq.
        EXPECT_FALSE(store->derived_text(id)) << "the old text outlived the write";
        EXPECT_EQ(seq_of(id), 0);
        EXPECT_EQ(text_now(id), "new text");
        EXPECT_GT(seq_of(id), kept);  // a new text gets a new seq
    }
}

// The first removal happens before any device setting is stored. The second happens after device
// is set to "d1", and the test names its result a tombstone.
TEST_F(StoreTextTest, RemovedNotesAndTombstonesLeaveNoText) {
    const QString gone = add("to be removed");
    ASSERT_EQ(text_now(gone), "to be removed");
    store->remove(gone);
    EXPECT_FALSE(store->derived_text(gone));

    store->set_settings({{"device", SettingValue("d1")}});
    const QString tomb = add("to be a tombstone");
    ASSERT_EQ(text_now(tomb), "to be a tombstone");
    store->remove(tomb);
    EXPECT_FALSE(store->derived_text(tomb));
    // derive_texts with a limit of 100 returns nothing. No remaining note, the tombstone included,
    // is waiting for a text.
    EXPECT_TRUE(store->derive_texts(100).empty()) << "tombstones are not listed and need no text";
}

// The backup holds the two notes and restore returns the ids it took in. The texts come back in no
// fixed order, so they are compared as a set.
TEST_F(StoreTextTest, RestoredNotesGetTheirOwnTexts) {
    const QString file = QString::fromStdString(dir.file("backup.json"));
    add("first");
    add("second");
    store->backup(file);
    const QSet<QString> ids = store->restore(file);
    ASSERT_EQ(ids.size(), 2);
    QSet<QString> texts;
    for (const QString& id : ids) {
        // A restored note starts with no kept text until it is derived here.
        EXPECT_FALSE(store->derived_text(id));
        texts.insert(text_now(id));
    }
    EXPECT_EQ(texts, (QSet<QString>{"first", "second"}));
}

TEST_F(StoreTextTest, OpeningDropsTextsWhoseHtmlChangedWhileNothingWatched) {
    // A tool that drops the triggers (or writes with them switched off) changes html behind
    // the kept texts; an older copy of the table may hold texts of notes that are gone.
    const QString changed = add("before"), same = add("unchanged"), removed = add("removed later");
    // Deriving all three fills note_text with three rows. The raw edits below then make the
    // changed and removed notes' rows stale.
    for (const QString& id : {changed, same, removed}) text_now(id);
    // The seq of the untouched note must survive the reopening unchanged.
    const auto same_seq = seq_of(same);
    // Closing the store's connection before the raw edits means that the new Store below does its
    // opening work on a file it did not watch change.
    store.reset();
    {
        sql::Database other(path.toStdString());
        // With the three triggers dropped, the update and delete below leave every note_text row
        // in place. The count of 3 proves it.
        other.exec("DROP TRIGGER note_text_insert; DROP TRIGGER note_text_update; DROP TRIGGER note_text_delete");
        other.run("UPDATE notes SET html = ? WHERE id = ?", qt_html("after").toStdString(), changed.toStdString());
        other.run("DELETE FROM notes WHERE id = ?", removed.toStdString());
        auto st = other.prepare("SELECT count(*) FROM note_text");
        st.step();
        ASSERT_EQ(st.int64(0), 3) << "without triggers the texts stay behind";
    }
    // Reopening must drop the text of the changed html and the text of the deleted note, and keep
    // the unchanged note's text with its seq.
    store = std::make_unique<Store>(path);
    EXPECT_FALSE(store->derived_text(changed));
    EXPECT_FALSE(store->derived_text(removed));
    EXPECT_EQ(seq_of(same), same_seq);
    EXPECT_EQ(text_now(changed), "after");

    // The triggers are back: the next write is followed again.
    sql::Database other(path.toStdString());
    other.busy_timeout(5000);
    // This update runs on a separate connection. Its text being dropped shows that reopening the
    // store put the triggers back.
    other.run("UPDATE notes SET html = ? WHERE id = ?", qt_html("later").toStdString(), same.toStdString());
    EXPECT_FALSE(store->derived_text(same));
}

// Every corpus entry is stored as it is. Each kept text, read back through a fresh connection,
// must equal qt_plain of the stored html.
TEST_F(StoreTextTest, KeptTextsEqualQtsReadingOfEveryKindOfHtml) {
    std::vector<std::pair<const char*, QString>> ids;
    for (const auto& note : qb::test::html_corpus()) {
        NoteRow r = store->create();
        store->update(r.id, {{"html", note.html}});
        ids.emplace_back(note.label, r.id);
    }
    // A limit of 1000 exceeds the corpus size, so one call derives every note.
    EXPECT_EQ(store->derive_texts(1000).size(), static_cast<std::size_t>(ids.size()));
    store = std::make_unique<Store>(path);  // read back through a new connection
    for (const auto& [label, id] : ids) {
        SCOPED_TRACE(label);
        auto kept = store->derived_text(id);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->text, qt_plain(store->row(id)->html));
    }
}

// Six inserts into a fresh table give rowids 1 to 6. Rowids 2 and 4 get an older modified time,
// and rowid 3 gets another colour and a conflict, so the notes differ. listing() must match rows()
// element by element, in the same order.
TEST_F(StoreTextTest, ListingIsTheOrderOfRowsWithoutReadingHtml) {
    for (int i = 0; i < 6; ++i) add(QString("note %1").arg(i));
    store->database().run("UPDATE notes SET modified = '2020-01-01 00:00:00' WHERE rowid IN (2, 4)");
    store->database().run("UPDATE notes SET color = 'Mauve', conflict = 1 WHERE rowid = 3");
    const auto rows = store->rows();
    const auto listed = store->listing();
    ASSERT_EQ(listed.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(listed[i].id, rows[i].id);
        EXPECT_EQ(listed[i].color, rows[i].color);
        EXPECT_EQ(listed[i].modified, rows[i].modified);
        EXPECT_EQ(listed[i].conflict, rows[i].conflict);
    }
}

// listing_of must equal the full listing filtered to the asked ids, in the same order, with the
// same fields and seqs.
TEST_F(StoreTextTest, ListingOfSomeNotesIsTheirShareOfTheListing) {
    std::vector<QString> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(add(QString("note %1").arg(i)));
    // Rowids 2, 3 and 5 are ids[1], ids[2] and ids[4], which share one modified time. Rowid 6,
    // which is ids[5], becomes deleted.
    store->database().run("UPDATE notes SET modified = '2020-01-01 00:00:00' WHERE rowid IN (2, 3, 5)");
    store->database().run("UPDATE notes SET deleted = 1 WHERE rowid = 6");
    (void)store->derive_texts(2);
    const QString unknown = "00000000-0000-4000-8000-000000000000";
    struct Case {
        const char* label;
        QSet<QString> ids;
    };
    const std::vector<Case> cases = {
        {"none", {}},
        {"one", {ids[3]}},
        {"three of one time and one other", {ids[1], ids[2], ids[4], ids[0]}},
        {"a tombstone and a note not in the table are not listed", {ids[5], unknown, ids[2]}},
        {"all", {ids.begin(), ids.end()}},
    };
    const auto all = store->listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<ListedNote> expected;
        for (const ListedNote& n : all)
            if (c.ids.contains(n.id)) expected.push_back(n);
        const auto listed = store->listing_of(c.ids);
        ASSERT_EQ(listed.size(), expected.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(listed[i].id, expected[i].id);
            EXPECT_EQ(listed[i].color, expected[i].color);
            EXPECT_EQ(listed[i].modified, expected[i].modified);
            EXPECT_EQ(listed[i].conflict, expected[i].conflict);
            EXPECT_EQ(listed[i].text_seq, expected[i].text_seq);
            // Each rowid is checked against the notes table directly, not against the listing it
            // came from.
            auto st = store->database().prepare("SELECT rowid FROM notes WHERE id = ?");
            st.bind(1, listed[i].id.toStdString());
            ASSERT_TRUE(st.step());
            EXPECT_EQ(listed[i].rowid, st.int64(0));
        }
    }
}

// Texts derived away from the store (html read, text made on a worker, kept later) are kept only
// beside the very html they came from, whatever happened to the note in between.
TEST_F(StoreTextTest, ATextDerivedElsewhereIsKeptOnlyBesideTheHtmlItCameFrom) {
    // Each case runs between reading a note's html and handing back the text made from it, as a
    // worker would. kept, text_then and left_to_derive are the outcomes expected for that case.
    struct Case {
        const char* label;
        std::function<void(const QString& id)> meanwhile;
        bool kept;            // the derived text is kept
        QString text_then;    // the note's text afterwards, as the list would get it
        bool left_to_derive;  // the note has no text of its html afterwards
    };
    const std::vector<Case> cases = {
        {"nothing happened", [](const QString&) {}, true, "old words", false},
        {"saved with new html", [&](const QString& id) { store->update(id, {{"html", qt_html("new words")}}); },
         false, "new words", true},
        {"saved by another connection",
         [&](const QString& id) {
             sql::Database other(path.toStdString());
             other.busy_timeout(5000);
             other.run("UPDATE notes SET html = ? WHERE id = ?", qt_html("new words").toStdString(), id.toStdString());
         },
         false, "new words", true},
        {"saved with new html and derived again",
         [&](const QString& id) {
             store->update(id, {{"html", qt_html("new words")}});
             ASSERT_TRUE(store->derive_text(id));
         },
         false, "new words", false},
        {"only its colour changed", [&](const QString& id) { store->update(id, {{"color", "Green"}}); }, true,
         "old words", false},
        {"removed", [&](const QString& id) { store->remove(id); }, false, "(no note)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString id = add("old words");
        // html_to_derive returns the html of notes that have no kept text. The text is then made
        // outside the store through qt_plain.
        const auto htmls = store->html_to_derive({id});
        ASSERT_EQ(htmls.size(), 1u);
        ASSERT_EQ(htmls[0].id, id);
        TextMade made{id, htmls[0].html, qt_plain(QString::fromStdString(htmls[0].html))};
        c.meanwhile(id);
        // The offered text is taken only while the note's html still matches made.html. A colour
        // change keeps the match; new html or a removal breaks it.
        const auto kept = store->keep_texts({made});
        // What keep_texts gives back may be the note's newer text rather than the one offered, as
        // in the derived-again case. Only the words "old words" show the offered text was taken.
        const bool took_this = !kept.empty() && kept[0].text.text == "old words";
        EXPECT_EQ(took_this, c.kept);
        // Whatever is given back is the note's text now.
        EXPECT_LE(kept.size(), 1u);
        for (const DerivedNote& k : kept) EXPECT_EQ(k.text.seq, seq_of(id));
        // left_to_derive holds when the note still has html without a kept text, as after a save
        // that nobody derived.
        EXPECT_EQ(!store->html_to_derive({id}).empty(), c.left_to_derive);
        EXPECT_EQ(text_now(id), c.text_then);
    }
}

// Each note's words are 140 repetitions of a 9-character item such as "word0000 ", so every text
// is 1260 characters long.
TEST_F(StoreTextTest, KeptTextsReachTheDatabaseFileThroughACheckpointElsewhereNotThroughTheirCommits) {
    constexpr int NOTES = 600;  // texts of 2.8 KB each: several checkpoints' worth of log
    for (int i = 0; i < NOTES; ++i) add(QString("word%1 ").arg(i, 4, 10, QChar('0')).repeated(140));
    // The checkpoint writes the notes into the file. The assertion below confirms that the file
    // still holds no texts.
    Store::checkpoint(path);
    // What the database file alone holds, as a copy without its log reads it.
    const auto texts_in_file = [&] {
        const std::string copy = dir.file("copy.sqlite3");
        QFile::remove(QString::fromStdString(copy));
        // -1 marks a failed copy or a failed count, which no real count can equal.
        if (!QFile::copy(path, QString::fromStdString(copy))) return std::int64_t{-1};
        sql::Database db(copy, false);
        auto st = db.prepare("SELECT count(*) FROM note_text");
        return st.step() ? st.int64(0) : std::int64_t{-1};
    };
    ASSERT_EQ(texts_in_file(), 0);

    std::vector<QString> ids;
    for (const ListedNote& n : store->listing()) ids.push_back(n.id);
    std::vector<TextMade> made;
    for (const NoteHtml& h : store->html_to_derive(ids))
        made.push_back({h.id, h.html, qt_plain(QString::fromStdString(h.html))});
    ASSERT_EQ(made.size(), static_cast<std::size_t>(NOTES));
    std::size_t kept = 0;
    // With batches of 16, the 600 texts go in as 37 full batches plus one of 8, making 38
    // keep_texts calls.
    for (std::size_t at = 0; at < made.size(); at += 16) {
        std::vector<TextMade> batch(made.begin() + static_cast<std::ptrdiff_t>(at),
                                    made.begin() + static_cast<std::ptrdiff_t>(std::min(at + 16, made.size())));
        kept += store->keep_texts(std::move(batch)).size();
    }
    EXPECT_EQ(kept, static_cast<std::size_t>(NOTES));
    // The file still has no texts after all 38 commits, so none of those commits checkpointed into
    // it.
    EXPECT_EQ(texts_in_file(), 0) << "the keeping's commits checkpointed";

    // An explicit checkpoint writes all 600 texts into the file.
    Store::checkpoint(path);
    EXPECT_EQ(texts_in_file(), NOTES);
    // The store's own commits checkpoint again as before.
    auto autocheckpoint = store->database().prepare("PRAGMA wal_autocheckpoint");
    ASSERT_TRUE(autocheckpoint.step());
    EXPECT_GT(autocheckpoint.int64(0), 0);
}

}  // namespace
