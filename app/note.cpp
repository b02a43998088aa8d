#include "note.h"

#include <QAction>
#include <QCloseEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextList>
#include <QTimer>
#include <QToolBar>

#include "dialogs.h"
#include "manager.h"
#include "no_fetch_document.h"
#include "placement.h"

namespace qb {

namespace {

constexpr int SAVE_DELAY_MS = 350;
const char* const SAVE_FAILED = "Could not save note";

}  // namespace

Note::Note(Manager* manager_, const NoteRow& row_) : manager(manager_), row(row_), key(row_.id) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Quillbox"));
    resize(320, 350);
    setMinimumSize(240, 220);

    editor = new QTextEdit(this);
    editor->setPlaceholderText(QStringLiteral("Write a note…"));
    editor->setAcceptRichText(true);
    // The note's html (and pasted html) may name files: this document reads none of them.
    editor->setDocument(new NoFetchDocument(editor));
    editor->setHtml(row.html);
    setCentralWidget(editor);

    QToolBar* top = addToolBar(QStringLiteral("Note"));
    top->setMovable(false);
    QAction* add = top->addAction(QStringLiteral("+"));
    add->setToolTip(QStringLiteral("New note (Ctrl+N)"));
    connect(add, &QAction::triggered, manager, [this] { manager->new_note(); });
    QAction* notes = top->addAction(QStringLiteral("Notes"));
    connect(notes, &QAction::triggered, manager, [this] { manager->show_list(); });
    pin_action = top->addAction(QStringLiteral("Pin"));
    pin_action->setCheckable(true);
    pin_action->setChecked(row.pinned == 1);
    // triggered, not toggled: only the user's click toggles the pin; load() sets the check state.
    connect(pin_action, &QAction::triggered, this, &Note::toggle_pin);
    auto* more = new QPushButton(QStringLiteral("•••"), top);
    auto* menu = new QMenu(more);
    for (const Color& c : COLORS) menu->addAction(QLatin1String(c.name))->setData(QLatin1String(c.name));
    menu->addSeparator();
    menu->addAction(QStringLiteral("Delete note…"))->setData(QStringLiteral("delete"));
    more->setMenu(menu);
    top->addWidget(more);
    connect(menu, &QMenu::triggered, this, &Note::menu_chosen);

    auto* bottom = new QToolBar(QStringLiteral("Formatting"), this);
    bottom->setMovable(false);
    addToolBar(Qt::BottomToolBarArea, bottom);
    struct FormatAction {
        const char16_t* label;
        const char* shortcut;
        Format kind;
    };
    const FormatAction formats[] = {
        {u"B", "Ctrl+B", Format::Bold},
        {u"I", "Ctrl+I", Format::Italic},
        {u"U", "Ctrl+U", Format::Underline},
        {u"S\u0336", "Ctrl+Shift+X", Format::Strike},
    };
    // Checkable only to show the format at the cursor: a click still toggles the format by
    // what the text holds, and show_format then sets the check marks from the text.
    for (const auto& f : formats) {
        QAction* a = bottom->addAction(QString::fromUtf16(f.label));
        a->setShortcut(QKeySequence(QLatin1String(f.shortcut)));
        a->setData(static_cast<int>(f.kind));
        a->setCheckable(true);
        format_actions[static_cast<std::size_t>(f.kind)] = a;
        connect(a, &QAction::triggered, this, &Note::format_chosen);
    }
    list_action = bottom->addAction(QStringLiteral("• List"));
    list_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+L")));
    list_action->setCheckable(true);
    connect(list_action, &QAction::triggered, this, &Note::toggle_list);

    // Not on any tool bar, so Ctrl+N works wherever the focus is in the window.
    auto* new_shortcut = new QAction(this);
    new_shortcut->setShortcut(QKeySequence(QStringLiteral("Ctrl+N")));
    connect(new_shortcut, &QAction::triggered, manager, [this] { manager->new_note(); });
    addAction(new_shortcut);

    timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(SAVE_DELAY_MS);
    connect(timer, &QTimer::timeout, this, &Note::save);

    dirty = false;
    discarded = false;
    // Connected only now, so that loading the html above is no edit.
    connect(editor, &QTextEdit::textChanged, this, &Note::text_changed);
    connect(editor, &QTextEdit::currentCharFormatChanged, this, &Note::show_format);
    connect(editor, &QTextEdit::cursorPositionChanged, this, &Note::show_format);
    show_format();

    set_color(row.color, false);
    if (row.geometry && !row.geometry->isEmpty() && restoreGeometry(QByteArray::fromBase64(row.geometry->toLatin1()))) {
        // Saved on a screen that may be gone: whole on one that is, with the frame it gets.
        keep_on_screens(this);
        fit_when_framed = true;
    }
    apply_pin();
}

QString Note::style_for(const QString& color) {
    const QString hex = color_hex(color);
    return QStringLiteral(
               "QMainWindow, QToolBar { background: %1; }\n"
               "QTextEdit { background: %1; color: #252525; border: 0; padding: 12px; font-size: 15px; }\n"
               "QToolButton, QPushButton { color: #252525; background: transparent; border: 0; padding: 6px; }\n"
               "QToolButton:hover, QPushButton:hover { background: #20000000; }\n"
               // A checked button (Pin, the format at the cursor) is shaded darker than a hovered
               // one, so its state shows on every note colour.
               "QToolButton:checked { background: #38000000; border-radius: 4px; }")
        .arg(hex);
}

void Note::set_color(const QString& name, bool save_now) {
    row.color = is_color(name) ? name : QString::fromLatin1(DEFAULT_COLOR);
    setStyleSheet(style_for(row.color));
    if (save_now) save();
}

bool Note::unsaved() const { return dirty || save_failure.has_value() || timer->isActive(); }

void Note::text_changed() {
    dirty = true;
    timer->start();
}

bool Note::save() {
    timer->stop();
    Fields fields{
        {QStringLiteral("color"), row.color},
        {QStringLiteral("pinned"), row.pinned},
        {QStringLiteral("geometry"), QString::fromLatin1(saveGeometry().toBase64())},
    };
    if (dirty) fields.emplace_back(QStringLiteral("html"), editor->toHtml());
    try {
        manager->store().update(key, fields);
    } catch (const DatabaseError& e) {
        // dirty stays set: the next save writes the text again.
        save_failure = QString::fromUtf8(e.what());
        dialogs().message(this, Dialogs::Icon::Critical, QString::fromLatin1(SAVE_FAILED), *save_failure);
        return false;
    }
    dirty = false;
    save_failure.reset();
    manager->update_notes({key});
    return true;
}

void Note::menu_chosen(QAction* action) {
    const QString choice = action->data().toString();
    if (choice == QLatin1String("delete"))
        manager->delete_note(key);
    else
        set_color(choice);
}

void Note::format_chosen() {
    auto* action = qobject_cast<QAction*>(sender());
    if (!action) return;
    format_text(static_cast<Format>(action->data().toInt()));
}

void Note::format_text(Format kind) {
    // Only the toggled property is set, so merging keeps everything else of the text.
    QTextCharFormat change;
    const QTextCharFormat current = editor->currentCharFormat();
    switch (kind) {
        case Format::Bold:
            change.setFontWeight(current.fontWeight() >= QFont::Bold ? QFont::Normal : QFont::Bold);
            break;
        case Format::Italic: change.setFontItalic(!current.fontItalic()); break;
        case Format::Underline: change.setFontUnderline(!current.fontUnderline()); break;
        case Format::Strike: change.setFontStrikeOut(!current.fontStrikeOut()); break;
    }
    editor->mergeCurrentCharFormat(change);
    editor->setFocus();
    show_format();
}

void Note::toggle_list() {
    QTextCursor cursor = editor->textCursor();
    if (cursor.currentList()) {
        QTextBlockFormat block = cursor.blockFormat();
        block.setObjectIndex(-1);
        block.setIndent(0);
        cursor.setBlockFormat(block);
    } else {
        cursor.createList(QTextListFormat::ListDisc);
    }
    editor->setFocus();
    show_format();
}

void Note::show_format() {
    const QTextCharFormat f = editor->currentCharFormat();
    const bool on[] = {f.fontWeight() >= QFont::Bold, f.fontItalic(), f.fontUnderline(), f.fontStrikeOut()};
    for (std::size_t i = 0; i < format_actions.size(); ++i) format_actions[i]->setChecked(on[i]);
    list_action->setChecked(editor->textCursor().currentList() != nullptr);
}

void Note::toggle_pin() {
    row.pinned = pin_action->isChecked() ? 1 : 0;
    apply_pin();
    save();
}

void Note::apply_pin() {
    // Changing a window flag hides the window, so it is shown again.
    setWindowFlag(Qt::WindowStaysOnTopHint, row.pinned == 1);
    show();
}

void Note::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    fit_framed();
}

void Note::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    fit_framed();
}

void Note::fit_framed() {
    if (!fit_when_framed || frameGeometry() == geometry()) return;
    fit_when_framed = false;
    keep_on_screens(this);
}

void Note::load(const NoteRow& newer) {
    {
        const QSignalBlocker blocker(editor);
        editor->setHtml(newer.html);
    }
    show_format();
    set_color(newer.color, false);
    if (newer.pinned != row.pinned) {
        row.pinned = newer.pinned;
        pin_action->setChecked(row.pinned == 1);
        apply_pin();
    }
}

void Note::discard() {
    discarded = true;
    timer->stop();
    close();
}

void Note::closeEvent(QCloseEvent* event) {
    if (discarded) {
        event->accept();
        return;
    }
    const bool saved = save();
    if (!manager->quitting()) {
        if (!saved) {
            // Closing now would destroy the text that could not be saved: the window stays
            // open with its edit, and the next save or close tries again.
            event->ignore();
            return;
        }
        try {
            manager->store().update(key, {{QStringLiteral("opened"), 0}});
        } catch (const DatabaseError& e) {
            dialogs().message(this, Dialogs::Icon::Critical, QString::fromLatin1(SAVE_FAILED),
                              QString::fromUtf8(e.what()));
        }
        manager->forget_window(key, this);
        manager->show_list();
    }
    event->accept();
}

}  // namespace qb
