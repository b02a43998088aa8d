#pragma once
// The one boundary between the programs' network code and the system's sockets: the socket
// handle and its owner, the socket library's start-up, errors, blocking mode, time-outs,
// waiting on one socket, a client connection, and the computer's host name.
// socket_posix.cpp implements it with POSIX sockets, socket_win.cpp with Winsock.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace qb::net {

// A socket as the system names it: a descriptor on POSIX, a SOCKET handle on Windows; both
// fit in a signed pointer-sized number, and the system's "no socket" is -1 in it.
using Socket = std::intptr_t;
inline constexpr Socket NO_SOCKET = -1;

// Makes the socket library ready for this process; idempotent and safe from any thread.
// Every socket this boundary makes calls it first. On Windows it starts Winsock; on POSIX it
// makes a write to a connection the peer has closed fail with an error instead of ending the
// process by SIGPIPE. Raises std::system_error when the library cannot start.
void start();

void close_socket(Socket s);

// Owner of one socket: closes it when the owner goes, so that no path leaks it.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(Socket s) : s_(s) {}
    ~UniqueSocket() { reset(); }
    UniqueSocket(UniqueSocket&& other) noexcept : s_(other.release()) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;

    Socket get() const { return s_; }
    explicit operator bool() const { return s_ != NO_SOCKET; }
    // Gives the socket up without closing it.
    Socket release() { return std::exchange(s_, NO_SOCKET); }
    // Closes the socket held, if any, and holds s instead.
    void reset(Socket s = NO_SOCKET) {
        if (s_ != NO_SOCKET) close_socket(s_);
        s_ = s;
    }

private:
    Socket s_ = NO_SOCKET;
};

// The error of the last failed socket call on this thread (errno, or WSAGetLastError), and
// setting it, for code that must keep it across other calls.
int last_error();
void set_last_error(int error);
// The system's text for a socket error.
std::string error_text(int error);

bool would_block(int error);       // a non-blocking call would have to wait
bool interrupted(int error);       // a signal broke the call off
bool timed_out(int error);         // a socket time-out ran out
bool out_of_resources(int error);  // out of descriptors or buffer memory
// The address is taken: bound by another socket, or held for exclusive use by one.
bool address_in_use(int error);

// False when the system refused.
bool set_non_blocking(Socket s, bool on);
// Receive and send time-outs of a blocking socket; 0 means none.
void set_timeouts(Socket s, std::chrono::milliseconds timeout);
// Sends small writes at once instead of holding them back for acknowledgements.
void set_no_delay(Socket s);

// OpenSSL takes a socket as an int on every system (SSL_set_fd).
int ssl_handle(Socket s);

enum class Want { Read, Write };
// Waits at most timeout until s can move in the wanted direction, or has failed: 1 when it
// can, 0 when the time ran out, -1 when the wait failed (last_error() tells why; a signal
// breaking it off is interrupted()).
int wait(Socket s, Want want, std::chrono::milliseconds timeout);

// A blocking TCP connection to host:port (a name or an address, any family), each address of
// the name tried in turn, each within timeout. On failure the socket is empty and failure
// holds the system's text (for the name, or for the last address tried).
struct Connected {
    UniqueSocket socket;
    std::string failure;
};
Connected connect_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

// The computer's host name as the system reports it; "" when it cannot be had.
std::string host_name();

}  // namespace qb::net
