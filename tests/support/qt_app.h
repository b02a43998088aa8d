#pragma once
// One QApplication for a whole test program, made on first use. Widget tests run offscreen
// unless a platform is given.
#include <QApplication>
#include <QByteArray>

namespace qb::test {

inline QApplication& ensure_app(const char* name = "quillbox_test") {
    static QApplication* app = [name] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static QByteArray program(name);
        static char* argv[] = {program.data(), nullptr};
        auto* a = new QApplication(argc, argv);
        a->setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

}  // namespace qb::test
