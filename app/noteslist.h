#pragma once
// The notes list's model and item drawing. The model keeps what each listed note shows and is
// searched by, so that a search only filters what is in memory; the delegate lays out only the
// items it is asked to show and keeps each item's height for the width it was measured at.

#include <QAbstractListModel>
#include <QBrush>
#include <QElapsedTimer>
#include <QFont>
#include <QPointer>
#include <QStyledItemDelegate>

#include <QHash>
#include <QListView>
#include <QSet>

#include <cstdint>
#include <functional>
#include <vector>

class QTimer;

namespace qb {

// One listed note. The texts shown are made when first asked for.
struct ListEntry {
    QString id;
    QString color;
    QBrush background;
    QString modified;
    std::int64_t rowid = 0;     // after modified, the order key: the later inserted first
    int conflict = 0;
    std::int64_t text_seq = 0;  // the stored text this entry holds; 0 while there is none yet
    bool loaded = false;        // plain holds that text (a kept text is read after the first paint)
    QString plain;              // the note's whole plain text
    QString folded;             // plain, case-folded; made before the first search needs it
    bool folded_ready = false;
    QString display;            // preview, a blank line and the time text, as the item shows it
    // The item's height for the text width it was measured at (-1: not measured).
    int measured_width = -1;
    int height = 0;
};

class NotesModel : public QAbstractListModel {
    Q_OBJECT

public:
    // The text colour of every item.
    static constexpr const char* TEXT_COLOR = "#252525";
    // Preview length in code points.
    static constexpr qsizetype PREVIEW_LENGTH = 220;

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // Display: the item text; user role: the note id; background and foreground brushes.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // All listed notes, newest first; the shown rows are those matching the search.
    std::vector<ListEntry>& entries() { return entries_; }
    // Takes a new list of notes and shows those whose folded text holds folded_needle (a model
    // reset); an empty needle shows all.
    void replace(std::vector<ListEntry> entries, const QString& folded_needle);
    // Shows the notes whose folded text holds needle (itself folded); an empty needle shows all.
    // Allocates nothing per note once every folded text is made.
    void set_filter(const QString& folded_needle);
    // Takes in the notes named in ids as they are listed now: fresh holds new entries for
    // those still listed (id, colour, background, time, order key, conflict flag, and text_seq
    // with plain: the text at hand, or 0); a named note not in fresh is no longer listed. Each
    // is inserted, moved, changed or removed in place (a move is a removal and an insertion),
    // the search is applied to it, and the rows stay in the order a full listing gives. An
    // entry keeps its text while its text_seq is unchanged.
    void update(const QSet<QString>& ids, std::vector<ListEntry> fresh);
    // Adds entries listed after all the others, in list order, under the search in force; one
    // listed already is left as it is.
    void append(std::vector<ListEntry> more);
    // Room for this many entries: a list that grows a part at a time then never moves all its
    // entries at once (at 32,768 entries that was a stop of 29 ms).
    void reserve(std::size_t entries);
    const QString& filter() const { return needle_; }

    ListEntry& entry(int row) { return entries_[rows_[static_cast<std::size_t>(row)]]; }
    const ListEntry& entry(int row) const { return entries_[rows_[static_cast<std::size_t>(row)]]; }
    int row_of(const QString& id) const;
    // The index into entries() of a note, or -1.
    qsizetype entry_of(const QString& id) const { return index_.value(id, -1); }
    // The row at which the entry at this index into entries() is shown, or -1.
    int row_of_entry(std::size_t entry) const;
    // Tells the view that an entry's text has changed (after fill or a background derivation).
    void entry_changed(std::size_t entry);

    // The item text of an entry: made once and kept until its text or time changes.
    const QString& display_of(ListEntry& entry) const;
    // Gives an entry whose text is not at hand (not loaded) its text; set by the owner.
    std::function<void(ListEntry&)> fill;

private:
    void apply_filter();
    // Whether an entry is shown under the search; makes its folded text when needed.
    bool matches(ListEntry& e);
    void reindex();

    std::vector<ListEntry> entries_;
    std::vector<ListEntry> spare_;  // empty, with the capacity an update reorders into
    std::vector<std::size_t> rows_;  // indices into entries_ of the shown notes, in list order
    QHash<QString, qsizetype> index_;
    QString needle_;
};

// Draws an item as the note's coloured block with its text wrapped inside the list's width
// (long words broken anywhere), and a thin line of a darker shade of its colour below it, so
// that neighbours of one colour stay apart.
class NoteDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    // Pixels of the line below each item.
    static constexpr int DIVIDER = 1;
    // Padding around the text inside an item.
    static constexpr int MARGIN_X = 4;
    static constexpr int MARGIN_Y = 2;
    // Rows measured exactly when first laid out; rows beyond are estimated until measured in
    // the background or drawn.
    static constexpr int EXACT_ROWS = 40;

    NoteDelegate(QListView* view, NotesModel* model);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The colour of the line below an item of the given background.
    static QColor divider_color(const QColor& background);
    // The width available to an item's text in the view as it is now.
    int text_width() const;
    // The exact height of an entry's item at a text width, kept in the entry.
    int measure(ListEntry& entry, int width) const;
    // Whether every shown item has its exact height for the current width.
    bool all_measured() const;

private:
    int estimate(const ListEntry& entry, int width) const;
    void measure_some();
    void lay_out_changed();

    QListView* view_;
    NotesModel* model_;
    QTimer* idle_;
    // Rows whose data changed since the last turn of the event loop.
    QTimer* changed_;
    int changed_top_ = -1;
    int changed_bottom_ = -1;
    // Measured heights not yet laid out, the time since the last lay-out for them, and whether
    // the next is waited for.
    static constexpr qint64 LAYOUT_EVERY_MS = 1000;
    bool unlaid_ = false;
    // Where the background measuring goes on, and the text width it measures at.
    int measure_from_ = 0;
    int measure_width_ = -1;
    bool layout_due_ = false;
    QElapsedTimer since_layout_;
    // What an estimate needs of the view's font, kept: a layout estimates thousands of rows,
    // and font metrics made anew for each cost more than the estimate itself.
    mutable QFont metrics_font_;
    mutable qreal char_width_ = 0;
    mutable qreal line_spacing_ = 0;
};

// The notes list's view. The height a changed row takes is NoteDelegate's to lay out: at once
// for rows in sight, with the background measuring for the others. QListView itself lays the
// whole list out again after every change of data anywhere in it, and texts derived in the
// background change rows dozens of times a second: at 50,000 notes that was a lay-out of
// 2.5 ms and a repaint of the list every turn of the event loop.
class NotesView : public QListView {
public:
    using QListView::QListView;

protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override;
};

}  // namespace qb
