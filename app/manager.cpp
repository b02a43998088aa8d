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

#include "dialogs.h"
#include "textsearch.h"
#include "startup.h"

namespace qb {

namespace {

// Texts derived at once by a refresh; more are derived in the background, a slice at a time.
constexpr int DERIVE_AT_ONCE = 48;
constexpr int DERIVE_SLICE = 16;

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

Manager::Manager(Store& store_) : store(store_) {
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

    search = new QLineEdit(central);
    search->setPlaceholderText(QStringLiteral("Search your notes…"));
    // A search only filters the texts at hand: it reads nothing from the store.
    connect(search, &QLineEdit::textChanged, this, &Manager::search_changed);
    layout->addWidget(search);

    list = new QListView(central);
    list->setWordWrap(true);
    list->setUniformItemSizes(false);
    // Items are as wide as the list and wrap (or break long words) inside it.
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setResizeMode(QListView::Adjust);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    model = new NotesModel(list);
    model->fill = [this](ListEntry& entry) {
        try {
            if (auto text = store.derive_text(entry.id)) {
                entry.text_seq = text->seq;
                entry.plain = std::move(text->text);
            }
        } catch (const DatabaseError&) {
            // The item shows no preview until a later refresh can derive it.
        }
    };
    list->setModel(model);
    delegate = new NoteDelegate(list, model);
    list->setItemDelegate(delegate);
    connect(list, &QListView::doubleClicked, this, &Manager::open_selected);
    deriving = new QTimer(this);
    deriving->setSingleShot(true);
    deriving->setInterval(0);
    connect(deriving, &QTimer::timeout, this, &Manager::derive_some);
    layout->addWidget(list);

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

    status = new QLabel(central);
    status->setWordWrap(true);
    layout->addWidget(status);
    setCentralWidget(central);

    refresh();
    try {
        if (model->entries().empty()) {
            open_note(store.create());
            refresh();
        } else {
            // Only the open notes' rows: the others' html is not needed to start.
            for (const NoteRow& row : store.opened_rows()) open_note(row);
        }
    } catch (const std::exception& e) {
        report(QStringLiteral("Cannot open notes"), e);
    }
}

Manager::~Manager() {
    // Note windows point back here; none may outlive the list window.
    for (auto& [id, window] : windows) {
        if (!window) continue;
        window->discarded = true;
        delete window.data();
    }
}

void Manager::report(const QString& title, const std::exception& error) {
    dialogs().message(this, Dialogs::Icon::Critical, title, QString::fromUtf8(error.what()));
}

QString Manager::current_id() const {
    const QModelIndex current = list->currentIndex();
    return current.isValid() ? model->entry(current.row()).id : QString();
}

void Manager::set_current(const QString& id) {
    const int row = id.isEmpty() ? -1 : model->row_of(id);
    if (row >= 0)
        list->setCurrentIndex(model->index(row));
    else
        list->setCurrentIndex(QModelIndex());
}

void Manager::refresh() {
    const QString remembered = current_id();
    std::vector<ListedNote> notes;
    try {
        notes = store.listing();
        // Notes written since the last look have no text yet: the top of the list gets its
        // texts now, the rest in the background (or at once, when a search needs them).
        qsizetype missing = 0;
        for (const ListedNote& n : notes) missing += n.text_seq == 0;
        if (missing > 0) {
            const bool all = missing <= DERIVE_AT_ONCE || !search->text().isEmpty();
            store.derive_texts(all ? static_cast<int>(missing) : DERIVE_AT_ONCE);
            notes = store.listing();
        }
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Cannot open notes"), e);
        return;
    }
    take_texts(std::move(notes));
    set_current(remembered);
}

void Manager::take_texts(std::vector<ListedNote> notes) {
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
            if (n.text_seq != 0) {
                try {
                    if (auto text = store.derived_text(n.id)) {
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
        next.push_back(std::move(e));
    }
    model->replace(std::move(next), fold_case(search->text()));
    if (pending) deriving->start();
}

void Manager::derive_some() {
    QStringList ids;
    try {
        ids = store.derive_texts(DERIVE_SLICE);
    } catch (const DatabaseError&) {
        return;  // the next refresh tries again
    }
    for (const QString& id : ids) {
        const qsizetype at = model->entry_of(id);
        if (at < 0) continue;
        ListEntry& e = model->entries()[static_cast<std::size_t>(at)];
        if (e.text_seq != 0) continue;
        try {
            if (auto text = store.derived_text(id)) {
                e.text_seq = text->seq;
                e.plain = std::move(text->text);
                model->entry_changed(static_cast<std::size_t>(at));
            }
        } catch (const DatabaseError&) {
        }
    }
    if (ids.size() == DERIVE_SLICE) deriving->start();
}

void Manager::search_changed() {
    // Notes whose texts are still being derived in the background: a search needs them all.
    for (const ListEntry& e : model->entries())
        if (e.text_seq == 0) {
            refresh();
            return;
        }
    const QString remembered = current_id();
    model->set_filter(fold_case(search->text()));
    set_current(remembered);
}

void Manager::new_note() {
    const auto chosen =
        dialogs().item(this, QStringLiteral("New note"), QStringLiteral("Note colour:"), color_names(), 0);
    if (!chosen) return;
    try {
        open_note(store.create(*chosen));
    } catch (const std::exception& e) {
        report(QStringLiteral("Could not create note"), e);
    }
    refresh();
}

void Manager::open_note(const NoteRow& row) {
    QPointer<Note>& window = windows[row.id];
    if (!window) window = new Note(this, row);
    try {
        store.update(row.id, {{QStringLiteral("opened"), 1}});
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Could not open note"), e);
    }
    bring_forward(window);
}

void Manager::open_selected() {
    const QString id = current_id();
    if (id.isEmpty()) return;
    try {
        const auto row = store.row(id);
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
        const QString text = store.sync_enabled()
                                 ? QStringLiteral("Permanently delete this note? It is also deleted on your other "
                                                  "computers.")
                                 : QStringLiteral("Permanently delete this note?");
        if (!dialogs().question(this, QStringLiteral("Delete note?"), text, false)) return;
        auto it = windows.find(id);
        if (it != windows.end()) {
            QPointer<Note> window = it->second;
            windows.erase(it);
            if (window) {
                // Not an ordinary close: nothing is saved, a pending edit is dropped.
                window->discarded = true;
                window->timer->stop();
                window->hide();
                window->deleteLater();
            }
        }
        store.remove(id);
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Could not delete note"), e);
    }
    refresh();
}

void Manager::show_list() { bring_forward(this); }

void Manager::backup() {
    // The file gets each window's latest text, colour, pin state and placement. A copy of the
    // map: a failed save shows a box whose event loop may let a sync close windows.
    const auto open = windows;
    for (const auto& [id, window] : open)
        if (window) window->save();

    const QString file = dialogs().save_file(this, QStringLiteral("Back up saved notes"),
                                             QStringLiteral("quillbox-backup.json"), QStringLiteral("JSON (*.json)"));
    if (file.isEmpty()) return;
    try {
        store.backup(file);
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
        const QSet<QString> ids = store.restore(file);
        for (const NoteRow& row : store.rows())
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
    // Opens the Sync dialog once sync exists.
}

void Manager::closeEvent(QCloseEvent* event) {
    quitting = true;
    // Each window saves as it closes and, since quitting is set, keeps opened 1 for the next start.
    const auto open = windows;
    for (const auto& [id, window] : open)
        if (window) window->close();
    event->accept();
    QCoreApplication::quit();
}

}  // namespace qb
