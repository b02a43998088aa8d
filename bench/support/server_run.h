#pragma once
// The built server program as a child process of a benchmark.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "datafolder.h"
#include "support/process.h"

namespace qb::bench {

// The server program run on the caller's data folder, on a loopback port of the system's
// choice and unannounced, its standard output dropped. Stopped in order when the object
// goes, killed when that fails.
class ServerRun {
public:
    ServerRun(const std::string& program, const std::filesystem::path& folder) : folder_(folder) {
        using namespace std::chrono_literals;
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        try {
            pid_ = spawn({program, "--data", folder.string(), "run", "--bind", "127.0.0.1", "--port", "0",
                          "--no-announce"},
                         null);
        } catch (...) {
            ::close(null);
            throw;
        }
        ::close(null);
        std::optional<std::pair<std::uint16_t, std::string>> control;
        for (int i = 0; i < 500 && !(control = qb::server::read_control(folder)); ++i) std::this_thread::sleep_for(20ms);
        if (!control) {
            end_child(pid_, SIGKILL);
            throw std::runtime_error("the server did not start");
        }
        port_ = control->first;
    }
    ~ServerRun() {
        if (!qb::server::stop(folder_)) ::kill(pid_, SIGKILL);
        reap(pid_);
    }
    ServerRun(const ServerRun&) = delete;
    ServerRun& operator=(const ServerRun&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace qb::bench
