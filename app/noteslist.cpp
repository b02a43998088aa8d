#include "noteslist.h"
#include "turn_budget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "startup.h"
#include "textsearch.h"

namespace qb {

// ---- model ----

int NotesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant NotesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    // The texts are made on demand; the model's caches are no part of its observable state.
    auto& e = const_cast<NotesModel*>(this)->entry(index.row());
    switch (role) {
        case Qt::DisplayRole: return display_of(e);
        case Qt::UserRole: return e.id;
        case Qt::BackgroundRole: return e.background;
        case Qt::ForegroundRole: {
            static const QBrush text{QColor(QLatin1String(TEXT_COLOR))};
            return text;
        }
        default: return {};
    }
}

const QString& NotesModel::display_of(ListEntry& e) const {
    if (!e.loaded && fill) fill(e);
    if (e.display.isNull()) {
        QString time = local_time(e.modified);
        if (e.conflict == 1) time.prepend(QStringLiteral("Conflict copy: also changed on another computer · "));
        const QString shown =
            e.plain.isEmpty() ? QStringLiteral("Empty note") : first_code_points(e.plain, PREVIEW_LENGTH);
        e.display = shown + QStringLiteral("\n\n") + time;
    }
    return e.display;
}

void NotesModel::replace(std::vector<ListEntry> entries, const QString& folded_needle) {
    beginResetModel();
    entries_ = std::move(entries);
    reindex();
    needle_ = folded_needle;
    apply_filter();
    endResetModel();
}

void NotesModel::reindex() {
    index_.clear();
    index_.reserve(static_cast<qsizetype>(entries_.size()));
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.insert(entries_[i].id, static_cast<qsizetype>(i));
}

void NotesModel::set_filter(const QString& folded_needle) {
    beginResetModel();
    needle_ = folded_needle;
    apply_filter();
    endResetModel();
}

void NotesModel::reserve(std::size_t entries) {
    entries_.reserve(entries);
    rows_.reserve(entries);
    index_.reserve(static_cast<qsizetype>(entries));
}

void NotesModel::append(std::vector<ListEntry> more) {
    std::vector<std::size_t> shown;
    for (ListEntry& e : more) {
        if (index_.contains(e.id)) continue;  // listed already (written meanwhile)
        const std::size_t at = entries_.size();
        index_.insert(e.id, static_cast<qsizetype>(at));
        entries_.push_back(std::move(e));
        if (matches(entries_.back())) shown.push_back(at);
    }
    if (shown.empty()) return;
    const int first = static_cast<int>(rows_.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(shown.size()) - 1);
    rows_.insert(rows_.end(), shown.begin(), shown.end());
    endInsertRows();
}

bool NotesModel::matches(ListEntry& e) {
    if (needle_.isEmpty()) return true;
    if (!e.loaded && fill) fill(e);
    if (!e.folded_ready) {
        e.folded = fold_case(e.plain);
        e.folded_ready = true;
    }
    return e.folded.contains(needle_);
}

void NotesModel::apply_filter() {
    rows_.clear();  // keeps its capacity
    rows_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (matches(entries_[i])) rows_.push_back(i);
}

namespace {

// The order of the database's text comparison: UTF-8 bytes, which is the order of code points
// (UTF-16 units order the code points above U+FFFF before U+E000..U+FFFF).
int compare_code_points(const QString& a, const QString& b) {
    const auto rank = [](char16_t u) -> char16_t {
        if (u < 0xD800) return u;
        return u >= 0xE000 ? static_cast<char16_t>(u - 0x800) : static_cast<char16_t>(u + 0x2000);
    };
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t x = a[i].unicode(), y = b[i].unicode();
        if (x != y) return rank(x) < rank(y) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// The list's order: the latest modified first, of equal times the later inserted.
bool listed_before(const ListEntry& a, const ListEntry& b) {
    const int c = compare_code_points(a.modified, b.modified);
    return c != 0 ? c > 0 : a.rowid > b.rowid;
}

void forget_text(ListEntry& e) {
    e.text_seq = 0;
    e.plain.clear();
    e.loaded = false;
    e.folded.clear();
    e.folded_ready = false;
    e.display = QString();
    e.measured_width = -1;
}

}  // namespace

void NotesModel::update(const QSet<QString>& ids, std::vector<ListEntry> fresh) {
    const std::size_t count = entries_.size();
    std::vector<char> leaving(count, 0);  // gone, or moving to another place
    std::vector<char> hiding(count, 0);   // staying in place, but the search hides it now
    std::vector<char> named(count, 0);
    std::vector<std::size_t> entering;    // staying in place, and the search shows it now
    std::vector<std::size_t> touched;     // staying in place and shown, with something changed
    std::vector<ListEntry> incoming;      // new and moving entries
    incoming.reserve(fresh.size());

    for (ListEntry& f : fresh) {
        const qsizetype at = entry_of(f.id);
        if (at < 0) {
            incoming.push_back(std::move(f));
            continue;
        }
        const auto i = static_cast<std::size_t>(at);
        named[i] = 1;
        ListEntry& o = entries_[i];
        const bool same_text = f.text_seq != 0 && f.text_seq == o.text_seq;
        if (f.modified == o.modified && f.rowid == o.rowid) {
            const bool was_shown = row_of_entry(i) >= 0;
            bool differs = false;
            if (!same_text) {
                forget_text(o);
                if (f.text_seq != 0) {
                    o.text_seq = f.text_seq;
                    o.plain = std::move(f.plain);
                    o.loaded = f.loaded;
                }
                differs = true;
            }
            if (o.conflict != f.conflict) {
                o.conflict = f.conflict;
                o.display = QString();
                o.measured_width = -1;
                differs = true;
            }
            if (o.color != f.color) {
                o.color = std::move(f.color);
                o.background = std::move(f.background);
                differs = true;
            }
            const bool shown = matches(o);
            if (was_shown && !shown)
                hiding[i] = 1;
            else if (!was_shown && shown)
                entering.push_back(i);
            else if (shown && differs)
                touched.push_back(i);
            continue;
        }
        // Moving: its time text changes, so what it shows is made again.
        if (same_text) {
            f.text_seq = o.text_seq;
            f.plain = std::move(o.plain);
            f.loaded = o.loaded;
            f.folded = std::move(o.folded);
            f.folded_ready = o.folded_ready;
        }
        leaving[i] = 1;
        incoming.push_back(std::move(f));
    }
    for (const QString& id : ids) {
        const qsizetype at = entry_of(id);
        if (at >= 0 && !named[static_cast<std::size_t>(at)]) leaving[static_cast<std::size_t>(at)] = 1;
    }

    // Rows that go, from the bottom up, a run of neighbours at a time.
    const auto goes = [&](std::size_t e) { return leaving[e] || hiding[e]; };
    for (auto r = static_cast<qsizetype>(rows_.size()) - 1; r >= 0;) {
        if (!goes(rows_[static_cast<std::size_t>(r)])) {
            --r;
            continue;
        }
        qsizetype first = r;
        while (first > 0 && goes(rows_[static_cast<std::size_t>(first - 1)])) --first;
        beginRemoveRows(QModelIndex(), static_cast<int>(first), static_cast<int>(r));
        rows_.erase(rows_.begin() + first, rows_.begin() + r + 1);
        endRemoveRows();
        r = first - 1;
    }

    // The entries in their new order; no shown row changes meanwhile.
    std::vector<std::size_t> arrived;  // indices of the incoming entries
    if (!incoming.empty() || std::find(leaving.begin(), leaving.end(), 1) != leaving.end()) {
        std::stable_sort(incoming.begin(), incoming.end(), listed_before);
        std::vector<std::size_t> moved_to(count, 0);
        // Into the pages of the last update's vector: a fresh one of thousands of entries
        // faulted its pages in anew every time, as costly as the rest of the update.
        std::vector<ListEntry> next = std::move(spare_);
        next.clear();
        next.reserve(count + incoming.size());
        // Gone, or coming back at another place below.
        for (std::size_t i = 0; i < count; ++i)
            if (leaving[i]) index_.remove(entries_[i].id);
        std::size_t in = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (leaving[i]) continue;
            for (; in < incoming.size() && listed_before(incoming[in], entries_[i]); ++in) {
                arrived.push_back(next.size());
                next.push_back(std::move(incoming[in]));
            }
            moved_to[i] = next.size();
            next.push_back(std::move(entries_[i]));
        }
        for (; in < incoming.size(); ++in) {
            arrived.push_back(next.size());
            next.push_back(std::move(incoming[in]));
        }
        entries_.swap(next);
        next.clear();  // the entries moved out: nothing is left to free but the pages
        spare_ = std::move(next);
        for (std::size_t& e : rows_) e = moved_to[e];
        for (std::size_t& e : entering) e = moved_to[e];
        for (std::size_t& e : touched) e = moved_to[e];
        // Only entries whose place changed are indexed again.
        for (std::size_t i = 0; i < count; ++i)
            if (!leaving[i] && moved_to[i] != i) index_[entries_[moved_to[i]].id] = static_cast<qsizetype>(moved_to[i]);
        for (std::size_t e : arrived) index_.insert(entries_[e].id, static_cast<qsizetype>(e));
    }

    // Rows that come, from the top down, a run of neighbours at a time.
    std::vector<std::size_t> showing = std::move(entering);
    for (std::size_t e : arrived)
        if (matches(entries_[e])) showing.push_back(e);
    std::sort(showing.begin(), showing.end());
    for (std::size_t k = 0; k < showing.size();) {
        const auto at = std::lower_bound(rows_.begin(), rows_.end(), showing[k]);
        std::size_t end = k + 1;
        while (end < showing.size() && (at == rows_.end() || showing[end] < *at)) ++end;
        const auto first = static_cast<int>(at - rows_.begin());
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(end - k) - 1);
        rows_.insert(at, showing.begin() + static_cast<std::ptrdiff_t>(k), showing.begin() + static_cast<std::ptrdiff_t>(end));
        endInsertRows();
        k = end;
    }

    // One signal for the rows changed in place: each signal lays the list out again.
    int top = -1, bottom = -1;
    for (std::size_t e : touched) {
        const int row = row_of_entry(e);
        if (row < 0) continue;
        top = top < 0 ? row : std::min(top, row);
        bottom = std::max(bottom, row);
    }
    if (top >= 0) emit dataChanged(index(top), index(bottom));
}

int NotesModel::row_of(const QString& id) const {
    for (std::size_t r = 0; r < rows_.size(); ++r)
        if (entries_[rows_[r]].id == id) return static_cast<int>(r);
    return -1;
}

int NotesModel::row_of_entry(std::size_t entry) const {
    // rows_ is ascending: a binary search.
    auto it = std::lower_bound(rows_.begin(), rows_.end(), entry);
    return it != rows_.end() && *it == entry ? static_cast<int>(it - rows_.begin()) : -1;
}

void NotesModel::entry_changed(std::size_t entry) {
    ListEntry& e = entries_[entry];
    e.folded_ready = false;
    e.folded.clear();
    e.display = QString();
    e.measured_width = -1;
    const int row = row_of_entry(entry);
    if (row < 0) return;
    const QModelIndex at = index(row);
    emit dataChanged(at, at);
}

// ---- delegate ----

namespace {

QTextOption wrapping() {
    QTextOption option;
    // Words longer than the line are broken anywhere, so that nothing is wider than the list.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

QString layout_text(const QString& display) {
    QString text = display;
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

// Lays out text at width; returns the height of its lines.
qreal lay_out(QTextLayout& layout, int width) {
    layout.setTextOption(wrapping());
    layout.beginLayout();
    qreal y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

}  // namespace

NoteDelegate::NoteDelegate(QListView* view, NotesModel* model)
    : QStyledItemDelegate(view), view_(view), model_(model), idle_(new QTimer(this)), changed_(new QTimer(this)) {
    idle_->setSingleShot(true);
    idle_->setInterval(0);
    connect(idle_, &QTimer::timeout, this, &NoteDelegate::measure_some);
    connect(model_, &QAbstractItemModel::modelReset, idle_, qOverload<>(&QTimer::start));
    // A changed text may change the item's height: a shown item is laid out again before the
    // next paint, the others are measured in the background. Changes are gathered for a turn
    // of the event loop: asking the view where a row is lays the whole list out when a lay-out
    // is due, and a batch of changes asking one by one paid that once per row.
    changed_->setSingleShot(true);
    changed_->setInterval(0);
    connect(changed_, &QTimer::timeout, this, &NoteDelegate::lay_out_changed);
    connect(model_, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& first, const QModelIndex& last) {
        changed_top_ = changed_top_ < 0 ? first.row() : std::min(changed_top_, first.row());
        changed_bottom_ = std::max(changed_bottom_, last.row());
        if (!changed_->isActive()) changed_->start();
    });
    // A reset lays every row out again: the rows gathered before it name nothing now.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        changed_top_ = changed_bottom_ = -1;
        measure_from_ = 0;
    });
    // The background measuring goes on from where it was, but from the top when rows come or
    // go, and from a changed row up.
    const auto from_the_top = [this] { measure_from_ = 0; };
    connect(model_, &QAbstractItemModel::rowsInserted, this, from_the_top);
    connect(model_, &QAbstractItemModel::rowsRemoved, this, from_the_top);
    connect(model_, &QAbstractItemModel::rowsMoved, this, from_the_top);
    connect(model_, &QAbstractItemModel::layoutChanged, this, from_the_top);
    connect(model_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& first) { measure_from_ = std::min(measure_from_, first.row()); });
}

void NoteDelegate::lay_out_changed() {
    const int top = changed_top_, bottom = std::min(changed_bottom_, model_->rowCount() - 1);
    changed_top_ = changed_bottom_ = -1;
    if (top < 0 || top > bottom) return;
    // The rows in sight, found with at most one lay-out of the list.
    const QRect seen = view_->viewport()->rect();
    const QModelIndex first_seen = view_->indexAt(seen.topLeft());
    const QModelIndex last_seen = view_->indexAt(seen.bottomLeft());
    const int from = first_seen.isValid() ? first_seen.row() : 0;
    const int to = last_seen.isValid() ? last_seen.row() : model_->rowCount() - 1;
    if (top <= to && bottom >= from)
        emit sizeHintChanged(model_->index(std::max(top, from)));
    else if (!idle_->isActive())
        idle_->start();
}

QColor NoteDelegate::divider_color(const QColor& background) { return background.darker(118); }

int NoteDelegate::text_width() const {
    return std::max(1, view_->viewport()->width() - 2 * MARGIN_X);
}

int NoteDelegate::measure(ListEntry& entry, int width) const {
    if (entry.measured_width == width) return entry.height;
    QTextLayout layout(layout_text(model_->display_of(entry)), view_->font());
    entry.height = static_cast<int>(std::ceil(lay_out(layout, width))) + 2 * MARGIN_Y + DIVIDER;
    entry.measured_width = width;
    return entry.height;
}

int NoteDelegate::estimate(const ListEntry& entry, int width) const {
    // Roughly: the preview's length over the width, plus the blank line and the time line.
    const QFont& font = view_->font();
    if (line_spacing_ == 0 || font != metrics_font_) {
        const QFontMetricsF metrics(font);
        metrics_font_ = font;
        char_width_ = metrics.averageCharWidth();
        line_spacing_ = metrics.lineSpacing();
    }
    const qreal per_line = std::max<qreal>(1.0, width / std::max<qreal>(1.0, char_width_));
    const qsizetype shown = std::min<qsizetype>(entry.plain.size(), NotesModel::PREVIEW_LENGTH);
    const int lines = std::max(1, static_cast<int>(std::ceil(static_cast<qreal>(shown) / per_line))) + 2 +
                      (entry.conflict == 1 ? 1 : 0);
    return static_cast<int>(std::ceil(lines * line_spacing_)) + 2 * MARGIN_Y + DIVIDER;
}

QSize NoteDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    ListEntry& e = model_->entry(index.row());
    const int width = text_width();
    int height;
    if (e.measured_width == width || index.row() < EXACT_ROWS) {
        height = measure(e, width);
    } else {
        height = estimate(e, width);
        if (!idle_->isActive()) idle_->start();
    }
    return QSize(view_->viewport()->width(), height);
}

void NoteDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    ListEntry& e = model_->entry(index.row());
    const int width = text_width();
    if (e.measured_width != width) {
        const int laid_out = option.rect.height();
        if (measure(e, width) != laid_out) {
            // Drawn at an estimated height: lay the list out again with the measured one.
            QMetaObject::invokeMethod(const_cast<NoteDelegate*>(this), "sizeHintChanged", Qt::QueuedConnection,
                                      Q_ARG(QModelIndex, index));
        }
    }

    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QColor background = opt.backgroundBrush.color();
    opt.text.clear();  // the text is drawn below, wrapped our way
    opt.rect.setBottom(opt.rect.bottom() - DIVIDER);
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    painter->save();
    const bool selected = opt.state & QStyle::State_Selected;
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled,
                                      selected ? QPalette::HighlightedText : QPalette::Text));
    QTextLayout layout(layout_text(model_->display_of(e)), opt.font);
    lay_out(layout, width);
    painter->setClipRect(opt.rect);
    layout.draw(painter, QPointF(opt.rect.left() + MARGIN_X, opt.rect.top() + MARGIN_Y));
    painter->restore();

    painter->fillRect(QRect(option.rect.left(), option.rect.bottom() - DIVIDER + 1, option.rect.width(), DIVIDER),
                      divider_color(background));
}

bool NoteDelegate::all_measured() const {
    const int width = text_width();
    for (int row = 0; row < model_->rowCount(); ++row)
        if (model_->entry(row).measured_width != width) return false;
    return true;
}

void NoteDelegate::measure_some() {
    // A slice of a few milliseconds, then back to the event loop: input is never kept waiting
    // behind the measuring of items nobody looks at yet.
    const int width = text_width();
    const int rows = model_->rowCount();
    if (width != measure_width_) {
        measure_width_ = width;
        measure_from_ = 0;
    }
    // Rows above measure_from_ are measured, or wait for their texts, whose coming is a change.
    int row = std::max(0, measure_from_);
    for (; row < rows; ++row) {
        ListEntry& e = model_->entry(row);
        // An item whose text is still on its way is measured when it comes.
        if (e.measured_width == width || !e.loaded) continue;
        measure(e, width);
        unlaid_ = true;
        if (!turn_budget::left()) {
            ++row;
            break;
        }
    }
    measure_from_ = row;
    // A lay-out asks every row of the list for its height and moves the items below: at most
    // one a second while texts come in and are measured, not one per slice.
    if (unlaid_) {
        const qint64 since = since_layout_.isValid() ? since_layout_.elapsed() : LAYOUT_EVERY_MS;
        if (since >= LAYOUT_EVERY_MS) {
            unlaid_ = false;
            since_layout_.start();
            emit sizeHintChanged(model_->index(0));  // the list keeps its scroll position
        } else if (row >= rows && !layout_due_) {
            layout_due_ = true;
            QTimer::singleShot(LAYOUT_EVERY_MS - since, this, [this] {
                layout_due_ = false;
                if (!idle_->isActive()) idle_->start();
            });
        }
    }
    if (row < rows) idle_->start();
}

// ---- view ----

void NotesView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) {
    // The rows in sight are repainted; their heights come from the delegate's lay-out.
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

}  // namespace qb
