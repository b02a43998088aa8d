// Note html that names files, devices and addresses: neither the list's text extraction, nor a
// laid-out document, nor the note window reads any of them; pasting and typing still work.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QListWidget>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QTextEdit>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "manager.h"
#include "no_fetch_document.h"
#include "support/fake_dialogs.h"
#include "support/net.h"
#include "support/qt_app.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"
#include "textsearch.h"

using namespace qb;
using qb::test::FakeDialogs;
using qb::test::TempDir;
using qb::test::Watchdog;

namespace {

// Tests give note html that points at a named pipe, /dev/zero, a loopback listener, relative and
// ordinary files, and very large embedded images. They then check that nothing in the bait folder
// was opened or read and that no connection arrived. The fixture creates the bait in SetUp and
// then arms an inotify watch on the folder. After each step, touched() drains that watch and
// connections() drains the listener, and each call reports only what happened since the previous
// one. png, data_url and mono build embedded images; draw and viewport grabs force layout, which
// is where images are fetched. Each risky step runs inside a labelled Watchdog scope.
QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Base64 keeps the PNG bytes inside a plain URL string. The 17 MiB case builds the same prefix by
// hand, with filler instead of an image.
QString data_url(const QByteArray& bytes) {
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

// A 1-bit image: small to make and to encode however many pixels it claims.
QImage mono(int width, int height) {
    QImage image(width, height, QImage::Format_Mono);
    image.fill(1);
    return image;
}

// The resource may come back as a QPixmap or a QImage. Any other type, including an empty
// QVariant, gives an invalid QSize, so a missing resource fails the size comparison.
QSize image_size(const QVariant& resource) {
    if (resource.userType() == QMetaType::QPixmap) return qvariant_cast<QPixmap>(resource).size();
    if (resource.userType() == QMetaType::QImage) return qvariant_cast<QImage>(resource).size();
    return {};
}

// Lays the document out and paints it, as any widget showing it would.
void draw(QTextDocument& doc) {
    // A text width is needed for layout to run. The canvas is only a paint target and is
    // discarded.
    doc.setTextWidth(300);
    QImage canvas(320, 400, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&canvas);
    doc.drawContents(&painter);
}

// A note's html with the given head and body.
QString page(const QString& head, const QString& body) {
    // Head and body are pasted in without escaping, so each case's markup reaches the reader
    // exactly as written.
    return "<html><head>" + head + "</head><body>" + body + "</body></html>";
}

struct Case {
    const char* label;
    QString html;
};

// A folder of bait (a named pipe, a style sheet, a picture) watched for any open or read, and a
// TCP listener that records any connection.
class HostileHtml : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qb::test::qt_app(); }

    void SetUp() override {
        // Opening a FIFO for reading blocks until a writer appears. Any reader of this file would
        // therefore hang, not just read.
        ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
        QFile css(QString::fromStdString(dir.file("style.css")));
        ASSERT_TRUE(css.open(QIODevice::WriteOnly));
        // The sheet makes paragraphs red. The layout test checks that #ff0000 never reaches the
        // document, which would mean the sheet was loaded.
        css.write("p { color: #ff0000; }");
        css.close();
        ASSERT_TRUE(QImage(40, 30, QImage::Format_RGB32).save(QString::fromStdString(dir.file("picture.png"))));

        // The watch is created after the bait, so creating the bait leaves no events. IN_NONBLOCK
        // lets touched() stop when the queue is empty.
        watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // IN_OPEN | IN_ACCESS on the folder reports any open or read of a file inside it.
        ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_OPEN | IN_ACCESS), 0);
    }
    void TearDown() override {
        // The manager goes first, and deferred deletions run next, so its windows are destroyed
        // within this test, before the watch closes.
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ::close(watch);
    }

    QString path(const char* name) const { return QString::fromStdString(dir.file(name)); }
    // The path is relative to the process's working directory, so the "relative paths" case points
    // at the bait only if html paths resolve against that directory.
    QString relative(const char* name) const {
        return QString::fromStdString(
            std::filesystem::relative(dir.path() / name, std::filesystem::current_path()).string());
    }

    std::vector<Case> cases() const {
        // The address is the listener's own loopback port, so any fetch of it shows up in
        // connections().
        const QString remote = QStringLiteral("http://127.0.0.1:%1/").arg(listener.port());
        // Every case contains this text, so the tests can check that the html was still read.
        const QString marker = QStringLiteral("<p>marker</p>");
        auto sheet = [](const QString& href) { return "<link rel=\"stylesheet\" type=\"text/css\" href=\"" + href + "\">"; };
        auto image = [](const QString& src) { return "<img src=\"" + src + "\">"; };
        return {
            {"style sheet from a named pipe", page(sheet("file://" + path("pipe")), marker)},
            {"image from a named pipe, as URL and as path",
             page({}, image("file://" + path("pipe")) + image(path("pipe")) + marker)},
            {"background images from a named pipe",
             page({}, "<table background=\"" + path("pipe") + "\"><tr><td>marker</td></tr></table>"
                      "<p style=\"background-image: url(" + path("pipe") + ")\">marker</p>")},
            {"/dev/zero as image and style sheet",
             page(sheet("/dev/zero"), image("/dev/zero") + image("file:///dev/zero") + marker)},
            {"remote addresses", page(sheet(remote + "s.css"), image(remote + "i.png") + marker)},
            {"relative paths",
             page(sheet(relative("style.css")), image(relative("pipe")) + image(relative("picture.png")) + marker)},
            {"ordinary files", page(sheet("file://" + path("style.css")), image(path("picture.png")) + marker)},
            {"image claiming 25 million pixels", page({}, image(data_url(png(mono(5000, 5000)))) + marker)},
            {"data: URL of 17 MiB",
             page({}, image("data:image/png;base64," + QString(17 * 1024 * 1024, QLatin1Char('A'))) + marker)},
        };
    }

    // Files of the bait folder opened or read since the last call.
    std::vector<std::string> touched() {
        // The buffer is aligned for inotify_event. Each event is a header followed by e->len bytes
        // of name, and an event with no name is about the watched folder itself.
        std::vector<std::string> names;
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = ::read(watch, buf, sizeof buf)) > 0)
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                names.push_back(e->len ? e->name : "(folder)");
                p += sizeof(inotify_event) + e->len;
            }
        return names;
    }
    // Connections made to the listener since the last call.
    int connections() {
        int count = 0;
        // accept returns a negative value once no connection is pending, which ends the loop. Each
        // accepted socket is closed and counted.
        for (int fd; (fd = ::accept(listener.fd(), nullptr, nullptr)) >= 0; ++count) ::close(fd);
        return count;
    }

    TempDir dir;
    int watch = -1;
    qb::test::LoopbackListener listener{16, SOCK_NONBLOCK};
    // Held by the fixture so that TearDown decides when it is destroyed.
    std::unique_ptr<Manager> manager;
};

TEST_F(HostileHtml, TextExtractionAndLayoutReadNothing) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        {
            Watchdog guard(std::string("text and layout of html with ") + c.label);
            // Extraction still yields the marker. A reader that only returned nothing would fail
            // here.
            EXPECT_TRUE(plain_text(c.html).contains(QStringLiteral("marker")));
            NoFetchDocument doc;
            doc.setHtml(c.html);
            draw(doc);
            // The style sheet's red never reached the text.
            EXPECT_FALSE(doc.toHtml().contains(QStringLiteral("#ff0000")));
        }
        // Checked after the guarded scope, so anything opened during parsing, layout or painting
        // is counted.
        EXPECT_EQ(touched(), std::vector<std::string>{});
        EXPECT_EQ(connections(), 0);
    }
}

TEST_F(HostileHtml, ListAndNoteWindowsStartOverSuchNotes) {
    TempDir data;
    Store store(QString::fromStdString(data.file("notes.sqlite3")));
    FakeDialogs dialogs;
    const auto all = cases();
    // Each case is stored as an opened note, so the manager starts one window per case at
    // construction.
    for (const Case& c : all) store.update(store.create().id, {{"html", c.html}, {"opened", 1}});
    {
        Watchdog guard("start of the list and note windows over hostile notes");
        manager = std::make_unique<Manager>(store);
        ASSERT_EQ(manager->windows().size(), all.size());
        for (auto& [id, window] : manager->windows()) {
            ASSERT_TRUE(window);
            // Painting lays the document out: that is where images are fetched.
            window->editor->viewport()->grab();
        }
    }
    const QAbstractItemModel* items = manager->list_view()->model();
    ASSERT_EQ(items->rowCount(), static_cast<int>(all.size()));
    for (int i = 0; i < items->rowCount(); ++i)
        EXPECT_TRUE(items->index(i, 0).data(Qt::DisplayRole).toString().contains(QStringLiteral("marker"))) << i;
    EXPECT_EQ(touched(), std::vector<std::string>{});
    EXPECT_EQ(connections(), 0);
}

TEST_F(HostileHtml, EmbeddedImagesShowWithinTheirLimits) {
    // Off the GUI thread the document hands out images, whose size is cheap to check.
    std::thread worker([] {
        NoFetchDocument doc;
        // Refused images come back as the placeholder, so its size is the expected result of every
        // rejected row.
        const QSize frame = NoFetchDocument::placeholder().size();
        struct {
            const char* label;
            QString url;
            QSize expected;
        } table[] = {
            {"small image", data_url(png(QImage(40, 30, QImage::Format_RGB32))), QSize(40, 30)},
            {"too many pixels", data_url(png(mono(4097, 4096))), frame},
            {"not an image", QStringLiteral("data:text/plain,hello"), frame},
            {"no comma", QStringLiteral("data:image/png;base64"), frame},
            {"largest image", data_url(png(mono(4096, 4096))), QSize(4096, 4096)},
            {"second largest image", data_url(png(mono(4096, 4095))), QSize(4096, 4095)},
            {"beyond what one document decodes", data_url(png(mono(65, 64))), frame},
        };
        for (const auto& row : table) {
            SCOPED_TRACE(row.label);
            EXPECT_EQ(image_size(doc.resource(QTextDocument::ImageResource, QUrl(row.url))), row.expected);
        }
    });
    // The worker is joined before the test returns, so its EXPECT failures are reported in this
    // test.
    worker.join();
}

TEST_F(HostileHtml, PastingAndTypingKeepWorking) {
    TempDir data;
    Store store(QString::fromStdString(data.file("notes.sqlite3")));
    FakeDialogs dialogs;
    // The store is empty, so the manager starts by making one note with a window.
    manager = std::make_unique<Manager>(store);
    ASSERT_EQ(manager->windows().size(), 1u);
    const QString id = manager->windows().begin()->first;
    Note* note = manager->windows().begin()->second;

    const QString picture = data_url(png(QImage(40, 30, QImage::Format_RGB32)));
    // The clipboard takes ownership of mime through setMimeData.
    auto* mime = new QMimeData;
    // Pasted html carries a pipe style sheet, an embedded picture and an absolute path to the bait
    // picture. Only the embedded picture should survive.
    mime->setHtml(page("<link rel=\"stylesheet\" type=\"text/css\" href=\"file://" + path("pipe") + "\">",
                       "<p><b>pasted</b><img src=\"" + picture + "\"><img src=\"" + path("picture.png") + "\"></p>"));
    QApplication::clipboard()->setMimeData(mime);
    {
        Watchdog guard("pasting html that names a named pipe");
        note->editor->setFocus();
        note->editor->paste();
        QTest::keyClicks(note->editor, " typed");
        note->editor->viewport()->grab();
    }
    // The paste and the typing must mark the note changed, or save would have nothing to write.
    EXPECT_TRUE(note->dirty);
    ASSERT_TRUE(note->save());
    const QString html = store.row(id)->html;
    EXPECT_TRUE(plain_text(html).contains(QStringLiteral("pasted")));
    EXPECT_TRUE(plain_text(html).contains(QStringLiteral("typed")));
    EXPECT_TRUE(html.contains(picture)) << "the pasted image stays in the note";
    // The embedded picture decodes at its real 40×30 size, not as a placeholder.
    EXPECT_EQ(image_size(note->editor->document()->resource(QTextDocument::ImageResource, QUrl(picture))),
              QSize(40, 30));
    // The bait picture named by path was never opened, although the pasted html pointed at it.
    EXPECT_EQ(touched(), std::vector<std::string>{});
}

}  // namespace
