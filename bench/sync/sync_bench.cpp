// Times a first sync of NOTES notes of about 1 KB each from one computer to a sync server
// on the loopback address, and their download on a second computer: collecting the
// changes, the request, and taking in the answer, each on its own.
//
//   sync_bench [notes]       (default 10000)

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QString>

#include "client.h"
#include "store.h"
#include "support/bench_notes.h"
#include "support/sync_server.h"

namespace {

using qb::bench::Folder;
using qb::bench::fill;
using qb::bench::note_html;

using Clock = std::chrono::steady_clock;

// Wall time, and the CPU time of the whole process (the server's threads included), which
// says more than wall time on a machine that is busy with other work.
struct Stopwatch {
    Clock::time_point wall = Clock::now();
    double cpu = cpu_ms();

    static double cpu_ms() {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }
    struct Lap {
        double wall, cpu;
    };
    Lap lap() const {
        return {std::chrono::duration<double, std::milli>(Clock::now() - wall).count(), cpu_ms() - cpu};
    }
};


struct Figures {
    Stopwatch::Lap outgoing, request, apply;
    std::size_t sent, received, changed;
};

Figures sync_once(qb::Store& store, qb::sync::Client& client) {
    Figures f{};
    Stopwatch t;
    qb::Store::Outgoing out = store.outgoing();
    f.outgoing = t.lap();
    f.sent = out.changes.size();
    std::int64_t since = store.setting("last_rev", QStringLiteral("0"))->toLongLong();

    t = Stopwatch();
    nlohmann::json answer = client.sync(since, std::move(out.changes));
    f.request = t.lap();
    f.received = answer["notes"].size();

    t = Stopwatch();
    f.changed = static_cast<std::size_t>(store.apply_sync(out.marks, answer).size());
    f.apply = t.lap();
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf("%s: sent %zu, received %zu, changed %zu\n", what, f.sent, f.received, f.changed);
    std::printf("  %-12s %9s %9s\n", "", "wall ms", "cpu ms");
    for (auto [name, lap] : {std::pair{"outgoing", f.outgoing}, std::pair{"request", f.request},
                             std::pair{"apply_sync", f.apply}})
        std::printf("  %-12s %9.1f %9.1f\n", name, lap.wall, lap.cpu);
    std::printf("  %-12s %9.1f %9.1f\n", "total", f.outgoing.wall + f.request.wall + f.apply.wall,
                f.outgoing.cpu + f.request.cpu + f.apply.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = argc > 1 ? std::atoi(argv[1]) : 10000;
    Folder dir;
    qb::bench::LocalSyncServer server(dir.path / "server");

    {
        qb::Store first(QString::fromStdString((dir.path / "first" / "notes.sqlite3").string()));
        qb::Store second(QString::fromStdString((dir.path / "second" / "notes.sqlite3").string()));
        fill(first, notes, 1);
        auto a = server.pair(first, "first");
        auto b = server.pair(second, "second");

        std::printf("%d notes of %zu bytes of html, server on %s:%u\n", notes, note_html(0).size(),
                    server.address().host.c_str(), server.address().port);
        Figures up = sync_once(first, a);
        print("upload (first sync of the first computer)", up);
        Figures down = sync_once(second, b);
        print("download (first sync of the second computer)", down);
        bool ok = up.sent == static_cast<std::size_t>(notes) && down.received == static_cast<std::size_t>(notes) &&
                  second.rows().size() == static_cast<std::size_t>(notes) && first.outgoing().changes.empty();
        if (!ok) std::fprintf(stderr, "the two computers do not hold the same notes\n");
        return ok ? 0 : 1;
    }
}
