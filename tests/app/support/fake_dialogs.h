/*
 * Stands in for the program's dialogs during tests. The constructor registers the instance through
 * set_dialogs and the destructor clears that registration, so one instance alive for a test
 * answers every dialog. Each call appends a Shown record, then answers from its queue, or with No,
 * cancel or an empty name when the queue is empty. item() and text() share the answers queue, and
 * both file dialogs share the files queue, so answers must be queued in the order the calls
 * happen.
 */
#pragma once
// Answers the program's dialogs from a script and records what was asked.

#include <QString>
#include <QStringList>

#include <deque>
#include <optional>
#include <vector>

#include "dialogs.h"

namespace qb::test {

class FakeDialogs : public Dialogs {
public:
    // One record per call. Fields that a kind does not use keep their defaults. For file dialogs
    // the caption fills both title and text, and proposed holds the proposed name or the folder.
    struct Shown {
        QString kind;  // "message", "question", "item", "text", "save_file", "open_file"
        Icon icon = Icon::Information;
        QString title;
        QString text;  // message or question text, label, caption
        QStringList items;
        int current = -1;
        bool default_yes = false;
        QString filter;
        QString proposed;
        QWidget* parent = nullptr;
    };
    std::vector<Shown> shown;

    // Scripted answers, used in order; when a queue is empty: No, cancel, empty.
    std::deque<bool> questions;
    std::deque<std::optional<QString>> answers;  // for item() and text()
    std::deque<QString> files;                   // for save_file() and open_file()

    FakeDialogs() { set_dialogs(this); }
    // The destructor clears the registration even when another instance registered later.
    ~FakeDialogs() override { set_dialogs(nullptr); }

    void message(QWidget* parent, Icon icon, const QString& title, const QString& text) override {
        shown.push_back({"message", icon, title, text, {}, -1, false, {}, {}, parent});
    }
    bool question(QWidget* parent, const QString& title, const QString& text, bool default_yes) override {
        shown.push_back({"question", Icon::Information, title, text, {}, -1, default_yes, {}, {}, parent});
        // With no queued answer, a question is answered No.
        return pop(questions, false);
    }
    std::optional<QString> item(QWidget* parent, const QString& title, const QString& label,
                                const QStringList& items, int current) override {
        shown.push_back({"item", Icon::Information, title, label, items, current, false, {}, {}, parent});
        return pop(answers, std::optional<QString>());
    }
    std::optional<QString> text(QWidget* parent, const QString& title, const QString& label,
                                const QString& value) override {
        shown.push_back({"text", Icon::Information, title, label, {}, -1, false, {}, value, parent});
        return pop(answers, std::optional<QString>());
    }
    QString save_file(QWidget* parent, const QString& caption, const QString& proposed,
                      const QString& filter) override {
        shown.push_back({"save_file", Icon::Information, caption, caption, {}, -1, false, filter, proposed, parent});
        return pop(files, QString());
    }
    QString open_file(QWidget* parent, const QString& caption, const QString& folder,
                      const QString& filter) override {
        shown.push_back({"open_file", Icon::Information, caption, caption, {}, -1, false, filter, folder, parent});
        return pop(files, QString());
    }

    // The messages shown, as "title: text".
    QStringList messages() const {
        QStringList out;
        for (const auto& s : shown)
            if (s.kind == "message") out << s.title + ": " + s.text;
        return out;
    }

private:
    template <typename T>
    static T pop(std::deque<T>& queue, T fallback) {
        if (queue.empty()) return fallback;
        T value = queue.front();
        queue.pop_front();
        return value;
    }
};

}  // namespace qb::test
