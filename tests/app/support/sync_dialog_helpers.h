#pragma once
// What the Sync dialog tests share: a list window on a store of its own, the dialog seam that
// also notes whether the wait cursor was still up when a box appeared, searches that return
// when the test says so, and ways to find widgets by their accessible names.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "manager.h"
#include "support/fake_dialogs.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "sync_dialog.h"

// Readable failure output.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace qb::test {

// The dialog seam, noting for every box whether an override cursor was set when it appeared.
class SeamDialogs : public FakeDialogs {
public:
    std::vector<bool> cursor_up;

    void message(QWidget* parent, Icon icon, const QString& title, const QString& text) override {
        cursor_up.push_back(QApplication::overrideCursor() != nullptr);
        FakeDialogs::message(parent, icon, title, text);
    }
    bool question(QWidget* parent, const QString& title, const QString& text, bool default_yes) override {
        cursor_up.push_back(QApplication::overrideCursor() != nullptr);
        return FakeDialogs::question(parent, title, text, default_yes);
    }
};

// A search that returns what the test hands it, when it hands it. `held()` tells whether any
// copy of the search is still alive: a worker thread keeps one until it has handed its
// result over or dropped it.
class GatedSearch {
public:
    GatedSearch() : future_(promise_.get_future().share()), token_(std::make_shared<int>(0)) {}
    ~GatedSearch() { release({}); }

    Finder::Search search() {
        auto future = future_;
        auto token = token_;
        return [future, token] { return future.get(); };
    }
    void release(std::vector<sync::FoundServer> servers) {
        if (released_) return;
        released_ = true;
        promise_.set_value(std::move(servers));
    }
    // Drops the test's own reference: from then on only Finders and workers hold the token.
    std::weak_ptr<int> watch() {
        std::weak_ptr<int> w = token_;
        token_.reset();
        return w;
    }

private:
    std::promise<std::vector<sync::FoundServer>> promise_;
    std::shared_future<std::vector<sync::FoundServer>> future_;
    std::shared_ptr<int> token_;
    bool released_ = false;
};

// Runs the event loop until done() holds or the limit passes; whether it held.
template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

template <class T>
T* named(QWidget* root, const QString& name) {
    for (T* w : root->findChildren<T*>())
        if (w->accessibleName() == name) return w;
    return nullptr;
}

inline QPushButton* button(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

// The rows of the dialog's form that shows values: (label, value) in order.
inline std::vector<std::pair<QString, QString>> form_rows(QWidget* root) {
    std::vector<std::pair<QString, QString>> rows;
    QFormLayout* form = root->findChild<QFormLayout*>();
    if (!form) return rows;
    for (int r = 0; r < form->rowCount(); ++r) {
        auto* label = qobject_cast<QLabel*>(form->itemAt(r, QFormLayout::LabelRole)->widget());
        QWidget* field = form->itemAt(r, QFormLayout::FieldRole)->widget();
        QString value;
        if (auto* l = qobject_cast<QLabel*>(field)) value = l->text();
        if (auto* e = qobject_cast<QLineEdit*>(field)) value = e->text();
        rows.emplace_back(label ? label->text() : QString(), value);
    }
    return rows;
}

inline QStringList rows_of(QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

// A list window on a fresh store, and the dialogs of the seam.
class SyncDialogFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qt_app(); }

    TempDir dir;
    Store store{QString::fromStdString(dir.file("notes/notes.sqlite3"))};
    SeamDialogs seam;
    std::unique_ptr<Manager> manager;

    void SetUp() override { manager = std::make_unique<Manager>(store); }
    void TearDown() override {
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A dialog as the list window opens it (shown, not run in an event loop of its own).
    QPointer<SyncDialog> open(Finder::Search search) {
        auto* d = new SyncDialog(*manager, std::move(search));
        d->show();
        return d;
    }
    // Runs the event loop until the work the dialog handed to the session has come back (or the
    // dialog is gone); whether it did within the limit.
    static bool settled(QPointer<SyncDialog>& d, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return spin_until([&] { return d.isNull() || !d->waiting(); }, limit);
    }
    // Whether the dialog closed and was destroyed.
    static bool gone(QPointer<SyncDialog>& d) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return d.isNull();
    }
    void pair_settings(const QString& host, const QString& port) {
        store.start_sync(host, port, QString(64, u'a').replace(0, 16, QStringLiteral("0123456789abcdef")),
                         QStringLiteral("device-1"), QStringLiteral("key-1"));
    }
    QString setting(const char* key) { return store.setting(QString::fromUtf8(key), QStringLiteral("<none>")).value(); }
};

}  // namespace qb::test
