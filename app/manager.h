#pragma once
// The notes list window: the program's main window. Lists, searches, creates, opens and
// deletes notes and owns the open note windows.

#include <QHash>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "background.h"
#include "client.h"
#include "note.h"
#include "noteslist.h"
#include "store.h"
#include "sync_session.h"

class QCloseEvent;
class QLabel;
class QLineEdit;
class QListView;
class QTimer;

namespace qb {

class Manager : public QMainWindow {
    Q_OBJECT

public:
    explicit Manager(Store& store, SyncTimes times = {});
    ~Manager() override;

    Store& store() { return store_; }
    SyncSession& session() { return *session_; }
    // Open note windows by note id; a window deletes itself when closed, so entries are guarded.
    const std::map<QString, QPointer<Note>>& windows() const { return windows_; }
    // The open window of a note, or null.
    Note* window_of(const QString& id) const {
        const auto it = windows_.find(id);
        return it == windows_.end() ? nullptr : it->second.data();
    }
    // A note window that closes for good leaves the map.
    void forget_window(const QString& id, const Note* window);
    bool quitting() const { return session_->quitting(); }

    QLineEdit* search_field() const { return search_; }
    QListView* list_view() const { return list_; }
    QLabel* status_label() const { return status_; }

    void show_status();
    // Whether notes taken in wait for their texts from the workers, and so are not listed yet.
    bool taking_in() const { return taking_in_ > 0; }

public slots:
    void refresh();
    // Brings just these notes up to date in the list, in place: the list reads only their rows,
    // and gets or loses an item, or moves or changes one, for each. The list must have been
    // up to date with the store but for these notes.
    void update_notes(const QSet<QString>& ids);
    void new_note();
    void open_note(const qb::NoteRow& row);
    void open_selected();
    void delete_selected();
    void delete_note(const QString& id);
    void show_list();
    void backup();
    void restore();
    void sync_settings();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void search_changed();
    // Lists the notes afresh: all of them, or at a start with many notes only the top of the
    // list, the rest after the first paint.
    void list_notes(bool top_first);
    // Lists the next parts of the list, a few milliseconds at a time, or all of them.
    void list_some();
    void list_parts(bool all);
    // Lists whatever of the list is still to come, at once.
    void list_rest();
    // Brings the listed notes' texts up to date with the store, from derived texts only;
    // made holds texts just derived, by id, which need not be read back.
    void take_texts(std::vector<ListedNote> notes, QHash<QString, DerivedText> made);
    // update_notes, with texts the workers kept for some of these notes; derive_elsewhere: many
    // missing texts are derived by the workers first, and the notes are listed after that.
    void update_listed(const QSet<QString>& ids, QHash<QString, DerivedText> given, bool derive_elsewhere);
    // Hands these notes' missing texts to the workers, and lists the notes when they are kept.
    // False when that cannot be done: the texts are then derived here.
    bool derive_first(const QSet<QString>& ids, const std::vector<QString>& missing);
    // Hands missing texts to the workers, a batch at a time, and keeps what comes back.
    void derive_some();
    // Keeps texts the workers derived, a few at a time.
    void keep_some();
    // A text derived by a worker, with its case folding.
    struct Derived {
        TextMade made;
        QString folded;
    };
    void take_derived(std::vector<TextMade> made, const QHash<QString, std::pair<QString, QString>>& folded);
    // Keeps texts derived by the workers (Store::keep_texts, whose DatabaseError it passes on),
    // and has a worker checkpoint after every CHECKPOINT_EVERY texts kept.
    std::vector<DerivedNote> keep(std::vector<TextMade> made);
    // Reads kept texts not read yet, a slice at a time; all of them when a search needs them.
    void load_some();
    void load_all();
    // Takes the kept texts of these notes into the list; a note whose text is gone or was of
    // other html is derived again. False when the store cannot be read.
    bool read_texts(const std::vector<QString>& ids);
    // Case-folds a few texts in the background, so that the first search finds them ready.
    void fold_some();
    QString current_id() const;
    void set_current(const QString& id);

    NotesModel* model = nullptr;
    NoteDelegate* delegate = nullptr;
    QTimer* deriving = nullptr;
    QTimer* folding = nullptr;
    QTimer* loading = nullptr;
    QTimer* keeping = nullptr;
    QTimer* listing = nullptr;
    // Where the listing goes on after the first paint; nothing once the list is whole.
    std::optional<Store::ListPlace> list_after;
    // Whether the list has made room for all the parts still to come.
    bool list_reserved = false;
    // Texts are derived on every core; the store stays on this thread.
    WorkPool* workers = nullptr;
    int batches_out = 0;
    // Notes handed to the workers and not kept yet, and the texts derived and waiting here.
    QSet<QString> out_for_deriving;
    std::deque<Derived> to_keep;
    // Where the search for missing texts goes on, and the notes not to try again, for the
    // list at hand (both start afresh with every new list).
    std::size_t derive_from = 0;
    // Entries above this one have their foldings, or wait for texts whose coming moves it up.
    std::size_t fold_from = 0;
    // Texts kept since the last checkpoint, and whether one is on a worker now.
    std::size_t kept_unchecked = 0;
    bool checkpointing = false;
    int taking_in_ = 0;
    QSet<QString> not_derivable;

    void report(const QString& title, const std::exception& error);
    // Saves every window with an unsaved edit, so the database holds it; a failure holds the
    // answer about to be applied back.
    void save_pending();
    // Closes, reloads or opens the windows of notes that a sync answer changed.
    void take_in(const QSet<QString>& changed, const QSet<QString>& listed);

    Store& store_;
    std::map<QString, QPointer<Note>> windows_;
    QLineEdit* search_ = nullptr;
    QListView* list_ = nullptr;
    QLabel* status_ = nullptr;
    std::unique_ptr<SyncSession> session_;
};

}  // namespace qb
