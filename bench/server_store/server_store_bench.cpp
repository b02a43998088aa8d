// Server-side cost of the two heaviest sync requests, measured through Handler::handle
// (credentials check, body reading, store transaction with its disk sync, answer writing):
//   upload:   one /sync carrying 1,000 changes of about 1 KB each;
//   download: a since=0 /sync on a server holding 10,000 notes of about 1 KB each;
//   many small: one /sync carrying 100,000 tiny changes (a body near the 32 MiB limit's
//   worst case in number of records), once.
// Usage: bench_server_store [rounds]   (each figure is over that many rounds; default 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context.h"
#include "handler.h"
#include "random.h"
#include "server_store.h"

using namespace qb::server;
using Timer = std::chrono::steady_clock;

namespace {

std::string html_of_1kb(int n) {
    std::string html = "<p>Note " + std::to_string(n) + " \xc3\xa9 ";
    while (html.size() < 1020) html += "lorem ipsum dolor sit amet ";
    html.resize(1020);
    return html + "</p>";
}

struct Fixture {
    std::filesystem::path dir;
    ServerStore* store = nullptr;
    ServerContext ctx;
    std::string auth;

    Fixture() {
        dir = std::filesystem::temp_directory_path() / ("quillbox-bench-" + qb::new_uuid());
        store = new ServerStore(dir);
        ctx.store = store;
        auto pairing = store->pair(store->new_code(), "Bench");
        auth = "Bearer " + pairing->device_id + ":" + pairing->device_key;
    }
    ~Fixture() {
        delete store;
        std::filesystem::remove_all(dir);
    }

    qb::http::Response post_sync(const std::string& body) {
        qb::http::Request req;
        req.method = "POST";
        req.target = "/sync";
        req.version = "HTTP/1.1";
        req.headers = {{"Authorization", auth}};
        req.body = body;
        Handler handler(ctx);
        // A large answer comes in pieces as it is sent: time all of it.
        auto response = handler.handle(req, "127.0.0.1");
        response.bytes = qb::http::whole_answer(response);
        response.rest.reset();
        return response;
    }
};

std::string sync_body(std::int64_t since, int changes, int first, bool small = false) {
    nlohmann::json body = {{"since", since}, {"changes", nlohmann::json::array()}};
    for (int i = 0; i < changes; ++i) {
        body["changes"].push_back({{"id", qb::new_uuid()},
                                   {"html", small ? std::string("<p>x</p>") : html_of_1kb(first + i)},
                                   {"color", "Yellow"},
                                   {"pinned", 0},
                                   {"modified", "2024-05-01 10:00:00"},
                                   {"deleted", 0},
                                   {"base_rev", 0}});
    }
    return body.dump();
}

double seconds(Timer::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the calling thread: handle() does all its work on it. On a shared machine
// the wall time also holds the waits for the processor and for the disk sync.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Lap {
    Timer::time_point wall = Timer::now();
    double cpu = cpu_seconds();
    std::pair<double, double> done() const { return {seconds(Timer::now() - wall), cpu_seconds() - cpu}; }
};

void report(const char* what, std::vector<std::pair<double, double>> times, std::size_t bytes_in,
            std::size_t bytes_out) {
    std::vector<double> wall, cpu;
    for (auto [w, c] : times) wall.push_back(w), cpu.push_back(c);
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%-42s wall min %7.1f median %7.1f max %7.1f ms | cpu min %7.1f median %7.1f ms", what,
                wall.front() * 1e3, wall[wall.size() / 2] * 1e3, wall.back() * 1e3, cpu.front() * 1e3,
                cpu[cpu.size() / 2] * 1e3);
    if (bytes_in || bytes_out) std::printf("  (request %zu B, answer %zu B)", bytes_in, bytes_out);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    {
        std::vector<std::pair<double, double>> times;
        std::size_t in = 0, out = 0;
        for (int r = 0; r < rounds; ++r) {
            Fixture f;
            f.post_sync(sync_body(0, 100, 0));  // a server that already holds some notes
            std::string body = sync_body(100, 1000, 100);
            Lap lap;
            auto response = f.post_sync(body);
            times.push_back(lap.done());
            if (response.bytes.compare(0, 15, "HTTP/1.0 200 OK") != 0) {
                std::fprintf(stderr, "upload failed: %.200s\n", response.bytes.c_str());
                return 1;
            }
            in = body.size();
            out = response.bytes.size();
        }
        report("upload: 1,000 changes of 1 KB in one /sync", times, in, out);
    }

    {
        Fixture f;
        std::string body = sync_body(0, 100000, 0, true);
        Lap lap;
        auto response = f.post_sync(body);
        auto t = lap.done();
        if (response.bytes.compare(0, 15, "HTTP/1.0 200 OK") != 0) {
            std::fprintf(stderr, "many small changes failed\n");
            return 1;
        }
        report("many small: 100,000 changes in one /sync", {t}, body.size(), response.bytes.size());
    }

    {
        Fixture f;
        for (int batch = 0; batch < 10; ++batch) f.post_sync(sync_body(0, 1000, batch * 1000));
        const std::string body = R"({"since": 0, "changes": []})";
        std::vector<std::pair<double, double>> handle_times, store_times;
        std::size_t out = 0;
        for (int r = 0; r < rounds; ++r) {
            Lap lap;
            auto response = f.post_sync(body);
            handle_times.push_back(lap.done());
            out = response.bytes.size();
            if (response.bytes.compare(0, 15, "HTTP/1.0 200 OK") != 0) {
                std::fprintf(stderr, "download failed\n");
                return 1;
            }
            Lap store_lap;
            auto answer = f.store->sync(0, {});
            store_times.push_back(store_lap.done());
            if (answer.notes.size() != 10000) {
                std::fprintf(stderr, "download carried %zu notes\n", answer.notes.size());
                return 1;
            }
        }
        report("download: since=0 of 10,000 notes of 1 KB", handle_times, body.size(), out);
        report("  of which ServerStore::sync alone", store_times, 0, 0);
    }
    return 0;
}
