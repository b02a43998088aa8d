#pragma once
// The one place that knows how a thread waits for sockets to become ready: an event loop of
// the listener waits here for its listening socket, its connections' sockets and a wake-up
// from other threads. Nothing above it names the system's mechanism: readiness_epoll.cpp
// (epoll on Linux) or readiness_wsapoll.cpp (WSAPoll on Windows).

#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "socket.h"

namespace qb::server {

class Readiness {
public:
    enum class Want { Read, Write };

    // What woke the wait.
    struct Woken {};       // wake() was called
    struct Acceptable {};  // the listening socket has a connection waiting
    struct Ready {         // a watched socket can move in the direction it was watched for
        net::Socket fd;
    };
    using Event = std::variant<Woken, Acceptable, Ready>;

    // Raises std::system_error when the system cannot make one.
    Readiness();
    ~Readiness();
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    // Waits for connections on fd (net::NO_SOCKET: on none). Where the system allows it (epoll),
    // only one of the loops listening on one socket is woken for each connection; elsewhere the
    // others find nothing to accept. False when the system refused.
    bool listen(net::Socket fd);
    net::Socket listening() const { return listen_fd_; }

    // Waits for fd to become ready for want, replacing what it was watched for when
    // watched_already. False when the system refused (out of memory): fd is then not watched.
    bool watch(net::Socket fd, Want want, bool watched_already);
    void unwatch(net::Socket fd);

    // Ends a wait in progress, or the next one; from any thread.
    void wake();

    // Waits at most timeout (none: until something happens) and returns what happened. A
    // wait the system breaks off (a signal) returns no events; a failed wait returns nothing.
    std::optional<std::vector<Event>> wait(std::optional<std::chrono::milliseconds> timeout);

private:
    struct System;  // the system's own: an epoll set, or WSAPoll's list and a wake-up pair
    std::unique_ptr<System> system_;
    net::Socket listen_fd_ = net::NO_SOCKET;
};

}  // namespace qb::server
