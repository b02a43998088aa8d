// Renders the user guide's pictures with the program's own windows: a notes list over a few
// sample notes, one open note (also unpinned and pinned) and both views of the Sync dialog,
// each grabbed as the window draws itself; then the notes list and the note under a dark
// colour scheme. Usage:
//   quillbox_screenshots FOLDER          (writes notes-list.png, note-window.png,
//                                         note-unpinned.png, note-pinned.png,
//                                         sync-dialog-pairing.png, sync-dialog-connected.png,
//                                         dark-notes-list.png and dark-note-window.png there)
//   quillbox_screenshots --scaled FOLDER (run with QT_SCALE_FACTOR=2: writes
//                                         scaled-notes-list.png and scaled-note-window.png)
#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>

#include <cstdio>

#include "manager.h"
#include "note.h"
#include "store.h"
#include "support/dark_palette.h"
#include "sync_dialog.h"

namespace {

struct Sample {
    const char* color;
    const char* html;
    bool open;
};

// Oldest first: the list shows the newest at the top.
const Sample SAMPLES[] = {
    {"Blue", "<p><b>Guest Wi-Fi</b></p><p>Network: Garden House<br>Password is on the fridge.</p>", false},
    {"Green", "<p><b>Book club</b> on Thursday at 7</p><p>Bring <i>The Long Way Home</i> and biscuits.</p>", false},
    {"Pink", "<p>Call the plumber about the <u>kitchen tap</u> before Friday.</p>", false},
    {"Yellow",
     "<p><b>Shopping</b></p><ul><li>Oat milk</li><li>Lemons</li><li>Coffee beans</li>"
     "<li><s>Batteries</s></li></ul><p>Ask at the bakery about Saturday's cake.</p>",
     true},
};

bool save(QWidget* window, const QDir& folder, const char* name) {
    const QString file = folder.filePath(QLatin1String(name));
    if (!window->grab().save(file)) {
        std::fprintf(stderr, "Cannot write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

// The notes list and the open note, each saved as prefix + "notes-list.png" and prefix +
// "note-window.png".
bool list_and_note(qb::Store& store, const QDir& folder, const QString& prefix) {
    qb::Manager manager(store);
    manager.show();
    QTest::qWait(300);
    bool ok = save(&manager, folder, qPrintable(prefix + "notes-list.png"));
    for (const auto& [id, window] : manager.windows())
        if (window) {
            window->show();
            QTest::qWait(300);
            ok = save(window, folder, qPrintable(prefix + "note-window.png")) && ok;
            break;
        }
    manager.close();
    return ok;
}

void add_samples(qb::Store& store) {
    for (const Sample& s : SAMPLES) {
        qb::NoteRow row = store.create(QLatin1String(s.color));
        store.update(row.id, {{QStringLiteral("html"), QString::fromUtf8(s.html)},
                              {QStringLiteral("opened"), s.open ? 1 : 0}});
        QTest::qWait(1100);  // modified times a second apart keep the list's order
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool scaled = argc == 3 && QLatin1String(argv[1]) == QLatin1String("--scaled");
    if (argc != 2 && !scaled) {
        std::fprintf(stderr, "usage: %s [--scaled] FOLDER\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QDir folder(QString::fromLocal8Bit(argv[argc - 1]));
    if (!folder.mkpath(QStringLiteral("."))) return 1;

    QTemporaryDir scratch;  // the notes of the pictures never touch the user's own
    qb::Store store(scratch.filePath(QStringLiteral("notes.sqlite3")));
    add_samples(store);
    if (scaled) return list_and_note(store, folder, QStringLiteral("scaled-")) ? 0 : 1;

    qb::Manager manager(store);
    manager.show();
    QTest::qWait(300);
    bool ok = save(&manager, folder, "notes-list.png");
    for (const auto& [id, window] : manager.windows())
        if (window) {
            window->show();
            QTest::qWait(300);
            ok = save(window, folder, "note-window.png") && ok;
            // The same note with the cursor in its bold heading, unpinned and pinned: the
            // check marks of B and Pin show what holds.
            QTextCursor cursor = window->editor->textCursor();
            cursor.setPosition(3);
            window->editor->setTextCursor(cursor);
            QTest::qWait(100);
            ok = save(window, folder, "note-unpinned.png") && ok;
            window->pin_action->trigger();
            QTest::qWait(300);
            ok = save(window, folder, "note-pinned.png") && ok;
            break;
        }

    // The Sync dialog while sync is off, with two servers found on the network.
    auto* pairing = new qb::SyncDialog(manager, [] {
        return std::vector<qb::sync::FoundServer>{{"kitchen", "192.168.1.20", 8765, "3F9A-41C2-77D0-B5E8"},
                                                  {"study", "192.168.1.31", 8765, "C04E-9B13-5A6F-2D71"}};
    });
    pairing->show();
    for (int i = 0; i < 250 && pairing->pairing()->servers->count() < 2; ++i) QTest::qWait(20);
    QTest::qWait(300);
    ok = save(pairing, folder, "sync-dialog-pairing.png") && ok;
    // While this computer becomes the server: the dialog says what it waits for and takes no input.
    pairing->wait(QStringLiteral("Starting the sync server on this computer…"));
    QTest::qWait(300);
    ok = save(pairing, folder, "sync-dialog-waiting.png") && ok;
    pairing->done_waiting();
    pairing->close();

    // And on the computer that is the sync server, while a problem is held.
    store.start_sync(QStringLiteral("127.0.0.1"), QStringLiteral("8765"),
                     QStringLiteral("3f9a41c277d0b5e8") + QString(48, u'0'), QStringLiteral("device"),
                     QStringLiteral("key"));
    store.set_settings({{QStringLiteral("host_server"), QStringLiteral("1")},
                        {QStringLiteral("last_sync"), QStringLiteral("2026-12-16 09:05:00")}});
    manager.session().set_problem(QStringLiteral("the sync server on this computer could not start (Permission denied)"));
    auto* connected = new qb::SyncDialog(manager);
    connected->show();
    QTest::qWait(300);
    ok = save(connected, folder, "sync-dialog-connected.png") && ok;
    connected->close();
    store.stop_sync();  // no exit sync towards a server that is not there

    manager.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Under a dark colour scheme: note and list text stay dark on their note colours. The
    // note as at first: neither pinned nor hosting a server.
    for (const qb::NoteRow& row : store.rows()) store.update(row.id, {{QStringLiteral("pinned"), 0}});
    store.set_settings({{QStringLiteral("host_server"), std::nullopt}, {QStringLiteral("last_sync"), std::nullopt}});
    QApplication::setPalette(qb::test::dark_palette());
    ok = list_and_note(store, folder, QStringLiteral("dark-")) && ok;
    return ok ? 0 : 1;
}
