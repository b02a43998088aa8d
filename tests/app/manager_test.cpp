// The notes list window: listing, search, the note commands and start-up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QLineEdit>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>

#include "manager.h"
#include "support/corpus.h"
#include "support/fake_dialogs.h"
#include "support/notes_list.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

using namespace qb;
using qb::test::FakeDialogs;
using qb::test::TempDir;
using qb::test::qt_html;

namespace {

// Tests drive the list window through a Manager built over a Store in a temporary folder.
// FakeDialogs answers dialogs from scripted queues and records every dialog shown. add writes rows
// through the store before start(), so the manager sees them when it is constructed. set_time
// writes modified and conflict directly with SQL. The notes_list helpers map note ids to list
// items and read the listed and current ids back. TearDown destroys the manager and then runs
// deferred deletions, so anything queued with deleteLater is gone while the store still exists.
// button finds a push button by its exact label and returns nullptr if none has it.
QPushButton* button(QWidget* window, const QString& label) {
    for (auto* b : window->findChildren<QPushButton*>())
        if (b->text() == label) return b;
    return nullptr;
}

class ManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qb::test::qt_app(); }
    void TearDown() override {
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A note with the given text; closed unless asked.
    QString add(const QString& text, const QString& color = "Yellow", int opened = 0) {
        // opened defaults to 0, so start() opens no window for the note unless asked.
        NoteRow r = store.create();
        store.update(r.id, {{"html", qt_html(text)}, {"color", color}, {"opened", opened}});
        return r.id;
    }
    void set_time(const QString& id, const char* modified, int conflict = 0) {
        // The SQL bypasses the store's update, so the test chooses the stored time and the
        // conflict flag.
        store.database().run("UPDATE notes SET modified = ?, conflict = ? WHERE id = ?", modified, conflict,
                             id.toStdString());
    }
    Manager& start() {
        // Each call builds a new Manager over the rows stored so far and destroys any earlier one.
        manager = std::make_unique<Manager>(store);
        return *manager;
    }
    QModelIndex item_of(const QString& id) { return qb::test::index_of(manager->list_view(), id); }
    std::set<QString> listed() { return qb::test::listed(manager->list_view()); }
    QString current_id() { return qb::test::current_id(manager->list_view()); }
    int count() { return manager->list_view()->model()->rowCount(); }

    TempDir dir;
    // Declared after dir, so the folder exists before the database is opened in it.
    Store store{QString::fromStdString(dir.file("notes.sqlite3"))};
    FakeDialogs dialogs;
    std::unique_ptr<Manager> manager;
};

TEST_F(ManagerTest, WindowTexts) {
    Manager& m = start();
    EXPECT_EQ(m.windowTitle(), "Quillbox");
    EXPECT_EQ(m.size(), QSize(390, 570));
    EXPECT_EQ(m.search_field()->placeholderText(), "Search your notes…");
    EXPECT_TRUE(m.list_view()->wordWrap());
    QStringList labels;
    for (auto* b : m.findChildren<QPushButton*>()) labels << b->text();
    EXPECT_EQ(labels, QStringList({"+ New note", "Open", "Delete…", "Backup…", "Restore…", "Sync…"}));
    auto* heading = m.findChild<QLabel*>();
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(), "Quillbox");
    EXPECT_EQ(heading->styleSheet(), "font-size: 24px; font-weight: bold;");
}

TEST_F(ManagerTest, ItemTextIsPreviewBlankLineAndLocalTime) {
    struct Case {
        const char* label;
        QString html;
        int conflict;
        QString expected;
    };
    // Five characters outside the BMP count as five, not ten: the preview keeps 215 letters after them.
    const QString faces = QString::fromUtf8("😀😀😀😀😀");
    // Empty html gives the "Empty note" placeholder, but three blanks are kept as they are, so
    // only empty text gets the placeholder. 220 code points are kept: 5 faces plus 215 letters,
    // though the faces take 10 UTF-16 units.
    const std::vector<Case> cases = {
        {"short text", qt_html("Milk and eggs"), 0, "Milk and eggs\n\n2024-03-05 16:37"},
        {"220 code points", qt_html(faces + QString(300, 'a')), 0,
         faces + QString(215, 'a') + "\n\n2024-03-05 16:37"},
        {"no text", "", 0, "Empty note\n\n2024-03-05 16:37"},
        {"blanks kept", qt_html("   "), 0, "   \n\n2024-03-05 16:37"},
        {"conflict copy", qt_html("Mine"), 1,
         "Mine\n\nConflict copy: also changed on another computer · 2024-03-05 16:37"},
    };
    std::vector<QString> ids;
    for (const Case& c : cases) {
        NoteRow r = store.create();
        store.update(r.id, {{"html", c.html}, {"opened", 0}});
        // Written after update, so the fixed time is the last value stored.
        set_time(r.id, "2024-03-05 14:07:00", c.conflict);
        ids.push_back(r.id);
    }
    start();
    ASSERT_EQ(count(), static_cast<int>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        const QModelIndex item = item_of(ids[i]);
        ASSERT_TRUE(item.isValid());
        EXPECT_EQ(item.data().toString(), cases[i].expected);
    }
}

TEST_F(ManagerTest, ItemColours) {
    // An unknown name such as Mauve still gets a background, #fff2ad. The text colour is the same
    // for every note.
    const QString green = add("g", "Green"), unknown = add("u", "Mauve"), blue = add("b", "Blue");
    start();
    for (auto [id, hex] : {std::pair{green, "#d8edc4"}, {unknown, "#fff2ad"}, {blue, "#d5eafb"}}) {
        SCOPED_TRACE(hex);
        const QModelIndex item = item_of(id);
        ASSERT_TRUE(item.isValid());
        EXPECT_EQ(qb::test::brush_color(item, Qt::BackgroundRole), QColor(hex));
        EXPECT_EQ(qb::test::brush_color(item, Qt::ForegroundRole), QColor("#252525"));
    }
}

TEST_F(ManagerTest, SearchFoldsCaseFullyAndSearchesTheWholeText) {
    const QString street = add("Die Straße");
    const QString caps = add("STRASSE im Regen");
    const QString longer = add(QString("lorem ").repeated(50) + "Zebra");
    const QString other = add("Nothing here");
    start();
    struct Case {
        const char* search;
        std::set<QString> expected;
    };
    // Full folding maps ß to ss, so "SS", "strasse" and "STRAßE" all find both notes. "Zebra"
    // comes after 300 characters of filler, beyond the 220-code-point preview, so search must use
    // the whole text.
    const std::vector<Case> cases = {
        {"", {street, caps, longer, other}},
        {"SS", {street, caps}},
        {"strasse", {street, caps}},
        {"STRAßE", {street, caps}},
        {"zebra", {longer}},
        {"qqq", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        manager->search_field()->setText(QString::fromUtf8(c.search));
        EXPECT_EQ(listed(), c.expected);
    }
}

// The current item survives a refresh and a filter that still lists it. Once filtered out, it
// stays unselected even after the filter is cleared.
TEST_F(ManagerTest, CurrentItemKeptAcrossRefreshesAndLostWhenFilteredOut) {
    const QString apple = add("apple");
    add("banana");
    start();
    manager->list_view()->setCurrentIndex(item_of(apple));
    manager->refresh();
    EXPECT_EQ(current_id(), apple);
    manager->search_field()->setText("app");
    EXPECT_EQ(current_id(), apple);
    manager->search_field()->setText("ban");
    EXPECT_EQ(current_id(), QString());
    manager->search_field()->clear();
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(current_id(), QString());
}

TEST_F(ManagerTest, NewNoteAsksForTheColour) {
    add("existing");
    start();
    button(manager.get(), "+ New note")->click();  // the script's empty queue cancels
    ASSERT_EQ(dialogs.shown.size(), 1u);
    const auto& asked = dialogs.shown[0];
    EXPECT_EQ(asked.kind, "item");
    EXPECT_EQ(asked.title, "New note");
    EXPECT_EQ(asked.text, "Note colour:");
    EXPECT_EQ(asked.items, QStringList({"Yellow", "Green", "Pink", "Purple", "Blue", "Grey"}));
    EXPECT_EQ(asked.current, 0);
    EXPECT_EQ(asked.parent, manager.get());
    EXPECT_EQ(store.rows().size(), 1u);
    EXPECT_TRUE(manager->windows().empty());

    // The next click gets this answer. The test takes rows[0] as the new note, so it relies on
    // rows() listing that note first.
    dialogs.answers.push_back(QString("Green"));
    button(manager.get(), "+ New note")->click();
    auto rows = store.rows();
    ASSERT_EQ(rows.size(), 2u);
    const NoteRow& made = rows[0];
    EXPECT_EQ(made.color, "Green");
    EXPECT_EQ(made.opened, 1);
    ASSERT_EQ(manager->windows().count(made.id), 1u);
    EXPECT_TRUE(manager->window_of(made.id)->isVisible());
    ASSERT_TRUE(item_of(made.id).isValid());
    EXPECT_EQ(qb::test::brush_color(item_of(made.id), Qt::BackgroundRole), QColor("#d8edc4"));
}

TEST_F(ManagerTest, OpenAndDoubleClickOpenOneWindowPerNote) {
    const QString first = add("first"), second = add("second");
    start();
    manager->show();
    EXPECT_TRUE(manager->windows().empty());

    // With nothing current the button does nothing. Opening the same note twice reuses its window.
    button(manager.get(), "Open")->click();  // nothing current: nothing opens
    EXPECT_TRUE(manager->windows().empty());

    manager->list_view()->setCurrentIndex(item_of(first));
    button(manager.get(), "Open")->click();
    ASSERT_EQ(manager->windows().size(), 1u);
    Note* window = manager->window_of(first);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(store.row(first)->opened, 1);
    button(manager.get(), "Open")->click();
    EXPECT_EQ(manager->windows().size(), 1u);
    EXPECT_EQ(manager->window_of(first), window);

    const QPoint centre = manager->list_view()->visualRect(item_of(second)).center();
    // A click comes before the double click, as with a real mouse.
    QTest::mouseClick(manager->list_view()->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(manager->list_view()->viewport(), Qt::LeftButton, {}, centre);
    ASSERT_EQ(manager->windows().count(second), 1u);
    EXPECT_EQ(store.row(second)->opened, 1);
}

TEST_F(ManagerTest, DeleteAsksWithNoAsDefault) {
    start();
    struct Case {
        const char* label;
        bool sync;
        bool answer;
        QString text;
        bool kept;
    };
    const QString off = "Permanently delete this note?";
    const QString on = "Permanently delete this note? It is also deleted on your other computers.";
    const std::vector<Case> cases = {
        {"no keeps, sync off", false, false, off, true},
        {"yes removes, sync off", false, true, off, false},
        {"no keeps, sync on", true, false, on, true},
        {"yes leaves a tombstone, sync on", true, true, on, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A device setting turns sync on; std::nullopt clears it.
        store.set_settings({{"device", c.sync ? SettingValue("d1") : std::nullopt}});
        const QString id = add(c.label, "Yellow", 1);
        // The note is added after start, so it is opened and the list refreshed. Its window and
        // item are then there for the delete to remove.
        manager->open_note(*store.row(id));
        manager->refresh();
        manager->list_view()->setCurrentIndex(item_of(id));
        dialogs.shown.clear();
        dialogs.questions.push_back(c.answer);
        button(manager.get(), "Delete…")->click();

        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_EQ(dialogs.shown[0].kind, "question");
        EXPECT_EQ(dialogs.shown[0].title, "Delete note?");
        EXPECT_EQ(dialogs.shown[0].text, c.text);
        // No is the default answer, so pressing Enter keeps the note.
        EXPECT_FALSE(dialogs.shown[0].default_yes);
        EXPECT_EQ(dialogs.shown[0].parent, manager.get());

        EXPECT_EQ(item_of(id).isValid(), c.kept);
        EXPECT_EQ(manager->windows().count(id), c.kept ? 1u : 0u);
        auto row = store.row(id);
        if (c.kept) {
            ASSERT_TRUE(row);
            EXPECT_EQ(row->deleted, 0);
        } else if (c.sync) {
            ASSERT_TRUE(row);
            EXPECT_EQ(row->deleted, 1);
        } else {
            EXPECT_FALSE(row);
        }
    }
}

// Typing starts the save timer, then the note is deleted. The pending save must not run
// afterwards.
TEST_F(ManagerTest, DeletingANoteWithAPendingEditDropsTheEdit) {
    store.set_settings({{"device", SettingValue("d1")}});  // a tombstone keeps the row to look at
    const QString id = add("keep me", "Yellow", 1);
    start();
    QPointer<Note> window = manager->window_of(id);
    ASSERT_TRUE(window);
    QTest::keyClicks(window->editor, "typed");
    ASSERT_TRUE(window->timer->isActive());
    const auto before = store.row(id)->dirty;
    dialogs.questions.push_back(true);
    manager->delete_note(id);
    EXPECT_EQ(manager->windows().count(id), 0u);
    QTest::qWait(450);  // longer than the save delay
    EXPECT_FALSE(window);  // disposed of
    auto row = store.row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->deleted, 1);
    EXPECT_EQ(row->html, "");
    // The tombstone has empty html and dirty went up by exactly one. Had the pending save run
    // later, the text would have come back.
    EXPECT_EQ(row->dirty, before + 1);
}

// With no rows, start() makes one opened Yellow note with a visible window and a placeholder
// preview.
TEST_F(ManagerTest, FirstStartCreatesOneYellowNote) {
    start();
    auto rows = store.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].color, "Yellow");
    EXPECT_EQ(rows[0].opened, 1);
    ASSERT_EQ(manager->windows().count(rows[0].id), 1u);
    EXPECT_TRUE(manager->window_of(rows[0].id)->isVisible());
    ASSERT_EQ(count(), 1);
    EXPECT_TRUE(manager->list_view()->model()->index(0, 0).data().toString().startsWith("Empty note\n\n"));
}

TEST_F(ManagerTest, StartOpensOnlyNotesLeftOpen) {
    add("closed one");
    add("closed two");
    start();
    EXPECT_TRUE(manager->windows().empty());
    EXPECT_EQ(store.rows().size(), 2u);
    EXPECT_EQ(count(), 2);
    // The first manager is destroyed before the new note is added, so the second start reads the
    // open note at construction.
    manager.reset();

    const QString open = add("open", "Yellow", 1);
    start();
    ASSERT_EQ(manager->windows().size(), 1u);
    EXPECT_EQ(manager->windows().count(open), 1u);
}

// Closing the list saves the pending text. It hides the windows without closing them and leaves
// opened at 1, so the notes reopen on the next start.
TEST_F(ManagerTest, ClosingTheListSavesEveryNoteAndKeepsThemOpen) {
    const QString a = add("a", "Yellow", 1), b = add("b", "Pink", 1);
    start();
    QTest::keyClicks(manager->window_of(a)->editor, "pending");
    manager->close();
    EXPECT_TRUE(manager->quitting());
    for (const QString& id : {a, b}) {
        ASSERT_TRUE(manager->window_of(id));
        EXPECT_FALSE(manager->window_of(id)->isVisible());
        EXPECT_EQ(store.row(id)->opened, 1);
    }
    EXPECT_TRUE(store.row(a)->html.contains("pending"));
}

}  // namespace
