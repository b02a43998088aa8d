// What a user feels of the notes list at 1,000 and 10,000 notes of about 1.4 KB of formatted
// html: from the start of the process until the list's first items are painted, and from a
// search keystroke until the list is painted again (layout and paint included).
//
// The program is started as a child process running the real start-up (identity, lock, store,
// list window) on a notes database made beforehand; the time runs from just before the child is
// made until the child's list window has painted items. On a real X server (run under
// xvfb-run, as bench/run-all does) the paint goes to the screen; without DISPLAY the offscreen
// platform is used and the output says so.
//
// The first start on a database whose texts are not kept yet is also followed until the
// process falls quiet (its threads neither run nor wait for a core), with the longest time its
// event loop was kept from a 4 ms timer meanwhile. A count of 10 notes gives the start-up that
// hardly depends on the notes, for comparing the others with.
//
//   bench_startup [runs [note counts...]]     (defaults: 5 runs, 1000 and 10000 notes)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QTimer>
#include <QUuid>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "manager.h"
#include "startup.h"
#include "store.h"

namespace {

const char* const WORDS[] = {"milk",   "garden", "letter", "Straße", "meeting", "Tuesday", "pay",   "rent",
                             "call",   "mother", "book",   "train",  "ticket",  "idea",    "draft", "review",
                             "bread",  "notes",  "window", "yellow", "quiet",   "river",   "plan",  "zinc"};

// About 1.4 KB of html as the note window writes it: paragraphs with bold and italic words and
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
    words(12);
    cursor.insertBlock();
    words(10);
    cursor.insertBlock();
    cursor.createList(QTextListFormat::ListDisc);
    words(3);
    cursor.insertBlock();
    words(3);
    return doc.toHtml();
}

std::size_t fill(const QString& path, int count) {
    qb::Store store(path);
    QRandomGenerator random(42);
    auto& db = store.database();
    qb::sql::Transaction tx(db);
    auto insert = db.prepare("INSERT INTO notes (id, html, color, opened, modified) VALUES (?, ?, ?, 0, ?)");
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString color = QString::fromLatin1(qb::COLORS[i % std::size(qb::COLORS)].name);
        const QString modified = QStringLiteral("2024-01-01 %1:%2:%3")
                                     .arg(i / 3600 % 24, 2, 10, QChar('0'))
                                     .arg(i / 60 % 60, 2, 10, QChar('0'))
                                     .arg(i % 60, 2, 10, QChar('0'));
        const std::string html = make_html(random).toStdString();
        bytes += html.size();
        insert.bind_all(id.toStdString(), html, color.toStdString(), modified.toStdString());
        insert.execute();
        insert.reset();
    }
    tx.commit();
    return bytes / static_cast<std::size_t>(count);
}

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// ---- the child: the program itself, watched ----

// Calls back once the list's viewport has painted with items and the frame has gone out.
class PaintWatch : public QObject {
public:
    PaintWatch(QAbstractItemView* list) : list_(list) { list->viewport()->installEventFilter(this); }
    std::function<bool()> wanted;  // the state a paint must show to count
    std::function<void()> done;
    double last_paint = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        last_paint = now_ms();
        if (done && list_->model()->rowCount() > 0 && (!wanted || wanted())) {
            // Runs once this paint, and the flush of the window that follows it, are over.
            auto call = std::exchange(done, nullptr);
            QTimer::singleShot(0, list_, call);
        }
        return false;
    }

private:
    QAbstractItemView* list_;
};

// Runs the event loop until the list has painted nothing for quiet_ms (at most limit_ms).
void settle(PaintWatch& watch, double quiet_ms, double limit_ms) {
    const double start = now_ms();
    watch.last_paint = std::max(watch.last_paint, start);
    while (now_ms() - watch.last_paint < quiet_ms && now_ms() - start < limit_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        usleep(2000);
    }
}

// CPU time of all the process's threads plus the time the others than the main thread waited
// for a core: on a loaded machine workers starved of CPU are not quiet ones. (The main thread
// waits for a core at every tick of the timer that watches it; busy, it still runs a tenth.)
double busy_ms() {
    double ns = 0;
    const QString main = QString::number(getpid());
    QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream stat(("/proc/self/task/" + task + "/schedstat").toStdString());
        double run = 0, wait = 0;
        if (stat >> run >> wait) ns += run + (task == main ? 0 : wait);
    }
    return ns / 1e6;
}

// Runs the event loop until the process uses (or waits for) under a tenth of a core for
// QUIET_WINDOW ms;
// prints when that window began (from the start of the process) and the process's CPU time
// until then, and the longest time the event loop left a 4 ms timer waiting meanwhile.
constexpr double QUIET_WINDOW = 250;
void until_quiet(double started, double limit_ms) {
    // The wall-clock gap also holds the time the thread waited for a core on a loaded machine;
    // the thread's own CPU time between two ticks is the work that blocked it.
    double longest = 0, longest_cpu = 0;
    double last_tick = now_ms(), last_tick_cpu = thread_cpu_ms();
    QTimer tick;
    tick.setInterval(4);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double t = now_ms(), c = thread_cpu_ms();
        longest = std::max(longest, t - last_tick);
        longest_cpu = std::max(longest_cpu, c - last_tick_cpu);
        last_tick = t;
        last_tick_cpu = c;
    });
    tick.start();
    double window = now_ms(), window_cpu = cpu_ms(), window_busy = busy_ms();
    while (now_ms() - started < limit_ms) {
        // Blocks until an event comes (the tick at the latest); the overload with a time limit
        // would not wait, and its polling would be all the CPU measured.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double t = now_ms();
        if (t - window < QUIET_WINDOW) continue;
        if (busy_ms() - window_busy < QUIET_WINDOW / 10) {
            std::printf("quiet %.1f\nquiet_cpu %.1f\nstall %.1f\nstall_cpu %.1f\n", window - started, window_cpu,
                        longest, longest_cpu);
            return;
        }
        window = t;
        window_cpu = cpu_ms();
        window_busy = busy_ms();
    }
    std::printf("stall %.1f\nstall_cpu %.1f\n", longest, longest_cpu);
}

void wait_for(bool& flag, double limit_ms) {
    const double start = now_ms();
    while (!flag && now_ms() - start < limit_ms) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Types keys into the search box as a user does (through the event queue) and returns the
// milliseconds until the list has painted the result.
double type(qb::Manager& manager, PaintWatch& watch, const QString& keys, bool backspace, const QString& expect) {
    bool painted = false;
    double end = 0;
    watch.wanted = [&] { return manager.search_field()->text() == expect; };
    watch.done = [&] {
        end = now_ms();
        painted = true;
    };
    const double start = now_ms();
    if (backspace) {
        QCoreApplication::postEvent(manager.search_field(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier));
        QCoreApplication::postEvent(manager.search_field(),
                                    new QKeyEvent(QEvent::KeyRelease, Qt::Key_Backspace, Qt::NoModifier));
    }
    for (QChar c : keys) {
        const int key = Qt::Key_A + (c.toLower().unicode() - 'a');
        QCoreApplication::postEvent(manager.search_field(), new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, QString(c)));
        QCoreApplication::postEvent(manager.search_field(), new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, QString(c)));
    }
    wait_for(painted, 60000);
    watch.wanted = nullptr;
    return painted ? end - start : -1;
}

int child(int argc, char** argv, bool keys) {
    const double started = std::atof(argv[3]);
    return qb::run(argc, argv, [&](qb::Store& store) {
        qb::Manager manager(store);
        PaintWatch watch(manager.list_view());
        bool shown = false;
        double painted = 0;
        watch.done = [&] {
            painted = now_ms();
            shown = true;
        };
        manager.show();
        wait_for(shown, 120000);
        std::printf("startup %.1f\nstartup_cpu %.1f\n", painted - started, cpu_ms());
        std::fflush(stdout);
        // Let the list finish what it does in the background before typing.
        if (keys)
            settle(watch, 400, 30000);
        else
            until_quiet(started, 300000);
        if (keys) {
            manager.search_field()->setFocus();
            double cpu = cpu_ms();
            std::printf("letter %.1f\n", type(manager, watch, QStringLiteral("e"), false, QStringLiteral("e")));
            std::printf("letter_cpu %.1f\n", cpu_ms() - cpu);
            settle(watch, 300, 20000);
            std::printf("clear %.1f\n", type(manager, watch, QString(), true, QString()));
            settle(watch, 300, 20000);
            cpu = cpu_ms();
            std::printf("word %.1f\n", type(manager, watch, QStringLiteral("meeting"), false, QStringLiteral("meeting")));
            std::printf("word_cpu %.1f\n", cpu_ms() - cpu);
            settle(watch, 300, 20000);
            manager.search_field()->clear();
            settle(watch, 300, 20000);
            // A refresh as every note save and sync makes one, until painted.
            bool painted_again = false;
            double end = 0;
            watch.done = [&] {
                end = now_ms();
                painted_again = true;
            };
            const double start = now_ms();
            manager.refresh();
            manager.list_view()->viewport()->update();
            wait_for(painted_again, 60000);
            std::printf("refresh %.1f\n", end - start);
            std::printf("rss %ld\n", peak_rss_kib());
        }
        std::fflush(stdout);
        return 0;
    });
}

// ---- the parent ----

std::map<std::string, double> run_child(const char* self, const QString& home, bool keys) {
    int out[2];
    if (pipe(out) != 0) return {};
    const double started = now_ms();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        setenv("XDG_DATA_HOME", home.toLocal8Bit().constData(), 1);
        if (!getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", home.toLocal8Bit().constData(), 1);
        const std::string when = std::to_string(started);
        execl(self, self, "--child", keys ? "keys" : "start", when.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::map<std::string, double> figures;
    std::istringstream lines(text);
    std::string name;
    double value;
    while (lines >> name >> value) figures[name] = value;
    return figures;
}

struct Series {
    std::vector<double> values;
    void add(double v) {
        if (v >= 0) values.push_back(v);
    }
    std::string text(const char* unit = "ms") const {
        if (values.empty()) return "no figure";
        auto v = values;
        std::sort(v.begin(), v.end());
        char line[160];
        std::snprintf(line, sizeof line, "median %.0f %s (min %.0f, max %.0f, %zu runs)", v[v.size() / 2], unit,
                      v.front(), v.back(), v.size());
        return line;
    }
};

std::string kept_texts(const QString& path) {
    try {
        qb::sql::Database db(path.toStdString(), false);
        auto st = db.prepare("SELECT count(*) FROM note_text");
        st.step();
        return std::to_string(st.int64(0));
    } catch (const std::exception&) {
        return "none kept";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool offscreen = qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (offscreen && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 3 && std::strcmp(argv[1], "--child") == 0) return child(argc, argv, std::strcmp(argv[2], "keys") == 0);

    QApplication app(argc, argv);  // for making the html
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty()) counts = {1000, 10000};

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("notes list, real start-up in a child process on %s; load average %.2f %.2f %.2f\n",
                offscreen ? "the offscreen platform (no DISPLAY)" : "the X server",
                load[0], load[1], load[2]);
    for (int count : counts) {
        QTemporaryDir home;
        const QString folder = QDir(home.path()).filePath(QStringLiteral("LocalQuillbox/Local Quillbox"));
        QDir().mkpath(folder);
        const QString db = QDir(folder).filePath(QStringLiteral("notes.sqlite3"));
        const std::size_t bytes = fill(db, count);
        const std::string label = QLocale(QLocale::English).toString(count).toStdString() + " notes";

        // The first start on these notes: their texts are not kept yet.
        auto first = run_child(argv[0], home.path(), false);
        std::printf("%s (%zu bytes of html each): first start-up until the list is painted: %.0f ms; texts kept "
                    "after it: %s\n",
                    label.c_str(), bytes, first.count("startup") ? first["startup"] : -1.0,
                    kept_texts(db).c_str());
        if (first.count("quiet"))
            std::printf("%s, first start: CPU quiet %.0f ms after the start (CPU time until then %.0f ms, %.3f ms a "
                        "note); longest wait of the event loop meanwhile %.0f ms, of it work on its thread %.0f ms\n",
                        label.c_str(), first["quiet"], first["quiet_cpu"], first["quiet_cpu"] / count,
                        first["stall"], first["stall_cpu"]);
        else
            std::printf("%s, first start: not quiet within 300 s; longest wait of the event loop %.0f ms, of it work "
                        "on its thread %.0f ms\n",
                        label.c_str(), first.count("stall") ? first["stall"] : -1.0,
                        first.count("stall_cpu") ? first["stall_cpu"] : -1.0);
        std::fflush(stdout);

        Series startup, letter, clear, word, refresh, rss, startup_cpu, letter_cpu, word_cpu;
        for (int r = 0; r < runs; ++r) {
            auto f = run_child(argv[0], home.path(), true);
            startup.add(f.count("startup") ? f["startup"] : -1);
            letter.add(f.count("letter") ? f["letter"] : -1);
            clear.add(f.count("clear") ? f["clear"] : -1);
            word.add(f.count("word") ? f["word"] : -1);
            refresh.add(f.count("refresh") ? f["refresh"] : -1);
            rss.add(f.count("rss") ? f["rss"] / 1024.0 : -1);
            startup_cpu.add(f.count("startup_cpu") ? f["startup_cpu"] : -1);
            letter_cpu.add(f.count("letter_cpu") ? f["letter_cpu"] : -1);
            word_cpu.add(f.count("word_cpu") ? f["word_cpu"] : -1);
        }
        std::printf("%s: start-up until the list is painted: %s\n", label.c_str(), startup.text().c_str());
        std::printf("%s: CPU time of the process until then: %s\n", label.c_str(), startup_cpu.text().c_str());
        std::printf("%s: keystroke \"e\" until the list is painted: %s\n", label.c_str(), letter.text().c_str());
        std::printf("%s: CPU time of it: %s\n", label.c_str(), letter_cpu.text().c_str());
        std::printf("%s: backspace to every note until painted: %s\n", label.c_str(), clear.text().c_str());
        std::printf("%s: \"meeting\" typed at once until painted: %s\n", label.c_str(), word.text().c_str());
        std::printf("%s: CPU time of it: %s\n", label.c_str(), word_cpu.text().c_str());
        std::printf("%s: refresh (as after a note save) until painted: %s\n", label.c_str(), refresh.text().c_str());
        std::printf("%s: peak resident memory: %s\n", label.c_str(), rss.text("MiB").c_str());
        std::fflush(stdout);
    }
    return 0;
}
