#pragma once
// Loopback ports for tests that run beside other tests: free ports, listening sockets of the
// system's choice, and a listener that takes TCP connections and never says a word.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qb::test {

// A loopback port that was free a moment ago (the system picks it; another process could
// still take it before the caller binds).
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("no socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(sa.sin_port);
}

// A TCP socket listening on a loopback port of the system's choice, closed with the object.
// Nothing accepts for it unless its owner does: connections wait in the kernel's backlog, so
// a TLS client waits in its handshake until its own time limit. flags go to socket(2)
// (SOCK_NONBLOCK, for an owner that polls accept).
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 16, int flags = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(sa.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Listens on a loopback port of its own, accepts every connection, reads and drops what
// arrives and never answers: a TLS client waits in its handshake until its own time limit.
class SilentListener {
public:
    SilentListener() { thread_ = std::thread([this] { loop(); }); }
    ~SilentListener() {
        stop_ = true;
        thread_.join();
        for (int c : clients_) ::close(c);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return socket_.port(); }
    // Connections accepted so far.
    int accepted() const { return accepted_; }
    // Connections whose client has hung up.
    int hung_up() const { return hung_up_; }

private:
    void loop() {
        while (!stop_) {
            std::vector<pollfd> fds{{socket_.fd(), POLLIN, 0}};
            for (int c : clients_) fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = ::accept(socket_.fd(), nullptr, nullptr);
                if (c >= 0) {
                    clients_.push_back(c);
                    ++accepted_;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                if (::read(fds[i].fd, buf, sizeof buf) <= 0) {
                    ::close(fds[i].fd);
                    std::erase(clients_, fds[i].fd);
                    ++hung_up_;
                }
            }
        }
    }

    LoopbackListener socket_;
    std::vector<int> clients_;  // the listener's thread only
    std::atomic<int> accepted_{0};
    std::atomic<int> hung_up_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qb::test
