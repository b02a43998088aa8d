// Requests per second with a new TLS connection per request: the sync server's listener
// with its real handler and store (GET /info, and POST /sync with one change) beside nginx
// serving a static file of the size of the /info answer with the same certificate, one
// request per connection. Both servers run as child processes so that each competes with
// the load generator in the same way. Everything runs on 127.0.0.1 and every run is
// bounded in time.

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "listener.h"
#include "random.h"
#include "server_store.h"
#include "support/folder.h"
#include "support/proc.h"
#include "support/process.h"
#include "tls.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qb::bench::end_child;
using qb::bench::load_average;
using qb::bench::print_aim;
using qb::bench::spawn;

// Length of the counted window of each run; requests finished during the WARM_UP before it are not
// counted.
constexpr auto RUN_TIME = 3s;
constexpr auto WARM_UP = 300ms;
constexpr int ROUNDS = 3;  // each figure is the best of this many runs, taken in turn
// Bounds every single request, so a stalled connection cannot keep a worker thread, and so the
// join in measure, waiting longer than this.
constexpr auto TIMEOUT = 10s;

// Binds a socket to port 0 on the loopback address so the kernel picks an unused port, reads that
// port back with getsockname, then closes the socket and returns the number for nginx to bind
// later.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Readiness probe: true when a plain TCP connect to the loopback port succeeds. No TLS handshake
// is made, so this shows only that something listens.
bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// nginx as a child process in the foreground, one process, with its files in a folder.
class Nginx {
public:
    // Writes the /info body as a file, the temporary folders its config names and a config that
    // serves that file over TLS. keepalive_timeout 0 gives one request per connection, and with
    // session tickets and the session cache off every connection makes a full handshake. It then
    // starts nginx and polls the port every 20 ms for up to 5 s.
    Nginx(const fs::path& folder, const fs::path& cert, const fs::path& key, const std::string& info_body)
        : port_(free_port()) {
        std::ofstream(folder / "info.json", std::ios::binary) << info_body;
        for (const char* d : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(folder / d);
        const std::string f = folder.string();
        std::ofstream conf(folder / "nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << f << "/nginx.pid;\nerror_log " << f << "/error.log warn;\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n  access_log off;\n  keepalive_timeout 0;\n"
             << "  client_body_temp_path " << f << "/body;\n  proxy_temp_path " << f << "/proxy;\n"
             << "  fastcgi_temp_path " << f << "/fastcgi;\n  uwsgi_temp_path " << f << "/uwsgi;\n"
             << "  scgi_temp_path " << f << "/scgi;\n"
             << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
             << "    ssl_certificate " << cert.string() << ";\n    ssl_certificate_key " << key.string() << ";\n"
             << "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_tickets off;\n    ssl_session_cache off;\n"
             << "    location = /info { default_type application/json; alias " << f << "/info.json; }\n"
             << "  }\n}\n";
        conf.close();
        std::string conf_path = (folder / "nginx.conf").string();
        std::string err_path = (folder / "error.log").string();
        pid_ = spawn({"nginx", "-p", f + "/", "-c", conf_path, "-e", err_path});
        auto until = Clock::now() + 5s;
        while (!accepts(port_)) {
            int status = 0;
            // With WNOHANG, waitpid returns the child's pid only when nginx has already exited,
            // here a failed start such as a bad config or a taken port.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nginx ended at start; see its error log");
            }
            if (Clock::now() > until) throw std::runtime_error("nginx did not start listening");
            std::this_thread::sleep_for(20ms);
        }
    }
    // Ends the nginx child through end_child when the benchmark finishes.
    ~Nginx() { end_child(pid_); }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// This program started again as the sync server on a data folder; it prints its port.
int serve(const char* folder) {
    qb::server::ServerStore store{fs::path(folder)};
    qb::server::Server server("127.0.0.1", 0, &store, folder);
    std::printf("%u\n", static_cast<unsigned>(server.address().port));
    std::fflush(stdout);
    server.serve_forever();
    return 0;
}

class ServerProcess {
public:
    // Starts this same executable through /proc/self/exe with --serve and hands the pipe's write
    // end to spawn. The parent closes its own copy of the write end, so the read loop sees end of
    // file if the child dies without printing. The port is read byte by byte up to the first
    // newline.
    explicit ServerProcess(const fs::path& folder) {
        int out[2];
        // O_CLOEXEC closes both pipe ends in any program started by exec, unless spawn places one
        // of them deliberately.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        try {
            pid_ = spawn({"/proc/self/exe", "--serve", folder.string()}, out[1]);
        } catch (...) {
            ::close(out[0]);
            ::close(out[1]);
            throw;
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // An empty line means the child closed its output or exited before printing a port.
        // std::stoi throws on text that is not a number.
        if (line.empty()) throw std::runtime_error("the server process did not start");
        port_ = static_cast<std::uint16_t>(std::stoi(line));
    }
    ~ServerProcess() { end_child(pid_); }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// CPU seconds (user and system) a process has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figure {
    double rate = 0;         // successful requests per second
    double cpu_per_req = 0;  // server CPU milliseconds per request
};

// Runs one request per call on `threads` threads for RUN_TIME after a warm-up, against the
// server process pid.
Figure measure(int threads, pid_t pid, const std::function<bool(int thread)>& one, std::size_t* failures) {
    std::atomic<bool> counting{false}, stop{false};
    std::atomic<std::size_t> done{0}, failed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!stop) {
                bool ok = false;
                try {
                    ok = one(t);
                } catch (const std::exception&) {
                    ok = false;
                }
                if (counting && !stop) (ok ? done : failed)++;
            }
        });
    }
    std::this_thread::sleep_for(WARM_UP);
    counting = true;
    // The CPU readings bracket the same window as the clock, so the CPU used during warm-up is
    // left out.
    double cpu_start = cpu_seconds(pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(RUN_TIME);
    stop = true;
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpu_seconds(pid) - cpu_start;
    std::size_t n = done;
    // Each join waits for that thread's current request, which is not counted because stop is
    // already set.
    for (auto& th : pool) th.join();
    *failures += failed;
    return {static_cast<double>(n) / elapsed, n ? 1000 * cpu / static_cast<double>(n) : 0};
}

}  // namespace

int main(int argc, char** argv) {
    // The --serve child mode must be checked first, before anything is created or started.
    if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
    // --info-only: the GET /info comparison alone, e.g. to profile the two servers' handshakes.
    const bool info_only = argc == 2 && std::string(argv[1]) == "--info-only";
    qb::bench::Folder tmp;
    const fs::path data = tmp.path / "server";
    const fs::path web = tmp.path / "nginx";
    fs::create_directories(data);
    fs::create_directories(web);

    // The device is paired in a store opened here and destroyed at the end of the block, before
    // the server process opens the same folder. The bearer value is device_id and device_key
    // joined by a colon.
    std::string auth;
    {
        qb::server::ServerStore store(data);
        auto pairing = store.pair(store.new_code(), "bench");
        if (!pairing) {
            std::fprintf(stderr, "cannot pair the benchmark's device\n");
            return 1;
        }
        auth = "Bearer " + pairing->device_id + ":" + pairing->device_key;
    }
    ServerProcess server(data);
    const std::uint16_t port = server.port();

    // The server's own /info answer becomes nginx's file, and nginx is given cert.pem and key.pem
    // from the server's data folder, so both present the same certificate.
    auto info = qb::tls::https_request("127.0.0.1", port, "GET", "/info", {}, "", TIMEOUT, nullptr);
    Nginx nginx(web, data / "cert.pem", data / "key.pem", info.body);
    auto check = qb::tls::https_request("127.0.0.1", nginx.port(), "GET", "/info", {}, "", TIMEOUT, nullptr);
    // Both servers must answer 200 with identical bytes before anything is measured.
    if (info.status != 200 || check.status != 200 || check.body != info.body) {
        std::fprintf(stderr, "the two servers do not answer alike (%d, %d)\n", info.status, check.status);
        return 1;
    }

    // Builds the request function for one port; the thread index is ignored because GET keeps no
    // per-thread state.
    auto get = [](std::uint16_t p) {
        return [p](int) {
            return qb::tls::https_request("127.0.0.1", p, "GET", "/info", {{"Content-Type", "application/json"}}, "",
                                          TIMEOUT, nullptr)
                       .status == 200;
        };
    };
    // One sync revision per worker thread, indexed by thread number, so no two threads share a
    // slot; this holds up to 64 threads.
    std::vector<std::int64_t> since(64, 0);
    // Each call posts one new change with a fresh id and stores the "rev" from the answer, so the
    // same thread's next request asks only for changes since then. A parse failure or a missing
    // "rev" throws, which measure counts as a failure.
    auto sync = [&](int t) {
        nlohmann::json change = {{"id", qb::new_uuid()}, {"html", "<p>benchmark note</p>"}, {"color", "Yellow"},
                                 {"pinned", 0},          {"modified", "2024-01-01 00:00:00"},  {"deleted", 0},
                                 {"base_rev", 0}};
        nlohmann::json body = {{"since", since[t]}, {"changes", nlohmann::json::array({change})}};
        auto a = qb::tls::https_request("127.0.0.1", port, "POST", "/sync",
                                        {{"Content-Type", "application/json"}, {"Authorization", auth}}, body.dump(),
                                        TIMEOUT, nullptr);
        if (a.status != 200) return false;
        since[t] = nlohmann::json::parse(a.body).at("rev").get<std::int64_t>();
        return true;
    };

    std::printf("New TLS connection per request on 127.0.0.1; %lld s per run after %lld ms warm-up, best of %d.\n",
                static_cast<long long>(RUN_TIME.count()), static_cast<long long>(WARM_UP.count()), ROUNDS);
    std::printf("/info answer: %zu bytes; nginx serves a file of the same bytes.\n\n", info.body.size());
    std::printf("Rates in requests per second; in brackets the server's CPU milliseconds per request; the\n"
                "ratios are the sync server's rate and CPU per request over nginx's, measured in turn.\n\n");
    std::printf("%-12s %20s %20s %7s %7s %20s %7s %s\n", "concurrency", "nginx GET /info", "server GET /info",
                "rate", "cpu", "server POST /sync", "rate", "load average");
    std::size_t failures = 0;
    // Keeps whichever figure has the higher rate, with its own CPU figure; on a tie the earlier
    // one stays.
    auto better = [](Figure a, Figure b) { return b.rate > a.rate ? b : a; };
    // For each concurrency the rounds take nginx, server GET and server POST in turn, so that
    // drift in machine load falls on all three alike.
    for (int c : {2, 16}) {
        Figure n, g, s;
        for (int r = 0; r < ROUNDS; ++r) {
            n = better(n, measure(c, nginx.pid(), get(nginx.port()), &failures));
            g = better(g, measure(c, server.pid(), get(port), &failures));
            if (!info_only) s = better(s, measure(c, server.pid(), sync, &failures));
        }
        std::printf("%-12d %11.0f (%4.2f) %11.0f (%4.2f) %6.2fx %6.2fx %11.0f (%4.2f) %6.2fx %s\n", c, n.rate,
                    n.cpu_per_req, g.rate, g.cpu_per_req, g.rate / n.rate, g.cpu_per_req / n.cpu_per_req, s.rate,
                    s.cpu_per_req, s.rate / n.rate, load_average().c_str());
        std::fflush(stdout);
        // Both ratios are the server's figure over nginx's. For example, 0.5 ms against 0.4 ms
        // gives a CPU ratio of 1.25, and 900 against 1000 requests per second gives a rate ratio
        // of 0.90.
        const double cpu = g.cpu_per_req / n.cpu_per_req, rate = g.rate / n.rate;
        char text[96];
        std::snprintf(text, sizeof text, "CPU %.2f x, rate %.2f x nginx's", cpu, rate);
        // At concurrency 2 only the CPU ratio is held to the aim; at 16 the rate must also reach
        // nginx's.
        if (c == 2)
            print_aim("GET /info with a new TLS connection, 2 at a time: CPU per request", text,
                      "CPU at most 1.00 x nginx's", cpu <= 1.0);
        else
            print_aim("GET /info with a new TLS connection, 16 at a time: CPU per request and rate", text,
                      "CPU at most 1.00 x, rate at least 1.00 x nginx's", cpu <= 1.0 && rate >= 1.0);
    }
    std::printf("\nfailed requests: %zu\n", failures);
    // Exit status 1 when any request failed in any run.
    return failures == 0 ? 0 : 1;
}
