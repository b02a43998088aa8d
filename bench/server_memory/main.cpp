// Peak memory of a running QuillboxServer: once idle after start and pairing, and again after
// rounds of concurrent syncs from many paired computers. Reads the server process's peak
// resident set (VmHWM) from /proc. Everything goes over 127.0.0.1.
//
//   server_memory [--clients 16] [--rounds 20] [--changes 20] [--html 2000] [--server PATH]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "datafolder.h"
#include "random.h"
#include "server_store.h"
#include "tls.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Memory {
    long hwm_kb = 0;
    long rss_kb = 0;
};

Memory memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    Memory m;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) m.hwm_kb = std::stol(line.substr(6));
        if (line.rfind("VmRSS:", 0) == 0) m.rss_kb = std::stol(line.substr(6));
    }
    return m;
}

struct Device {
    std::string id;
    std::string key;
};

qb::http::Answer post(std::uint16_t port, const std::string& path, const json& body, const Device* device) {
    qb::http::Headers headers = {{"Content-Type", "application/json"}};
    if (device) headers.emplace_back("Authorization", "Bearer " + device->id + ":" + device->key);
    return qb::tls::https_request("127.0.0.1", port, "POST", path, headers, body.dump(), 30s,
                                  [](const std::string&) { return true; });
}

json changes(int count, std::size_t html_bytes) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"id", qb::new_uuid()},
                        {"html", "<p>" + std::string(html_bytes, 'x') + "</p>"},
                        {"color", "Yellow"},
                        {"pinned", 0},
                        {"modified", "2024-05-01 12:00:00"},
                        {"deleted", 0},
                        {"base_rev", 0}});
    }
    return list;
}

int arg(int argc, char** argv, const std::string& name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return std::atoi(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = arg(argc, argv, "--clients", 16);
    const int rounds = arg(argc, argv, "--rounds", 20);
    const int per_sync = arg(argc, argv, "--changes", 20);
    const int html = arg(argc, argv, "--html", 2000);
    std::string server_path = QUILLBOX_BIN_DIR "/server/QuillboxServer";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--server") server_path = argv[i + 1];

    fs::path folder = fs::temp_directory_path() / ("quillbox-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::vector<std::string> codes;
    {
        qb::server::ServerStore store(folder);
        for (int i = 0; i < clients; ++i) codes.push_back(store.new_code());
    }

    std::string data = folder.string();
    std::vector<std::string> args = {server_path, "--data", data, "run", "--bind", "127.0.0.1", "--port", "0",
                                     "--no-announce"};
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ) != 0) {
        std::cerr << "cannot start " << server_path << "\n";
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);

    std::optional<std::pair<std::uint16_t, std::string>> control;
    for (int i = 0; i < 300 && !(control = qb::server::read_control(folder)); ++i) std::this_thread::sleep_for(20ms);
    if (!control) {
        std::cerr << "the server did not start\n";
        ::kill(pid, SIGKILL);
        return 1;
    }
    const std::uint16_t port = control->first;

    std::vector<Device> devices;
    for (int i = 0; i < clients; ++i) {
        auto answer = post(port, "/pair", {{"code", codes[i]}, {"name", "bench " + std::to_string(i)}}, nullptr);
        json body = json::parse(answer.body);
        devices.push_back({body.at("device"), body.at("key")});
    }
    std::this_thread::sleep_for(500ms);
    Memory idle = memory_of(pid);

    std::barrier start(clients);
    std::atomic<long> syncs{0}, failures{0};
    std::mutex failure_mutex;
    std::string first_failure;
    auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::int64_t since = 0;
            for (int r = 0; r < rounds; ++r) {
                json body = {{"since", since}, {"changes", changes(per_sync, static_cast<std::size_t>(html))}};
                start.arrive_and_wait();  // every client syncs at the same moment
                try {
                    auto answer = post(port, "/sync", body, &devices[c]);
                    if (answer.status != 200) throw std::runtime_error("status " + std::to_string(answer.status));
                    since = json::parse(answer.body).at("rev").get<std::int64_t>();
                    ++syncs;
                } catch (const std::exception& e) {
                    if (failures++ == 0) {
                        std::lock_guard lock(failure_mutex);
                        first_failure = e.what();
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    Memory busy = memory_of(pid);

    bool stopped = qb::server::stop(folder);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    fs::remove_all(folder, ec);

    std::printf("server: %s\n", server_path.c_str());
    std::printf("idle after start and %d pairings: peak RSS %ld KiB (RSS %ld KiB)\n", clients, idle.hwm_kb,
                idle.rss_kb);
    std::printf("%d concurrent clients x %d rounds, %d changes of %d html bytes per sync: %ld syncs, %ld failed, "
                "%.2f s\n",
                clients, rounds, per_sync, html, syncs.load(), failures.load(), seconds);
    if (failures) std::printf("first failure: %s\n", first_failure.c_str());
    std::printf("after the concurrent syncs: peak RSS %ld KiB (RSS %ld KiB)\n", busy.hwm_kb, busy.rss_kb);
    std::printf("stopped in order: %s, exit status %d\n", stopped ? "yes" : "no",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return failures.load() == 0 && stopped ? 0 : 1;
}
