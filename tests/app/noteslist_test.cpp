// The notes list as it reads and draws notes: previews and search results as Qt's rich-text
// reading gives them, texts never stale, order, colours and the current item kept, long words
// wrapped inside the list, a visible edge between neighbours of one colour, and sync answers
// and single-note changes taken in place, as a full listing would show them.
#include <gtest/gtest.h>

#include <QFileInfo>

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <set>

#include "manager.h"
#include "noteslist.h"
#include "startup.h"
#include "support/corpus.h"
#include "support/fake_dialogs.h"
#include "support/notes_list.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "textsearch.h"

using namespace qb;
using qb::test::FakeDialogs;
using qb::test::TempDir;
using qb::test::qt_html;
using qb::test::qt_plain;
using nlohmann::json;

namespace {

QString reference_item(const NoteRow& row) {
    const QString plain = qt_plain(row.html);
    QString time = local_time(row.modified);
    if (row.conflict == 1) time.prepend("Conflict copy: also changed on another computer · ");
    return (plain.isEmpty() ? QString("Empty note") : first_code_points(plain, 220)) + "\n\n" + time;
}
std::set<QString> reference_search(Store& store, const QString& search) {
    std::set<QString> out;
    const QString needle = fold_case(search);
    for (const NoteRow& row : store.rows())
        if (fold_case(qt_plain(row.html)).contains(needle)) out.insert(row.id);
    return out;
}

class NotesListTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qb::test::qt_app(); }
    void TearDown() override {
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString add(const QString& html, const QString& color = "Yellow") {
        NoteRow r = store.create();
        store.update(r.id, {{"html", html}, {"color", color}, {"opened", 0}});
        return r.id;
    }
    Manager& start() {
        manager = std::make_unique<Manager>(store);
        return *manager;
    }
    // Shows the window and lets the list finish its background work.
    void show_settled() {
        manager->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(manager.get()));
        auto* delegate = qobject_cast<NoteDelegate*>(manager->list_view()->itemDelegate());
        ASSERT_NE(delegate, nullptr);
        for (int i = 0; i < 200 && !delegate->all_measured(); ++i) QTest::qWait(10);
        QTest::qWait(50);
    }
    QModelIndex item_of(const QString& id) { return qb::test::index_of(manager->list_view(), id); }
    void expect_items_as_before() {
        const auto rows = store.rows();
        const QAbstractItemModel* model = manager->list_view()->model();
        ASSERT_EQ(model->rowCount(), static_cast<int>(rows.size()));
        for (int i = 0; i < model->rowCount(); ++i) {
            SCOPED_TRACE(rows[static_cast<std::size_t>(i)].html.left(80).toStdString());
            EXPECT_EQ(model->index(i, 0).data(Qt::UserRole).toString(), rows[static_cast<std::size_t>(i)].id);
            EXPECT_EQ(model->index(i, 0).data().toString(), reference_item(rows[static_cast<std::size_t>(i)]));
        }
    }

    TempDir dir;
    QString path = QString::fromStdString(dir.file("notes.sqlite3"));
    Store store{path};
    FakeDialogs dialogs;
    std::unique_ptr<Manager> manager;
};

TEST_F(NotesListTest, PreviewsAndSearchResultsAreThoseOfQtsReadingOfTheHtml) {
    std::vector<QString> needles = {"ss", "STRASSE", "e", " ", "zebrafinch", "ΣΊΣΥΦΟΣ", "σίσυφος", "\t",
                                    "cell 2", "hidden", "page title", "visible", "def", "\u2028", "i\u0307stanbul"};
    for (const auto& note : qb::test::html_corpus()) {
        add(note.html);
        // A piece of each text, from its middle, as the user might type it in capitals.
        const QString plain = qt_plain(note.html);
        if (plain.size() > 6) needles.push_back(plain.mid(plain.size() / 2, 5).toUpper());
    }
    // Twice: with texts derived by this run, and with the texts read back from the database.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "texts derived now" : "texts kept from the first run");
        start();
        manager->search_field()->clear();
        expect_items_as_before();
        for (const QString& needle : needles) {
            SCOPED_TRACE(needle.toStdString());
            manager->search_field()->setText(needle);
            EXPECT_EQ(qb::test::listed(manager->list_view()), reference_search(store, needle));
        }
        manager.reset();
    }
}

TEST_F(NotesListTest, AWriteByAnotherConnectionOrARestoreShowsAtTheNextRefresh) {
    const QString id = add(qt_html("old words"));
    start();
    manager->search_field()->setText("old");
    ASSERT_EQ(qb::test::listed(manager->list_view()), std::set<QString>{id});

    {
        sql::Database other(path.toStdString());
        other.busy_timeout(5000);
        other.run("UPDATE notes SET html = ? WHERE id = ?", qt_html("new words").toStdString(), id.toStdString());
    }
    manager->refresh();
    EXPECT_TRUE(qb::test::listed(manager->list_view()).empty());
    manager->search_field()->setText("new");
    EXPECT_EQ(qb::test::listed(manager->list_view()), std::set<QString>{id});
    manager->search_field()->clear();
    expect_items_as_before();

    const QString file = QString::fromStdString(dir.file("backup.json"));
    store.backup(file);
    dialogs.files.push_back(file);
    dialogs.questions.push_back(true);
    manager->restore();
    expect_items_as_before();
    manager->search_field()->setText("new words");
    EXPECT_EQ(qb::test::listed(manager->list_view()).size(), 2u);
}

TEST_F(NotesListTest, NotesWithoutKeptTextsAreSearchedAndShownCompletely) {
    // Written by another program (or an older Quillbox): no texts kept yet; more than the list
    // derives at once, so the rest is still being derived when the search comes. Or kept, but
    // more than the list reads before its first paint, so the rest is still to be read.
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "texts kept, not read yet" : "texts not kept");
        manager.reset();
        {
            sql::Database other(path.toStdString());
            sql::Transaction tx(other);
            other.run("DELETE FROM notes");
            for (int i = 0; i < 300; ++i)
                other.run("INSERT INTO notes (id, html, opened, modified) VALUES (?, ?, 0, ?)",
                          QString("id-%1").arg(i, 3, 10, QChar('0')).toStdString(),
                          qt_html(QString("note number %1 %2").arg(i).arg(i % 7 == 0 ? "seventh" : "")).toStdString(),
                          QString("2024-01-01 00:%1:00").arg(i % 60, 2, 10, QChar('0')).toStdString());
            tx.commit();
        }
        if (kept) {
            ASSERT_EQ(store.derive_texts(1000).size(), 300u);
        }
        start();
        manager->search_field()->setText("SEVENTH");
        EXPECT_EQ(qb::test::listed(manager->list_view()), reference_search(store, "seventh"));
        manager->search_field()->clear();
        expect_items_as_before();
    }
}

TEST_F(NotesListTest, ANoteSavedWhileTextsAreDerivedInTheBackgroundEndsWithItsNewText) {
    std::vector<QString> ids;
    {
        sql::Database other(path.toStdString());
        sql::Transaction tx(other);
        for (int i = 0; i < 400; ++i) {
            ids.push_back(QString("id-%1").arg(i, 3, 10, QChar('0')));
            other.run("INSERT INTO notes (id, html, opened, modified) VALUES (?, ?, 0, ?)", ids.back().toStdString(),
                      qt_html(QString("old text %1 ").arg(i) + QString("over some lines ").repeated(12)).toStdString(),
                      "2024-01-01 00:00:00");
        }
        tx.commit();
    }
    start();
    manager->show();
    // The first batches go to the workers; then notes deep in the list are saved, some before
    // and some after their texts come back.
    QCoreApplication::processEvents();
    const auto count_kept = [&] {
        auto st = store.database().prepare("SELECT count(*) FROM note_text");
        st.step();
        return st.int64(0);
    };
    for (int i = 60; i < 400; i += 37) {
        store.update(ids[static_cast<std::size_t>(i)], {{"html", qt_html(QString("new text %1").arg(i))}});
        manager->refresh();
        QCoreApplication::processEvents();
    }
    auto& model = *static_cast<NotesModel*>(manager->list_view()->model());
    const auto all_loaded = [&] {
        return std::all_of(model.entries().begin(), model.entries().end(),
                           [](const ListEntry& e) { return e.loaded; });
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return count_kept() == 400 && all_loaded(); }, 60000));
    for (const NoteRow& row : store.rows()) {
        SCOPED_TRACE(row.id.toStdString());
        const auto text = store.derived_text(row.id);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->text, qt_plain(row.html));
    }
    // The list took each text as it came or was read.
    for (const NoteRow& row : store.rows()) {
        const ListEntry& e = model.entries()[static_cast<std::size_t>(model.entry_of(row.id))];
        EXPECT_TRUE(e.loaded) << row.id.toStdString();
        EXPECT_EQ(e.plain, qt_plain(row.html)) << row.id.toStdString();
    }
}

TEST_F(NotesListTest, TextsDerivedInTheBackgroundAreFoundBySearchesAsTheyRead) {
    // More notes than the list derives at once, no texts kept; the texts come back from the
    // workers with their case foldings, which a search then uses as they are.
    {
        sql::Database other(path.toStdString());
        sql::Transaction tx(other);
        for (int i = 0; i < 200; ++i)
            other.run("INSERT INTO notes (id, html, opened, modified) VALUES (?, ?, 0, ?)",
                      QString("id-%1").arg(i, 3, 10, QChar('0')).toStdString(),
                      qt_html(QString("Note %1 ").arg(i) + (i % 3 == 0 ? "STRASSE" : "Straße") + " Ǆ ﬃ").toStdString(),
                      "2024-01-01 00:00:00");
        tx.commit();
    }
    start();
    show_settled();
    auto& model = *static_cast<NotesModel*>(manager->list_view()->model());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return std::all_of(model.entries().begin(), model.entries().end(),
                           [](const ListEntry& e) { return e.loaded && e.folded_ready; });
    }, 60000));
    for (const ListEntry& e : model.entries()) {
        SCOPED_TRACE(e.id.toStdString());
        EXPECT_EQ(e.folded, fold_case(e.plain));
    }
    for (const QString search : {"strasse", "ǆ", "FFI"}) {
        SCOPED_TRACE(search.toStdString());
        manager->search_field()->setText(search);
        EXPECT_EQ(qb::test::listed(manager->list_view()), reference_search(store, search));
    }
}

TEST_F(NotesListTest, TheLogStaysSmallWhileManyTextsAreKeptAndCheckpointedElsewhere) {
    // Texts of 6 KB each, kept while workers checkpoint: the log must come back to its start
    // between checkpoints, not hold every text kept (some 35 MB here).
    constexpr int NOTES = 3000;
    {
        sql::Database other(path.toStdString());
        sql::Transaction tx(other);
        for (int i = 0; i < NOTES; ++i)
            other.run("INSERT INTO notes (id, html, opened, modified) VALUES (?, ?, 0, ?)",
                      QString("id-%1").arg(i, 4, 10, QChar('0')).toStdString(),
                      qt_html(QString("word%1 ").arg(i, 4, 10, QChar('0')).repeated(300)).toStdString(),
                      "2024-01-01 00:00:00");
        tx.commit();
        other.exec("PRAGMA wal_checkpoint(TRUNCATE)");  // the log of the notes' own writing gone
    }
    start();
    show_settled();
    auto& model = *static_cast<NotesModel*>(manager->list_view()->model());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return std::all_of(model.entries().begin(), model.entries().end(), [](const ListEntry& e) { return e.loaded; });
    }, 120000));
    const qint64 log = QFileInfo(path + "-wal").size();
    EXPECT_LT(log, 12 * 1024 * 1024) << "write-ahead log of " << log << " bytes";
}

TEST_F(NotesListTest, OrderColoursAndCurrentItemAsBefore) {
    const QString a = add(qt_html("a"), "Green"), b = add(qt_html("b"), "Mauve"), c = add(qt_html("c"), "Grey");
    const QString d = add(qt_html("d"), "Pink");
    // Same second for b and c: the later insertion first; a is the oldest.
    store.database().run("UPDATE notes SET modified = '2024-01-01 10:00:00'");
    store.database().run("UPDATE notes SET modified = '2023-01-01 10:00:00' WHERE id = ?", a.toStdString());
    store.database().run("UPDATE notes SET modified = '2025-01-01 10:00:00', conflict = 1 WHERE id = ?",
                         d.toStdString());
    start();
    EXPECT_EQ(qb::test::listed_in_order(manager->list_view()), (QStringList{d, c, b, a}));
    expect_items_as_before();
    const std::pair<QString, const char*> colours[] = {{a, "#d8edc4"}, {b, "#fff2ad"}, {c, "#e8e8e8"}, {d, "#f7d4e3"}};
    for (const auto& [id, hex] : colours) {
        EXPECT_EQ(qb::test::brush_color(item_of(id), Qt::BackgroundRole), QColor(hex));
        EXPECT_EQ(qb::test::brush_color(item_of(id), Qt::ForegroundRole), QColor("#252525"));
    }

    // The current note stays current when another note's save moves it down the list.
    manager->list_view()->setCurrentIndex(item_of(b));
    store.update(a, {{"html", qt_html("a again")}});
    manager->refresh();
    EXPECT_EQ(qb::test::listed_in_order(manager->list_view()), (QStringList{a, d, c, b}));
    EXPECT_EQ(qb::test::current_id(manager->list_view()), b);
    EXPECT_TRUE(manager->list_view()->selectionModel()->isSelected(item_of(b)));
}

TEST_F(NotesListTest, AccessibleTextOfAnItemIsItsPreviewAndTime) {
    add(qt_html("First note"));
    add(qt_html("Second note"), "Blue");
    start();
    show_settled();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(manager->list_view());
    ASSERT_NE(list, nullptr);
    const QAbstractItemModel* model = manager->list_view()->model();
    QStringList spoken, shown;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface* child = list->child(i);
        if (child && child->role() == QAccessible::ListItem) spoken << child->text(QAccessible::Name);
    }
    for (int i = 0; i < model->rowCount(); ++i) shown << model->index(i, 0).data().toString();
    EXPECT_EQ(spoken, shown);
    ASSERT_EQ(shown.size(), 2);
    EXPECT_TRUE(shown[0].startsWith("Second note\n\n"));
}

TEST_F(NotesListTest, AnUnbrokenWordWrapsInsideTheList) {
    const QString word = add(qt_html(QString(300, 'w')));
    QString token;  // letters and digits only: no place to break
    for (int i = 0; token.size() < 240; ++i) token += QString::number((i * 7919 + 13) % 36, 36);
    const QString address =
        add(qt_html("Read later: https://example.org/articles/2024/notes?session=" + token), "Blue");
    const QString ordinary = add(qt_html("Milk, eggs, bread and the train ticket"));
    add(qt_html("Call mother on Tuesday"));  // a neighbour of the same colour
    start();
    manager->resize(390, 570);
    show_settled();
    QListView* list = manager->list_view();
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
    const int one_line = QFontMetrics(list->font()).lineSpacing();
    for (const QString& id : {word, address, ordinary}) {
        const QRect rect = list->visualRect(item_of(id));
        SCOPED_TRACE(rect.width());
        EXPECT_GE(rect.left(), 0);
        EXPECT_LE(rect.right(), list->viewport()->width() - 1);
        EXPECT_EQ(rect.height(), list->itemDelegate()->sizeHint(QStyleOptionViewItem(), item_of(id)).height());
    }
    // 300 letters cannot fit on one line of a 390-pixel window: broken over several.
    EXPECT_GE(list->visualRect(item_of(word)).height(), 5 * one_line);
    EXPECT_LT(list->visualRect(item_of(ordinary)).height(), 4 * one_line);

    // Narrower and wider: still no horizontal scroll bar, items follow the width.
    for (int width : {260, 700}) {
        manager->resize(width, 570);
        show_settled();
        EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
        EXPECT_LE(list->visualRect(item_of(word)).right(), list->viewport()->width() - 1);
    }

    if (const QByteArray folder = qgetenv("QUILLBOX_SCREENSHOTS"); !folder.isEmpty()) {
        manager->resize(390, 570);
        show_settled();
        manager->grab().save(QString::fromLocal8Bit(folder) + "/notes-list-long-address.png");
    }
}

TEST_F(NotesListTest, NeighboursOfOneColourAreVisiblySeparated) {
    const QString top = add(qt_html("Upper yellow note")), bottom = add(qt_html("Lower yellow note"));
    start();
    show_settled();
    manager->list_view()->clearSelection();
    manager->list_view()->setCurrentIndex(QModelIndex());
    show_settled();
    const QColor yellow("#fff2ad");
    EXPECT_NE(NoteDelegate::divider_color(yellow), yellow);

    const QImage image = manager->list_view()->viewport()->grab().toImage();
    const QRect upper = manager->list_view()->visualRect(item_of(bottom));  // newest first
    const QRect lower = manager->list_view()->visualRect(item_of(top));
    ASSERT_EQ(upper.bottom() + 1, lower.top()) << "the two items touch";
    const int x = upper.center().x() + upper.width() / 3;  // right of the text
    EXPECT_EQ(image.pixel(x, upper.top() + 1), yellow.rgb());
    EXPECT_EQ(image.pixel(x, lower.top() + 1), yellow.rgb());
    // The last pixel row of the upper item differs from the colour both items share.
    const QRgb edge = image.pixel(x, upper.bottom());
    EXPECT_NE(edge, yellow.rgb());
    EXPECT_EQ(edge, NoteDelegate::divider_color(yellow).rgb());
}

}  // namespace

TEST_F(NotesListTest, ARefreshKeepsWhereTheListIsScrolledTo) {
    for (int i = 0; i < 300; ++i) add("<p>note " + QString::number(i) + "</p>");
    start();
    manager->resize(390, 570);
    show_settled();
    QScrollBar* bar = manager->list_view()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    QTest::qWait(20);
    const int before = bar->value();
    const QModelIndex top_before = manager->list_view()->indexAt(QPoint(5, 5));
    const QString top_id = top_before.data(Qt::UserRole).toString();
    manager->refresh();  // as after every save of a note
    show_settled();
    EXPECT_EQ(bar->value(), before);
    EXPECT_EQ(manager->list_view()->indexAt(QPoint(5, 5)).data(Qt::UserRole).toString(), top_id);
}

// A start on many notes lists the top of the list before the first paint and the rest after
// it; whatever needs the whole list before then gets it whole.
TEST_F(NotesListTest, ALongListIsListedFromItsTopAndWholeWhenAnythingNeedsIt) {
    constexpr int NOTES = 1300;
    const auto fill = [&] {
        sql::Database other(path.toStdString());
        sql::Transaction tx(other);
        other.run("DELETE FROM notes");
        for (int i = 0; i < NOTES; ++i) {
            // One time for notes 480-519, across the end of the first part; others apart.
            const int minute = i >= 480 && i < 520 ? 480 : i;
            other.run("INSERT INTO notes (id, html, opened, modified) VALUES (?, ?, 0, ?)",
                      QString("id-%1").arg(i, 4, 10, QChar('0')).toStdString(),
                      qt_html(QString("note number %1").arg(i)).toStdString(),
                      QString("2024-01-%1 %2:%3:00")
                          .arg(1 + minute / 1440, 2, 10, QChar('0'))
                          .arg(minute / 60 % 24, 2, 10, QChar('0'))
                          .arg(minute % 60, 2, 10, QChar('0'))
                          .toStdString());
        }
        tx.commit();
    };
    const auto whole = [&] {
        QStringList ids;
        for (const NoteRow& row : store.rows()) ids << row.id;
        return ids;
    };
    const struct {
        const char* label;
        std::function<void()> before_the_rest;
        bool texts_kept = false;  // else a search lists afresh anyway, for the texts it lacks
    } rows[] = {
        {"the window shown", [&] {
             manager->show();
             ASSERT_TRUE(QTest::qWaitFor([&] { return manager->list_view()->model()->rowCount() == NOTES; }, 20000));
         }},
        {"a search", [&] {
             manager->search_field()->setText("number 12");
             const std::set<QString> matching = reference_search(store, "number 12");
             QStringList found;
             for (const QString& id : whole())
                 if (matching.count(id)) found << id;
             EXPECT_EQ(found.size(), 111);  // 12, 120-129 and 1200-1299
             EXPECT_EQ(qb::test::listed_in_order(manager->list_view()), found);
             manager->search_field()->clear();
         },
         true},
        {"a note far down saved", [&] {
             store.update("id-0003", {{"html", qt_html("saved again")}});
             manager->update_notes({"id-0003"});
         }},
        {"a listed note given an older time, as a sync answer may", [&] {
             sql::Database other(path.toStdString());
             other.run("UPDATE notes SET modified = '2023-06-01 00:00:00' WHERE id = 'id-1299'");
             manager->update_notes({"id-1299"});
         }},
        {"a refresh", [&] { manager->refresh(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        manager.reset();
        fill();
        if (row.texts_kept) {
            ASSERT_EQ(store.derive_texts(NOTES).size(), static_cast<std::size_t>(NOTES));
        }
        start();
        const QStringList all = whole();
        ASSERT_EQ(all.size(), NOTES);
        EXPECT_EQ(qb::test::listed_in_order(manager->list_view()), all.mid(0, 500)) << "the top first";
        row.before_the_rest();
        EXPECT_EQ(qb::test::listed_in_order(manager->list_view()), whole());
    }
}

// The list makes room for all of its parts at once: entries moved to a larger vector as the
// parts came stopped the window for 29 ms at 32,768 notes.
TEST_F(NotesListTest, TheEntriesOfALongListStayInPlaceWhileItsPartsAreListed) {
    constexpr int NOTES = 3200;
    {
        sql::Transaction tx(store.database());
        for (int i = 0; i < NOTES; ++i)
            store.database().run("INSERT INTO notes (id, html, opened) VALUES (?, '<p>n</p>', 0)",
                                 QString("id-%1").arg(i).toStdString());
        tx.commit();
    }
    start();
    auto* model = qobject_cast<NotesModel*>(manager->list_view()->model());
    ASSERT_NE(model, nullptr);
    std::set<const ListEntry*> storage;
    int parts = 0;
    QObject::connect(model, &QAbstractItemModel::rowsInserted, model, [&] {
        ++parts;
        storage.insert(model->entries().data());
    });
    manager->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == NOTES; }, 20000));
    EXPECT_GE(parts, 2);
    EXPECT_EQ(storage.size(), 1u);
}

namespace {

// Counts the heights the view asks for: a lay-out of the list asks for every row's.
class CountingDelegate : public NoteDelegate {
public:
    using NoteDelegate::NoteDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        ++asked;
        return NoteDelegate::sizeHint(option, index);
    }
    mutable long asked = 0;
};

// A list of short notes, shown with every item measured and laid out, whose lay-outs of the
// whole list the delegate counts.
struct CountedList {
    static constexpr int ROWS = 2000;
    NotesView view;
    NotesModel model;
    std::unique_ptr<CountingDelegate> delegate;

    void show(int height) {
        view.setUniformItemSizes(false);
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view.resize(390, height);
        std::vector<ListEntry> entries(ROWS);
        for (int i = 0; i < ROWS; ++i) {
            ListEntry& e = entries[static_cast<std::size_t>(i)];
            e.id = QString::number(i);
            e.color = "Yellow";
            e.modified = "2024-06-01 00:00:00";
            e.rowid = ROWS - i;
            e.text_seq = i + 1;
            e.loaded = true;
            e.plain = "note " + QString::number(i);
        }
        model.replace(std::move(entries), QString());
        view.setModel(&model);
        delegate = std::make_unique<CountingDelegate>(&view, &model);
        view.setItemDelegate(delegate.get());
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->all_measured(); }, 10000));
        view.doItemsLayout();
        QCoreApplication::processEvents();
        delegate->asked = 0;
    }
    // The last row in sight, or -1.
    int last_seen() const { return view.indexAt(view.viewport()->rect().bottomLeft()).row(); }
    // Gives a row a text of several lines, as a derived text comes (no search: entries are rows).
    void lengthen(int row) {
        model.entry(row).plain = QString("a longer text of several words ").repeated(6) + QString::number(row);
        model.entry_changed(static_cast<std::size_t>(row));
    }
    int lay_outs() const { return static_cast<int>(delegate->asked / ROWS); }
};

}  // namespace

TEST(NoteDelegateTest, ABatchOfChangedTextsInSightIsLaidOutOnceAndAtItsNewHeights) {
    qb::test::qt_app();
    CountedList list;
    ASSERT_NO_FATAL_FAILURE(list.show(900));
    const int seen = list.last_seen() + 1;
    ASSERT_GE(seen, 10) << "enough items in sight to tell one lay-out from one per item";

    // Texts derived for every item in sight, taken in one after another as a batch is.
    for (int row = 0; row < seen; ++row) list.lengthen(row);
    ASSERT_TRUE(QTest::qWaitFor([&] { return list.delegate->all_measured(); }, 10000));
    EXPECT_LE(list.delegate->asked, 3L * CountedList::ROWS) << "lay-outs of the whole list for one batch: "
                                                            << list.lay_outs();
    const int one_line = QFontMetrics(list.view.font()).lineSpacing();
    for (int row = 0; row < seen; ++row) {
        SCOPED_TRACE(row);
        const QRect rect = list.view.visualRect(list.model.index(row));
        EXPECT_EQ(rect.height(), list.model.entry(row).height);
        EXPECT_GE(rect.height(), 4 * one_line) << "laid out at the longer text's height";
    }
}

TEST(NoteDelegateTest, TextsChangedBelowTheSightAreLaidOutInTheBackgroundNotOncePerChange) {
    qb::test::qt_app();
    constexpr int ROWS = CountedList::ROWS, CHANGED = 100;
    CountedList list;
    ASSERT_NO_FATAL_FAILURE(list.show(600));
    ASSERT_GE(list.last_seen(), 0);
    ASSERT_LT(list.last_seen(), ROWS - CHANGED) << "the changed rows are below the sight";

    // Texts derived in the background for rows nobody looks at, one each turn of the event
    // loop as batches come.
    for (int row = ROWS - CHANGED; row < ROWS; ++row) {
        list.lengthen(row);
        QCoreApplication::processEvents();
    }
    EXPECT_LE(list.delegate->asked, 2L * ROWS) << "lay-outs of the whole list: " << list.lay_outs();

    // Measured in the background and laid out at their new heights all the same.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list.delegate->all_measured(); }, 10000));
    const int one_line = QFontMetrics(list.view.font()).lineSpacing();
    for (int row = ROWS - CHANGED; row < ROWS; row += 33) {
        SCOPED_TRACE(row);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return list.view.visualRect(list.model.index(row)).height() == list.model.entry(row).height; }, 10000));
        EXPECT_GE(list.model.entry(row).height, 4 * one_line) << "measured at the longer text's height";
    }
}

namespace {

// ---- taking in only what changed ----

QString note_id(int n) { return QString("00000000-0000-4000-8000-%1").arg(n, 12, 10, QChar('0')); }

// A note as a sync answer carries it.
json theirs(int n, const QString& text, const char* modified, const char* color = "Yellow") {
    return {{"id", note_id(n).toStdString()}, {"html", qt_html(text).toStdString()}, {"color", color}, {"pinned", 0},
            {"modified", modified}, {"deleted", 0}, {"rev", 9}};
}
json deleted(int n) {
    return {{"id", note_id(n).toStdString()}, {"html", ""}, {"color", "Yellow"}, {"pinned", 0},
            {"modified", "2024-06-01 00:00:00"}, {"deleted", 1}, {"rev", 9}};
}
json answer(json notes, std::vector<int> conflicts = {}) {
    json ids = json::array();
    for (int n : conflicts) ids.push_back(note_id(n).toStdString());
    return {{"rev", 10}, {"accepted", json::object()}, {"conflicts", std::move(ids)}, {"notes", std::move(notes)}};
}

// What the model's own checker reports (as warnings) while it watches.
std::vector<QString>* model_faults = nullptr;
void collect_model_faults(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (model_faults && text.contains("FAIL!")) model_faults->push_back(text);
}

class InPlaceTest : public NotesListTest {
protected:
    // Notes as taken in from the server before: closed, clean, on revision 3.
    void put(int n, const QString& text, const char* modified, int dirty = 0) {
        store.database().run(
            "INSERT INTO notes (id, html, color, opened, modified, rev, dirty) VALUES (?, ?, 'Yellow', 0, ?, 3, ?)",
            note_id(n).toStdString(), qt_html(text).toStdString(), modified, dirty);
    }
    void put_notes() {
        store.set_settings({{"device", SettingValue("dev")}, {"last_rev", SettingValue("3")}});
        put(1, "apple pie", "2024-01-07 10:00:00");
        put(2, "banana bread", "2024-01-06 10:00:00");
        put(3, "cherry tart", "2024-01-05 10:00:00");
        put(4, "date cake", "2024-01-04 10:00:00");
        // Three of one time: listed the later inserted first.
        put(5, "elder and flower", "2024-01-03 00:00:00");
        put(6, "fig jam", "2024-01-03 00:00:00");
        put(7, "grape juice", "2024-01-02 10:00:00");
        // Edited here and not sent yet.
        put(8, "honey melon", "2024-01-03 00:00:00", 1);
    }

    // The list shows what a full listing of the database shows under the search: the same
    // notes in the same order, each with its colour, time, conflict flag and text.
    void expect_as_fresh_listing(const QString& search) {
        std::vector<NoteRow> rows;
        const QString needle = fold_case(search);
        for (NoteRow& row : store.rows())
            if (fold_case(qt_plain(row.html)).contains(needle)) rows.push_back(std::move(row));
        auto* model = qobject_cast<NotesModel*>(manager->list_view()->model());
        ASSERT_NE(model, nullptr);
        ASSERT_EQ(model->rowCount(), static_cast<int>(rows.size()));
        for (int i = 0; i < model->rowCount(); ++i) {
            const NoteRow& row = rows[static_cast<std::size_t>(i)];
            SCOPED_TRACE(qt_plain(row.html).toStdString());
            const QModelIndex at = model->index(i);
            EXPECT_EQ(at.data(Qt::UserRole).toString(), row.id);
            EXPECT_EQ(at.data().toString(), reference_item(row));
            EXPECT_EQ(qb::test::brush_color(at, Qt::BackgroundRole), QColor(color_hex(row.color)));
            const ListEntry& e = model->entry(i);
            EXPECT_EQ(e.color, row.color);
            EXPECT_EQ(e.modified, row.modified);
            EXPECT_EQ(e.conflict, row.conflict);
        }
    }
};

TEST_F(InPlaceTest, AnAnswerChangesTheListAsAFullListingWouldWithoutAReset) {
    struct Case {
        const char* label;
        const char* search;
        int current;  // the current note, still shown after every answer
        std::vector<json> answers;
    };
    const std::vector<Case> cases = {
        {"new notes: at the top, in the middle, and first of three of one time", "", 4,
         {answer({theirs(20, "kiwi", "2024-02-01 00:00:00"), theirs(21, "lime", "2024-01-04 12:00:00"),
                  theirs(22, "mango", "2024-01-03 00:00:00")})}},
        {"changed notes: text and colour in place; an unsent local edit wins", "", 3,
         {answer({theirs(3, "cherry pie", "2024-01-05 10:00:00"),
                  theirs(4, "date cake", "2024-01-04 10:00:00", "Blue"),
                  theirs(8, "honey from the server", "2024-03-01 00:00:00")})}},
        {"deleted notes, one never had here", "", 1, {answer({deleted(2), deleted(7), deleted(30)})}},
        {"a conflict copy keeps the local text beside the server's", "", 5,
         {answer({theirs(8, "honey from the server", "2024-03-01 00:00:00", "Pink")}, {8})}},
        {"reordering by time: to the top, to the bottom, past a neighbour", "", 7,
         {answer({theirs(7, "grape juice", "2024-05-01 00:00:00"), theirs(1, "apple pie", "2023-01-01 00:00:00"),
                  theirs(2, "banana bread", "2024-01-05 12:00:00")})}},
        {"equal times: the later inserted first", "", 6,
         {answer({theirs(3, "cherry tart", "2024-01-04 10:00:00"), theirs(7, "grape juice", "2024-01-03 00:00:00"),
                  theirs(2, "banana bread", "2024-01-04 10:00:00")})}},
        {"a search: notes enter and leave it, new ones are searched", "an", 2,
         {answer({theirs(1, "mango pie", "2024-01-07 10:00:00"), theirs(5, "elder flower", "2024-01-03 00:00:00"),
                  theirs(2, "banana split", "2024-02-01 00:00:00"), theirs(3, "cherry tart", "2024-01-05 10:00:00", "Green"),
                  theirs(23, "orange juice", "2024-01-02 12:00:00"), theirs(24, "plum", "2024-01-08 00:00:00")})}},
        {"several answers in a row", "", 6,
         {answer({theirs(20, "kiwi", "2024-02-01 00:00:00")}),
          answer({theirs(20, "kiwi and lime", "2024-01-03 00:00:00"), theirs(4, "date cake", "2024-01-04 10:00:00", "Grey")}),
          answer({deleted(20), theirs(3, "cherry tart", "2024-03-01 00:00:00")}),
          answer({deleted(1), theirs(21, "lime", "2024-01-07 10:00:00"), theirs(8, "melon", "2024-04-01 00:00:00")}, {8})}},
        {"several answers in a row under a search", "an", 5,
         {answer({theirs(1, "mango", "2024-01-07 10:00:00")}),
          answer({theirs(1, "apple", "2024-01-07 10:00:00"), theirs(25, "new banana", "2024-01-03 00:00:00")}),
          answer({theirs(25, "new banana", "2024-02-01 00:00:00"), deleted(2), theirs(7, "grape and pear", "2024-01-02 10:00:00")}),
          answer({theirs(8, "honey and melon", "2024-01-01 00:00:00")}, {8})}},
    };
    std::vector<QString> faults;
    model_faults = &faults;
    const QtMessageHandler previous = qInstallMessageHandler(collect_model_faults);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        manager.reset();
        store.database().exec("DELETE FROM notes");
        put_notes();
        start();
        manager->search_field()->setText(c.search);
        manager->list_view()->setCurrentIndex(item_of(note_id(c.current)));
        ASSERT_EQ(qb::test::current_id(manager->list_view()), note_id(c.current));
        QAbstractItemModelTester checker(manager->list_view()->model(),
                                         QAbstractItemModelTester::FailureReportingMode::Warning);
        QSignalSpy resets(manager->list_view()->model(), &QAbstractItemModel::modelAboutToBeReset);
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            SCOPED_TRACE("answer " + std::to_string(i + 1));
            manager->session().take_sync({}, c.answers[i]);
            expect_as_fresh_listing(c.search);
            EXPECT_EQ(resets.count(), 0);
            EXPECT_EQ(qb::test::current_id(manager->list_view()), note_id(c.current));
        }
    }
    qInstallMessageHandler(previous);
    model_faults = nullptr;
    EXPECT_EQ(faults, std::vector<QString>());
}

TEST_F(InPlaceTest, ManyNotesTakenInGetTheirTextsFromTheWorkersBeforeTheListShowsThem) {
    // More notes without texts than are derived on the window's thread: a worker derives them
    // and the list takes them in after, every one with its text, without a reset. One of them
    // is saved again meanwhile, as a window would: it shows what was saved.
    for (const char* search : {"", "an"}) {
        SCOPED_TRACE(std::string("search: ") + search);
        manager.reset();
        store.database().exec("DELETE FROM notes");
        put_notes();
        start();
        manager->search_field()->setText(search);
        QSignalSpy resets(manager->list_view()->model(), &QAbstractItemModel::modelAboutToBeReset);
        json notes = json::array();
        for (int n = 40; n < 60; ++n) notes.push_back(theirs(n, QString("banana %1").arg(n), "2024-03-01 00:00:00"));
        notes.push_back(theirs(3, "cherry and banana", "2024-01-05 10:00:00"));
        manager->session().take_sync({}, answer(notes));
        ASSERT_TRUE(manager->taking_in());
        store.update(note_id(41), {{"html", qt_html("saved here: an orange")}});
        manager->update_notes({note_id(41)});
        QTRY_VERIFY_WITH_TIMEOUT(!manager->taking_in(), 10000);

        auto* model = qobject_cast<NotesModel*>(manager->list_view()->model());
        ASSERT_NE(model, nullptr);
        for (int n : {3, 40, 41, 59}) {
            const qsizetype at = model->entry_of(note_id(n));
            ASSERT_GE(at, 0) << n;
            const ListEntry& e = model->entries()[static_cast<std::size_t>(at)];
            EXPECT_TRUE(e.loaded) << n;  // not left to be derived as the list paints it
            EXPECT_EQ(e.plain, qt_plain(store.row(note_id(n))->html)) << n;
        }
        expect_as_fresh_listing(search);
        EXPECT_EQ(resets.count(), 0);
    }
}

TEST_F(InPlaceTest, ANewNoteAWindowsSaveAndADeletionChangeTheListInPlace) {
    put_notes();
    start();
    manager->search_field()->setText("a");
    QSignalSpy resets(manager->list_view()->model(), &QAbstractItemModel::modelAboutToBeReset);

    dialogs.answers.push_back(QString("Green"));
    manager->new_note();  // empty: not found by the search
    expect_as_fresh_listing("a");
    ASSERT_EQ(manager->windows().size(), 1u);
    Note* made = manager->windows().begin()->second;
    QTest::keyClicks(made->editor, "a new one");
    ASSERT_TRUE(made->save());  // now found, at the top
    expect_as_fresh_listing("a");

    manager->open_note(*store.row(note_id(7)));
    Note* grape = manager->window_of(note_id(7));
    ASSERT_NE(grape, nullptr);
    QTest::keyClicks(grape->editor, "more ");
    ASSERT_TRUE(grape->save());
    expect_as_fresh_listing("a");

    dialogs.questions.push_back(true);
    manager->delete_note(note_id(3));
    expect_as_fresh_listing("a");
    EXPECT_EQ(resets.count(), 0);
}

}  // namespace
