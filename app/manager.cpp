#include "manager.h"

#include <QApplication>
#include <QBrush>
#include <QCloseEvent>
#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "dialogs.h"
#include "textsearch.h"
#include "startup.h"

namespace qb {

namespace {

constexpr qsizetype PREVIEW_LENGTH = 220;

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
    connect(search, &QLineEdit::textChanged, this, &Manager::refresh);
    layout->addWidget(search);

    list = new QListWidget(central);
    list->setWordWrap(true);
    // Thousands of wrapped items: lay them out a batch at a time so that the window stays responsive.
    list->setLayoutMode(QListView::Batched);
    connect(list, &QListWidget::itemDoubleClicked, this, &Manager::open_selected);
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
        const std::vector<NoteRow> notes = store.rows();
        if (notes.empty()) {
            open_note(store.create());
            refresh();
        } else {
            for (const NoteRow& row : notes)
                if (row.opened == 1) open_note(row);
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

void Manager::refresh() {
    QString remembered;
    if (QListWidgetItem* current = list->currentItem()) remembered = current->data(Qt::UserRole).toString();

    std::vector<NoteRow> notes;
    try {
        notes = store.rows();
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Cannot open notes"), e);
        return;
    }
    const QString needle = fold_case(search->text());

    // Previews of notes no longer listed are dropped with the old table.
    QHash<QString, Preview> next;
    next.reserve(static_cast<qsizetype>(notes.size()));
    QHash<QString, QBrush> backgrounds;
    const QBrush foreground{QColor(QStringLiteral("#252525"))};

    list->setUpdatesEnabled(false);
    list->clear();
    QListWidgetItem* keep = nullptr;
    for (const NoteRow& row : notes) {
        Preview& p = next[row.id];
        auto old = previews.find(row.id);
        if (old != previews.end()) p = std::move(*old);
        if (old == previews.end() || p.html != row.html) {
            const QString plain = plain_text(row.html);
            p.html = row.html;
            p.folded = fold_case(plain);
            p.shown = plain.isEmpty() ? QStringLiteral("Empty note") : first_code_points(plain, PREVIEW_LENGTH);
            p.conflict = -1;
        }
        if (p.modified != row.modified || p.conflict != row.conflict) {
            p.modified = row.modified;
            p.conflict = row.conflict;
            p.time = local_time(row.modified);
            if (row.conflict == 1)
                p.time.prepend(QStringLiteral("Conflict copy: also changed on another computer · "));
        }
        if (!needle.isEmpty() && !p.folded.contains(needle)) continue;

        auto* item = new QListWidgetItem(p.shown + QStringLiteral("\n\n") + p.time);
        item->setData(Qt::UserRole, row.id);
        auto brush = backgrounds.find(row.color);
        if (brush == backgrounds.end())
            brush = backgrounds.insert(row.color, QBrush(QColor(color_hex(row.color))));
        item->setBackground(*brush);
        item->setForeground(foreground);
        list->addItem(item);
        if (!remembered.isEmpty() && row.id == remembered) keep = item;
    }
    previews = std::move(next);
    if (keep)
        list->setCurrentItem(keep);
    else
        list->setCurrentRow(-1);
    list->setUpdatesEnabled(true);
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
    QListWidgetItem* current = list->currentItem();
    if (!current) return;
    try {
        const auto row = store.row(current->data(Qt::UserRole).toString());
        // Tombstones are not listed, so they are not opened either.
        if (row && row->deleted == 0) open_note(*row);
    } catch (const DatabaseError& e) {
        report(QStringLiteral("Could not open note"), e);
    }
}

void Manager::delete_selected() {
    if (QListWidgetItem* current = list->currentItem()) delete_note(current->data(Qt::UserRole).toString());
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
