// Quillbox, the desktop program: a thin shell over start-up (startup.h), which tests drive.
#include <QApplication>

#include "manager.h"
#include "startup.h"
#include "store.h"

int main(int argc, char** argv) {
    return qb::run(argc, argv, [](qb::Store& store) {
        // Opens the notes that were open at the last close (or a first note) and starts the
        // sync schedule; shown after those note windows. Closing it ends the event loop.
        qb::Manager manager(store);
        manager.show();
        return QApplication::exec();
    });
}
