// Readiness on Linux: one epoll set per event loop, an eventfd for wake-ups.
#include "readiness.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace qb::server {

Readiness::Readiness() {
    poll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (poll_fd_ < 0) throw std::system_error(errno, std::system_category(), "cannot make an event loop");
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        // errno is saved before close, which may overwrite it, so the exception reports why
        // eventfd failed.
        int err = errno;
        ::close(poll_fd_);
        throw std::system_error(err, std::system_category(), "cannot make an event loop");
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = wake_fd_;
    ::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, wake_fd_, &e);
}

Readiness::~Readiness() {
    ::close(wake_fd_);
    ::close(poll_fd_);
}

bool Readiness::listen(int fd) {
    // The old listening socket leaves the set first, so listen(-1) stops accepting; listen_fd_ is
    // set only after a successful add, so after a refusal no listening socket is watched.
    if (listen_fd_ >= 0) ::epoll_ctl(poll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    listen_fd_ = -1;
    if (fd < 0) return true;
    epoll_event e{};
    // Only one of the loops is woken for a new connection.
    e.events = EPOLLIN | EPOLLEXCLUSIVE;
    e.data.fd = fd;
    if (::epoll_ctl(poll_fd_, EPOLL_CTL_ADD, fd, &e) != 0) return false;
    listen_fd_ = fd;
    return true;
}

bool Readiness::watch(int fd, Want want, bool watched_already) {
    epoll_event e{};
    // Level-triggered and one direction at a time: watching an fd for Write replaces its Read, and
    // the reverse.
    e.events = want == Want::Read ? EPOLLIN : EPOLLOUT;
    e.data.fd = fd;
    return ::epoll_ctl(poll_fd_, watched_already ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) == 0;
}

void Readiness::unwatch(int fd) { ::epoll_ctl(poll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void Readiness::wake() {
    // The eventfd adds one to its counter; being non-blocking, a write that would overflow the
    // counter fails instead of blocking, and a nonzero counter already wakes the wait.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

std::optional<std::vector<Readiness::Event>> Readiness::wait(std::optional<std::chrono::milliseconds> timeout) {
    epoll_event events[64];
    // A timeout of 1500 ms passes 1500 to epoll_wait; no timeout passes -1, which waits until an
    // event comes.
    const int wait_ms = timeout ? static_cast<int>(timeout->count()) : -1;
    // At most 64 events are taken per call; the remaining ready fds stay ready and come back at
    // the next wait.
    const int n = ::epoll_wait(poll_fd_, events, 64, wait_ms);
    std::vector<Event> out;
    if (n < 0) {
        if (errno == EINTR) return out;
        return std::nullopt;
    }
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_fd_) {
            std::uint64_t count;
            // Reading resets the counter to zero, so three wake() calls since the last wait give
            // one Woken, and the level-triggered wake fd stops reporting until the next wake().
            [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
            out.emplace_back(Woken{});
        } else if (fd == listen_fd_) {
            out.emplace_back(Acceptable{});
        } else {
            out.emplace_back(Ready{fd});
        }
    }
    return out;
}

}  // namespace qb::server
