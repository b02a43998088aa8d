#pragma once
// Child processes and a network of a test's own, for tests that start programs or need a
// fixed port (8765) that something else on the machine may hold.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace qb::test {

// Runs body in a forked child and hands back what it returned (or "exception: " and the
// text); the child's own changes (ids, umask, environment) never reach the test process.
// The child ends with _exit, so nothing of the test process runs twice at its exit.
inline std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "exception: cannot make a pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
        }
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\nexception: the child did not end normally";
    return out;
}

// Moves the calling thread (and every process it starts from now on) into a new network
// namespace with its loopback interface up, so that any port is free there. Empty on
// success, else why it cannot be done (not root, no namespaces).
inline std::string own_network() {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("no socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string why;
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        why = std::string("cannot read lo: ") + std::strerror(errno);
    } else {
        ifr.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) why = std::string("cannot bring lo up: ") + std::strerror(errno);
    }
    ::close(fd);
    return why;
}

}  // namespace qb::test
