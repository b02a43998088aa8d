/*
 * Implements the socket boundary with Winsock. A SOCKET handle is stored in the signed Socket
 * type, and errors come from WSAGetLastError. connect_tcp resolves the name and hands each address
 * to connect_one, which connects without blocking and waits with select so that a refused
 * connection shows up, then puts the socket back into blocking mode. start must run before any
 * socket call except host_name.
 */
#include "socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <memory>
#include <mutex>
#include <system_error>

#include "win_text.h"

namespace qb::net {

namespace {

SOCKET handle_of(Socket s) { return static_cast<SOCKET>(s); }

// Connects to one address within the timeout; an empty socket with err set on failure.
UniqueSocket connect_one(const addrinfo* ai, std::chrono::milliseconds timeout, int& err) {
    // Not inherited: a server started from here must not hold our connections open.
    UniqueSocket s(static_cast<Socket>(
        ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
    if (!s) {
        err = ::WSAGetLastError();
        return s;
    }
    const SOCKET h = handle_of(s.get());
    // Non-blocking mode makes connect return WSAEWOULDBLOCK at once, so the wait below can bound
    // it.
    set_non_blocking(s.get(), true);
    int rc = ::connect(h, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    if (rc != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        // select, not WSAPoll: older systems' WSAPoll never reports a refused connection.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(h, &writable);
        FD_SET(h, &failed);
        timeval tv{};
        // A timeout of 1500 ms becomes 1 s and 500000 µs.
        tv.tv_sec = static_cast<long>(timeout.count() / 1000);
        tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
        // Winsock ignores select's first argument. Writability means the socket connected, and the
        // except set means the connect failed.
        const int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n == 0) {
            err = WSAETIMEDOUT;
            return UniqueSocket();
        }
        if (n < 0) {
            err = ::WSAGetLastError();
            return UniqueSocket();
        }
        int so_error = 0;
        int len = sizeof so_error;
        ::getsockopt(h, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
        // When the except set fired but SO_ERROR still reads 0, the failure is reported as a
        // refusal.
        if (so_error == 0 && FD_ISSET(h, &failed)) so_error = WSAECONNREFUSED;
        rc = so_error == 0 ? 0 : -1;
        ::WSASetLastError(so_error);
    }
    if (rc != 0) {
        err = ::WSAGetLastError();
        return UniqueSocket();
    }
    // The socket goes back to blocking mode for its caller.
    set_non_blocking(s.get(), false);
    return s;
}

}  // namespace

void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
        // An exception leaving call_once leaves the flag unset, so the next call to start tries
        // WSAStartup again.
        if (rc != 0) throw std::system_error(rc, std::system_category(), "cannot start the socket library");
    });
}

void close_socket(Socket s) { ::closesocket(handle_of(s)); }

int last_error() { return ::WSAGetLastError(); }
void set_last_error(int error) { ::WSASetLastError(error); }

std::string error_text(int error) {
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // With no system text, the message falls back to the bare error number.
    std::string out = n && text ? std::string(text, n) : "socket error " + std::to_string(error);
    if (text) ::LocalFree(text);
    // The system's sentences end in a full stop and a line break; the callers' own sentences
    // put the text in brackets.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

bool would_block(int error) { return error == WSAEWOULDBLOCK; }
bool interrupted(int error) { return error == WSAEINTR; }
bool timed_out(int error) { return error == WSAETIMEDOUT; }
bool out_of_resources(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }
// WSAEACCES: another socket holds the port for exclusive use.
bool address_in_use(int error) { return error == WSAEADDRINUSE || error == WSAEACCES; }

bool set_non_blocking(Socket s, bool on) {
    u_long mode = on ? 1 : 0;
    return ::ioctlsocket(handle_of(s), FIONBIO, &mode) == 0;
}

void set_timeouts(Socket s, std::chrono::milliseconds timeout) {
    // Winsock takes these timeouts as a DWORD count of milliseconds, where 0 means no timeout.
    const DWORD ms = static_cast<DWORD>(timeout.count());
    ::setsockopt(handle_of(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    ::setsockopt(handle_of(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void set_no_delay(Socket s) {
    const int one = 1;
    ::setsockopt(handle_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// The cast to int follows OpenSSL's SSL_set_fd, which takes an int on Windows too.
int ssl_handle(Socket s) { return static_cast<int>(s); }

int wait(Socket s, Want want, std::chrono::milliseconds timeout) {
    WSAPOLLFD p{};
    p.fd = handle_of(s);
    p.events = want == Want::Read ? POLLRDNORM : POLLWRNORM;
    const int n = ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
    // SOCKET_ERROR and any other negative result become -1, matching the POSIX form.
    return n > 0 ? 1 : n == 0 ? 0 : -1;
}

Connected connect_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    start();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // On Windows getaddrinfo returns a Winsock error code, so error_text can render it directly.
    if (rc != 0) return {UniqueSocket(), error_text(rc)};
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, ::freeaddrinfo);
    int err = 0;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        UniqueSocket s = connect_one(ai, timeout, err);
        if (s) return {std::move(s), {}};
    }
    // If no attempt left an error code, the failure reads as host unreachable.
    return {UniqueSocket(), error_text(err ? err : WSAEHOSTUNREACH)};
}

std::string host_name() {
    // The DNS host name as the system keeps it, in UTF-8; it needs no started socket library.
    wchar_t name[256] = {};
    // size is counted in wide characters and is updated by the call.
    DWORD size = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
    return win::narrow(name);
}

}  // namespace qb::net
