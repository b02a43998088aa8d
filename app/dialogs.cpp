/*
 * Backs every dialog of the program with Qt's modal widgets unless a replacement is installed.
 * dialogs() hands out whatever current points at, which starts at a file-local QtDialogs, and
 * set_dialogs swaps it, with nullptr going back to that instance. Each method blocks in its dialog
 * until the user answers.
 */
#include "dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace qb {

namespace {

class QtDialogs final : public Dialogs {
public:
    // Texts can carry a server's error sentence or a found server's name: shown as plain
    // text, so markup in them is neither rendered nor able to make Qt load a resource.
    void message(QWidget* parent, Icon icon, const QString& title, const QString& text) override {
        // Any icon other than Information or Warning falls through to Critical.
        const QMessageBox::Icon kind = icon == Icon::Information ? QMessageBox::Information
                                       : icon == Icon::Warning   ? QMessageBox::Warning
                                                                 : QMessageBox::Critical;
        QMessageBox box(kind, title, text, QMessageBox::Ok, parent);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    bool question(QWidget* parent, const QString& title, const QString& text, bool default_yes) override {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
        box.setTextFormat(Qt::PlainText);
        box.setDefaultButton(default_yes ? QMessageBox::Yes : QMessageBox::No);
        // Only the Yes button counts; any other outcome of exec gives false.
        return box.exec() == QMessageBox::Yes;
    }
    std::optional<QString> item(QWidget* parent, const QString& title, const QString& label,
                                const QStringList& items, int current) override {
        bool ok = false;
        // The false argument keeps the combo box read-only, so the answer is always one of items.
        QString chosen = QInputDialog::getItem(parent, title, label, items, current, false, &ok);
        // ok separates a cancel from a confirmed empty choice, which an empty QString alone could
        // not.
        if (!ok) return std::nullopt;
        return chosen;
    }
    std::optional<QString> text(QWidget* parent, const QString& title, const QString& label,
                                const QString& value) override {
        bool ok = false;
        QString typed = QInputDialog::getText(parent, title, label, QLineEdit::Normal, value, &ok);
        // As with item, ok separates a cancel from an empty line the user confirmed.
        if (!ok) return std::nullopt;
        return typed;
    }
    QString save_file(QWidget* parent, const QString& caption, const QString& proposed,
                      const QString& filter) override {
        return QFileDialog::getSaveFileName(parent, caption, proposed, filter);
    }
    QString open_file(QWidget* parent, const QString& caption, const QString& folder,
                      const QString& filter) override {
        return QFileDialog::getOpenFileName(parent, caption, folder, filter);
    }
};

QtDialogs qt_dialogs;
// Starts at Qt's dialogs; set_dialogs only repoints it and never deletes a replacement.
Dialogs* current = &qt_dialogs;

}  // namespace

Dialogs& dialogs() { return *current; }

void set_dialogs(Dialogs* replacement) { current = replacement ? replacement : &qt_dialogs; }

}  // namespace qb
