// Times a first sync of NOTES notes of about 1 KB each from one computer to a sync server
// on the loopback address, and their download on a second computer: collecting the
// changes, the request, and taking in the answer, each on its own.
//
//   sync_bench [notes...]       (default 10000; several sizes print how the cost grows)

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>

#include <QString>

#include "client.h"
#include "store.h"
#include "support/bench_notes.h"
#include "support/proc.h"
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
    nlohmann::json answer = client.sync(since, out.changes);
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

// One first sync up and one down of notes notes, each on a server of its own.
bool run(int notes, Figures& up, Figures& down) {
    Folder dir;
    qb::bench::LocalSyncServer server(dir.path / "server");
    qb::Store first(QString::fromStdString((dir.path / "first" / "notes.sqlite3").string()));
    qb::Store second(QString::fromStdString((dir.path / "second" / "notes.sqlite3").string()));
    fill(first, notes, 1);
    auto a = server.pair(first, "first");
    auto b = server.pair(second, "second");

    std::printf("%d notes of %zu bytes of html, server on %s:%u (load %s)\n", notes, note_html(0).size(),
                server.address().host.c_str(), server.address().port, qb::bench::load_average().c_str());
    up = sync_once(first, a);
    print("upload (first sync of the first computer)", up);
    down = sync_once(second, b);
    print("download (first sync of the second computer)", down);
    const bool ok = up.sent == static_cast<std::size_t>(notes) && down.received == static_cast<std::size_t>(notes) &&
                    second.rows().size() == static_cast<std::size_t>(notes) && first.outgoing().changes.empty();
    if (!ok) std::fprintf(stderr, "the two computers do not hold the same notes\n");
    return ok;
}

double total(const Figures& f) { return f.outgoing.wall + f.request.wall + f.apply.wall; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
    if (sizes.empty()) sizes = {10000};
    bool ok = true;
    std::vector<std::pair<Figures, Figures>> figures;
    for (int notes : sizes) {
        Figures up{}, down{};
        ok = run(notes, up, down) && ok;
        figures.emplace_back(up, down);
    }
    // How the cost grows with the notes: per note it should fall or stay flat.
    std::printf("growth | notes | upload ms | per 1,000 notes | download ms | per 1,000 notes\n");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const double k = sizes[i] / 1000.0;
        const double u = total(figures[i].first), d = total(figures[i].second);
        std::printf("growth | %d | %.0f | %.1f | %.0f | %.1f\n", sizes[i], u, u / k, d, d / k);
        if (sizes[i] != 10000) continue;
        char text[64];
        std::snprintf(text, sizeof text, "%.0f ms", u);
        qb::bench::print_aim("first sync of 10,000 notes of 1 KB on loopback, upload", text, "under 1 s", u < 1000);
        std::snprintf(text, sizeof text, "%.0f ms", d);
        qb::bench::print_aim("first sync of 10,000 notes of 1 KB on loopback, download", text, "under 0.7 s", d < 700);
    }
    return ok ? 0 : 1;
}
