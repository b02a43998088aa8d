// Quillbox, the desktop program: a thin shell over start-up (startup.h), which tests drive.
#include <QApplication>
#include <QTimer>

#include "manager.h"
#include "window_system.h"
#include "startup.h"
#include "store.h"

int main(int argc, char** argv) {
    return qb::run(argc, argv, [](qb::Store& store) {
        // Opens the notes that were open at the last close (or a first note) and starts the
        // sync schedule; shown after those note windows. Closing it ends the event loop.
        qb::Manager manager(store);
        manager.show();
        // Once the windows are up: on Wayland alone, say once what notes lose there.
        QTimer::singleShot(0, &manager, [&] {
            qb::tell_once_about_wayland(store, &manager, QGuiApplication::platformName());
        });
        return QApplication::exec();
    });
}
