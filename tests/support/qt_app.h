#pragma once
// The one QApplication of a widget test program, made on first use.
#include <QApplication>

#include <cstdlib>
#include <ctime>

namespace qb::test {

// Offscreen unless the environment says otherwise. A fixed time zone half an hour off the hour
// shows that times are converted, not copied. Closing the last window does not quit.
inline QApplication& qt_app() {
    static QApplication* app = [] {
        qputenv("TZ", "XST-02:30");
        tzset();
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "quillbox_test";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);
        a->setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

}  // namespace qb::test
