#pragma once
// One note's window: a coloured rich-text editor that saves itself shortly after typing stops.

#include <QMainWindow>

#include <array>
#include <optional>

#include "store.h"

class QAction;
class QCloseEvent;
class QTextEdit;
class QTimer;

namespace qb {

class Manager;

class Note : public QMainWindow {
    Q_OBJECT

public:
    enum class Format { Bold, Italic, Underline, Strike };

    // Shows itself at the end of construction.
    Note(Manager* manager, const NoteRow& row);

    // Writes colour, pin state, geometry and (when edited) html; false when the database failed.
    bool save();
    // Shows another computer's version without counting it as an edit.
    void load(const NoteRow& row);
    // Closes without saving or touching the store.
    void discard();
    // A name outside the palette becomes Yellow.
    void set_color(const QString& name, bool save_now = true);
    void format_text(Format kind);
    void toggle_list();
    void toggle_pin();
    void apply_pin();
    // Checks the formatting buttons that hold at the cursor (bold text, a list, …).
    void show_format();

    // The style sheet of a note of the given colour.
    static QString style_for(const QString& color);

    Manager* manager;
    NoteRow row;
    QString key;
    QTextEdit* editor = nullptr;
    QAction* pin_action = nullptr;
    // B, I, U and S̶ in the order of Format, then • List.
    std::array<QAction*, 4> format_actions{};
    QAction* list_action = nullptr;
    QTimer* timer = nullptr;
    bool dirty = false;
    bool discarded = false;
    // The database's message while the last save failed: the window then holds an edit (text,
    // colour or pin) that the database does not.
    std::optional<QString> save_failure;

    // An edit the database does not hold yet: typed and waiting for its save, or left by a
    // save that failed, whatever the timer does now.
    bool unsaved() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // A restored window is fitted on the screens once more when its frame becomes known.
    void fit_framed();
    bool fit_when_framed = false;

private slots:
    void menu_chosen(QAction* action);
    void format_chosen();
    void text_changed();
};

}  // namespace qb
