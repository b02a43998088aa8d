// What a user feels of the notes list at 10 to 50,000 notes of about 1.4 KB of formatted html:
// from the start of the process until the list's first items are painted, and from a search
// keystroke until the list is painted again (layout and paint included); on the first start on
// a database, whose texts are not kept yet, how long the process keeps the CPU busy after that
// and the longest time its GUI thread is kept from its events meanwhile. Runs of the sizes take
// turns, so that a change in the machine's load falls on all of them alike.
//
// The program is started as a child process running the real start-up (identity, lock, store,
// list window) on a notes database made beforehand; the time runs from just before the child is
// made until the child's list window has painted items. On a real X server (run under
// xvfb-run, as bench/run-all does) the paint goes to the screen; without DISPLAY the offscreen
// platform is used and the output says so.
//
//   bench_startup [runs [note counts...]]     (defaults: 5 runs, 10, 1000, 10000 and 50000 notes)
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "manager.h"
#include "startup.h"
#include "store.h"
#include "support/editor_notes.h"
#include "support/proc.h"

namespace {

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
        const std::string html = qb::bench::make_html(random).toStdString();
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

// Shows the list window and returns when its first items have been painted (now_ms() then).
double show_until_painted(qb::Manager& manager, PaintWatch& watch) {
    bool shown = false;
    double painted = 0;
    watch.done = [&] {
        painted = now_ms();
        shown = true;
    };
    manager.show();
    wait_for(shown, 120000);
    watch.done = nullptr;  // it points at this frame
    return painted;
}

// The first start: after the paint, a 10 ms timer measures how late the GUI thread serves it,
// and each new worst lateness is printed at once. The parent ends the process.
int first_child(int argc, char** argv) {
    const double started = std::atof(argv[3]);
    return qb::run(argc, argv, [&](qb::Store& store) {
        qb::Manager manager(store);
        PaintWatch watch(manager.list_view());
        const double painted = show_until_painted(manager, watch);
        std::printf("startup %.1f\n", painted - started);
        std::fflush(stdout);
        double last = now_ms(), worst = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const double now = now_ms();
            if (now - last - 10.0 > worst) {
                worst = now - last - 10.0;
                std::printf("block %.1f\n", worst);
                std::fflush(stdout);
            }
            last = now;
        });
        tick.start();
        QTimer::singleShot(600000, qApp, &QCoreApplication::quit);
        return QCoreApplication::exec();
    });
}

int child(int argc, char** argv, bool keys) {
    const double started = std::atof(argv[3]);
    return qb::run(argc, argv, [&](qb::Store& store) {
        qb::Manager manager(store);
        PaintWatch watch(manager.list_view());
        const double painted = show_until_painted(manager, watch);
        std::printf("startup %.1f\nstartup_cpu %.1f\n", painted - started, cpu_ms());
        std::fflush(stdout);
        // Let the list finish what it does in the background before typing.
        settle(watch, 400, keys ? 30000 : 120000);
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

// Starts this program as a child in mode, with the notes under home; its standard output is
// the returned pipe end. The child times its start from started.
struct Child {
    pid_t pid = -1;
    int out = -1;
    double started = 0;
};
Child start_child(const char* self, const QString& home, const char* mode) {
    Child c;
    int out[2];
    if (pipe(out) != 0) return c;
    c.started = now_ms();
    c.pid = fork();
    if (c.pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        setenv("XDG_DATA_HOME", home.toLocal8Bit().constData(), 1);
        if (!getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", home.toLocal8Bit().constData(), 1);
        const std::string when = std::to_string(c.started);
        execl(self, self, "--child", mode, when.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    c.out = out[0];
    return c;
}

std::map<std::string, double> run_child(const char* self, const QString& home, bool keys) {
    const Child child = start_child(self, home, keys ? "keys" : "start");
    if (child.pid < 0) return {};
    const pid_t pid = child.pid;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(child.out, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(child.out);
    int status = 0;
    waitpid(pid, &status, 0);
    std::map<std::string, double> figures;
    std::istringstream lines(text);
    std::string name;
    double value;
    while (lines >> name >> value) figures[name] = value;
    return figures;
}

// The first start on a database: the time from the start of the process until it has used
// less than QUIET_CPU of CPU in every QUIET_WINDOW since (its background work is over), the CPU
// it used until then, and the longest lateness of the GUI thread after the paint.
struct FirstStart {
    double startup = -1;
    double quiet = -1;  // -1: still busy at the limit
    double cpu = -1;
    double block = -1;
};
constexpr double QUIET_WINDOW = 1000;  // ms
constexpr double QUIET_CPU = 50;       // ms of CPU in that window: the timer above costs a few
constexpr double FIRST_LIMIT = 240000;  // ms

FirstStart run_first(const char* self, const QString& home, double limit_ms) {
    FirstStart f;
    const Child child = start_child(self, home, "first");
    if (child.pid < 0) return f;
    const pid_t pid = child.pid;
    const double started = child.started;
    fcntl(child.out, F_SETFL, O_NONBLOCK);
    struct Sample {
        double at;
        long long ns;
    };
    std::vector<Sample> samples;
    std::string text;
    bool open = true;
    while (now_ms() - started < limit_ms) {
        pollfd p{child.out, POLLIN, 0};
        if (open && poll(&p, 1, 50) > 0) {
            char buffer[4096];
            const ssize_t n = read(child.out, buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
            if (n == 0) open = false;
        } else if (!open) {
            usleep(50000);
        }
        const long long ns = qb::bench::cpu_ns(pid);
        if (ns < 0) break;  // ended on its own
        const double at = now_ms();
        // Quiet counts from the paint on: the start-up itself is timed apart.
        if (text.find("startup ") == std::string::npos) continue;
        if (!samples.empty() && at - samples.back().at < 45) continue;
        samples.push_back({at, ns});
        // The newest sample that is a whole window old: quiet if the window since cost little.
        const auto from = std::find_if(samples.rbegin(), samples.rend(),
                                       [&](const Sample& s) { return at - s.at >= QUIET_WINDOW; });
        if (from != samples.rend() && static_cast<double>(ns - from->ns) / 1e6 < QUIET_CPU) {
            f.quiet = from->at - started;
            f.cpu = static_cast<double>(from->ns) / 1e6;
            break;
        }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(child.out);
    std::istringstream lines(text);
    std::string name;
    double value;
    while (lines >> name >> value) {
        if (name == "startup") f.startup = value;
        if (name == "block") f.block = std::max(f.block, value);
    }
    return f;
}

struct Series {
    std::vector<double> values;
    void add(double v) {
        if (v >= 0) values.push_back(v);
    }
    double median() const {
        if (values.empty()) return -1;
        auto v = values;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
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
    if (argc > 3 && std::strcmp(argv[1], "--child") == 0)
        return std::strcmp(argv[2], "first") == 0 ? first_child(argc, argv)
                                                  : child(argc, argv, std::strcmp(argv[2], "keys") == 0);

    QApplication app(argc, argv);  // for making the html
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty()) counts = {10, 1000, 10000, 50000};

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("notes list, real start-up in a child process on %s; load average %.2f %.2f %.2f\n",
                offscreen ? "the offscreen platform (no DISPLAY)" : "the X server",
                load[0], load[1], load[2]);
    struct Size {
        int count;
        std::string label;
        std::unique_ptr<QTemporaryDir> home;
        QString db;
        std::size_t bytes = 0;
        FirstStart first;
        Series startup, letter, clear, word, refresh, rss, startup_cpu, letter_cpu, word_cpu;
    };
    std::vector<Size> sizes;
    for (int count : counts) {
        Size z;
        z.count = count;
        z.label = QLocale(QLocale::English).toString(count).toStdString() + " notes";
        z.home = std::make_unique<QTemporaryDir>();
        const QString folder = QDir(z.home->path()).filePath(QStringLiteral("LocalQuillbox/Local Quillbox"));
        QDir().mkpath(folder);
        z.db = QDir(folder).filePath(QStringLiteral("notes.sqlite3"));
        z.bytes = fill(z.db, count);

        // The first start on these notes: their texts are not kept yet.
        z.first = run_first(argv[0], z.home->path(), FIRST_LIMIT);
        std::printf("%s (%zu bytes of html each), first start: until the list is painted %.0f ms; ", z.label.c_str(),
                    z.bytes, z.first.startup);
        if (z.first.quiet >= 0)
            std::printf("CPU quiet after %.0f ms, having used %.0f ms of CPU (%.3f ms a note); ", z.first.quiet,
                        z.first.cpu, z.first.cpu / count);
        else
            std::printf("still busy after %.0f s; ", FIRST_LIMIT / 1000);
        std::printf("longest GUI block after the paint %.1f ms; texts kept: %s (load %s)\n", z.first.block,
                    kept_texts(z.db).c_str(), qb::bench::load_average().c_str());
        std::fflush(stdout);
        sizes.push_back(std::move(z));
    }

    for (int r = 0; r < runs; ++r)
        for (Size& z : sizes) {
            auto f = run_child(argv[0], z.home->path(), true);
            z.startup.add(f.count("startup") ? f["startup"] : -1);
            z.letter.add(f.count("letter") ? f["letter"] : -1);
            z.clear.add(f.count("clear") ? f["clear"] : -1);
            z.word.add(f.count("word") ? f["word"] : -1);
            z.refresh.add(f.count("refresh") ? f["refresh"] : -1);
            z.rss.add(f.count("rss") ? f["rss"] / 1024.0 : -1);
            z.startup_cpu.add(f.count("startup_cpu") ? f["startup_cpu"] : -1);
            z.letter_cpu.add(f.count("letter_cpu") ? f["letter_cpu"] : -1);
            z.word_cpu.add(f.count("word_cpu") ? f["word_cpu"] : -1);
        }

    for (Size& z : sizes) {
        const char* label = z.label.c_str();
        std::printf("%s: start-up until the list is painted: %s\n", label, z.startup.text().c_str());
        std::printf("%s: CPU time of the process until then: %s\n", label, z.startup_cpu.text().c_str());
        std::printf("%s: keystroke \"e\" until the list is painted: %s\n", label, z.letter.text().c_str());
        std::printf("%s: CPU time of it: %s\n", label, z.letter_cpu.text().c_str());
        std::printf("%s: backspace to every note until painted: %s\n", label, z.clear.text().c_str());
        std::printf("%s: \"meeting\" typed at once until painted: %s\n", label, z.word.text().c_str());
        std::printf("%s: CPU time of it: %s\n", label, z.word_cpu.text().c_str());
        std::printf("%s: refresh (as after a note save) until painted: %s\n", label, z.refresh.text().c_str());
        std::printf("%s: peak resident memory: %s\n", label, z.rss.text("MiB").c_str());
    }

    // How each cost grows with the notes: per note it should fall or stay flat.
    std::printf("growth | notes | start-up ms | per 1,000 notes | keystroke \"e\" ms | \"meeting\" ms | first start: "
                "CPU until quiet ms | CPU per note ms | peak MiB\n");
    for (Size& z : sizes) {
        const double k = z.count / 1000.0;
        std::printf("growth | %d | %.0f | %.1f | %.0f | %.0f | %.0f | %.3f | %.0f\n", z.count, z.startup.median(),
                    z.startup.median() / k, z.letter.median(), z.word.median(), z.first.cpu,
                    z.first.cpu / z.count, z.rss.median());
    }

    auto find = [&](int count) -> Size* {
        for (Size& z : sizes)
            if (z.count == count) return &z;
        return nullptr;
    };
    char text[160];
    if (Size *small = find(10), *large = find(10000); small && large && small->startup.median() > 0) {
        const double ratio = large->startup.median() / small->startup.median();
        std::snprintf(text, sizeof text, "%.2f x (%.0f / %.0f ms)", ratio, large->startup.median(),
                      small->startup.median());
        qb::bench::print_aim("start-up until painted, 10,000 notes over 10 notes (medians, turn by turn)", text,
                             "at most 1.25 x", ratio <= 1.25);
    }
    if (Size* large = find(10000)) {
        std::snprintf(text, sizeof text, "%.0f ms", large->startup.median());
        qb::bench::print_aim("start-up until painted, 10,000 notes", text, "under 1 s", large->startup.median() < 1000);
        std::snprintf(text, sizeof text, "%.0f ms", large->letter.median());
        qb::bench::print_aim("search keystroke until painted, 10,000 notes", text, "under 100 ms",
                             large->letter.median() < 100);
        std::snprintf(text, sizeof text, "%.0f MiB", large->rss.median());
        qb::bench::print_aim("peak resident memory, 10,000 notes", text, "under 150 MiB", large->rss.median() < 150);
    }
    if (Size* small = find(1000)) {
        std::snprintf(text, sizeof text, "%.0f ms", small->startup.median());
        qb::bench::print_aim("start-up until painted, 1,000 notes", text, "under 0.3 s", small->startup.median() < 300);
    }
    for (auto [count, limit] : {std::pair{10000, 3000.0}, std::pair{50000, 15000.0}}) {
        Size* z = find(count);
        if (!z) continue;
        if (z->first.quiet >= 0)
            std::snprintf(text, sizeof text, "%.1f s", z->first.quiet / 1000);
        else
            std::snprintf(text, sizeof text, "still busy after %.0f s", FIRST_LIMIT / 1000);
        qb::bench::print_aim("texts not kept yet: CPU quiet after the start, " + z->label, text,
                             "within " + std::to_string(static_cast<int>(limit / 1000)) + " s",
                             z->first.quiet >= 0 && z->first.quiet <= limit);
        std::snprintf(text, sizeof text, "%.1f ms", z->first.block);
        qb::bench::print_aim("texts not kept yet: longest GUI block after the paint, " + z->label, text,
                             "at most 16 ms", z->first.block >= 0 && z->first.block <= 16);
    }
    if (Size *small = find(1000), *large = find(50000); small && large && small->first.cpu > 0 && large->first.cpu > 0) {
        const double a = small->first.cpu / small->count, b = large->first.cpu / large->count;
        std::snprintf(text, sizeof text, "%.3f ms at 1,000, %.3f ms at 50,000 (%.2f x)", a, b, b / a);
        // Flat: within a fifth of the cost at 1,000, whose fixed start-up cost weighs more per note.
        qb::bench::print_aim("texts not kept yet: CPU per note from 1,000 to 50,000 notes", text, "flat (at most 1.2 x)",
                             b <= a * 1.2);
    }
    std::fflush(stdout);
    return 0;
}
