#pragma once
// The built server program as a child process of a test: start on a data folder of its own,
// wait until it answers, run its other commands, stop it. Started from a thread inside a
// network namespace (mdns/support/netns.h), the child lives in that namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client.h"

extern char** environ;

namespace qb::test {

inline std::filesystem::path server_program() {
    const char* bin = std::getenv("QUILLBOX_BIN_DIR");
    return std::filesystem::path(bin ? bin : "bin") / "server" / "QuillboxServer";
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts the server program with args, standard output and error appended to log; the child's id.
inline pid_t spawn_server(const std::vector<std::string>& args, const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> all{server_program().string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + all[0]);
    return pid;
}

// Waits for the child to end within limit; its exit status, or -1 when it is still running.
inline int wait_child_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A TCP port on the loopback address that nothing listens on at this moment.
inline std::uint16_t free_port() {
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

// One QuillboxServer process with a data folder of its own. By default it listens on a free
// loopback port and does not announce itself; `announce` lets it listen on every address and
// announce (only sensible inside a network namespace).
class ServerProcess {
public:
    struct Options {
        std::optional<std::uint16_t> port;  // a free port when absent
        bool announce = false;
    };
    explicit ServerProcess(const std::filesystem::path& folder) : ServerProcess(folder, Options{}) {}
    ServerProcess(const std::filesystem::path& folder, Options options)
        : folder_(folder), port_(options.port ? *options.port : free_port()), announce_(options.announce) {
        start();
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    void start() {
        using namespace std::chrono_literals;
        std::vector<std::string> args{"--data", folder_.string(), "run", "--port", std::to_string(port_)};
        if (!announce_) args.insert(args.end(), {"--bind", "127.0.0.1", "--no-announce"});
        args.push_back("--verbose");
        pid_ = spawn_server(args, folder_.parent_path() / "server-run.log");
        auto end = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            try {
                qb::sync::Client("127.0.0.1", port_, std::nullopt, std::nullopt, std::nullopt, 2s).info();
                return;
            } catch (const qb::sync::SyncError&) {
            }
            if (wait_child_exit(pid_, 0ms) >= 0 || std::chrono::steady_clock::now() > end) {
                pid_ = -1;
                throw std::runtime_error("the server did not start: " + log());
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    void stop() {
        using namespace std::chrono_literals;
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (wait_child_exit(pid_, 10s) < 0) {
            ::kill(pid_, SIGKILL);
            wait_child_exit(pid_, 10s);
        }
        pid_ = -1;
    }

    // Runs one of the program's other commands on this data folder; its output.
    std::string command(const std::vector<std::string>& args) {
        using namespace std::chrono_literals;
        auto log = folder_.parent_path() / "command.log";
        std::filesystem::remove(log);
        std::vector<std::string> all{"--data", folder_.string()};
        all.insert(all.end(), args.begin(), args.end());
        pid_t pid = spawn_server(all, log);
        int status = wait_child_exit(pid, 20s);
        std::string out = read_text(log);
        if (status != 0) throw std::runtime_error("command failed: " + out);
        return out;
    }
    // A new pairing code from the program's pair command.
    std::string new_code() {
        std::string out = command({"pair"});
        auto at = out.find("Pairing code: ");
        if (at == std::string::npos) throw std::runtime_error("no code in: " + out);
        return out.substr(at + 14, 6);
    }

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& folder() const { return folder_; }
    // What the running servers wrote so far, the access log of every request included.
    std::string log() const { return read_text(folder_.parent_path() / "server-run.log"); }

private:
    std::filesystem::path folder_;
    std::uint16_t port_;
    bool announce_;
    pid_t pid_ = -1;
};

}  // namespace qb::test
