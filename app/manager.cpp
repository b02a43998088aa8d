#include "manager.h"

#include <QApplication>
#include <QBrush>
#include <QCloseEvent>
#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <system_error>


#include "dialogs.h"
#include "sync_dialog.h"
#include "textsearch.h"
#include "startup.h"
#include "turn_budget.h"

namespace qb {

namespace {

// Texts derived at once by a refresh for the top of the list; the others are derived by the
// workers, a batch at a time (a batch is some 20 ms of one core), with two batches per worker
// handed out so that none waits for the next.
constexpr int DERIVE_AT_ONCE = 48;
// Notes taken in with more texts to derive than this get them from the workers first: a text
// of html from elsewhere costs this thread some 0.12 ms, and a hundred of them came on top of
// the writing of the sync answer that brought them. Fewer cost less than a worker's round.
constexpr std::size_t DERIVE_HERE = 8;
// Sync answers of more notes than this, and than the list holds, are listed afresh.
constexpr qsizetype LISTED_AFRESH = 1000;
constexpr int DERIVE_BATCH = 64;
constexpr int BATCHES_PER_WORKER = 2;
// Kept texts read before the first paint; the rest are read after it, a slice at a time.
constexpr std::size_t LOAD_AT_ONCE = 64;
// Derived texts kept in one transaction: some 5 ms of this thread.
constexpr std::size_t KEEP_AT_ONCE = 16;
// Texts kept between two checkpoints: about the 200 pages of log at which the store's own
// commits checkpoint.
constexpr std::size_t CHECKPOINT_EVERY = 256;
// Notes listed before the first paint of a start; the rest are listed after it, a part at a
// time, or all at once when something needs the whole list first.
constexpr std::size_t LIST_AT_ONCE = 500;
constexpr std::size_t LIST_PART = 1000;

// A note's text made from its html, on a worker.
TextMade text_made(NoteHtml& h) {
    QString text = plain_text(QString::fromStdString(h.html));
    return {std::move(h.id), std::move(h.html), std::move(text)};
}

// A new list entry of a listing row, without its text; one brush per colour in backgrounds.
ListEntry listed_entry(ListedNote& n, QHash<QString, QBrush>& backgrounds) {
    ListEntry e;
    auto brush = backgrounds.find(n.color);
    if (brush == backgrounds.end()) brush = backgrounds.insert(n.color, QBrush(QColor(color_hex(n.color))));
    e.background = *brush;
    e.id = std::move(n.id);
    e.color = std::move(n.color);
    e.modified = std::move(n.modified);
    e.conflict = n.conflict;
    e.rowid = n.rowid;
    return e;
}

QStringList color_names() {
    QStringList names;
    for (const Color& c : COLORS) names << QLatin1String(c.name);
    return names;
}

// Shows a window in its normal state (not minimised), in front and active.
void bring_forward(QWidget* window) {
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

Manager::Manager(Store& store, SyncTimes times) : store_(store) {
    setWindowTitle(QStringLiteral("Quillbox"));
    resize(390, 570);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    auto* heading_row = new QHBoxLayout;
    auto* heading = new QLabel(QStringLiteral("Quillbox"), central);
    heading->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold;"));
    heading_row->addWidget(heading);
    heading_row->addStretch();
    auto* add = new QPushButton(QStringLiteral("+ New note"), central);
    connect(add, &QPushButton::clicked, this, &Manager::new_note);
    heading_row->addWidget(add);
    layout->addLayout(heading_row);

    search_ = new QLineEdit(central);
    search_->setPlaceholderText(QStringLiteral("Search your notes…"));
    // A search only filters the texts at hand: it reads nothing from the store.
    connect(search_, &QLineEdit::textChanged, this, &Manager::search_changed);
    layout->addWidget(search_);

    list_ = new NotesView(central);
    list_->setWordWrap(true);
    list_->setUniformItemSizes(false);
    // Items are as wide as the list and wrap (or break long words) inside it.
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setResizeMode(QListView::Adjust);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The first paint does not wait for the positions of thousands of items below the window:
    // the start lays the rows out a batch at a time. Afterwards the list is laid out whole
    // again, since a batched lay-out loses the scroll position at every refresh.
    list_->setLayoutMode(QListView::Batched);
    list_->viewport()->installEventFilter(this);
    model = new NotesModel(list_);
    model->fill = [this](ListEntry& entry) {
        try {
            if (auto text = store_.derive_text(entry.id)) {
                entry.text_seq = text->seq;
                entry.plain = std::move(text->text);
                entry.loaded = true;
            }
        } catch (const DatabaseError&) {
            // The item shows no preview until a later refresh can derive it.
        }
    };
    list_->setModel(model);
    delegate = new NoteDelegate(list_, model);
    list_->setItemDelegate(delegate);
    connect(list_, &QListView::doubleClicked, this, &Manager::open_selected);
    // The background work of the list, each started for the next turn of the event loop.
    const auto next_turn = [this](void (Manager::*slot)()) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(0);
        connect(timer, &QTimer::timeout, this, slot);
        return timer;
    };
    deriving = next_turn(&Manager::derive_some);
    folding = next_turn(&Manager::fold_some);
    loading = next_turn(&Manager::load_some);
    keeping = next_turn(&Manager::keep_some);
    listing = next_turn(&Manager::list_some);
    workers = new WorkPool(0, this);
    layout->addWidget(list_);

    auto* buttons = new QHBoxLayout;
    const std::pair<const char*, void (Manager::*)()> commands[] = {
        {"Open", &Manager::open_selected},    {"Delete…", &Manager::delete_selected},
        {"Backup…", &Manager::backup},        {"Restore…", &Manager::restore},
        {"Sync…", &Manager::sync_settings},
    };
    for (const auto& [label, slot] : commands) {
        auto* button = new QPushButton(QString::fromUtf8(label), central);
        connect(button, &QPushButton::clicked, this, slot);
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    status_ = new QLabel(central);
    status_->setWordWrap(true);
    // It shows the server's own refusal texts: never read them as markup.
    status_->setTextFormat(Qt::PlainText);
    layout->addWidget(status_);
    setCentralWidget(central);

    session_ = std::make_unique<SyncSession>(store_, times);
    connect(session_.get(), &SyncSession::save_wanted, this, &Manager::save_pending);
    connect(session_.get(), &SyncSession::taken_in, this, &Manager::take_in);
    connect(session_.get(), &SyncSession::changed, this, &Manager::show_status);

    show_status();

    list_notes(true);
    try {
        if (model->entries().empty()) {
            open_note(store_.create());
            refresh();
        } else {
            // Only the open notes' rows: the others' html is not needed to start.
            for (const NoteRow& row : store_.opened_rows()) open_note(row);
        }
    } catch (const std::exception& e) {
        report(QStringLiteral("Cannot open notes"), e);
    }
}

Manager::~Manager() {
    // Note windows point back here; none may outlive the list window.
    for (auto& [id, window] : windows_) {
        if (!window) continue;
        window->discarded = true;
        delete window.data();
    }
}

bool Manager::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && watched == list_->viewport() && model->rowCount() > 0) {
        list_->viewport()->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] {
            list_->setLayoutMode(QListView::SinglePass);
            if (list_after) listing->start();
        });
    }
    return QMainWindow::eventFilter(watched, event);
}

void Manager::report(const QString& title, const std::exception& error) {
    dialogs().message(this, Dialogs::Icon::Critical, title, QString::fromUtf8(error.what()));
}

QString Manager::current_id() const {
    const QModelIndex current = list_->currentIndex();
    return current.isValid() ? model->entry(current.row()).id : QString();
}

void Manager::set_current(const QString& id) {
    const int row = id.isEmpty() ? -1 : model->row_of(id);
    if (row >= 0)
        list_->setCurrentIndex(model->index(row));
    else
        list_->setCurrentIndex(QModelIndex());
}

void Manager::refresh() { list_notes(false); }

void Manager::list_notes(bool top_first) {
    const QString remembered = current_id();
    std::vector<ListedNote> notes;
    QHash<QString, DerivedText> made;
    // A full listing takes the place of any part still to come.
    listing->stop();
    list_after.reset();
    try {
        if (top_first && search_->text().isEmpty()) {
            notes = store_.listing_from(std::nullopt, LIST_AT_ONCE + 1);
            if (notes.size() > LIST_AT_ONCE) {
                notes.pop_back();
                list_after = Store::ListPlace{notes.back().modified, notes.back().rowid};
                list_reserved = false;
            }
        } else {
            notes = store_.listing();
        }
        // Notes written since the last look have no text yet: the top of the list gets its
        // texts now, the rest in the background (or at once, when a search needs them).
        const bool all = !search_->text().isEmpty();
        std::vector<QString> missing;
        for (std::size_t i = 0; i < notes.size(); ++i)
            if (notes[i].text_seq == 0 && (all || i < DERIVE_AT_ONCE)) missing.push_back(notes[i].id);
        if (!missing.empty()) {
            // Taken into the listing at hand, texts included: listing again, or reading the
            // texts back, would cost as much as the first listing.
            for (DerivedNote& d : store_.derive_texts(missing)) made.insert(d.id, std::move(d.text));
            for (ListedNote& n : notes) {
                if (n.text_seq != 0) continue;
                const auto it = made.constFind(n.id);
                if (it != made.cend()) n.text_seq = it->seq;
            }
        }
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Cannot open notes"), e);
        return;
    }
    take_texts(std::move(notes), std::move(made));
    set_current(remembered);
}

void Manager::list_some() { list_parts(false); }

void Manager::list_parts(bool all) {
    if (list_after && !list_reserved) {
        list_reserved = true;
        try {
            model->reserve(store_.listed_count());
        } catch (const DatabaseError&) {
            // The list grows as the parts come.
        }
    }
    while (list_after) {
        std::vector<ListedNote> part;
        try {
            part = store_.listing_from(list_after, LIST_PART);
        } catch (const DatabaseError& e) {
            // The rest comes with the next full listing (a search, a refresh).
            list_after.reset();
            report(QStringLiteral("Cannot open notes"), e);
            return;
        }
        if (part.size() < LIST_PART)
            list_after.reset();
        else
            list_after = Store::ListPlace{part.back().modified, part.back().rowid};
        std::vector<ListEntry> more;
        more.reserve(part.size());
        QHash<QString, QBrush> backgrounds;
        bool pending = false, unread = false;
        for (ListedNote& n : part) {
            ListEntry e = listed_entry(n, backgrounds);
            e.text_seq = n.text_seq;
            pending |= e.text_seq == 0;
            unread |= e.text_seq != 0;
            more.push_back(std::move(e));
        }
        model->append(std::move(more));
        if (pending) deriving->start();
        if (unread) loading->start();
        if (!all && !turn_budget::left()) break;
    }
    if (list_after) listing->start();
}

void Manager::list_rest() {
    if (!list_after) return;
    listing->stop();
    list_parts(true);
}

void Manager::update_notes(const QSet<QString>& ids) { update_listed(ids, {}, true); }

void Manager::update_listed(const QSet<QString>& ids, QHash<QString, DerivedText> given, bool derive_elsewhere) {
    if (ids.isEmpty()) return;
    // Taken in place against the whole list only.
    list_rest();
    const QString remembered = current_id();
    std::vector<ListEntry> fresh;
    try {
        std::vector<ListedNote> notes = store_.listing_of(ids);
        // Notes whose html was just written have no text: derived now in one transaction, as a
        // refresh does (newest first), so that the items the list shows first do not each
        // derive theirs in a transaction of their own while it lays them out.
        QHash<QString, DerivedText> made;
        std::vector<QString> missing, unread;
        // Whether the list holds this note's kept text already.
        const auto holds = [this](const ListedNote& n) {
            const qsizetype at = model->entry_of(n.id);
            return at >= 0 && model->entries()[static_cast<std::size_t>(at)].text_seq == n.text_seq;
        };
        for (const ListedNote& n : notes) {
            // Kept just now, beside the html the listing read.
            if (const auto it = given.find(n.id); it != given.end()) {
                made.insert(n.id, std::move(*it));
                continue;
            }
            if (n.text_seq == 0) {
                missing.push_back(n.id);
                continue;
            }
            // A kept text that the list does not hold yet is read now, so that a search finds
            // it ready; a note whose html was just written has none, and gets it as shown.
            if (!holds(n)) unread.push_back(n.id);
        }
        // Many of them (a sync answer's): the workers derive them all first, and the list takes
        // these notes in after that, with their texts. Fewer cost less than the round's delay.
        if (derive_elsewhere && missing.size() > DERIVE_HERE && derive_first(ids, missing)) return;
        if (missing.size() > static_cast<std::size_t>(DERIVE_AT_ONCE)) missing.resize(DERIVE_AT_ONCE);
        try {
            if (!missing.empty())
                for (DerivedNote& d : store_.derive_texts(missing)) made.insert(d.id, std::move(d.text));
        } catch (const DatabaseError&) {
            // Derived when shown, or in the background.
        }
        try {
            // One read for all of them, not a query per note.
            if (!unread.empty())
                for (DerivedNote& d : store_.derived_texts(unread)) made.insert(d.id, std::move(d.text));
        } catch (const DatabaseError&) {
            // Derived again when shown.
        }
        fresh.reserve(notes.size());
        QHash<QString, QBrush> backgrounds;
        for (ListedNote& n : notes) {
            const bool held = n.text_seq != 0 && holds(n);
            ListEntry e = listed_entry(n, backgrounds);
            if (auto it = made.find(e.id); it != made.end()) {
                e.text_seq = it->seq;
                e.plain = std::move(it->text);
                e.loaded = true;
            } else if (held) {
                e.text_seq = n.text_seq;  // the same text as the list holds: kept as it is
            }
            fresh.push_back(std::move(e));
        }
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Cannot open notes"), e);
        return;
    }
    model->update(ids, std::move(fresh));
    fold_from = 0;  // entries moved
    // Entries moved: the search for missing texts starts again at the top, and the named
    // notes, written anew, may be derivable now.
    derive_from = 0;
    for (const QString& id : ids) not_derivable.remove(id);
    for (const QString& id : ids) {
        const qsizetype at = model->entry_of(id);
        if (at >= 0 && model->entries()[static_cast<std::size_t>(at)].text_seq == 0) {
            deriving->start();
            break;
        }
    }
    folding->start();
    set_current(remembered);
}

bool Manager::derive_first(const QSet<QString>& ids, const std::vector<QString>& missing) {
    std::vector<NoteHtml> htmls;
    try {
        htmls = store_.html_to_derive(missing);
    } catch (const DatabaseError&) {
        return false;
    }
    ++taking_in_;
    try {
        workers->run(
            [htmls = std::move(htmls)]() mutable {
                std::vector<TextMade> made;
                made.reserve(htmls.size());
                for (NoteHtml& h : htmls) made.push_back(text_made(h));
                return made;
            },
            [this, ids](std::vector<TextMade> made) {
                --taking_in_;
                QHash<QString, DerivedText> kept;
                try {
                    // Kept only beside the very html each came from: a note saved meanwhile
                    // gets its text derived again as the list takes it in.
                    for (DerivedNote& d : keep(std::move(made))) kept.insert(d.id, std::move(d.text));
                } catch (const DatabaseError&) {
                    // Derived as the list takes them in.
                }
                update_listed(ids, std::move(kept), false);
            });
    } catch (const std::system_error&) {
        --taking_in_;  // no thread to be had: derived here
        return false;
    }
    return true;
}

void Manager::take_texts(std::vector<ListedNote> notes, QHash<QString, DerivedText> made) {
    std::vector<ListEntry>& old = model->entries();
    std::vector<ListEntry> next;
    next.reserve(notes.size());
    QHash<QString, QBrush> backgrounds;
    bool pending = false;
    // Kept texts are read here only for the top of the list (or all, for a search): the rest
    // after the first paint, so that a start costs hardly more with many notes than with few.
    const bool all = !search_->text().isEmpty();
    for (ListedNote& n : notes) {
        ListEntry e;
        const qsizetype was = model->entry_of(n.id);
        if (was >= 0) e = std::move(old[static_cast<std::size_t>(was)]);
        if (was < 0 || e.text_seq != n.text_seq || n.text_seq == 0) {
            e.plain.clear();
            e.text_seq = n.text_seq;
            e.loaded = false;
            const auto fresh = made.find(n.id);
            if (fresh != made.end() && fresh->seq == n.text_seq) {
                e.plain = std::move(fresh->text);
                e.loaded = true;
            }
            e.folded_ready = false;
            e.folded.clear();
            e.display = QString();
            e.measured_width = -1;
        }
        pending |= e.text_seq == 0;
        if (e.modified != n.modified || e.conflict != n.conflict) {
            e.modified = std::move(n.modified);
            e.conflict = n.conflict;
            e.display = QString();
            e.measured_width = -1;
        }
        if (e.color != n.color || e.background.style() == Qt::NoBrush) {
            auto brush = backgrounds.find(n.color);
            if (brush == backgrounds.end()) brush = backgrounds.insert(n.color, QBrush(QColor(color_hex(n.color))));
            e.color = std::move(n.color);
            e.background = *brush;
        }
        e.id = std::move(n.id);
        e.rowid = n.rowid;
        next.push_back(std::move(e));
    }
    std::vector<QString> to_read;
    QHash<QString, std::size_t> at;
    for (std::size_t i = 0; i < next.size() && (all || i < LOAD_AT_ONCE); ++i)
        if (next[i].text_seq != 0 && !next[i].loaded) {
            to_read.push_back(next[i].id);
            at.insert(next[i].id, i);
        }
    if (!to_read.empty()) {
        try {
            for (DerivedNote& d : store_.derived_texts(to_read)) {
                ListEntry& e = next[at.value(d.id)];
                if (e.text_seq != d.text.seq) continue;
                e.plain = std::move(d.text.text);
                e.loaded = true;
            }
            // Written since the listing, or a text of other html: derived again.
            for (const QString& id : to_read) {
                ListEntry& e = next[at.value(id)];
                if (!e.loaded) e.text_seq = 0;
            }
        } catch (const DatabaseError&) {
            // Read again when shown or searched.
        }
    }
    bool unread = false;
    for (const ListEntry& e : next) {
        unread |= e.text_seq != 0 && !e.loaded;
        pending |= e.text_seq == 0;
    }
    model->replace(std::move(next), fold_case(search_->text()));
    fold_from = 0;
    // A new list: the search for missing texts starts again at its top.
    derive_from = 0;
    not_derivable.clear();
    if (pending) deriving->start();
    if (unread) loading->start();
    folding->start();
}

void Manager::load_some() {
    std::vector<ListEntry>& entries = model->entries();
    std::size_t i = 0;
    while (i < entries.size()) {
        // Some hundreds at a time in one read, then a look at the clock.
        std::vector<QString> ids;
        for (; i < entries.size() && ids.size() < 256; ++i)
            if (entries[i].text_seq != 0 && !entries[i].loaded) ids.push_back(entries[i].id);
        if (ids.empty()) break;
        if (!read_texts(ids)) return;  // read when shown or searched
        if (!turn_budget::left()) break;
    }
    if (i < entries.size()) loading->start();
    folding->start();
}

bool Manager::read_texts(const std::vector<QString>& ids) {
    std::vector<DerivedNote> read;
    try {
        read = store_.derived_texts(ids);
    } catch (const DatabaseError&) {
        return false;
    }
    std::vector<ListEntry>& entries = model->entries();
    for (DerivedNote& d : read) {
        const qsizetype at = model->entry_of(d.id);
        if (at < 0) continue;
        ListEntry& e = entries[static_cast<std::size_t>(at)];
        if (e.loaded || e.text_seq != d.text.seq) continue;
        e.plain = std::move(d.text.text);
        e.loaded = true;
        model->entry_changed(static_cast<std::size_t>(at));
        fold_from = std::min(fold_from, static_cast<std::size_t>(at));
    }
    // Written since the listing, or a text of other html: derived again.
    bool lost = false;
    for (const QString& id : ids) {
        const qsizetype at = model->entry_of(id);
        if (at < 0) continue;
        ListEntry& e = entries[static_cast<std::size_t>(at)];
        if (e.loaded || e.text_seq == 0) continue;
        e.text_seq = 0;
        lost = true;
    }
    if (lost) deriving->start();
    return true;
}

void Manager::load_all() {
    std::vector<QString> ids;
    for (const ListEntry& e : model->entries())
        if (e.text_seq != 0 && !e.loaded) ids.push_back(e.id);
    // On a failure the filter reads each one that is left.
    if (!ids.empty()) read_texts(ids);
}

void Manager::fold_some() {
    // A few milliseconds at a time: a keystroke never waits behind it.
    std::vector<ListEntry>& entries = model->entries();
    for (; fold_from < entries.size(); ++fold_from) {
        ListEntry& e = entries[fold_from];
        if (e.folded_ready || !e.loaded) continue;
        e.folded = fold_case(e.plain);
        e.folded_ready = true;
        if (!turn_budget::left()) {
            ++fold_from;
            folding->start();
            return;
        }
    }
}

void Manager::derive_some() {
    const int most = workers->threads() * BATCHES_PER_WORKER;
    std::vector<ListEntry>& entries = model->entries();
    bool wrapped = false;
    // Texts derived faster than this thread keeps them wait here, not in ever more batches.
    while (batches_out < most && to_keep.size() < DERIVE_BATCH * BATCHES_PER_WORKER) {
        std::vector<QString> ids;
        while (ids.size() < DERIVE_BATCH) {
            if (derive_from >= entries.size()) {
                // Once round again from the top: notes saved while their texts were being
                // derived, whose texts came back stale.
                if (wrapped) break;
                wrapped = true;
                derive_from = 0;
            }
            const ListEntry& e = entries[derive_from++];
            if (e.text_seq == 0 && !out_for_deriving.contains(e.id) && !not_derivable.contains(e.id))
                ids.push_back(e.id);
        }
        if (ids.empty()) return;
        std::vector<NoteHtml> htmls;
        try {
            htmls = store_.html_to_derive(ids);
        } catch (const DatabaseError&) {
            return;  // the next refresh tries again
        }
        // Gone, or given a text by now (a refresh, an item shown): not tried again for this list.
        QSet<QString> found;
        for (const NoteHtml& h : htmls) found.insert(h.id);
        for (const QString& id : ids)
            if (!found.contains(id)) not_derivable.insert(id);
        if (htmls.empty()) continue;
        for (const NoteHtml& h : htmls) out_for_deriving.insert(h.id);
        ++batches_out;
        try {
            workers->run(
                [htmls = std::move(htmls)]() mutable {
                    // Case-folded here too: the search needs it, and this thread has time for it.
                    std::vector<Derived> made;
                    made.reserve(htmls.size());
                    for (NoteHtml& h : htmls) {
                        TextMade m = text_made(h);
                        QString folded = fold_case(m.text);
                        made.push_back({std::move(m), std::move(folded)});
                    }
                    return made;
                },
                [this](std::vector<Derived> made) {
                    --batches_out;
                    for (Derived& d : made) to_keep.push_back(std::move(d));
                    keeping->start();
                });
        } catch (const std::system_error&) {
            // No thread to be had: the items derive their texts when shown or searched.
            --batches_out;
            return;
        }
        // Each batch's html is a read of its own: the next batches wait for the next turn.
        if (!turn_budget::left()) {
            deriving->start();
            return;
        }
    }
}

void Manager::keep_some() {
    // Not while a worker checkpoints: a checkpoint that copies the whole log lets the next
    // commit write the log from its start again, and commits made meanwhile would keep it
    // from ever getting there (the log grew to 200 MB over 50,000 notes' texts).
    if (checkpointing) return;
    // A few at a time: each keeping is a transaction of its own, some milliseconds of writing.
    while (!to_keep.empty()) {
        const std::size_t n = std::min(KEEP_AT_ONCE, to_keep.size());
        std::vector<TextMade> made;
        QHash<QString, std::pair<QString, QString>> folded;  // by id: the text and its folding
        for (std::size_t i = 0; i < n; ++i) {
            Derived& d = to_keep.front();
            out_for_deriving.remove(d.made.id);
            folded.insert(d.made.id, {d.made.text, std::move(d.folded)});
            made.push_back(std::move(d.made));
            to_keep.pop_front();
        }
        take_derived(std::move(made), std::move(folded));
        if (!turn_budget::left()) break;
    }
    if (!to_keep.empty()) keeping->start();
    deriving->start();
}

std::vector<DerivedNote> Manager::keep(std::vector<TextMade> made) {
    std::vector<DerivedNote> kept = store_.keep_texts(std::move(made));
    // The keeping's commits leave the log's copying into the database to a worker, about as
    // often as the store's own commits would do it.
    kept_unchecked += kept.size();
    if (kept_unchecked >= CHECKPOINT_EVERY && !checkpointing) {
        kept_unchecked = 0;
        checkpointing = true;
        try {
            workers->run(
                [path = store_.path()] {
                    Store::checkpoint(path);
                    return true;
                },
                [this](bool) {
                    checkpointing = false;
                    keeping->start();
                });
        } catch (const std::system_error&) {
            checkpointing = false;  // the next commit of the store checkpoints
        }
    }
    return kept;
}

void Manager::take_derived(std::vector<TextMade> made, const QHash<QString, std::pair<QString, QString>>& folded) {
    std::vector<DerivedNote> kept;
    try {
        // Kept only beside the very html each came from: a note saved meanwhile keeps none,
        // and its entry is derived again.
        kept = keep(std::move(made));
    } catch (const DatabaseError&) {
        return;
    }
    for (DerivedNote& d : kept) {
        const qsizetype at = model->entry_of(d.id);
        if (at < 0) continue;
        ListEntry& e = model->entries()[static_cast<std::size_t>(at)];
        if (e.text_seq != 0) continue;
        e.text_seq = d.text.seq;
        e.plain = std::move(d.text.text);
        e.loaded = true;
        model->entry_changed(static_cast<std::size_t>(at));
        fold_from = std::min(fold_from, static_cast<std::size_t>(at));
        // The folding made with it, if the text kept is the one it was made of.
        const auto f = folded.constFind(d.id);
        if (f != folded.cend() && f->first == e.plain) {
            e.folded = f->second;
            e.folded_ready = true;
        }
    }
    folding->start();
}

void Manager::search_changed() {
    // The whole list, with kept texts not read yet read in one go.
    list_rest();
    load_all();
    // Notes whose texts are still being derived in the background: a search needs them all.
    for (const ListEntry& e : model->entries())
        if (e.text_seq == 0) {
            refresh();
            return;
        }
    const QString remembered = current_id();
    model->set_filter(fold_case(search_->text()));
    set_current(remembered);
}

void Manager::new_note() {
    const auto chosen =
        dialogs().item(this, QStringLiteral("New note"), QStringLiteral("Note colour:"), color_names(), 0);
    if (!chosen) return;
    QString id;
    try {
        const NoteRow row = store_.create(*chosen);
        id = row.id;
        open_note(row);
    } catch (const std::exception& e) {
        report(QStringLiteral("Could not create note"), e);
    }
    if (!id.isEmpty()) update_notes({id});
}

void Manager::open_note(const NoteRow& row) {
    QPointer<Note>& window = windows_[row.id];
    if (!window) window = new Note(this, row);
    try {
        store_.update(row.id, {{QStringLiteral("opened"), 1}});
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Could not open note"), e);
    }
    bring_forward(window);
}

void Manager::open_selected() {
    const QString id = current_id();
    if (id.isEmpty()) return;
    try {
        const auto row = store_.row(id);
        // Tombstones are not listed, so they are not opened either.
        if (row && row->deleted == 0) open_note(*row);
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Could not open note"), e);
    }
}

void Manager::delete_selected() {
    const QString id = current_id();
    if (!id.isEmpty()) delete_note(id);
}

void Manager::delete_note(const QString& id) {
    try {
        const QString text = store_.sync_enabled()
                                 ? QStringLiteral("Permanently delete this note? It is also deleted on your other "
                                                  "computers.")
                                 : QStringLiteral("Permanently delete this note?");
        if (!dialogs().question(this, QStringLiteral("Delete note?"), text, false)) return;
        auto it = windows_.find(id);
        if (it != windows_.end()) {
            QPointer<Note> window = it->second;
            windows_.erase(it);
            if (window) {
                // Not an ordinary close: nothing is saved, a pending edit is dropped.
                window->discarded = true;
                window->timer->stop();
                window->hide();
                window->deleteLater();
            }
        }
        store_.remove(id);
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Could not delete note"), e);
    }
    update_notes({id});
}

void Manager::show_list() { bring_forward(this); }

void Manager::backup() {
    // The file gets each window's latest text, colour, pin state and placement. A copy of the
    // map: a failed save shows a box whose event loop may let a sync close windows.
    const auto open = windows_;
    for (const auto& [id, window] : open)
        if (window) window->save();

    const QString file = dialogs().save_file(this, QStringLiteral("Back up saved notes"),
                                             QStringLiteral("quillbox-backup.json"), QStringLiteral("JSON (*.json)"));
    if (file.isEmpty()) return;
    try {
        store_.backup(file);
    } catch (const OsError& e) {
        report(QStringLiteral("Backup failed"), e);
        return;
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Backup failed"), e);
        return;
    }
    dialogs().message(this, Dialogs::Icon::Information, QStringLiteral("Backup complete"),
                      QStringLiteral("All saved notes have been backed up."));
}

void Manager::restore() {
    const QString file = dialogs().open_file(this, QStringLiteral("Restore notes from backup"), QString(),
                                             QStringLiteral("JSON (*.json)"));
    if (file.isEmpty()) return;
    if (!dialogs().question(this, QStringLiteral("Restore backup?"),
                            QStringLiteral("Add the backed-up notes as new copies? Your existing notes will be kept."),
                            false))
        return;
    try {
        const QSet<QString> ids = store_.restore(file);
        for (const NoteRow& row : store_.rows())
            if (row.opened == 1 && ids.contains(row.id)) open_note(row);
        refresh();
        dialogs().message(this, Dialogs::Icon::Information, QStringLiteral("Restore complete"),
                          QStringLiteral("Restored %1 notes.").arg(ids.size()));
    } catch (const InvalidValue& e) {
        report(QStringLiteral("Restore failed"), e);
    } catch (const OsError& e) {
        report(QStringLiteral("Restore failed"), e);
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Restore failed"), e);
    }
}

void Manager::sync_settings() {
    (new SyncDialog(*this))->exec();  // deletes itself when it closes
    show_status();
}

void Manager::show_status() { status_->setText(session_->status_text()); }

void Manager::forget_window(const QString& id, const Note* window) {
    auto it = windows_.find(id);
    if (it != windows_.end() && it->second == window) windows_.erase(it);
}

void Manager::save_pending() {
    // A copy: a failed save shows a box whose event loop may change the map.
    const auto open = windows_;
    for (const auto& [id, window] : open)
        if (window && window->unsaved() && !window->save())
            session_->hold_back(window->save_failure.value_or(QString()));
}

void Manager::take_in(const QSet<QString>& changed, const QSet<QString>& listed) {
    // Only two kinds of changed notes matter here, so only their rows are read (an answer may
    // change thousands): those with an open window, and conflict copies made just now, which
    // are the changed ids that the answer does not list among its notes.
    for (const QString& id : changed) {
        auto it = windows_.find(id);
        QPointer<Note> window;
        if (it != windows_.end()) {
            window = it->second;
            if (!window) windows_.erase(it);
        }
        if (!window && listed.contains(id)) continue;  // taken in from the server: stays closed
        std::optional<NoteRow> row;
        try {
            row = store_.row(id);
        } catch (const DatabaseError&) {
            continue;  // the window keeps what it shows; the list update below reports it
        }
        if (window) {
            if (!row || row->deleted == 1) {
                windows_.erase(id);
                window->discard();
            } else if (!window->unsaved()) {
                window->load(*row);
            }
        } else if (row && row->deleted == 0 && row->conflict == 1 && row->opened == 1) {
            open_note(*row);
        }
    }
    // The answer wrote only these notes; every other item is as it was. An answer of more
    // notes than the list holds (a first sync) is listed afresh: reading its notes by id costs
    // more than the listing then, and the list is mostly new anyway.
    if (changed.size() > LISTED_AFRESH && changed.size() > static_cast<qsizetype>(model->entries().size()))
        refresh();
    else
        update_notes(changed);
}

void Manager::closeEvent(QCloseEvent* event) {
    session_->quit();
    // Each window saves as it closes and, since quitting is set, keeps opened 1 for the next start.
    const auto open = windows_;
    for (const auto& [id, window] : open)
        if (window) window->close();
    // One last sync, waited for here; a run still under way is abandoned instead.
    session_->exit_sync();
    event->accept();
    QCoreApplication::quit();
}

}  // namespace qb
