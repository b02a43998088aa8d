#pragma once
// Child processes of a benchmark: started with their standard output where the benchmark
// wants it, and ended and reaped.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qb::bench {

// Starts args[0] (a name without a "/" is looked up in PATH) with args and this process's
// environment; its standard output goes to stdout_fd when one is given. Throws when the
// program cannot be started.
inline pid_t spawn(std::vector<std::string> args, int stdout_fd = -1) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Waits until the child has ended.
inline void reap(pid_t pid) {
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
}

// Sends the child sig and waits until it has ended.
inline void end_child(pid_t pid, int sig = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    reap(pid);
}

}  // namespace qb::bench
