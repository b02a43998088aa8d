// The window system the desktop program runs on: which Qt platform it asks for in which
// environment, and the one-time notice of a session without an X server.
#include <gtest/gtest.h>

#include <QWidget>

#include <map>
#include <optional>
#include <string>

#include "window_system.h"
#include "store.h"
#include "support/fake_dialogs.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

using namespace qb;
using qb::test::FakeDialogs;
using qb::test::TempDir;

namespace {

// The table gives the value chosen_platform must return for each environment: "xcb;wayland" where
// DISPLAY is set to something non-empty and QT_QPA_PLATFORM is unset or empty, and nullopt in
// every other case. That includes Wayland without an X server, an empty DISPLAY, any platform the
// user named and a bare console.
TEST(WindowSystem, PlatformChosenByEnvironment) {
    using Vars = std::map<std::string, std::string>;
    struct Case {
        const char* label;
        Vars vars;
        std::optional<QByteArray> platform;
    };
    const QByteArray X = "xcb;wayland";
    const Case cases[] = {
        {"Plasma on Wayland with Xwayland", {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"},
                                             {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, X},
        {"GNOME on Wayland with Xwayland", {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME"},
                                            {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}}, X},
        {"Wayland without an X server", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         std::nullopt},
        {"Wayland with DISPLAY set empty", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"},
                                            {"DISPLAY", ""}}, std::nullopt},
        {"X11 session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, X},
        {"X server without any session variables", {{"DISPLAY", "localhost:10.0"}}, X},
        {"user chose Wayland", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"},
                                {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}}, std::nullopt},
        {"user chose X11", {{"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "xcb"}}, std::nullopt},
        {"user chose offscreen without a display", {{"QT_QPA_PLATFORM", "offscreen"}}, std::nullopt},
        {"QT_QPA_PLATFORM set empty counts as unset", {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"},
                                                       {"QT_QPA_PLATFORM", ""}}, X},
        {"console without any display", {{"XDG_SESSION_TYPE", "tty"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // env answers only from the case's map, so nothing in the real environment can change the
        // result. An absent name gives nullopt and a name set to "" gives an empty array, so the
        // empty-value cases test chosen_platform's own handling of an empty value.
        const auto env = [&](const char* name) -> std::optional<QByteArray> {
            auto it = c.vars.find(name);
            if (it == c.vars.end()) return std::nullopt;
            return QByteArray::fromStdString(it->second);
        };
        EXPECT_EQ(chosen_platform(env), c.platform);
    }
}

// Each test gets a new temporary directory with its own notes database, a FakeDialogs that records
// every dialog shown while it lives, and a plain widget to use as the dialog parent.
class WaylandNotice : public ::testing::Test {
protected:
    // The Qt application must exist before any QWidget is built, and is needed only once for the
    // whole suite.
    static void SetUpTestSuite() { qb::test::qt_app(); }
    TempDir dir;
    // store is declared after dir so that its file path exists when it opens. Members are
    // destroyed in reverse order, so the store goes before the directory.
    Store store{QString::fromStdString(dir.file("notes.sqlite3"))};
    FakeDialogs dialogs;
    QWidget list;
};

TEST_F(WaylandNotice, ShownOnceOnWaylandAndNeverOnX) {
    // The return value is true only when the notice was shown; the xcb and offscreen platforms
    // show nothing.
    EXPECT_FALSE(tell_once_about_wayland(store, &list, "xcb"));
    EXPECT_FALSE(tell_once_about_wayland(store, &list, "offscreen"));
    EXPECT_TRUE(dialogs.shown.empty());

    EXPECT_TRUE(tell_once_about_wayland(store, &list, "wayland"));
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, "message");
    EXPECT_EQ(dialogs.shown[0].icon, Dialogs::Icon::Information);
    EXPECT_EQ(dialogs.shown[0].title, "Quillbox");
    EXPECT_EQ(dialogs.shown[0].text, wayland_notice());
    EXPECT_EQ(dialogs.shown[0].parent, &list);

    // Not again, neither in this run nor in the next one on the same notes.
    EXPECT_FALSE(tell_once_about_wayland(store, &list, "wayland"));
    // The first store is closed before the same file is opened again. A false answer from the new
    // store then shows that the shown notice was recorded in the database, not in memory.
    store.close();
    Store again(QString::fromStdString(dir.file("notes.sqlite3")));
    EXPECT_FALSE(tell_once_about_wayland(again, &list, "wayland-egl"));
    EXPECT_EQ(dialogs.shown.size(), 1u);
}

TEST_F(WaylandNotice, ShownEvenWhenItCannotBeRemembered) {
    // The temporary trigger aborts every insert into settings on this connection, so the notice
    // can never be recorded. It must still be shown each time rather than silently skipped.
    store.database().exec(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    EXPECT_TRUE(tell_once_about_wayland(store, &list, "wayland"));
    EXPECT_TRUE(tell_once_about_wayland(store, &list, "wayland"));
    EXPECT_EQ(dialogs.shown.size(), 2u);
}

}  // namespace
