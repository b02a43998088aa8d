#pragma once
// The built QuillboxServer program as a child process of a test, on a loopback port and a
// data folder of its own: started, stopped in order or killed outright, started again on the
// same folder and port, and its other commands (pair, revoke, …) run on that folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client.h"
#include "support/files.h"
#include "support/net.h"

extern char** environ;

namespace qb::test {

// The server program beside the tests' build (QUILLBOX_BIN_DIR/server/QuillboxServer).
inline std::filesystem::path server_program() {
    const char* bin = std::getenv("QUILLBOX_BIN_DIR");
    return std::filesystem::path(bin ? bin : "bin") / "server" / "QuillboxServer";
}

// Starts program with args, standard output and error appended to log; the child's id.
inline pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> all{program.string()};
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

// Waits for the child to end within limit; its exit status (128 when a signal ended it), or
// -1 when it is still running.
inline int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// One QuillboxServer process with a data folder of its own; its output goes to
// server-run.log beside the folder. The first start lets the system choose a free port (the
// control file tells which) unless one is given; every later start, after a stop or a kill,
// binds that same port again, as the paired computers expect. By default it listens on
// loopback unannounced; `announce` makes it listen on every address and announce itself
// (sensible only inside a network namespace of the test's own, started from a thread that
// entered it).
class ServerProcess {
public:
    struct Options {
        std::optional<std::uint16_t> port;  // chosen by the system when absent
        bool announce = false;
    };
    explicit ServerProcess(const std::filesystem::path& folder) : ServerProcess(folder, Options{}) {}
    ServerProcess(const std::filesystem::path& folder, Options options)
        : folder_(folder), port_(options.port.value_or(0)), announce_(options.announce) {
        start();
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server and returns once it answers /info.
    void start() {
        using namespace std::chrono_literals;
        // A port just given up can be taken by another program for a moment: try again.
        for (int attempt = 0;; ++attempt) {
            std::vector<std::string> args{"--data", folder_.string(), "run", "--port", std::to_string(port_)};
            if (!announce_) args.insert(args.end(), {"--bind", "127.0.0.1", "--no-announce"});
            args.push_back("--verbose");
            pid_ = spawn(server_program(), args, log_path());
            const int status = wait_until_serving();
            if (status < 0) return;
            pid_ = -1;
            if (status != 2 || port_ == 0 || attempt >= 50)
                throw std::runtime_error("the server did not start: " + log());
            std::this_thread::sleep_for(100ms);
        }
    }
    // Asks the program to end in order (SIGTERM) and waits for it.
    void stop() {
        using namespace std::chrono_literals;
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (wait_for(pid_, 10s) < 0) {
            ::kill(pid_, SIGKILL);
            wait_for(pid_, 10s);
        }
        pid_ = -1;
    }
    // Ends the program at once (SIGKILL), as a crash would.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        wait_for(pid_, std::chrono::seconds(10));
        pid_ = -1;
    }
    // True while the program runs; false once it has ended, on its own or otherwise.
    bool alive() {
        if (pid_ <= 0) return false;
        if (wait_for(pid_, std::chrono::milliseconds(0)) < 0) return true;
        pid_ = -1;
        return false;
    }

    // Runs one of the program's other commands on this data folder; its output.
    std::string command(const std::vector<std::string>& args) {
        using namespace std::chrono_literals;
        std::filesystem::path out = folder_.parent_path() / "command.log";
        std::filesystem::remove(out);
        std::vector<std::string> all{"--data", folder_.string()};
        all.insert(all.end(), args.begin(), args.end());
        pid_t pid = spawn(server_program(), all, out);
        int status = wait_for(pid, 30s);
        std::string text = slurp(out);
        if (status != 0) throw std::runtime_error("command failed: " + text);
        return text;
    }
    // A new pairing code from the program's pair command.
    std::string new_code() {
        std::string out = command({"pair"});
        auto at = out.find("Pairing code: ");
        if (at == std::string::npos) throw std::runtime_error("no code in: " + out);
        return out.substr(at + 14, 6);
    }

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& folder() const { return folder_; }
    // What the running servers wrote so far, the access log of every request included.
    std::string log() const { return slurp(log_path()); }

private:
    std::filesystem::path log_path() const { return folder_.parent_path() / "server-run.log"; }

    // Waits until the control file names this very process (a killed run leaves its own
    // behind) and the server answers /info on that port: -1 then, or the program's exit
    // status when it ended instead.
    int wait_until_serving() {
        using namespace std::chrono_literals;
        auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            if (int status = wait_for(pid_, 0ms); status >= 0) return status;
            auto control = nlohmann::json::parse(slurp(folder_ / "control.json"), nullptr, false);
            if (control.is_object() && control.value("pid", -1) == pid_ && control.contains("port") &&
                control["port"].is_number_unsigned()) {
                const auto port = control["port"].get<std::uint16_t>();
                try {
                    sync::Client("127.0.0.1", port, std::nullopt, std::nullopt, std::nullopt, 5s).info();
                    port_ = port;
                    return -1;
                } catch (const sync::SyncError&) {
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid_, SIGKILL);
        wait_for(pid_, 10s);
        pid_ = -1;
        throw std::runtime_error("the server did not answer in time: " + log());
    }

    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    bool announce_ = false;
    pid_t pid_ = -1;
};

}  // namespace qb::test
