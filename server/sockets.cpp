/*
 * Implements the listener's socket calls with POSIX and Linux calls. listen_on turns the host into
 * one IPv4 address, makes a non-blocking socket, binds and listens, then reports the address
 * actually bound. accept_connection takes one connection with accept4 and separates running out of
 * resources from other failures. shut_write and drain_socket serve a connection's ending: the
 * server stops sending, then reads and drops what the peer still sends until the peer ends.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace qb::server {

namespace {

[[noreturn]] void fail_system(int err, const std::string& what) {
    throw std::system_error(err, std::system_category(), what);
}

// An empty host binds every address, and a numeric address is taken without a lookup; otherwise
// only the first IPv4 answer of getaddrinfo is used.
sockaddr_in resolve_ipv4(const std::string& host, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (host.empty()) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return sa;
    }
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) return sa;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || !list) {
        // Only EAI_SYSTEM leaves its cause in errno; other lookup failures carry no errno, so they
        // are raised as EADDRNOTAVAIL with the resolver's own message.
        if (rc == EAI_SYSTEM) fail_system(errno, "cannot resolve " + host);
        throw std::system_error(EADDRNOTAVAIL, std::system_category(),
                                "cannot resolve " + host + ": " + ::gai_strerror(rc));
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    ::freeaddrinfo(list);
    return sa;
}

}  // namespace

UniqueFd listen_on(const std::string& host, std::uint16_t port, Address& bound) {
    sockaddr_in sa = resolve_ipv4(host, port);
    // Non-blocking: the event loops accept, and another loop may have taken the connection.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) fail_system(errno, "cannot make a socket");
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Answers go out at once, not held back for acknowledgements. Accepted sockets inherit
    // this on Linux, which saves a call per connection.
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string where = host + ":" + std::to_string(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        fail_system(errno, "cannot listen on " + where);
    if (::listen(fd.get(), SOMAXCONN) != 0) fail_system(errno, "cannot listen on " + where);
    // With port 0 the system picks a free port at bind, so getsockname reads back the port and
    // address really in use.
    sockaddr_in actual{};
    socklen_t len = sizeof actual;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&actual), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &actual.sin_addr, text, sizeof text);
    bound = {text, ntohs(actual.sin_port)};
    return fd;
}

std::variant<Accepted, NotAccepted> accept_connection(int listen_fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
        const int err = errno;
        // Only running out of descriptors, buffers or memory counts as exhausted; EAGAIN after
        // another loop took the connection, and any other error, leave it false.
        return NotAccepted{err, err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM};
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return Accepted{std::move(fd), text};
}

void shut_write(int fd) { ::shutdown(fd, SHUT_WR); }

Drained drain_socket(int fd) {
    char buf[16384];
    for (;;) {
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        // One read per call: Some tells the caller more may follow, and the caller decides when to
        // read again.
        if (got > 0) return Drained::Some;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Drained::Wait;
        // Zero bytes means the peer closed its side; any error other than EINTR or would-block
        // also ends the connection.
        return Drained::Over;
    }
}

}  // namespace qb::server
