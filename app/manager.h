#pragma once
// The notes list window: the program's main window. Lists, searches, creates, opens and
// deletes notes and owns the open note windows.

#include <QHash>
#include <QMainWindow>
#include <QPointer>

#include <map>

#include "note.h"
#include "store.h"

class QCloseEvent;
class QLabel;
class QLineEdit;
class QListWidget;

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
    QListWidget* list = nullptr;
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
    // What a listed note shows and is searched by, recomputed only when its html or time changes.
    struct Preview {
        QString html;
        QString folded;   // the whole plain text, case-folded
        QString shown;    // first code points of the plain text, or "Empty note"
        QString modified;
        int conflict = -1;
        QString time;     // the time text below the preview
    };
    QHash<QString, Preview> previews;

    void report(const QString& title, const std::exception& error);
};

}  // namespace qb
