// Readiness on Linux: one epoll set per event loop, an eventfd for wake-ups.
#include "readiness.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace qb::server {

struct Readiness::System {
    int poll_fd = -1;
    int wake_fd = -1;
};

namespace {
int fd_of(net::Socket s) { return static_cast<int>(s); }
}  // namespace

Readiness::Readiness() : system_(std::make_unique<System>()) {
    system_->poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (system_->poll_fd < 0) throw std::system_error(errno, std::system_category(), "cannot make an event loop");
    system_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (system_->wake_fd < 0) {
        int err = errno;
        ::close(system_->poll_fd);
        throw std::system_error(err, std::system_category(), "cannot make an event loop");
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = system_->wake_fd;
    ::epoll_ctl(system_->poll_fd, EPOLL_CTL_ADD, system_->wake_fd, &e);
}

Readiness::~Readiness() {
    ::close(system_->wake_fd);
    ::close(system_->poll_fd);
}

bool Readiness::listen(net::Socket fd) {
    if (listen_fd_ != net::NO_SOCKET) ::epoll_ctl(system_->poll_fd, EPOLL_CTL_DEL, fd_of(listen_fd_), nullptr);
    listen_fd_ = net::NO_SOCKET;
    if (fd == net::NO_SOCKET) return true;
    epoll_event e{};
    // Only one of the loops is woken for a new connection.
    e.events = EPOLLIN | EPOLLEXCLUSIVE;
    e.data.fd = fd_of(fd);
    if (::epoll_ctl(system_->poll_fd, EPOLL_CTL_ADD, fd_of(fd), &e) != 0) return false;
    listen_fd_ = fd;
    return true;
}

bool Readiness::watch(net::Socket fd, Want want, bool watched_already) {
    epoll_event e{};
    e.events = want == Want::Read ? EPOLLIN : EPOLLOUT;
    e.data.fd = fd_of(fd);
    return ::epoll_ctl(system_->poll_fd, watched_already ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_of(fd), &e) == 0;
}

void Readiness::unwatch(net::Socket fd) { ::epoll_ctl(system_->poll_fd, EPOLL_CTL_DEL, fd_of(fd), nullptr); }

void Readiness::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(system_->wake_fd, &one, sizeof one);
}

std::optional<std::vector<Readiness::Event>> Readiness::wait(std::optional<std::chrono::milliseconds> timeout) {
    epoll_event events[64];
    const int wait_ms = timeout ? static_cast<int>(timeout->count()) : -1;
    const int n = ::epoll_wait(system_->poll_fd, events, 64, wait_ms);
    std::vector<Event> out;
    if (n < 0) {
        if (errno == EINTR) return out;
        return std::nullopt;
    }
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == system_->wake_fd) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t r = ::read(system_->wake_fd, &count, sizeof count);
            out.emplace_back(Woken{});
        } else if (fd == fd_of(listen_fd_)) {
            out.emplace_back(Acceptable{});
        } else {
            out.emplace_back(Ready{fd});
        }
    }
    return out;
}

}  // namespace qb::server
