#pragma once
// Every message box, question and file or input dialog of the program goes through here,
// so that tests can answer them without a screen.

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace qb {

class Dialogs {
public:
    enum class Icon { Information, Warning, Critical };
    virtual ~Dialogs() = default;

    virtual void message(QWidget* parent, Icon icon, const QString& title, const QString& text) = 0;
    // A Yes/No question; true only for Yes. default_yes picks the default button.
    virtual bool question(QWidget* parent, const QString& title, const QString& text,
                          bool default_yes = false) = 0;
    // A choice among items (not editable); nothing when cancelled.
    virtual std::optional<QString> item(QWidget* parent, const QString& title, const QString& label,
                                        const QStringList& items, int current) = 0;
    // A line of text; nothing when cancelled.
    virtual std::optional<QString> text(QWidget* parent, const QString& title, const QString& label,
                                        const QString& value) = 0;
    // File dialogs; an empty text when cancelled.
    virtual QString save_file(QWidget* parent, const QString& caption, const QString& proposed,
                              const QString& filter) = 0;
    virtual QString open_file(QWidget* parent, const QString& caption, const QString& folder,
                              const QString& filter) = 0;
};

// The dialogs in use: Qt's own unless replaced.
Dialogs& dialogs();
// Replaces the dialogs in use (nullptr restores Qt's); the caller keeps ownership.
void set_dialogs(Dialogs* replacement);

}  // namespace qb
