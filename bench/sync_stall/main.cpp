// The longest stall of the notes list window's event loop (the largest lateness of a 10 ms
// timer) while a background sync uploads NOTES notes of about 1 KB, while another computer
// takes in their download, and while a hundred of them change; and the time of the two
// parts of a sync that run on the GUI thread (prepare_sync and take_sync).
//
//   sync_stall_bench [notes]       (default 10000; a Release build, on a quiet machine)
//
// The server runs in this process on a free loopback port.

#include <QApplication>
#include <QListView>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "dialogs.h"
#include "manager.h"
#include "store.h"
#include "support/bench_notes.h"
#include "support/proc.h"
#include "support/sync_server.h"

namespace {

using namespace std::chrono_literals;

using qb::bench::Folder;
using qb::bench::fill;
using qb::bench::note_html;

constexpr qb::SyncTimes QUIET{3600s, 3600s, 3600s};

double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// CPU time of the calling thread: what the GUI thread itself spent, however busy the machine is.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The largest lateness of a 10 ms timer while one background run of the window goes on, and
// the most CPU time the GUI thread spent between two ticks: on a shared machine the lateness
// also holds the time the thread waited for a core, the CPU time only its own work.
struct Stall {
    double late, busy;
};
Stall stall_during_sync(qb::Manager& m) {
    QElapsedTimer clock;
    double last = 0, worst = 0, last_cpu = thread_cpu_ms(), busy = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double now = ms(clock), cpu = thread_cpu_ms();
        worst = std::max(worst, now - last - 10.0);
        busy = std::max(busy, cpu - last_cpu);
        last = now;
        last_cpu = cpu;
    });
    clock.start();
    tick.start();
    // Let the meter settle, then start the run from the event loop as the timer would.
    bool started = false;
    QTimer::singleShot(50, &m, [&] {
        m.session().sync_now();
        started = true;
    });
    // Until the list has taken in the notes too: their texts may come from the workers first.
    while (!started || m.session().syncing() || m.taking_in())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    // A few more ticks after the answer was taken in.
    const qint64 end = clock.elapsed() + 50;
    while (clock.elapsed() < end) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    if (m.session().problem()) std::fprintf(stderr, "sync problem: %s\n", qPrintable(*m.session().problem()));
    return {worst, busy};
}

// prepare_sync and take_sync of one run, timed apart; the request runs on a thread of its own.
struct Parts {
    double prepare, take, listed;  // listed: until the list took the notes in, after take_sync
};
Parts timed_sync(qb::Manager& m) {
    QElapsedTimer t;
    t.start();
    qb::PreparedSync p = m.session().prepare_sync();
    const double prepare = ms(t);
    qb::sync::Client client = m.session().client();
    nlohmann::json answer;
    std::thread request([&] { answer = client.sync(p.since, p.changes); });
    request.join();
    t.restart();
    m.session().take_sync(p.marks, answer);
    const double take = ms(t);
    while (m.taking_in()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return {prepare, take, ms(t) - take};
}

QSet<QString> change(qb::Store& store, int count, const char* word) {
    QSet<QString> ids;
    int i = 0;
    for (const qb::NoteRow& row : store.rows()) {
        if (i >= count) break;
        store.update(row.id, {{"html", QString::fromStdString(note_html(i++, word))}});
        ids.insert(row.id);
    }
    return ids;
}

double load() {
    double avg[1] = {0};
    return getloadavg(avg, 1) == 1 ? avg[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int changed = std::min(notes, 100);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    Folder dir;
    qb::bench::LocalSyncServer server(dir.path / "server");

    auto path = [&](const char* name) { return QString::fromStdString((dir.path / name / "notes.sqlite3").string()); };
    bool ok = true;
    {
        qb::Store up(path("up")), down(path("down")), timed_up(path("timed-up")), timed_down(path("timed-down"));
        fill(up, notes);
        fill(timed_up, notes);
        // A note of their own each, so that no window makes a first empty note.
        fill(down, 1);
        fill(timed_down, 1);
        server.pair(up, "up");
        server.pair(down, "down");

        std::printf("%d notes of %zu bytes of html; load average %.2f at the start\n", notes, note_html(0).size(),
                    load());
        qb::Manager up_window(up, QUIET), down_window(down, QUIET);
        up_window.show();
        down_window.show();

        const auto print = [](const std::string& what, Stall s) {
            std::printf("longest stall, %-32s %8.1f ms; GUI thread busy at most %6.1f ms at a time  (load %.2f)\n",
                        (what + ":").c_str(), s.late, s.busy, load());
        };
        const std::string all = std::to_string(notes) + " notes", some = std::to_string(changed) + " changed notes";
        const Stall upload = stall_during_sync(up_window);
        print("upload of " + all, upload);
        const Stall download = stall_during_sync(down_window);
        print("download of " + all, download);

        // Written as the note windows' saves would, which update the list as they go.
        up_window.update_notes(change(up, changed, "changed"));
        const Stall small_up = stall_during_sync(up_window);
        print("upload of " + some, small_up);
        const Stall small_down = stall_during_sync(down_window);
        print("download of " + some, small_down);
        char text[96];
        for (auto [what, s] : {std::pair{"upload", upload}, std::pair{"download", download}}) {
            std::snprintf(text, sizeof text, "%.1f ms (GUI thread busy at most %.1f ms)", s.late, s.busy);
            qb::bench::print_aim("longest GUI stall, first sync of " + all + ", " + what, text, "under 50 ms",
                                 s.late < 50);
        }
        for (auto [what, s] : {std::pair{"upload", small_up}, std::pair{"download", small_down}}) {
            std::snprintf(text, sizeof text, "%.1f ms (GUI thread busy at most %.1f ms)", s.late, s.busy);
            qb::bench::print_aim("longest GUI stall, " + some + " of " + all + " taken in, " + what, text,
                                 "under 16 ms (one frame)", s.late < 16);
        }
        ok = !up_window.session().problem() && !down_window.session().problem() &&
             down.rows().size() == static_cast<std::size_t>(notes + 1) && up.outgoing().changes.empty();

        // The GUI thread's parts alone, on two more computers.
        server.pair(timed_up, "timed-up");
        server.pair(timed_down, "timed-down");
        qb::Manager timed_up_window(timed_up, QUIET), timed_down_window(timed_down, QUIET);
        const Parts u = timed_sync(timed_up_window);
        std::printf("upload of %d:   prepare_sync %8.1f ms, take_sync %8.1f ms, together %8.1f ms  (load %.2f)\n",
                    notes, u.prepare, u.take, u.prepare + u.take, load());
        const Parts d = timed_sync(timed_down_window);
        std::printf("download of %d: prepare_sync %8.1f ms, take_sync %8.1f ms, together %8.1f ms  (load %.2f)\n",
                    notes, d.prepare, d.take, d.prepare + d.take, load());
        QElapsedTimer t;
        t.start();
        timed_down_window.refresh();
        std::printf("of which at most the list refresh (again, previews cached): %8.1f ms\n", ms(t));
        // A hundred changed notes taken in by a list of all of them, and the lay-out of the list
        // that follows; in CPU time of this thread too. The event loop runs while the workers
        // derive the notes' texts, so the list's background work meanwhile is counted with it.
        timed_up_window.update_notes(change(timed_up, changed, "again"));
        (void)timed_sync(timed_up_window);
        double cpu = thread_cpu_ms();
        const Parts c = timed_sync(timed_down_window);
        const double take_cpu = thread_cpu_ms() - cpu;
        cpu = thread_cpu_ms();
        t.restart();
        timed_down_window.list_view()->doItemsLayout();
        std::printf("download of %d changed notes at %d: take_sync %8.1f ms, the list took them in %6.1f ms later (CPU of "
                    "both, prepare_sync and the list's background work meanwhile %6.1f ms), the list's lay-out after it %8.1f ms (CPU %6.1f ms)  (load %.2f)\n",
                    changed, notes, c.take, c.listed, take_cpu, ms(t), thread_cpu_ms() - cpu, load());
        // Where the time of take_sync goes, step by step, on one more download.
        qb::Store probe(path("probe"));
        fill(probe, 1);
        server.pair(probe, "probe");
        qb::Manager probe_window(probe, QUIET);
        qb::PreparedSync p = probe_window.session().prepare_sync();
        nlohmann::json answer = probe_window.session().client().sync(p.since, p.changes);
        t.restart();
        const QSet<QString> ids = probe.apply_sync(p.marks, answer);
        const double apply = ms(t);
        t.restart();
        probe_window.refresh();
        const double refresh = ms(t);
        t.restart();
        for (const QString& id : ids) (void)probe.row(id);
        const double rows = ms(t);
        std::printf("download of %d, step by step: apply_sync %8.1f ms, list refresh %8.1f ms; reading all %lld changed "
                    "rows one by one (which take_sync does not) would cost %8.1f ms\n",
                    notes, apply, refresh, static_cast<long long>(ids.size()), rows);
    }
    if (!ok) std::fprintf(stderr, "the computers do not hold the same notes\n");
    return ok ? 0 : 1;
}
