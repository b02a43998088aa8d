#pragma once
// The one place that knows how a thread waits for sockets to become ready: an event loop of
// the listener waits here for its listening socket, its connections' sockets and a wake-up
// from other threads. Nothing above it names the system's mechanism (epoll on Linux).

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

namespace qb::server {

class Readiness {
public:
    enum class Want { Read, Write };

    // What woke the wait.
    struct Woken {};       // wake() was called
    struct Acceptable {};  // the listening socket has a connection waiting
    struct Ready {         // a watched socket can move in the direction it was watched for
        int fd;
    };
    using Event = std::variant<Woken, Acceptable, Ready>;

    // Raises std::system_error when the system cannot make one.
    Readiness();
    ~Readiness();
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    // Waits for connections on fd (-1: on none). Of the loops listening on one socket only
    // one is woken for each connection. False when the system refused.
    bool listen(int fd);
    int listening() const { return listen_fd_; }

    // Waits for fd to become ready for want, replacing what it was watched for when
    // watched_already. False when the system refused (out of memory): fd is then not watched.
    bool watch(int fd, Want want, bool watched_already);
    void unwatch(int fd);

    // Ends a wait in progress, or the next one; from any thread.
    void wake();

    // Waits at most timeout (none: until something happens) and returns what happened. A
    // wait the system breaks off (a signal) returns no events; a failed wait returns nothing.
    std::optional<std::vector<Event>> wait(std::optional<std::chrono::milliseconds> timeout);

private:
    int poll_fd_ = -1;
    int wake_fd_ = -1;
    int listen_fd_ = -1;
};

}  // namespace qb::server
