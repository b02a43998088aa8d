// Where a note with a saved position reopens when the screens have changed since.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <memory>

#include "manager.h"
#include "note.h"
#include "placement.h"
#include "support/fake_dialogs.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

using namespace qb;

namespace {

TEST(Placement, FitOnScreens) {
    const QRect left(0, 0, 1920, 1040);      // a primary screen less its panel
    const QRect right(1920, 0, 1280, 1024);  // a second monitor to its right
    const QRect laptop(0, 0, 1366, 738);
    struct Case {
        const char* label;
        QRect frame;
        QList<QRect> screens;
        QRect expected;
    };
    const Case cases[] = {
        {"inside its screen stays", {100, 80, 320, 350}, {left}, {100, 80, 320, 350}},
        {"on the second monitor stays", {2500, 500, 320, 350}, {left, right}, {2500, 500, 320, 350}},
        {"across two monitors stays", {1800, 100, 320, 350}, {left, right}, {1800, 100, 320, 350}},
        {"monitor unplugged: onto the remaining screen, nearest its old place",
         {2500, 500, 320, 350}, {left}, {1600, 500, 320, 350}},
        {"monitor left of the primary unplugged", {-900, -200, 320, 350}, {left}, {0, 0, 320, 350}},
        {"half over the right edge", {1800, 100, 320, 350}, {left}, {1600, 100, 320, 350}},
        {"below the panel", {100, 900, 320, 350}, {left}, {100, 690, 320, 350}},
        {"smaller screen: kept wholly on it", {1700, 800, 320, 350}, {laptop}, {1046, 388, 320, 350}},
        {"larger than the screen: shrunk to it", {50, 40, 1500, 900}, {laptop}, {0, 0, 1366, 738}},
        {"onto the screen it overlaps most", {1850, 900, 400, 300}, {left, right}, {1920, 724, 400, 300}},
        {"onto the primary screen on a tie", {1720, 1100, 400, 300}, {left, right}, {1520, 740, 400, 300}},
        {"partly beyond a monitor's lower edge onto the taller one",
         {2000, 900, 320, 350}, {left, right}, {2000, 674, 320, 350}},
        {"no screens known: unchanged", {5000, 5000, 320, 350}, {}, {5000, 5000, 320, 350}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fit_on_screens(c.frame, c.screens), c.expected);
    }
}

// A saved geometry reopens whole on the screen there is (the test platform's one screen).
class NotePlacement : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qb::test::qt_app(); }
    void TearDown() override {
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The geometry a window at rect saves, as the store keeps it.
    static QString saved_at(const QRect& rect) {
        QWidget window;
        window.setGeometry(rect);
        return QString::fromLatin1(window.saveGeometry().toBase64());
    }

    qb::test::TempDir dir;
    Store store{QString::fromStdString(dir.file("notes.sqlite3"))};
    qb::test::FakeDialogs dialogs;
    std::unique_ptr<Manager> manager;
};

TEST_F(NotePlacement, NoteSavedWhereNoScreenIsReopensWhole) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize size(300, 260);
    // Moved the least, with room for a frame not known before the window shows: its right or
    // bottom edge as far in from the screen's as that room takes, give or take the frame the
    // window then gets (the window system may place the window or its frame there).
    const int at_right = screen.right() + 1 - (size.width() + UNKNOWN_FRAME.left() + UNKNOWN_FRAME.right());
    const int at_bottom = screen.bottom() + 1 - (size.height() + UNKNOWN_FRAME.top() + UNKNOWN_FRAME.bottom());
    struct Case {
        const char* label;
        QPoint saved;
        QPoint least;  // where the window is at least, and at most a frame's room further
        QPoint room;
    };
    const QPoint frame_room(UNKNOWN_FRAME.left(), UNKNOWN_FRAME.top());
    const Case cases[] = {
        {"on the screen", {40, 30}, {40, 30}, {0, 0}},
        {"mostly beyond the right edge", {screen.right() - 60, 30}, {at_right, 30}, frame_room},
        {"on a monitor since unplugged", {screen.right() + 900, screen.bottom() + 400}, {at_right, at_bottom},
         frame_room},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const NoteRow row = store.create();
        store.update(row.id, {{"geometry", saved_at(QRect(c.saved, size))}});
        manager = std::make_unique<Manager>(store);
        Note* note = manager->windows().at(row.id);
        ASSERT_NE(note, nullptr);
        const QRect frame = note->frameGeometry();
        EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                            << frame.height();
        EXPECT_EQ(note->size(), size);
        const QPoint at = note->geometry().topLeft();
        EXPECT_GE(at.x(), c.least.x());
        EXPECT_LE(at.x(), c.least.x() + c.room.x());
        EXPECT_GE(at.y(), c.least.y());
        EXPECT_LE(at.y(), c.least.y() + c.room.y());
        manager.reset();
        store.remove(row.id);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace
