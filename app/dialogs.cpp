#include "dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace qb {

namespace {

class QtDialogs final : public Dialogs {
public:
    void message(QWidget* parent, Icon icon, const QString& title, const QString& text) override {
        switch (icon) {
            case Icon::Information: QMessageBox::information(parent, title, text); break;
            case Icon::Warning: QMessageBox::warning(parent, title, text); break;
            case Icon::Critical: QMessageBox::critical(parent, title, text); break;
        }
    }
    bool question(QWidget* parent, const QString& title, const QString& text, bool default_yes) override {
        auto answer = QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                            default_yes ? QMessageBox::Yes : QMessageBox::No);
        return answer == QMessageBox::Yes;
    }
    std::optional<QString> item(QWidget* parent, const QString& title, const QString& label,
                                const QStringList& items, int current) override {
        bool ok = false;
        QString chosen = QInputDialog::getItem(parent, title, label, items, current, false, &ok);
        if (!ok) return std::nullopt;
        return chosen;
    }
    std::optional<QString> text(QWidget* parent, const QString& title, const QString& label,
                                const QString& value) override {
        bool ok = false;
        QString typed = QInputDialog::getText(parent, title, label, QLineEdit::Normal, value, &ok);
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
Dialogs* current = &qt_dialogs;

}  // namespace

Dialogs& dialogs() { return *current; }

void set_dialogs(Dialogs* replacement) { current = replacement ? replacement : &qt_dialogs; }

}  // namespace qb
