#include "manager.h"

#include <QApplication>
#include <QBrush>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>


#include "dialogs.h"
#include "sync_dialog.h"
#include "textsearch.h"
#include "startup.h"

namespace qb {

namespace {

// Texts derived at once by a refresh; more are derived in the background, a slice at a time.
constexpr int DERIVE_AT_ONCE = 48;
constexpr int DERIVE_SLICE = 16;
// Sync answers of more notes than this, and than the list holds, are listed afresh.
constexpr qsizetype LISTED_AFRESH = 1000;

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

    list_ = new QListView(central);
    list_->setWordWrap(true);
    list_->setUniformItemSizes(false);
    // Items are as wide as the list and wrap (or break long words) inside it.
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setResizeMode(QListView::Adjust);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    model = new NotesModel(list_);
    model->fill = [this](ListEntry& entry) {
        try {
            if (auto text = store_.derive_text(entry.id)) {
                entry.text_seq = text->seq;
                entry.plain = std::move(text->text);
            }
        } catch (const DatabaseError&) {
            // The item shows no preview until a later refresh can derive it.
        }
    };
    list_->setModel(model);
    delegate = new NoteDelegate(list_, model);
    list_->setItemDelegate(delegate);
    connect(list_, &QListView::doubleClicked, this, &Manager::open_selected);
    deriving = new QTimer(this);
    deriving->setSingleShot(true);
    deriving->setInterval(0);
    connect(deriving, &QTimer::timeout, this, &Manager::derive_some);
    folding = new QTimer(this);
    folding->setSingleShot(true);
    folding->setInterval(0);
    connect(folding, &QTimer::timeout, this, &Manager::fold_some);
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

    refresh();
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

void Manager::refresh() {
    const QString remembered = current_id();
    std::vector<ListedNote> notes;
    QHash<QString, DerivedText> made;
    try {
        notes = store_.listing();
        // Notes written since the last look have no text yet: the top of the list gets its
        // texts now, the rest in the background (or at once, when a search needs them).
        qsizetype missing = 0;
        for (const ListedNote& n : notes) missing += n.text_seq == 0;
        if (missing > 0) {
            const bool all = missing <= DERIVE_AT_ONCE || !search_->text().isEmpty();
            // Taken into the listing at hand, texts included: listing again, or reading the
            // texts back, would cost as much as the first listing.
            for (DerivedNote& d : store_.derive_texts(all ? static_cast<int>(missing) : DERIVE_AT_ONCE))
                made.insert(d.id, std::move(d.text));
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

void Manager::update_notes(const QSet<QString>& ids) {
    if (ids.isEmpty()) return;
    const QString remembered = current_id();
    std::vector<ListEntry> fresh;
    try {
        std::vector<ListedNote> notes = store_.listing_of(ids);
        // Notes whose html was just written have no text: derived now in one transaction, as a
        // refresh does (newest first), so that the items the list shows first do not each
        // derive theirs in a transaction of their own while it lays them out.
        QHash<QString, DerivedText> made;
        qsizetype missing = 0;
        for (const ListedNote& n : notes) missing += n.text_seq == 0;
        if (missing > 0) {
            try {
                for (DerivedNote& d : store_.derive_texts(static_cast<int>(std::min<qsizetype>(missing, DERIVE_AT_ONCE))))
                    made.insert(d.id, std::move(d.text));
            } catch (const DatabaseError&) {
                // Derived when shown, or in the background.
            }
        }
        fresh.reserve(notes.size());
        for (ListedNote& n : notes) {
            ListEntry e;
            if (n.text_seq == 0) {
                if (auto it = made.find(n.id); it != made.end()) {
                    e.text_seq = it->seq;
                    e.plain = std::move(it->text);
                }
            }
            // A kept text that the list does not hold yet is read now, so that a search finds
            // it ready; a note whose html was just written has none, and gets it as shown.
            const qsizetype at = model->entry_of(n.id);
            if (n.text_seq != 0 && (at < 0 || model->entries()[static_cast<std::size_t>(at)].text_seq != n.text_seq)) {
                try {
                    if (auto text = store_.derived_text(n.id)) {
                        e.text_seq = text->seq;
                        e.plain = std::move(text->text);
                    }
                } catch (const DatabaseError&) {
                    // Derived again when it is shown.
                }
            }
            e.id = std::move(n.id);
            e.background = QBrush(QColor(color_hex(n.color)));
            e.color = std::move(n.color);
            e.modified = std::move(n.modified);
            e.rowid = n.rowid;
            e.conflict = n.conflict;
            fresh.push_back(std::move(e));
        }
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Cannot open notes"), e);
        return;
    }
    model->update(ids, std::move(fresh));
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

void Manager::take_texts(std::vector<ListedNote> notes, QHash<QString, DerivedText> made) {
    std::vector<ListEntry>& old = model->entries();
    std::vector<ListEntry> next;
    next.reserve(notes.size());
    QHash<QString, QBrush> backgrounds;
    bool pending = false;
    for (ListedNote& n : notes) {
        ListEntry e;
        const qsizetype was = model->entry_of(n.id);
        if (was >= 0) e = std::move(old[static_cast<std::size_t>(was)]);
        if (was < 0 || e.text_seq != n.text_seq || n.text_seq == 0) {
            e.plain.clear();
            e.text_seq = 0;
            const auto fresh = made.find(n.id);
            if (fresh != made.end() && fresh->seq == n.text_seq) {
                e.text_seq = fresh->seq;
                e.plain = std::move(fresh->text);
            } else if (n.text_seq != 0) {
                try {
                    if (auto text = store_.derived_text(n.id)) {
                        e.text_seq = text->seq;
                        e.plain = std::move(text->text);
                    }
                } catch (const DatabaseError&) {
                    // Derived again when it is shown.
                }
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
    model->replace(std::move(next), fold_case(search_->text()));
    if (pending) deriving->start();
    folding->start();
}

void Manager::fold_some() {
    // A few milliseconds at a time: a keystroke never waits behind it.
    QElapsedTimer slice;
    slice.start();
    for (ListEntry& e : model->entries()) {
        if (e.folded_ready || e.text_seq == 0) continue;
        e.folded = fold_case(e.plain);
        e.folded_ready = true;
        if (slice.elapsed() >= 8) {
            folding->start();
            return;
        }
    }
}

void Manager::derive_some() {
    std::vector<DerivedNote> made;
    try {
        made = store_.derive_texts(DERIVE_SLICE);
    } catch (const DatabaseError&) {
        return;  // the next refresh tries again
    }
    for (DerivedNote& d : made) {
        const qsizetype at = model->entry_of(d.id);
        if (at < 0) continue;
        ListEntry& e = model->entries()[static_cast<std::size_t>(at)];
        if (e.text_seq != 0) continue;
        e.text_seq = d.text.seq;
        e.plain = std::move(d.text.text);
        model->entry_changed(static_cast<std::size_t>(at));
        folding->start();
    }
    if (made.size() == DERIVE_SLICE) deriving->start();
}

void Manager::search_changed() {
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
