// Measures how long the notes list window takes to appear and to refresh for a one-letter
// search, over databases of 1,000 and 10,000 notes of about 1 KB of formatted html each.
// Usage: bench_startup [runs [note counts...]]   (Release build; prints one line per figure)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "dialogs.h"
#include "manager.h"
#include "store.h"

namespace {

const char* const WORDS[] = {"milk",   "garden", "letter", "Straße", "meeting", "Tuesday", "pay",   "rent",
                             "call",   "mother", "book",   "train",  "ticket",  "idea",    "draft", "review",
                             "bread",  "notes",  "window", "yellow", "quiet",   "river",   "plan",  "zinc"};

// About 1 KB of html as the note window writes it: paragraphs with bold and italic words and
// a short bullet list.
QString make_html(QRandomGenerator& random) {
    QTextDocument doc;
    QTextCursor cursor(&doc);
    QTextCharFormat plain, bold, italic;
    bold.setFontWeight(QFont::Bold);
    italic.setFontItalic(true);
    auto words = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int pick = random.bounded(static_cast<int>(std::size(WORDS)));
            const int style = random.bounded(8);
            cursor.insertText(QString::fromUtf8(WORDS[pick]), style == 0 ? bold : style == 1 ? italic : plain);
            cursor.insertText(QStringLiteral(" "), plain);
        }
    };
    words(9);
    cursor.insertBlock();
    words(7);
    cursor.insertBlock();
    cursor.createList(QTextListFormat::ListDisc);
    words(2);
    cursor.insertBlock();
    words(2);
    return doc.toHtml();
}

void fill(qb::Store& store, int count) {
    QRandomGenerator random(42);
    auto& db = store.database();
    qb::sql::Transaction tx(db);
    auto insert = db.prepare("INSERT INTO notes (id, html, color, opened, modified) VALUES (?, ?, ?, 0, ?)");
    for (int i = 0; i < count; ++i) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString color = QString::fromLatin1(qb::COLORS[i % std::size(qb::COLORS)].name);
        const QString modified = QStringLiteral("2024-01-01 00:00:00").replace(11, 8,
            QStringLiteral("%1:%2:%3").arg(i / 3600 % 24, 2, 10, QChar('0')).arg(i / 60 % 60, 2, 10, QChar('0')).arg(i % 60, 2, 10, QChar('0')));
        insert.bind_all(id.toStdString(), make_html(random).toStdString(), color.toStdString(), modified.toStdString());
        insert.execute();
        insert.reset();
    }
    tx.commit();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// CPU time of this thread: on a machine shared with other work it varies less than the wall clock.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 11;

    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::max(1, atoi(argv[i])));
    if (counts.empty()) counts = {1000, 10000};

    for (int count : counts) {
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("notes.sqlite3"));
        {
            qb::Store store(path);
            fill(store, count);
        }
        qb::Store store(path);
        std::size_t bytes = 0;
        for (const auto& row : store.rows()) bytes += static_cast<std::size_t>(row.html.toUtf8().size());

        QElapsedTimer t;
        t.start();
        double cpu = cpu_ms();
        qb::Manager manager(store);
        manager.show();
        QCoreApplication::processEvents();
        const double startup = ms(t), startup_cpu = cpu_ms() - cpu;

        // One letter that occurs in most notes: the most items to build.
        std::vector<double> refresh, refresh_cpu, refresh_shown, rows;
        for (int i = 0; i < runs; ++i) {
            {
                const QSignalBlocker quiet(manager.search);
                manager.search->setText(i % 2 ? QStringLiteral("e") : QStringLiteral("E"));
            }
            t.restart();
            cpu = cpu_ms();
            manager.refresh();
            refresh.push_back(ms(t));
            refresh_cpu.push_back(cpu_ms() - cpu);
            QCoreApplication::processEvents();
            refresh_shown.push_back(ms(t));
            t.restart();
            (void)store.rows();
            rows.push_back(ms(t));
        }
        std::printf("%d notes (%.0f bytes of html each on average, %d listed for \"e\"):\n", count,
                    static_cast<double>(bytes) / count, manager.list->count());
        std::printf("  start-up until the list window is shown: %.1f ms (cpu %.1f ms)\n", startup, startup_cpu);
        std::printf("  refresh for a one-letter search, median of %d: %.1f ms (cpu %.1f ms; %.1f ms with the repaint)\n",
                    runs, median(refresh), median(refresh_cpu), median(refresh_shown));
        std::printf("  of which reading the notes (Store::rows), median: %.1f ms\n", median(rows));
        std::fflush(stdout);
    }
    return 0;
}
