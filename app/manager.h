#pragma once
// The notes list window: the program's main window. Lists, searches, creates, opens and
// deletes notes and owns the open note windows.

#include <QMainWindow>
#include <QPointer>

#include <map>

#include "note.h"
#include "noteslist.h"
#include "store.h"

class QCloseEvent;
class QLabel;
class QLineEdit;
class QListView;
class QTimer;

namespace qb {

class Manager : public QMainWindow {
    Q_OBJECT

public:
    explicit Manager(Store& store);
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

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void search_changed();
    // Brings the listed notes' texts up to date with the store, from derived texts only.
    void take_texts(std::vector<ListedNote> notes);
    // Derives a few missing texts in the background.
    void derive_some();
    QString current_id() const;
    void set_current(const QString& id);

    NotesModel* model = nullptr;
    NoteDelegate* delegate = nullptr;
    QTimer* deriving = nullptr;

    void report(const QString& title, const std::exception& error);
};

}  // namespace qb
