#include "process_control.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

namespace qb::server::os {

namespace {

[[noreturn]] void fail_system(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

int signal_pipe_write = -1;  // read by the handler only

extern "C" void on_stop_signal(int) {
    int saved = errno;
    char wake = 1;
    if (signal_pipe_write >= 0) {
        [[maybe_unused]] ssize_t n = ::write(signal_pipe_write, &wake, 1);
    }
    errno = saved;
}

}  // namespace

long own_pid() { return static_cast<long>(::getpid()); }

long max_pid() { return static_cast<long>(std::numeric_limits<pid_t>::max()); }

bool process_alive(long pid) {
    if (pid <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid)) return false;  // an ended child, now collected
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

bool has_root_user() { return true; }

void drop_to_owner(const std::filesystem::path& folder) {
    if (::geteuid() != 0) return;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_uid == 0) return;
    // Groups before the user id: once the user id is gone, the groups can no longer change.
    if (::setgroups(0, nullptr) != 0) fail_system(errno, "cannot drop the supplementary groups");
    if (::setgid(st.st_gid) != 0) fail_system(errno, "cannot change the group id");
    if (::setuid(st.st_uid) != 0) fail_system(errno, "cannot change the user id");
}

// SIGTERM and SIGINT: the handler only writes a byte to a pipe; a watcher thread turns it
// into the stop, which waits for the loop to end and so cannot run inside the handler.
struct StopRequests::State {
    int pipe[2] = {-1, -1};
    std::thread watcher;
    struct sigaction old_term {};
    struct sigaction old_int {};
};

StopRequests::StopRequests(std::function<void()> stop) {
    if (::getpid() != ::gettid()) return;  // handlers belong to the main thread's program
    auto state = std::make_unique<State>();
    State& s = *state;
    if (::pipe2(s.pipe, O_CLOEXEC) != 0) fail_system(errno, "cannot make a pipe");
    ::fcntl(s.pipe[1], F_SETFL, O_NONBLOCK);  // a flood of signals must never block the handler
    signal_pipe_write = s.pipe[1];
    s.watcher = std::thread([read_end = s.pipe[0], stop = std::move(stop)] {
        char byte = 0;
        for (;;) {
            ssize_t n = ::read(read_end, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || byte == 0) return;
            stop();
        }
    });
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &s.old_term);
    ::sigaction(SIGINT, &sa, &s.old_int);
    state_ = std::move(state);
}

StopRequests::~StopRequests() {
    if (!state_) return;
    State& s = *state_;
    ::sigaction(SIGTERM, &s.old_term, nullptr);
    ::sigaction(SIGINT, &s.old_int, nullptr);
    signal_pipe_write = -1;
    char end = 0;
    while (::write(s.pipe[1], &end, 1) < 0 && errno == EINTR) {
    }
    s.watcher.join();
    ::close(s.pipe[0]);
    ::close(s.pipe[1]);
}

}  // namespace qb::server::os
