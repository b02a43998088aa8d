// Requests per second with a new TLS connection per request: the sync server's listener
// with its real handler and store (GET /info, and POST /sync with one change) beside nginx
// serving a static file of the size of the /info answer with the same certificate, one
// request per connection. Everything runs on 127.0.0.1 and every run is bounded in time.

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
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
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "listener.h"
#include "random.h"
#include "server_store.h"
#include "tls.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto RUN_TIME = 3s;
constexpr auto WARM_UP = 300ms;
constexpr int ROUNDS = 2;  // each figure is the best of this many runs, taken in turn
constexpr auto TIMEOUT = 10s;

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("quillbox-bench-" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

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
        std::vector<std::string> args = {"nginx", "-p", f + "/", "-c", conf_path, "-e", err_path};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start nginx");
        auto until = Clock::now() + 5s;
        while (!accepts(port_)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nginx ended at start; see its error log");
            }
            if (Clock::now() > until) throw std::runtime_error("nginx did not start listening");
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// Runs one request per call on `threads` threads for RUN_TIME after a warm-up; the rate
// of successful requests per second.
double measure(int threads, const std::function<bool(int thread)>& one, std::size_t* failures) {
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
    auto start = Clock::now();
    std::this_thread::sleep_for(RUN_TIME);
    stop = true;
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& th : pool) th.join();
    *failures += failed;
    return static_cast<double>(done) / elapsed;
}

}  // namespace

int main() {
    TempFolder tmp;
    const fs::path data = tmp.path / "server";
    const fs::path web = tmp.path / "nginx";
    fs::create_directories(data);
    fs::create_directories(web);

    qb::server::ServerStore store(data);
    auto pairing = store.pair(store.new_code(), "bench");
    if (!pairing) {
        std::fprintf(stderr, "cannot pair the benchmark's device\n");
        return 1;
    }
    const std::string auth = "Bearer " + pairing->device_id + ":" + pairing->device_key;

    qb::server::Server server("127.0.0.1", 0, &store, data);
    std::thread loop([&] { server.serve_forever(); });
    const std::uint16_t port = server.address().port;

    auto info = qb::tls::https_request("127.0.0.1", port, "GET", "/info", {}, "", TIMEOUT, nullptr);
    Nginx nginx(web, data / "cert.pem", data / "key.pem", info.body);
    auto check = qb::tls::https_request("127.0.0.1", nginx.port(), "GET", "/info", {}, "", TIMEOUT, nullptr);
    if (info.status != 200 || check.status != 200 || check.body != info.body) {
        std::fprintf(stderr, "the two servers do not answer alike (%d, %d)\n", info.status, check.status);
        return 1;
    }

    auto get = [](std::uint16_t p) {
        return [p](int) {
            return qb::tls::https_request("127.0.0.1", p, "GET", "/info", {{"Content-Type", "application/json"}}, "",
                                          TIMEOUT, nullptr)
                       .status == 200;
        };
    };
    std::vector<std::int64_t> since(64, 0);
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
    std::printf("%-12s %16s %18s %7s %18s %7s\n", "concurrency", "nginx GET /info", "server GET /info", "ratio",
                "server POST /sync", "ratio");
    std::size_t failures = 0;
    for (int c : {2, 16}) {
        double n = 0, g = 0, s = 0;
        for (int r = 0; r < ROUNDS; ++r) {
            n = std::max(n, measure(c, get(nginx.port()), &failures));
            g = std::max(g, measure(c, get(port), &failures));
            s = std::max(s, measure(c, sync, &failures));
        }
        std::printf("%-12d %14.0f/s %16.0f/s %6.0f%% %16.0f/s %6.0f%%\n", c, n, g, 100 * g / n, s, 100 * s / n);
        std::fflush(stdout);
    }
    std::printf("\nfailed requests: %zu\n", failures);

    server.request_stop();
    loop.join();
    server.close();
    return failures == 0 ? 0 : 1;
}
