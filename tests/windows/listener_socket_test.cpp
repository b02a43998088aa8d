// links: common/socket_win.cpp server/sockets_win.cpp
// The server's listening socket on Windows: held for exclusive use, so that neither a second
// server nor another program's socket with SO_REUSEADDR can bind its port while it listens;
// free again once it is closed; connections taken without blocking, and drained to the end.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <variant>

#include "socket.h"
#include "sockets.h"

using namespace std::chrono_literals;
using qb::server::Accepted;
using qb::server::Address;
using qb::server::NotAccepted;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

// A plain socket that asks for address reuse, as another program might; the bind's error
// (0 when it bound).
int bind_with_reuse(std::uint16_t port) {
    // The option is set before bind because it only affects binds that follow. The socket is
    // closed right after, so a successful bind does not keep holding the port for the checks that
    // come next.
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The error is read straight after bind, before closesocket can replace the thread's last
    // error.
    const int error = rc == 0 ? 0 : ::WSAGetLastError();
    ::closesocket(s);
    return error;
}

// The error of a second listen_on on the port; 0 when it bound.
int second_listener(std::uint16_t port) {
    // A successful listen_on's socket is destroyed on return, so the port is free again when the
    // caller goes on. A failed one throws std::system_error, and its code value is the number the
    // checks hand to address_in_use.
    try {
        Address bound;
        qb::net::UniqueSocket again = qb::server::listen_on("127.0.0.1", port, bound);
        return 0;
    } catch (const std::system_error& e) {
        return e.code().value();
    }
}

void exclusive_use() {
    Address bound;
    // Port 0 lets the system choose a free port, which listen_on reports back in bound.
    qb::net::UniqueSocket first = qb::server::listen_on("127.0.0.1", 0, bound);
    check(bound.host == "127.0.0.1" && bound.port != 0, "the bound address is 127.0.0.1 and a port of the system's choice");

    const int again = second_listener(bound.port);
    check(again != 0, "a second server cannot bind the port");
    check(qb::net::address_in_use(again), "the second server's error counts as address in use (" +
                                              std::to_string(again) + ": " + qb::net::error_text(again) + ")");
    // On Windows, SO_REUSEADDR can let a socket bind a port that is already in use. A refusal here
    // shows that the listener holds its port for exclusive use.
    const int reuse = bind_with_reuse(bound.port);
    check(reuse != 0, "another program's socket with SO_REUSEADDR cannot bind the port while it is listened on");
    check(qb::net::address_in_use(reuse), "its error counts as address in use (" + std::to_string(reuse) + ")");

    // Resetting closes the listener. The next check shows that the exclusive hold ends with the
    // socket and does not linger.
    first.reset();
    check(second_listener(bound.port) == 0, "once closed, the port can be bound again");
}

void taking_connections() {
    Address bound;
    qb::net::UniqueSocket listener = qb::server::listen_on("127.0.0.1", 0, bound);

    // No client has connected yet, so the accept must return at once with a would-block error.
    // exhausted must stay false, because an empty queue is not exhaustion.
    auto none = qb::server::accept_connection(listener.get());
    const auto* refused = std::get_if<NotAccepted>(&none);
    check(refused && qb::net::would_block(refused->error) && !refused->exhausted,
          "without a connection waiting, accepting does not block and is no exhaustion");

    // connect_tcp reports failure as an empty socket plus a text rather than by throwing, which is
    // why the check and the early return test client.socket.
    qb::net::Connected client = qb::net::connect_tcp("127.0.0.1", bound.port, 5s);
    check(static_cast<bool>(client.socket), "a client connects: " + client.failure);
    if (!client.socket) return;
    // The connection may need a moment to reach the queue.
    std::variant<Accepted, NotAccepted> taken = NotAccepted{};
    // Up to 100 rounds of a 50 ms wait, about 5 s in all. A negative result from wait stops the
    // loop early and leaves taken as NotAccepted, so the check below fails.
    for (int i = 0; i < 100 && std::holds_alternative<NotAccepted>(taken); ++i) {
        if (qb::net::wait(listener.get(), qb::net::Want::Read, 50ms) < 0) break;
        taken = qb::server::accept_connection(listener.get());
    }
    auto* accepted = std::get_if<Accepted>(&taken);
    check(accepted != nullptr, "the waiting connection is accepted");
    if (!accepted) return;
    check(accepted->peer == "127.0.0.1", "the peer's address is told: " + accepted->peer);
    // Nothing has been sent yet, so drain_socket must report Wait rather than block on the empty
    // socket.
    check(qb::server::drain_socket(accepted->fd.get()) == qb::server::Drained::Wait,
          "the accepted socket does not block when nothing has arrived");

    const char hello[] = "hello";
    ::send(static_cast<SOCKET>(client.socket.get()), hello, 5, 0);
    // Closing the client right after sending lets the drain see the data first and then the end of
    // the stream, expected as Some followed by Over.
    client.socket.reset();
    bool some = false, over = false;
    // The loop stops as soon as Over is seen. On Wait it sleeps up to 50 ms for more to arrive,
    // with 100 rounds as the bound.
    for (int i = 0; i < 100 && !over; ++i) {
        switch (qb::server::drain_socket(accepted->fd.get())) {
            case qb::server::Drained::Some: some = true; break;
            case qb::server::Drained::Over: over = true; break;
            case qb::server::Drained::Wait: qb::net::wait(accepted->fd.get(), qb::net::Want::Read, 50ms); break;
        }
    }
    check(some, "what the client sent is drained");
    check(over, "the client's close ends the drain");
}

void refused_connection() {
    // A port just released: nothing listens there.
    Address bound;
    std::uint16_t port;
    {
        // The inner scope closes the listener at its end, so port names a port nothing listens on
        // any more.
        qb::net::UniqueSocket listener = qb::server::listen_on("127.0.0.1", 0, bound);
        port = bound.port;
    }
    qb::net::Connected c = qb::net::connect_tcp("127.0.0.1", port, 5s);
    check(!c.socket && !c.failure.empty(), "a connection to a closed port fails with the system's text: " + c.failure);
}

}  // namespace

int main() {
    try {
        qb::net::start();
        exclusive_use();
        taking_connections();
        refused_connection();
    } catch (const std::exception& e) {
        std::printf("FAILED: unexpected error: %s\n", e.what());
        ++failures;
    }
    if (failures == 0) std::printf("listener_socket_test: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
