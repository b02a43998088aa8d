// Peak memory of a running QuillboxServer while two peers that are not paired each send a
// body of MAX_BODY bytes at the same moment. One fresh server per shape and path, so that
// each peak (VmHWM from /proc) belongs to one case. Everything goes over 127.0.0.1.
//
//   hostile_bodies [--server PATH]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "support/proc.h"
#include "support/server_run.h"
#include "tls.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qb::bench::load_average;

// The server's peak resident memory so far, in KiB.
long peak_kib(pid_t pid) { return qb::bench::status_kib(pid, "VmHWM"); }

// Fills the middle of a body so that the whole is exactly size bytes.
std::string repeat(const std::string& open, const std::string& unit, const std::string& close, std::size_t size) {
    // Needs open and close to fit in size. Units are added while one more still leaves room for
    // close, then spaces pad any shortfall: open {"x":" (6 bytes), unit a, close "} (2), size 10
    // gives {"x":"aa"} with no padding.
    std::string text = open;
    text.reserve(size);
    while (text.size() + unit.size() + close.size() <= size) text += unit;
    text += close;
    text.append(size - text.size(), ' ');
    return text;
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
};

// Each shape fills exactly the size it is given; the nested arrays use size / 2 brackets of each
// kind, one byte short when size is odd.
const Shape SHAPES[] = {
    {"arrays nested 16 million deep",
     [](std::size_t size) { return std::string(size / 2, '[') + std::string(size / 2, ']'); }},
    {"objects nested 5 million deep",
     [](std::size_t size) {
         // Each level costs six bytes, five to open it and one to close it, around the two of the
         // innermost {}; size 20 gives 3 levels: 15 + 2 + 3 bytes.
         const std::size_t levels = (size - 2) / 6;
         std::string text;
         text.reserve(size);
         for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
         text += "{}";
         text.append(levels, '}');
         text.append(size - text.size(), ' ');
         return text;
     }},
    {"flat array of zeros", [](std::size_t size) { return repeat("{\"changes\":[0", ",0", "]}", size); }},
    {"array of empty arrays", [](std::size_t size) { return repeat("{\"x\":[[]", ",[]", "]}", size); }},
    {"array of empty objects", [](std::size_t size) { return repeat("{\"x\":[{}", ",{}", "]}", size); }},
    {"one long string", [](std::size_t size) { return repeat("{\"x\":\"", "a", "\"}", size); }},
    {"millions of members",
     [](std::size_t size) {
         std::string text = "{\"k0\":0";
         text.reserve(size);
         for (std::size_t i = 1;; ++i) {
             std::string member = ",\"k" + std::to_string(i) + "\":0";
             // The 1 keeps room for the closing brace.
             if (text.size() + member.size() + 1 > size) break;
             text += member;
         }
         text += "}";
         text.append(size - text.size(), ' ');
         return text;
     }},
};

// A fresh server on a data folder of its own, or none when it cannot start.
std::optional<qb::bench::ServerRun> start(const std::string& program, const fs::path& folder) {
    // Whatever an earlier case left in the folder is removed, so each server starts empty.
    fs::remove_all(folder);
    fs::create_directories(folder);
    try {
        return std::make_optional<qb::bench::ServerRun>(program, folder);
    } catch (const std::exception&) {
        // A server that fails to start surfaces here as an exception from ServerRun's constructor.
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = QUILLBOX_BIN_DIR "/server/QuillboxServer";
    // The last --server given wins; one at the very end, without a value, is ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--server") program = argv[i + 1];
    std::printf("server: %s\nload average before: %s\n", program.c_str(), load_average().c_str());
    std::printf("two concurrent bodies of %zu bytes from peers that are not paired\n", qb::server::MAX_BODY);
    std::printf("%-32s %-10s %-10s %s\n", "shape", "path", "statuses", "server peak RSS");
    long worst = 0;
    const fs::path folder = fs::temp_directory_path() / ("quillbox-hostile-" + std::to_string(::getpid()));
    for (const Shape& shape : SHAPES) {
        // Built once per shape and sent unchanged to both paths by both peers.
        const std::string body = shape.make(qb::server::MAX_BODY);
        for (const char* path : {"/sync", "/pair"}) {
            // A fresh process per case, since its peak would otherwise carry over from earlier
            // cases.
            auto server = start(program, folder);
            if (!server) {
                std::cerr << "cannot start " << program << "\n";
                return 1;
            }
            // The peak before any body arrives, printed beside the case's peak as a baseline.
            const long idle = peak_kib(server->pid());
            int statuses[2] = {0, 0};
            std::vector<std::thread> peers;
            for (int i = 0; i < 2; ++i)
                peers.emplace_back([&, i] {
                    try {
                        statuses[i] = qb::tls::https_request("127.0.0.1", server->port(), "POST", path,
                                                             {{"Content-Type", "application/json"}}, body, 120s,
                                                             [](const std::string&) { return true; })
                                          .status;
                    } catch (const std::exception& e) {
                        // -1 marks a request that threw instead of returning a status.
                        statuses[i] = -1;
                    }
                });
            for (auto& t : peers) t.join();
            // Read only after both requests have finished.
            const long peak = peak_kib(server->pid());
            worst = std::max(worst, peak);
            std::printf("%-32s %-10s %d/%-7d %ld MiB (idle %ld MiB)\n", shape.name, path, statuses[0], statuses[1],
                        peak / 1024, idle / 1024);
            std::fflush(stdout);
            // Destroys the ServerRun before its data folder is removed.
            server.reset();
            std::error_code ec;
            // The error_code form keeps a failed removal from throwing.
            fs::remove_all(folder, ec);
        }
    }
    std::printf("highest peak: %ld MiB\nload average after: %s\n", worst / 1024, load_average().c_str());
    return 0;
}
