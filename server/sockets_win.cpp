#include "sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

namespace qb::server {

namespace {

SOCKET handle_of(net::Socket s) { return static_cast<SOCKET>(s); }

[[noreturn]] void fail_system(int err, const std::string& what) {
    throw std::system_error(err, std::system_category(), what);
}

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
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || !list) fail_system(rc ? rc : WSAHOST_NOT_FOUND, "cannot resolve " + host);
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    ::freeaddrinfo(list);
    return sa;
}

// Not inherited by child processes: a server started from a program must not keep its
// connections open.
void not_inherited(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

}  // namespace

net::UniqueSocket listen_on(const std::string& host, std::uint16_t port, Address& bound) {
    net::start();
    sockaddr_in sa = resolve_ipv4(host, port);
    net::UniqueSocket s(static_cast<net::Socket>(
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
    if (!s) fail_system(::WSAGetLastError(), "cannot make a socket");
    const SOCKET h = handle_of(s.get());
    // SO_REUSEADDR on Windows would let another program bind the same port while this one
    // listens: the port is held for exclusive use instead, set before the bind.
    const BOOL exclusive = TRUE;
    ::setsockopt(h, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    net::set_no_delay(s.get());
    // Non-blocking: the event loops accept, and another loop may have taken the connection.
    if (!net::set_non_blocking(s.get(), true)) fail_system(::WSAGetLastError(), "cannot make a socket");
    const std::string where = host + ":" + std::to_string(port);
    if (::bind(h, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        fail_system(::WSAGetLastError(), "cannot listen on " + where);
    if (::listen(h, SOMAXCONN) != 0) fail_system(::WSAGetLastError(), "cannot listen on " + where);
    sockaddr_in actual{};
    int len = sizeof actual;
    ::getsockname(h, reinterpret_cast<sockaddr*>(&actual), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &actual.sin_addr, text, sizeof text);
    bound = {text, ntohs(actual.sin_port)};
    return s;
}

std::variant<Accepted, NotAccepted> accept_connection(net::Socket listen_fd) {
    sockaddr_in peer{};
    int len = sizeof peer;
    net::UniqueSocket fd(
        static_cast<net::Socket>(::accept(handle_of(listen_fd), reinterpret_cast<sockaddr*>(&peer), &len)));
    if (!fd) {
        const int err = ::WSAGetLastError();
        return NotAccepted{err, net::out_of_resources(err)};
    }
    not_inherited(handle_of(fd.get()));
    // An accepted socket takes its mode from the listening one; said again so as not to rely on it.
    net::set_non_blocking(fd.get(), true);
    net::set_no_delay(fd.get());
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return Accepted{std::move(fd), text};
}

void shut_write(net::Socket fd) { ::shutdown(handle_of(fd), SD_SEND); }

Drained drain_socket(net::Socket fd) {
    char buf[16384];
    for (;;) {
        const int got = ::recv(handle_of(fd), buf, sizeof buf, 0);
        if (got > 0) return Drained::Some;
        if (got < 0 && ::WSAGetLastError() == WSAEINTR) continue;
        if (got < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return Drained::Wait;
        return Drained::Over;
    }
}

}  // namespace qb::server
