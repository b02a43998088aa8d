// Note and list text stay readable whatever colour scheme the desktop hands the program: drawn
// dark on the note colours, with the contrast the note colours were chosen for. ctest runs this
// program a second time at a scale factor of 2, as on a high-density screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPalette>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <cmath>
#include <memory>

#include "manager.h"
#include "note.h"
#include "store.h"
#include "support/dark_palette.h"
#include "support/fake_dialogs.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"

using namespace qb;

namespace {

// Contrast ratio of two colours by the WCAG formula (1 to 21).
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The strongest contrast against background within rect (logical pixels) of a grabbed image:
// that of the text drawn there, 1 where nothing is.
double text_contrast(const QImage& image, const QRect& rect, const QColor& background) {
    const qreal scale = image.devicePixelRatio();
    const QRect pixels(QPoint(int(rect.left() * scale), int(rect.top() * scale)),
                       QPoint(int((rect.right() + 1) * scale) - 1, int((rect.bottom() + 1) * scale) - 1));
    double best = 1;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            best = std::max(best, contrast(image.pixelColor(x, y), background));
    return best;
}

struct Scheme {
    const char* label;
    QPalette palette;
};

class Readability : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qb::test::qt_app(); }
    void TearDown() override {
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::setPalette(QPalette());
    }
    static std::vector<Scheme> schemes() {
        return {{"the platform's own colours", QGuiApplication::palette()}, {"a dark scheme", qb::test::dark_palette()}};
    }
    // The note windows of one note of each colour, each with the given html.
    void open_every_colour(const QString& html) {
        for (const Color& c : COLORS) {
            NoteRow row = store.create(QLatin1String(c.name));
            store.update(row.id, {{"html", html}});
        }
        manager = std::make_unique<Manager>(store);
        manager->resize(442, 900);
        manager->show();
        ASSERT_EQ(manager->windows().size(), std::size(COLORS));
        QTest::qWait(50);
    }

    qb::test::TempDir dir;
    Store store{QString::fromStdString(dir.file("notes.sqlite3"))};
    qb::test::FakeDialogs dialogs;
    std::unique_ptr<Manager> manager;
};

TEST_F(Readability, TheScaleIsTheOneAskedFor) {
    open_every_colour("<p>x</p>");
    const double asked = qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble() : 1.0;
    EXPECT_EQ(manager->grab().devicePixelRatio(), asked);
}

TEST_F(Readability, NoteTextAndPlaceholder) {
    for (const Scheme& scheme : schemes()) {
        SCOPED_TRACE(scheme.label);
        QApplication::setPalette(scheme.palette);
        // Text as the note colours were chosen for; the placeholder of an empty note is dimmed on
        // purpose, but not to the light grey a dark scheme gives placeholders (about 1.6 here).
        struct Shown {
            const char* label;
            const char* html;
            double contrast;
        };
        for (const Shown& shown : {Shown{"text", "<p>Oat milk, lemons and <b>coffee beans</b></p>", 7.0},
                                   Shown{"the placeholder of an empty note", "", 2.5}}) {
            SCOPED_TRACE(shown.label);
            open_every_colour(QString::fromUtf8(shown.html));
            for (const auto& [id, note] : manager->windows()) {
                SCOPED_TRACE(note->row.color.toStdString());
                QWidget* page = note->editor->viewport();
                const QColor background(color_hex(note->row.color));
                EXPECT_GE(text_contrast(page->grab().toImage(), page->rect(), background), shown.contrast);
            }
            manager.reset();
            for (const NoteRow& row : store.rows()) store.remove(row.id);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
}

TEST_F(Readability, ListText) {
    for (const Scheme& scheme : schemes()) {
        SCOPED_TRACE(scheme.label);
        QApplication::setPalette(scheme.palette);
        open_every_colour("<p>Call the plumber about the kitchen tap before Friday.</p>");
        auto* list = manager->findChild<QListView*>();
        ASSERT_NE(list, nullptr);
        const QImage shown = list->viewport()->grab().toImage();
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            const QModelIndex index = list->model()->index(row, 0);
            const QColor background = index.data(Qt::BackgroundRole).value<QBrush>().color();
            SCOPED_TRACE(background.name().toStdString());
            EXPECT_GE(text_contrast(shown, list->visualRect(index), background), 7.0);
        }
        manager.reset();
        for (const NoteRow& row : store.rows()) store.remove(row.id);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace
