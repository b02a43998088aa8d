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

#include <filesystem>

#include "dialogs.h"
#include "hosting.h"
#include "sync_dialog.h"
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

constexpr const char* UNREADABLE = "The sync server sent an answer Quillbox does not understand.";

std::filesystem::path fs_path(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

void launch_server(const QString& folder) { hosting::launch(fs_path(folder)); }

// Shows a window in its normal state (not minimised), in front and active.
void bring_forward(QWidget* window) {
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

Manager::Manager(Store& store_, SyncTimes times) : store(store_) {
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
    folding = new QTimer(this);
    folding->setSingleShot(true);
    folding->setInterval(0);
    connect(folding, &QTimer::timeout, this, &Manager::fold_some);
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
    // It shows the server's own refusal texts: never read them as markup.
    status->setTextFormat(Qt::PlainText);
    layout->addWidget(status);
    setCentralWidget(central);

    launch = launch_server;
    runner = std::make_unique<SyncRunner>();
    connect(runner.get(), &SyncRunner::done, this, &Manager::sync_done);

    sync_timer = new QTimer(this);
    sync_timer->setInterval(times.every);
    connect(sync_timer, &QTimer::timeout, this, &Manager::sync_now);
    sync_timer->start();

    const bool hosts = hosting();
    if (hosts) QTimer::singleShot(0, this, &Manager::keep_hosting);
    first_sync = new QTimer(this);
    first_sync->setSingleShot(true);
    first_sync->setInterval(hosts ? times.first_hosting : times.first);
    connect(first_sync, &QTimer::timeout, this, &Manager::sync_now);
    first_sync->start();

    show_status();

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
    QHash<QString, DerivedText> made;
    try {
        notes = store.listing();
        // Notes written since the last look have no text yet: the top of the list gets its
        // texts now, the rest in the background (or at once, when a search needs them).
        qsizetype missing = 0;
        for (const ListedNote& n : notes) missing += n.text_seq == 0;
        if (missing > 0) {
            const bool all = missing <= DERIVE_AT_ONCE || !search->text().isEmpty();
            // Taken into the listing at hand, texts included: listing again, or reading the
            // texts back, would cost as much as the first listing.
            for (DerivedNote& d : store.derive_texts(all ? static_cast<int>(missing) : DERIVE_AT_ONCE))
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
        made = store.derive_texts(DERIVE_SLICE);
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
    if (run_sync_dialog)
        run_sync_dialog(*this);
    else
        (new SyncDialog(*this))->exec();  // deletes itself when it closes
    show_status();
}

bool Manager::hosting() {
    try {
        return store.setting(QStringLiteral("host_server")) == QStringLiteral("1");
    } catch (const DatabaseError&) {
        return false;
    }
}

QString Manager::server_folder() {
    return QString::fromStdU16String(hosting::data_folder(fs_path(store.path())).u16string());
}

void Manager::keep_hosting() {
    try {
        launch(server_folder());
    } catch (const std::exception& e) {
        // Lower case, no full stop: it follows "Sync problem: " in the status line.
        sync_problem = QStringLiteral("the sync server on this computer could not start (%1)")
                           .arg(QString::fromUtf8(e.what()));
        show_status();
    }
}

void Manager::show_status() {
    QString text = QStringLiteral("Saved on this computer · ");
    try {
        if (!store.sync_enabled()) {
            text += QStringLiteral("Sync is off");
        } else if (sync_problem) {
            text += QStringLiteral("Sync problem: ") + *sync_problem;
        } else if (const auto last = store.setting(QStringLiteral("last_sync")); last && !last->isEmpty()) {
            // local_time gives "yyyy-MM-dd HH:mm": the hour and minute are its last five.
            text += QStringLiteral("Synced at ") + local_time(*last).mid(11);
        } else {
            text += QStringLiteral("Not synced yet");
        }
    } catch (const DatabaseError& e) {
        text += QString::fromUtf8(e.what());
    }
    if (hosting()) text += QStringLiteral(" · This computer is the sync server");
    status->setText(text);
}

sync::Client Manager::client(std::chrono::milliseconds timeout) {
    auto text = [this](const char* key) { return store.setting(QLatin1String(key), QString())->toStdString(); };
    auto optional = [this](const char* key) -> std::optional<std::string> {
        const auto value = store.setting(QLatin1String(key));
        if (!value) return std::nullopt;
        return value->toStdString();
    };
    const std::string port = text("port");
    return sync::Client(text("host"), std::string_view(port), optional("fingerprint"), optional("device"),
                        optional("key"), timeout);
}

void Manager::save_pending() {
    // A copy: a failed save shows a box whose event loop may change the map.
    const auto open = windows;
    for (const auto& [id, window] : open)
        if (window && window->timer->isActive()) window->save();
}

PreparedSync Manager::prepare_sync() {
    save_pending();
    Store::Outgoing out = store.outgoing();
    PreparedSync prepared;
    bool ok = false;
    const qlonglong since = store.setting(QStringLiteral("last_rev"), QStringLiteral("0"))->toLongLong(&ok);
    prepared.since = ok ? since : 0;
    prepared.changes = std::move(out.changes);
    prepared.marks = std::move(out.marks);
    return prepared;
}

void Manager::sync_now() {
    if (syncing || quitting) return;
    try {
        if (!store.sync_enabled()) return;
    } catch (const DatabaseError&) {
        return;
    }
    syncing = true;
    try {
        sync::Client c = client(SYNC_TIMEOUT);
        PreparedSync prepared = prepare_sync();
        run_device = store.setting(QStringLiteral("device"));
        runner->start(std::move(c), prepared.since, std::move(prepared.changes), std::move(prepared.marks));
    } catch (const std::exception& e) {
        // Settings that make no client (a port that is no number) or a database failure:
        // no run starts, and the next timeout tries again.
        syncing = false;
        sync_problem = QString::fromUtf8(e.what());
        show_status();
    }
}

void Manager::sync_done(const Marks& marks, const SyncResult& result) {
    // Cleared at the end, not first: a box shown by a failed save below runs an event loop,
    // and no other run may start before this one is taken in.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{syncing};

    if (quitting) return;  // the run was abandoned when the window closed
    std::optional<QString> device;
    try {
        device = store.setting(QStringLiteral("device"));
    } catch (const DatabaseError&) {
        return;
    }
    if (!device) return;  // sync was turned off meanwhile: nothing of the run is shown
    if (device != run_device) {
        // Disconnected and paired again while the run was under way: its answer belongs to the
        // old pairing. The new pairing's first sync was refused while this run was busy.
        QTimer::singleShot(0, this, &Manager::sync_now);
        return;
    }

    if (const auto* error = std::get_if<sync::SyncError>(&result)) {
        sync_problem = QString::fromUtf8(error->what());
    } else {
        sync_problem.reset();
        try {
            take_sync(marks, std::get<nlohmann::json>(result));
        } catch (const InvalidValue&) {
            sync_problem = QString::fromLatin1(UNREADABLE);
        } catch (const DatabaseError& e) {
            sync_problem = QString::fromUtf8(e.what());
        }
    }
    show_status();
}

void Manager::take_sync(const Marks& marks, const nlohmann::json& answer) {
    // An edit still waiting for its delayed save would read as clean and be overwritten by
    // the answer, and its later save would then replace the other computer's text with no
    // copy kept. Saved now, the bookkeeping sees it.
    save_pending();
    const QSet<QString> changed = store.apply_sync(marks, answer);
    store.set_settings({{QStringLiteral("last_sync"), utc_now()}});

    // Only two kinds of changed notes matter here, so only their rows are read (an answer may
    // change thousands): those with an open window, and conflict copies made just now, which
    // are the changed ids that the answer does not list among its notes.
    QSet<QString> listed;
    for (const auto& n : answer.at("notes")) listed.insert(QString::fromStdString(n.at("id").get<std::string>()));
    for (const QString& id : changed) {
        auto it = windows.find(id);
        QPointer<Note> window;
        if (it != windows.end()) {
            window = it->second;
            if (!window) windows.erase(it);
        }
        if (!window && listed.contains(id)) continue;  // taken in from the server: stays closed
        const std::optional<NoteRow> row = store.row(id);
        if (window) {
            if (!row || row->deleted == 1) {
                windows.erase(id);
                window->discard();
            } else if (!window->dirty) {
                window->load(*row);
            }
        } else if (row && row->deleted == 0 && row->conflict == 1 && row->opened == 1) {
            open_note(*row);
        }
    }
    refresh();
}

void Manager::closeEvent(QCloseEvent* event) {
    quitting = true;
    // Each window saves as it closes and, since quitting is set, keeps opened 1 for the next start.
    const auto open = windows;
    for (const auto& [id, window] : open)
        if (window) window->close();

    // One last sync, waited for here; a run still under way is abandoned instead.
    try {
        if (!syncing && store.sync_enabled()) {
            PreparedSync prepared = prepare_sync();
            sync::Client c = client(EXIT_SYNC_TIMEOUT);
            const nlohmann::json answer = c.sync(prepared.since, std::move(prepared.changes));
            store.apply_sync(prepared.marks, answer);
            store.set_settings({{QStringLiteral("last_sync"), utc_now()}});
        }
    } catch (const std::exception&) {
        // Unreachable server, unreadable answer or database failure: the program closes
        // regardless and the unsent changes stay counted for the next start.
    }
    event->accept();
    QCoreApplication::quit();
}

}  // namespace qb
