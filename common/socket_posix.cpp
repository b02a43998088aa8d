/*
 * Implements the socket boundary on POSIX. Socket values are plain file descriptors, and errors
 * come from errno. connect_tcp resolves the name, then hands each address to connect_one.
 * connect_one connects without blocking so that poll can bound the wait, then puts the socket back
 * into blocking mode.
 */
#include "socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <mutex>
#include <system_error>

namespace qb::net {

namespace {

int fd_of(Socket s) { return static_cast<int>(s); }

// Connects to one address within the timeout; an empty socket with err set on failure.
UniqueSocket connect_one(const addrinfo* ai, std::chrono::milliseconds timeout, int& err) {
    // SOCK_CLOEXEC keeps the descriptor out of programs that this process executes.
    UniqueSocket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s) {
        err = errno;
        return s;
    }
    const int fd = fd_of(s.get());
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS means the connection is still being made, and writability signals that it has
    // finished.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            // Each retry after a signal waits the full timeout again.
            n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            err = ETIMEDOUT;
            return UniqueSocket();
        }
        if (n < 0) {
            // Without a working poll nothing tells whether the connection was made.
            err = errno;
            return UniqueSocket();
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        rc = so_error == 0 ? 0 : -1;
        // errno is set here so that the common failure branch below reads it the same way as after
        // a direct connect failure.
        errno = so_error;
    }
    if (rc != 0) {
        err = errno;
        return UniqueSocket();
    }
    ::fcntl(fd, F_SETFL, flags);
    return s;
}

}  // namespace

void start() {
    static std::once_flag once;
    // Ignoring SIGPIPE makes a write to a closed peer fail with EPIPE instead of ending the
    // process.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void close_socket(Socket s) { ::close(fd_of(s)); }

int last_error() { return errno; }
void set_last_error(int error) { errno = error; }
std::string error_text(int error) { return std::system_category().message(error); }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool interrupted(int error) { return error == EINTR; }
bool timed_out(int error) { return error == ETIMEDOUT; }
bool out_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }
bool address_in_use(int error) { return error == EADDRINUSE; }

bool set_non_blocking(Socket s, bool on) {
    const int flags = ::fcntl(fd_of(s), F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd_of(s), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

void set_timeouts(Socket s, std::chrono::milliseconds timeout) {
    timeval tv{};
    // A timeout of 1500 ms becomes 1 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_of(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_of(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_no_delay(Socket s) {
    int one = 1;
    ::setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int ssl_handle(Socket s) { return fd_of(s); }

int wait(Socket s, Want want, std::chrono::milliseconds timeout) {
    pollfd p{fd_of(s), static_cast<short>(want == Want::Read ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // poll returns the number of ready descriptors, so any positive count becomes 1; 0 and -1 pass
    // through unchanged.
    return n > 0 ? 1 : n;
}

Connected connect_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    start();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // EAI_SYSTEM leaves the real cause in errno; every other resolver code has its own text from
    // gai_strerror.
    if (rc != 0) return {UniqueSocket(), rc == EAI_SYSTEM ? error_text(errno) : ::gai_strerror(rc)};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, ::freeaddrinfo);
    int err = 0;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        UniqueSocket s = connect_one(ai, timeout, err);
        if (s) return {std::move(s), {}};
    }
    // If no attempt left an error code, the failure reads as host unreachable.
    return {UniqueSocket(), error_text(err ? err : EHOSTUNREACH)};
}

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer, with the buffer zeroed, keeps a terminating NUL even
    // when the name is cut short.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace qb::net
