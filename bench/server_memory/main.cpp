// Memory of a running QuillboxServer, read from /proc (VmHWM for the peak, VmRSS for what it
// holds), in the cases that cost a server memory:
//   - idle after start and pairing;
//   - one computer's first sync on 2,000 notes of 20 KiB (an answer of about 39 MiB), then 16
//     computers taking that answer at once, with the time each took;
//   - a burst: 16 computers x 5 rounds of syncs of 100 changes of 20 KiB each, then what the
//     server still holds one and three seconds later.
// Each case runs on a server process of its own; everything goes over 127.0.0.1. Prints the
// load average beside the figures, since other work on the machine changes them.
//
//   server_memory [--notes 2000] [--html 20480] [--clients 16] [--rounds 5] [--changes 100] [--server PATH]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "random.h"
#include "server_store.h"
#include "support/proc.h"
#include "support/server_run.h"
#include "tls.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using qb::bench::load_average;

// Kilobyte figures from the process's /proc status: the peak and the current resident size.
struct Memory {
    long hwm_kb = 0;
    long rss_kb = 0;
};

Memory memory_of(pid_t pid) { return {qb::bench::status_kib(pid, "VmHWM"), qb::bench::status_kib(pid, "VmRSS")}; }

// Starts the peak anew (Linux 4.0 and later): each case reports its own peak.
bool reset_peak(pid_t pid) {
    // Writing 5 to clear_refs resets the process's peak resident size to its current one.
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    // False when the file could not be opened or written; the peak then counts from the server's
    // start.
    return static_cast<bool>(out);
}

double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

struct Device {
    std::string id;
    std::string key;
};

// Without a device no Authorization header is sent, as for /pair, which runs before a device
// exists.
qb::http::Answer post(std::uint16_t port, const std::string& path, const std::string& body, const Device* device) {
    qb::http::Headers headers = {{"Content-Type", "application/json"}};
    if (device) headers.emplace_back("Authorization", "Bearer " + device->id + ":" + device->key);
    return qb::tls::https_request("127.0.0.1", port, "POST", path, headers, body, 120s,
                                  [](const std::string&) { return true; });
}

// count new notes, each with its own uuid and base_rev 0, whose html is html_bytes of x inside
// <p></p>: seven bytes more, so callers pass the wanted size minus 7.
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
    // Only a flag followed by a value is seen; the first match wins, and text that is not a number
    // gives 0.
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return std::atoi(argv[i + 1]);
    return fallback;
}

// Pairing codes made on the data folder before its server starts.
std::vector<std::string> new_codes(const fs::path& folder, int count) {
    // Codes are made through the store itself, before any server runs on the folder.
    qb::server::ServerStore store(folder);
    std::vector<std::string> codes;
    for (int i = 0; i < count; ++i) codes.push_back(store.new_code());
    return codes;
}

// A server process on a data folder, with paired devices.
class PairedServer {
public:
    // codes_ is declared before server_, so the codes exist in the folder before the server
    // process starts on it; reordering the members would break pairing.
    PairedServer(const std::string& program, const fs::path& folder, int devices)
        : codes_(new_codes(folder, devices)), server_(program, folder) {
        for (int i = 0; i < devices; ++i) {
            // Device i is paired with code i, so each code is used once.
            auto answer = post(port(), "/pair", json{{"code", codes_[i]}, {"name", "bench " + std::to_string(i)}}.dump(),
                               nullptr);
            json body = json::parse(answer.body);
            // at throws when the answer lacks device or key, as after a refused pairing, and that
            // ends the whole run through main's catch.
            devices_.push_back({body.at("device"), body.at("key")});
        }
    }
    std::uint16_t port() const { return server_.port(); }
    pid_t pid() const { return server_.pid(); }
    const Device& device(int i) const { return devices_[static_cast<std::size_t>(i)]; }

private:
    std::vector<std::string> codes_;
    qb::bench::ServerRun server_;
    std::vector<Device> devices_;
};

// The first sync of a computer that has nothing: every note comes back.
std::size_t first_sync(const PairedServer& s, int device) {
    // since 0 with no changes asks for every note the server has.
    auto a = post(s.port(), "/sync", R"({"since": 0, "changes": []})", &s.device(device));
    if (a.status != 200) throw std::runtime_error("status " + std::to_string(a.status));
    // The answer's size, which the concurrent syncs compare with the first one to catch a
    // different answer.
    return a.body.size();
}

}  // namespace

int main(int argc, char** argv) {
    const int notes = arg(argc, argv, "--notes", 2000);
    const int html = arg(argc, argv, "--html", 20480);
    const int clients = arg(argc, argv, "--clients", 16);
    const int rounds = arg(argc, argv, "--rounds", 5);
    const int per_sync = arg(argc, argv, "--changes", 100);
    std::string program = QUILLBOX_BIN_DIR "/server/QuillboxServer";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--server") program = argv[i + 1];

    // One folder per process id, holding both cases' data folders, removed at the end.
    const fs::path base = fs::temp_directory_path() / ("quillbox-bench-" + std::to_string(::getpid()));
    int failures = 0;
    try {
        // --- downloads -----------------------------------------------------------------
        const fs::path full = base / "downloads";
        {
            // The notes go in through the store before any server opens the folder, 200 per batch;
            // html - 7 plus <p></p> makes each note html bytes.
            qb::server::ServerStore store(full);
            for (int done = 0; done < notes;) {
                std::vector<qb::server::ChangeRecord> batch;
                for (; done < notes && batch.size() < 200; ++done)
                    batch.push_back({qb::new_uuid(), "<p>" + std::string(static_cast<std::size_t>(html) - 7, 'x') + "</p>",
                                     "Yellow", 0, "2024-05-01 12:00:00", 0, 0});
                store.sync(0, batch);
            }
        }
        {
            // One device per client, paired before any measurement.
            PairedServer s(program, full, clients);
            std::this_thread::sleep_for(500ms);
            Memory idle = memory_of(s.pid());
            std::printf("server memory: idle after start and %d pairings: RSS %.1f MiB, peak %.1f MiB (load %s)\n",
                        clients, mib(idle.rss_kb), mib(idle.hwm_kb), load_average().c_str());
            std::fflush(stdout);

            // The peak restarts here so that it belongs to the one first sync.
            const bool resettable = reset_peak(s.pid());
            auto t0 = Clock::now();
            const std::size_t answer = first_sync(s, 0);
            double one_s = std::chrono::duration<double>(Clock::now() - t0).count();
            Memory one = memory_of(s.pid());
            const double answer_mib = static_cast<double>(answer) / (1 << 20);
            // The ratio is peak minus idle RSS over the answer's size: a peak of 150 MiB, idle 30
            // MiB and an answer of 40 MiB give 3.00.
            std::printf("server memory: one first sync of %d notes of %d bytes (answer %.1f MiB) in %.2f s: peak %.1f MiB, "
                        "%.2f x the answer above idle (load %s)\n",
                        notes, html, answer_mib, one_s, mib(one.hwm_kb),
                        (mib(one.hwm_kb) - mib(idle.rss_kb)) / answer_mib, load_average().c_str());
            std::fflush(stdout);

            // Reset only when the first reset worked; otherwise the printed peak is marked as
            // since start.
            if (resettable) reset_peak(s.pid());
            std::vector<double> took(static_cast<std::size_t>(clients));
            std::atomic<int> failed{0};
            // Releases the clients' threads together, once all of them have arrived.
            std::barrier start(clients);
            t0 = Clock::now();
            std::vector<std::thread> threads;
            for (int c = 0; c < clients; ++c) {
                threads.emplace_back([&, c] {
                    start.arrive_and_wait();
                    // Each client's own time, from leaving the barrier to its answer, failed or
                    // not.
                    auto begin = Clock::now();
                    try {
                        // An answer of another size than the single sync's counts as a failure, as
                        // does any exception.
                        if (first_sync(s, c) != answer) ++failed;
                    } catch (const std::exception&) {
                        ++failed;
                    }
                    // Each thread writes only its own slot of took, read after join.
                    took[static_cast<std::size_t>(c)] = std::chrono::duration<double>(Clock::now() - begin).count();
                });
            }
            for (auto& t : threads) t.join();
            // Wall time from before the threads were made until the last one finished.
            double all_s = std::chrono::duration<double>(Clock::now() - t0).count();
            Memory many = memory_of(s.pid());
            double slowest = *std::max_element(took.begin(), took.end());
            double fastest = *std::min_element(took.begin(), took.end());
            std::printf("server memory: %d first syncs at once (%.0f MiB in all) in %.2f s, each %.2f-%.2f s: peak %.1f MiB%s, "
                        "%d failed (load %s)\n",
                        clients, answer_mib * clients, all_s, fastest, slowest, mib(many.hwm_kb),
                        resettable ? "" : " (peak since start)", failed.load(), load_average().c_str());
            std::fflush(stdout);
            failures += failed;
        }

        // --- burst ---------------------------------------------------------------------
        const fs::path burst = base / "burst";
        {
            // A new data folder with no notes; the only data is what the clients send.
            PairedServer s(program, burst, clients);
            std::barrier start(clients);
            std::atomic<long> syncs{0}, failed{0};
            std::mutex failure_mutex;
            std::string first_failure;
            auto t0 = Clock::now();
            std::vector<std::thread> threads;
            for (int c = 0; c < clients; ++c) {
                threads.emplace_back([&, c] {
                    // Starts at 0 and then takes each answer's rev, so later rounds ask only for
                    // what came after.
                    std::int64_t since = 0;
                    for (int r = 0; r < rounds; ++r) {
                        // The body is built before the barrier, so that building it does not delay
                        // any client's request.
                        std::string body =
                            json{{"since", since}, {"changes", changes(per_sync, static_cast<std::size_t>(html) - 7)}}.dump();
                        // arrive_and_wait sits outside the try, so a client whose sync failed
                        // still arrives in every round and no other client waits forever.
                        start.arrive_and_wait();  // every client syncs at the same moment
                        try {
                            auto answer = post(s.port(), "/sync", body, &s.device(c));
                            if (answer.status != 200) throw std::runtime_error("status " + std::to_string(answer.status));
                            since = json::parse(answer.body).at("rev").get<std::int64_t>();
                            ++syncs;
                        } catch (const std::exception& e) {
                            // Only the first failure's message is kept: failed++ returns 0 for
                            // exactly one thread.
                            if (failed++ == 0) {
                                std::lock_guard lock(failure_mutex);
                                first_failure = e.what();
                            }
                        }
                    }
                });
            }
            for (auto& t : threads) t.join();
            double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            // RSS straight after the burst, then one and three seconds later, shows whether it
            // falls once the server is idle.
            Memory after = memory_of(s.pid());
            std::this_thread::sleep_for(1s);
            Memory one_later = memory_of(s.pid());
            std::this_thread::sleep_for(2s);
            Memory three_later = memory_of(s.pid());
            std::printf("server memory: burst of %d clients x %d rounds of %d changes of %d bytes: %ld syncs in %.1f s, "
                        "peak %.1f MiB; RSS at the end %.1f MiB, 1 s later %.1f MiB, 3 s later %.1f MiB; %ld failed%s%s "
                        "(load %s)\n",
                        clients, rounds, per_sync, html, syncs.load(), seconds, mib(after.hwm_kb), mib(after.rss_kb),
                        mib(one_later.rss_kb), mib(three_later.rss_kb), failed.load(),
                        failed ? ", first: " : "", first_failure.c_str(), load_average().c_str());
            // Every failed sync of the burst counts toward the exit status.
            failures += static_cast<int>(failed);
        }
    } catch (const std::exception& e) {
        // Any exception outside the per-client ones, as from the store, pairing or starting a
        // server, ends both cases with a failure.
        std::fprintf(stderr, "server memory: %s\n", e.what());
        failures = 1;
    }
    std::error_code ec;
    // The error_code form keeps a failed removal from changing the exit status.
    fs::remove_all(base, ec);
    // Exit status 1 when any sync or step failed.
    return failures == 0 ? 0 : 1;
}
