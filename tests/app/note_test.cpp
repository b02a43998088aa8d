// The note window: delayed saving, colours, formatting, pinning, geometry and closing.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextList>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <memory>

#include "manager.h"
#include "note.h"
#include "support/fake_dialogs.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

using namespace qb;
using qb::test::FakeDialogs;
using qb::test::TempDir;

namespace {

// Looks through every tool bar of the window and returns the first action whose text matches
// exactly. It returns nullptr when none matches, so a test that calls through the result crashes
// instead of failing when a label changes.
QAction* action(QWidget* window, const QString& text) {
    for (auto* bar : window->findChildren<QToolBar*>())
        for (auto* a : bar->actions())
            if (a->text() == text) return a;
    return nullptr;
}

// The colour and delete entries sit in the menu of the push button labelled "•••", not on a tool
// bar, so action() cannot reach them. Only buttons with that label that also have a menu are
// searched, and the first entry with a matching text is returned.
QAction* menu_entry(Note* note, const QString& text) {
    for (auto* b : note->findChildren<QPushButton*>())
        if (b->text() == "•••" && b->menu())
            for (auto* a : b->menu()->actions())
                if (a->text() == text) return a;
    return nullptr;
}

// A manager on an empty database: it opens the one first note, whose window the tests use.
class NoteTest : public ::testing::Test {
protected:
    // Creates the application object once for the suite, before any widget is built, because Qt
    // widgets cannot exist without one.
    static void SetUpTestSuite() { qb::test::qt_app(); }
    // Relies on the store's database being empty, so that the manager opens exactly one note. The
    // assertion stops the test there if the count differs, because id and note are read from the
    // first entry of the windows map.
    void SetUp() override {
        manager = std::make_unique<Manager>(store);
        ASSERT_EQ(manager->windows().size(), 1u);
        id = manager->windows().begin()->first;
        note = manager->windows().begin()->second;
    }
    // The manager goes first, then posted deferred deletions are run. This way windows released
    // with deleteLater are really destroyed before the next test starts, and the QPointer to the
    // note reads null.
    void TearDown() override {
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Reads the row afresh from the store on each call. It dereferences the result, so it may only
    // be used while the note's row still exists.
    NoteRow stored() { return *store.row(id); }
    // Moves the stored modification time into the past. A test can then tell whether a later
    // action wrote the row: if modified still reads "2020-01-01 00:00:00", no write set it.
    void age(const char* modified = "2020-01-01 00:00:00") {
        store.database().run("UPDATE notes SET modified = ? WHERE id = ?", modified, id.toStdString());
    }
    // Selects the whole text of the editor.
    void select_all() {
        QTextCursor c = note->editor->textCursor();
        c.select(QTextCursor::Document);
        note->editor->setTextCursor(c);
    }

    // Declaration order matters: the directory must exist before the store opens its file in it,
    // and members are destroyed in reverse order, so the store outlives the manager that uses it.
    TempDir dir;
    Store store{QString::fromStdString(dir.file("notes.sqlite3"))};
    // Records the dialogs that would be shown, in shown, and answers questions from the questions
    // queue. The tests read an empty queue as a No.
    FakeDialogs dialogs;
    std::unique_ptr<Manager> manager;
    QString id;
    // Held as a QPointer because the window deletes itself on close: the tests can check that the
    // pointer became null instead of keeping a dangling one.
    QPointer<Note> note;
};

TEST_F(NoteTest, WindowAndToolBars) {
    EXPECT_EQ(note->windowTitle(), "Quillbox");
    EXPECT_EQ(note->size(), QSize(320, 350));
    EXPECT_EQ(note->minimumSize(), QSize(240, 220));
    EXPECT_TRUE(note->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(note->editor->placeholderText(), "Write a note…");
    EXPECT_TRUE(note->editor->acceptRichText());

    auto bars = note->findChildren<QToolBar*>();
    ASSERT_EQ(bars.size(), 2);
    QStringList top, bottom, shortcuts;
    for (auto* bar : bars) {
        EXPECT_FALSE(bar->isMovable());
        const bool is_top = note->toolBarArea(bar) == Qt::TopToolBarArea;
        EXPECT_EQ(bar->windowTitle(), is_top ? "Note" : "Formatting");
        for (auto* a : bar->actions()) {
            // An action that a QPushButton shows is listed by the button's label, and no shortcut
            // is taken for it. That is how "•••" appears among the top entries.
            if (auto* w = bar->widgetForAction(a); w && qobject_cast<QPushButton*>(w)) {
                (is_top ? top : bottom) << qobject_cast<QPushButton*>(w)->text();
                continue;
            }
            (is_top ? top : bottom) << a->text();
            // Shortcuts are gathered from the bottom bar only, so the five expected shortcuts line
            // up one to one with the five formatting labels.
            if (!is_top) shortcuts << a->shortcut().toString();
        }
    }
    EXPECT_EQ(top, QStringList({"+", "Notes", "Pin", "•••"}));
    EXPECT_EQ(action(note, "+")->toolTip(), "New note (Ctrl+N)");
    EXPECT_TRUE(action(note, "Pin")->isCheckable());
    // The strike label is an S followed by U+0336 (combining long stroke overlay), which draws as
    // a struck-through S.
    EXPECT_EQ(bottom, QStringList({"B", "I", "U", QString::fromUtf16(u"S\u0336"), "• List"}));
    EXPECT_EQ(shortcuts, QStringList({"Ctrl+B", "Ctrl+I", "Ctrl+U", "Ctrl+Shift+X", "Ctrl+Shift+L"}));

    QStringList entries;
    for (auto* b : note->findChildren<QPushButton*>())
        if (b->text() == "•••")
            for (auto* a : b->menu()->actions()) entries << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(entries, QStringList({"Yellow", "Green", "Pink", "Purple", "Blue", "Grey", "-", "Delete note…"}));
}

TEST_F(NoteTest, BurstOfTypingSavesOnceAfterTheDelay) {
    // The list takes in a save in place: a changed or a moved item.
    const QAbstractItemModel* list = manager->list_view()->model();
    // A save must reach the list as a changed or an inserted row, never as a reset. list_updates
    // sums all three, and resets is checked separately to be zero.
    QSignalSpy changed(list, &QAbstractItemModel::dataChanged), moved(list, &QAbstractItemModel::rowsInserted),
        resets(list, &QAbstractItemModel::modelReset);
    const auto list_updates = [&] { return changed.count() + moved.count() + resets.count(); };
    // dirty in the stored row is a counter, and one completed save raises it by exactly one.
    const auto before = stored().dirty;
    QTest::keyClicks(note->editor, "ab");
    QTest::qWait(200);
    QTest::keyClicks(note->editor, "cd");
    // With keys at about 0 ms and 200 ms, nothing is saved at 400 ms. A single save has happened
    // by 650 ms, so the save comes more than 200 ms and no later than about 450 ms after the last
    // key.
    QTest::qWait(200);  // 400 ms after the first key, 200 ms after the last
    EXPECT_TRUE(note->dirty);
    EXPECT_FALSE(stored().html.contains("abcd"));
    EXPECT_EQ(list_updates(), 0);

    QTest::qWait(250);
    EXPECT_FALSE(note->dirty);
    EXPECT_FALSE(note->timer->isActive());
    EXPECT_TRUE(stored().html.contains("abcd"));
    EXPECT_EQ(stored().dirty, before + 1);
    EXPECT_GE(list_updates(), 1);
    EXPECT_EQ(resets.count(), 0);
    // A list item reads as preview, blank line, time, so the saved note, now at row 0, begins with
    // "abcd\n\n".
    EXPECT_TRUE(manager->list_view()->model()->index(0, 0).data().toString().startsWith("abcd\n\n"));
}

// Closing without an edit keeps html, modified and dirty as they were. It still records the window
// as closed (opened 0) and stores its geometry.
TEST_F(NoteTest, ClosingWithoutTypingWritesNoHtml) {
    age();
    const NoteRow before = stored();
    note->close();
    const NoteRow after = stored();
    EXPECT_EQ(after.html, before.html);
    EXPECT_EQ(after.modified, "2020-01-01 00:00:00");
    EXPECT_EQ(after.dirty, before.dirty);
    EXPECT_EQ(after.opened, 0);
    EXPECT_TRUE(after.geometry.has_value());
}

TEST_F(NoteTest, ColourMenuSavesAndRestyles) {
    const auto before = stored().dirty;
    // Picking the colour the note already has still saves (geometry appears), but dirty does not
    // rise because nothing changed.
    menu_entry(note, "Yellow")->trigger();  // the colour it has: saved, but no change to send
    EXPECT_EQ(stored().dirty, before);
    EXPECT_TRUE(stored().geometry.has_value());

    menu_entry(note, "Blue")->trigger();
    EXPECT_EQ(stored().color, "Blue");
    EXPECT_EQ(stored().dirty, before + 1);
    // The note colour fills the window, the tool bars and the editor. Hover and checked use
    // translucent black in #AARRGGBB form, so they darken whatever colour lies behind the button.
    EXPECT_EQ(note->styleSheet(),
              "QMainWindow, QToolBar { background: #d5eafb; }\n"
              "QTextEdit { background: #d5eafb; color: #252525; border: 0; padding: 12px; font-size: 15px; }\n"
              "QToolButton, QPushButton { color: #252525; background: transparent; border: 0; padding: 6px; }\n"
              "QToolButton:hover, QPushButton:hover { background: #20000000; }\n"
              "QToolButton:checked { background: #38000000; border-radius: 4px; }");
    // The list item of the note takes the new colour as its background.
    EXPECT_EQ(manager->list_view()->model()->index(0, 0).data(Qt::BackgroundRole).value<QBrush>().color(), QColor("#d5eafb"));

    // A name outside the palette is stored and styled as Yellow, even though the note was Blue
    // just before.
    note->set_color("Mauve");  // outside the palette
    EXPECT_EQ(stored().color, "Yellow");
    EXPECT_TRUE(note->styleSheet().startsWith("QMainWindow, QToolBar { background: #fff2ad; }"));
}

// Weights below Bold become Bold: Normal 400 and DemiBold 600 both become 700. Bold 700 and above,
// such as Black 900, become Normal 400.
TEST_F(NoteTest, BoldTogglesBetween700And400) {
    struct Case {
        const char* label;
        int weight;
        int expected;
    };
    const std::vector<Case> cases = {
        {"normal becomes bold", QFont::Normal, QFont::Bold},
        {"demibold becomes bold", QFont::DemiBold, QFont::Bold},
        {"bold becomes normal", QFont::Bold, QFont::Normal},
        {"black becomes normal", QFont::Black, QFont::Normal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared on each pass, so every case starts from the single word in that case's weight.
        note->editor->clear();
        QTextCharFormat start;
        start.setFontWeight(c.weight);
        note->editor->textCursor().insertText("word", start);
        select_all();
        action(note, "B")->trigger();
        EXPECT_EQ(note->editor->textCursor().charFormat().fontWeight(), c.expected);
        // The action hands focus back to the editor. Focus can only be checked when the note is
        // the active window, which it may not be in a test run.
        EXPECT_TRUE(note->editor->hasFocus() || !note->isActiveWindow());
    }
    // Formatting a selection is an edit like typing.
    EXPECT_TRUE(note->dirty);
    // After the formatting cases an edit is pending: the note is dirty and the save timer is
    // running.
    EXPECT_TRUE(note->timer->isActive());
}

TEST_F(NoteTest, OtherFormatsToggleOnlyTheirProperty) {
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    note->editor->textCursor().insertText("word", bold);
    select_all();
    action(note, "I")->trigger();
    action(note, "U")->trigger();
    action(note, QString::fromUtf16(u"S\u0336"))->trigger();
    // Italic, underline and strike are added one after another to bold text. The weight must stay
    // Bold, and a second italic toggle clears italic alone.
    QTextCharFormat f = note->editor->textCursor().charFormat();
    EXPECT_TRUE(f.fontItalic());
    EXPECT_TRUE(f.fontUnderline());
    EXPECT_TRUE(f.fontStrikeOut());
    EXPECT_EQ(f.fontWeight(), QFont::Bold);
    action(note, "I")->trigger();
    EXPECT_FALSE(note->editor->textCursor().charFormat().fontItalic());
    EXPECT_TRUE(note->editor->textCursor().charFormat().fontUnderline());
}

// A checked tool button must look different from an unchecked one on every note colour:
// with only transparent buttons a pinned and an unpinned note were drawn the same.
TEST_F(NoteTest, PinnedButtonLooksCheckedOnEveryColour) {
    // Finds the tool button that draws pin_action on whichever tool bar holds it.
    QToolButton* button = nullptr;
    for (auto* bar : note->findChildren<QToolBar*>())
        if (auto* w = qobject_cast<QToolButton*>(bar->widgetForAction(note->pin_action))) button = w;
    ASSERT_NE(button, nullptr);
    // The tool bar draws the note colour behind the transparent button: grab both together.
    const auto grab = [&] { return button->parentWidget()->grab(button->geometry()).toImage(); };
    for (const Color& c : COLORS) {
        SCOPED_TRACE(c.name);
        note->set_color(QLatin1String(c.name), false);
        // Each colour starts from an unpinned button, so off is always the unchecked look.
        note->pin_action->setChecked(false);
        const QImage off = grab();
        note->pin_action->trigger();
        EXPECT_TRUE(button->isChecked());
        EXPECT_EQ(note->row.pinned, 1);
        const QImage on = grab();
        EXPECT_NE(on, off);
        // The shade is drawn over the note colour, not in a colour of its own.
        const QColor shade = on.pixelColor(2, on.height() / 2);
        const QColor plain = off.pixelColor(2, off.height() / 2);
        EXPECT_LT(shade.lightness(), plain.lightness() - 20);
        EXPECT_NEAR(plain.hue(), QColor(color_hex(QLatin1String(c.name))).hue(), 20);
        note->pin_action->trigger();
        EXPECT_FALSE(button->isChecked());
        // Unpinning again brings back exactly the unchecked image, pixel for pixel.
        EXPECT_EQ(grab(), off);
    }
}

// B, I, U, S̶ and • List are checked exactly when the text at the cursor has that format.
TEST_F(NoteTest, FormatButtonsShowTheFormatAtTheCursor) {
    struct Run {
        const char* text;
        bool bold, italic, underline, strike;
    };
    const Run runs[] = {
        {"plain", false, false, false, false}, {"bold", true, false, false, false},
        {"italic", false, true, false, false}, {"under", false, false, true, false},
        {"struck", false, false, false, true}, {"all", true, true, true, true},
    };
    // Six words, each inserted with its own format and followed by an unformatted space. ends
    // holds the position just after each word.
    QTextCursor c = note->editor->textCursor();
    std::vector<int> ends;
    for (const Run& r : runs) {
        QTextCharFormat f;
        f.setFontWeight(r.bold ? QFont::Bold : QFont::Normal);
        f.setFontItalic(r.italic);
        f.setFontUnderline(r.underline);
        f.setFontStrikeOut(r.strike);
        c.insertText(QString::fromLatin1(r.text), f);
        ends.push_back(c.position());
        c.insertText(" ", QTextCharFormat());
    }
    const QString labels[] = {"B", "I", "U", QString::fromUtf16(u"S\u0336")};
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        SCOPED_TRACE(runs[i].text);
        c.setPosition(ends[i] - 1);  // inside the run: the format of the character before
        note->editor->setTextCursor(c);
        const bool expected[] = {runs[i].bold, runs[i].italic, runs[i].underline, runs[i].strike};
        for (int k = 0; k < 4; ++k) EXPECT_EQ(action(note, labels[k])->isChecked(), expected[k]) << labels[k].toStdString();
        EXPECT_FALSE(action(note, "• List")->isChecked());
    }

    // Clicking still toggles by what the text holds, and the button follows.
    c.setPosition(ends[0] - 1);
    note->editor->setTextCursor(c);
    action(note, "B")->trigger();
    EXPECT_TRUE(note->editor->currentCharFormat().fontWeight() >= QFont::Bold);
    EXPECT_TRUE(action(note, "B")->isChecked());
    action(note, "B")->trigger();
    EXPECT_FALSE(action(note, "B")->isChecked());

    // In a list and out of it again.
    c.movePosition(QTextCursor::End);
    // A new block at the end holds "item" and is then made a list item. The first block stays
    // outside the list, so moving between start and end flips the List check.
    c.insertBlock();
    c.insertText("item");
    note->editor->setTextCursor(c);
    EXPECT_FALSE(action(note, "• List")->isChecked());
    action(note, "• List")->trigger();
    EXPECT_TRUE(action(note, "• List")->isChecked());
    c = note->editor->textCursor();
    c.movePosition(QTextCursor::Start);
    note->editor->setTextCursor(c);
    EXPECT_FALSE(action(note, "• List")->isChecked());
    c.movePosition(QTextCursor::End);
    note->editor->setTextCursor(c);
    EXPECT_TRUE(action(note, "• List")->isChecked());

    // In text from another computer the marks follow the new text.
    c.setPosition(ends[5] - 1);
    note->editor->setTextCursor(c);
    ASSERT_TRUE(action(note, "B")->isChecked());
    NoteRow newer = stored();
    newer.html = "<p>plain</p>";
    note->load(newer);
    c = note->editor->textCursor();
    c.movePosition(QTextCursor::End);
    note->editor->setTextCursor(c);
    for (const QString& label : labels) EXPECT_FALSE(action(note, label)->isChecked()) << label.toStdString();
    EXPECT_FALSE(action(note, "• List")->isChecked());
}

TEST_F(NoteTest, ListOnAndOff) {
    note->editor->textCursor().insertText("one");
    action(note, "• List")->trigger();
    QTextCursor c = note->editor->textCursor();
    ASSERT_NE(c.currentList(), nullptr);
    // Turning the list on gives a disc list. Turning it off leaves no list and an indent of 0, and
    // both count as edits.
    EXPECT_EQ(c.currentList()->format().style(), QTextListFormat::ListDisc);

    action(note, "• List")->trigger();
    c = note->editor->textCursor();
    EXPECT_EQ(c.currentList(), nullptr);
    EXPECT_EQ(c.blockFormat().indent(), 0);
    EXPECT_TRUE(note->dirty);
}

TEST_F(NoteTest, PinSetsAndClearsStayOnTopAndSaves) {
    QAction* pin = action(note, "Pin");
    pin->trigger();
    EXPECT_TRUE(note->windowFlags() & Qt::WindowStaysOnTopHint);
    // Changing window flags hides a Qt window, so the visibility checks confirm the note is shown
    // again after each toggle.
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(stored().pinned, 1);
    EXPECT_EQ(note->row.pinned, 1);

    pin->trigger();
    EXPECT_FALSE(note->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(stored().pinned, 0);

    // A pinned note opens pinned.
    pin->trigger();
    note->close();
    manager->open_note(stored());
    Note* again = manager->window_of(id);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(again->pin_action->isChecked());
}

TEST_F(NoteTest, GeometryIsRestored) {
    note->resize(410, 290);
    // The size survives a close and a reopen through the stored geometry.
    note->close();
    manager->open_note(stored());
    EXPECT_EQ(manager->window_of(id)->size(), QSize(410, 290));
    manager->window_of(id)->close();

    // A stored value that is not taken as geometry leaves the reopened window at its default
    // 320×350.
    store.update(id, {{"geometry", QString("bm90IGdlb21ldHJ5")}});  // Base64, but not geometry data
    manager->open_note(stored());
    EXPECT_EQ(manager->window_of(id)->size(), QSize(320, 350));
}

TEST_F(NoteTest, ClosingRecordsClosedAndShowsTheList) {
    // The list window stays hidden while a note is open. Closing the last note records it closed,
    // drops it from the windows map and shows the list, and the deferred delete then nulls the
    // pointer.
    ASSERT_FALSE(manager->isVisible());
    note->close();
    EXPECT_EQ(stored().opened, 0);
    EXPECT_EQ(manager->windows().count(id), 0u);
    EXPECT_TRUE(manager->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(note);
}

TEST_F(NoteTest, FailedSaveKeepsTheEditForTheNextSave) {
    // A TEMP trigger lives on this store connection only and aborts every UPDATE on notes with the
    // given message, so the timed save fails.
    store.database().exec(
        "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON notes BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    QTest::keyClicks(note->editor, "precious");
    QTest::qWait(450);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].icon, Dialogs::Icon::Critical);
    EXPECT_EQ(dialogs.shown[0].title, "Could not save note");
    EXPECT_TRUE(dialogs.shown[0].text.contains("disk says no"));
    // The failure appears once, as a critical dialog parented to the note with the database's
    // message. The edit stays dirty, and the timer stops instead of retrying.
    EXPECT_EQ(dialogs.shown[0].parent, note.data());
    EXPECT_TRUE(note->dirty);
    EXPECT_FALSE(note->timer->isActive());
    EXPECT_FALSE(stored().html.contains("precious"));

    store.database().exec("DROP TRIGGER refuse");
    // Once the trigger is gone, pinning saves the row. The pending text goes out with that save,
    // and no second dialog appears.
    action(note, "Pin")->trigger();  // any later save writes the text too
    EXPECT_TRUE(stored().html.contains("precious"));
    EXPECT_FALSE(note->dirty);
    EXPECT_EQ(dialogs.shown.size(), 1u);
}

TEST_F(NoteTest, CloseThatCannotSaveKeepsTheWindowAndItsEdit) {
    // The keys are typed before the trigger exists, and there is no wait, so no timed save has run
    // yet. The save that close() attempts is the one that fails.
    QTest::keyClicks(note->editor, "precious");
    store.database().exec(
        "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON notes BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    // A close that cannot save is refused. The window stays visible and registered, opened stays
    // 1, and the error reaches the user as "title: text".
    EXPECT_FALSE(note->close());
    EXPECT_EQ(dialogs.messages(), QStringList({"Could not save note: disk says no"}));
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(note->dirty);
    EXPECT_EQ(manager->windows().count(id), 1u);
    EXPECT_EQ(stored().opened, 1);

    store.database().exec("DROP TRIGGER refuse");
    EXPECT_TRUE(note->close());
    EXPECT_TRUE(stored().html.contains("precious"));
    EXPECT_EQ(stored().opened, 0);
}

TEST_F(NoteTest, LoadIsNoEditAndWritesNothing) {
    age();
    const NoteRow before = stored();
    NoteRow newer = before;
    newer.html = "<p>from elsewhere</p>";
    newer.color = "Pink";
    newer.pinned = 1;
    // load applies the text, colour and pin to the window without marking it dirty, starting the
    // timer or writing the row.
    note->load(newer);
    EXPECT_FALSE(note->dirty);
    EXPECT_FALSE(note->timer->isActive());
    EXPECT_EQ(note->editor->toPlainText(), "from elsewhere");
    EXPECT_TRUE(note->styleSheet().contains("#f7d4e3"));
    EXPECT_TRUE(note->pin_action->isChecked());
    EXPECT_TRUE(note->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(note->isVisible());
    const NoteRow after = stored();
    EXPECT_EQ(after.html, before.html);
    EXPECT_EQ(after.modified, before.modified);
    EXPECT_EQ(after.color, before.color);

    note->editor->moveCursor(QTextCursor::End);
    // After a load, an edit saves the loaded text together with the new character.
    QTest::keyClicks(note->editor, "!");
    QTest::qWait(450);
    EXPECT_TRUE(stored().html.contains("from elsewhere!"));
}

TEST_F(NoteTest, DiscardClosesWithoutWriting) {
    age();
    QTest::keyClicks(note->editor, "lost");
    // The manager forgets the window first, then discard closes it. The 450 ms wait would have let
    // a pending save fire, yet html stays empty, modified stays aged and opened stays 1.
    manager->forget_window(id, note);
    note->discard();
    QTest::qWait(450);
    EXPECT_FALSE(note);
    EXPECT_EQ(stored().html, "");
    EXPECT_EQ(stored().modified, "2020-01-01 00:00:00");
    EXPECT_EQ(stored().opened, 1);
}

TEST_F(NoteTest, DeleteFromTheMenuAsksTheList) {
    // With no answer queued, the question counts as No and the row stays. The question is parented
    // to the list window, not to the note.
    menu_entry(note, "Delete note…")->trigger();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, "Delete note?");
    EXPECT_EQ(dialogs.shown[0].parent, manager.get());
    EXPECT_TRUE(store.row(id));  // answered No

    // Queuing a Yes deletes the row, and the note window is released on the next round of deferred
    // deletions.
    dialogs.questions.push_back(true);
    menu_entry(note, "Delete note…")->trigger();
    EXPECT_FALSE(store.row(id));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(note);
}

TEST_F(NoteTest, CtrlNAsksForTheColourInTheListWindow) {
    note->activateWindow();
    // The note must be the active window for its shortcuts to reach it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(note));
    // Ctrl+N does not make the note at once: it opens an item choice titled "New note", parented
    // to the list window.
    QTest::keyClick(note->editor, Qt::Key_N, Qt::ControlModifier);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, "item");
    EXPECT_EQ(dialogs.shown[0].title, "New note");
    EXPECT_EQ(dialogs.shown[0].parent, manager.get());

    // The formatting shortcuts work from the editor as well.
    note->editor->textCursor().insertText("x");
    select_all();
    // Ctrl+B from inside the editor reaches the Bold action and sets weight 700 on the selection.
    QTest::keyClick(note->editor, Qt::Key_B, Qt::ControlModifier);
    EXPECT_EQ(note->editor->textCursor().charFormat().fontWeight(), QFont::Bold);
}

}  // namespace
