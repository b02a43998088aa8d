#pragma once
// The notes list window: the program's main window. Lists, searches, creates, opens and
// deletes notes and owns the open note windows.

#include <QHash>
#include <QMainWindow>
#include <QPointer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "client.h"
#include "note.h"
#include "noteslist.h"
#include "store.h"
#include "sync_runner.h"

class QCloseEvent;
class QLabel;
class QLineEdit;
class QListView;
class QTimer;

namespace qb {

// Between periodic syncs.
inline constexpr std::chrono::milliseconds SYNC_EVERY{60000};
// From construction to the first sync; longer on the computer that hosts the server, which
// is launched first.
inline constexpr std::chrono::milliseconds FIRST_SYNC{1000};
inline constexpr std::chrono::milliseconds FIRST_SYNC_HOSTING{3000};
// Network time limit of background syncs and of client() by default, and of the exit sync.
inline constexpr std::chrono::milliseconds SYNC_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds EXIT_SYNC_TIMEOUT{5000};

// The intervals of the sync schedule. The program always runs with these defaults; tests
// hand the constructor shorter ones.
struct SyncTimes {
    std::chrono::milliseconds every = SYNC_EVERY;
    std::chrono::milliseconds first = FIRST_SYNC;
    std::chrono::milliseconds first_hosting = FIRST_SYNC_HOSTING;
};

// What one sync sends: the revision it asks from, the change records and their marks.
struct PreparedSync {
    std::int64_t since = 0;
    nlohmann::ordered_json changes = nlohmann::ordered_json::array();
    Marks marks;
};

class Manager : public QMainWindow {
    Q_OBJECT

public:
    explicit Manager(Store& store, SyncTimes times = {});
    ~Manager() override;

    Store& store;
    // Open note windows by note id; a window deletes itself when closed, so entries are guarded.
    std::map<QString, QPointer<Note>> windows;
    bool quitting = false;
    bool syncing = false;
    std::optional<QString> sync_problem;

    QLineEdit* search = nullptr;
    QListView* list = nullptr;
    QLabel* status = nullptr;

    // The sync schedule.
    std::unique_ptr<SyncRunner> runner;
    QTimer* sync_timer = nullptr;   // repeating, every SYNC_EVERY
    QTimer* first_sync = nullptr;   // once, FIRST_SYNC or FIRST_SYNC_HOSTING after construction
    // Starts the hosted server on a data folder unless one runs there already; raises the
    // operating system's error. Replaceable until the first turn of the event loop.
    std::function<void(const QString& folder)> launch;
    // Hook for the Sync dialog: runs it modally over this window. Empty until it exists.
    std::function<void(Manager&)> run_sync_dialog;

    bool hosting();
    QString server_folder();
    void keep_hosting();
    void show_status();
    sync::Client client(std::chrono::milliseconds timeout = SYNC_TIMEOUT);
    PreparedSync prepare_sync();
    // Raises InvalidValue for an answer it cannot read and DatabaseError; nothing of the
    // answer is applied then.
    void take_sync(const Marks& marks, const nlohmann::json& answer);

public slots:
    void refresh();
    void new_note();
    void open_note(const qb::NoteRow& row);
    void open_selected();
    void delete_selected();
    void delete_note(const QString& id);
    void show_list();
    void backup();
    void restore();
    void sync_settings();
    void sync_now();
    void sync_done(const qb::Marks& marks, const qb::SyncResult& result);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void search_changed();
    // Brings the listed notes' texts up to date with the store, from derived texts only;
    // made holds texts just derived, by id, which need not be read back.
    void take_texts(std::vector<ListedNote> notes, QHash<QString, DerivedText> made);
    // Derives a few missing texts in the background.
    void derive_some();
    // Case-folds a few texts in the background, so that the first search finds them ready.
    void fold_some();
    QString current_id() const;
    void set_current(const QString& id);

    NotesModel* model = nullptr;
    NoteDelegate* delegate = nullptr;
    QTimer* deriving = nullptr;
    QTimer* folding = nullptr;

    void report(const QString& title, const std::exception& error);
    // Saves every window whose delayed save is still waiting, so the database holds its edit.
    void save_pending();
    // The pairing (device id) the run under way started under: a result that comes back to
    // another pairing, or to none, is dropped.
    std::optional<QString> run_device;
};

}  // namespace qb
