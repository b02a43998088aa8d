// links: common/socket_win.cpp server/sockets_win.cpp server/readiness_wsapoll.cpp
// The listener's event loop on Windows (WSAPoll): it tells wake-ups, waiting connections and
// ready sockets apart, wakes from another thread, and one loop serves many connections at
// once, as the listener drives it: accept on Acceptable, watch each connection, answer it when
// it is ready.
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "readiness.h"
#include "socket.h"
#include "sockets.h"

using namespace std::chrono_literals;
using qb::server::Readiness;

namespace {

// Fifty clients are all connected before any of them sends, so the loop has many sockets open at
// once.
constexpr int CONNECTIONS = 50;

// Count of failed checks. main turns it into the exit status, so any failure makes the run return
// 1.
int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

// A failed wait counts as a failure and yields an empty list. The caller's size checks then fail
// too, rather than reading a missing value.
std::vector<Readiness::Event> wait(Readiness& r, std::chrono::milliseconds timeout) {
    auto events = r.wait(timeout);
    check(events.has_value(), "a wait does not fail");
    return events ? *events : std::vector<Readiness::Event>{};
}

void events_told_apart() {
    Readiness r;
    // With nothing listened on, nothing watched and no wake, a short wait must return an empty
    // list.
    check(wait(r, 10ms).empty(), "nothing happened: no events");

    const auto start = std::chrono::steady_clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        r.wake();
    });
    auto events = wait(r, 10s);
    waker.join();
    check(events.size() == 1 && std::holds_alternative<Readiness::Woken>(events[0]), "a wake-up from another thread");
    check(std::chrono::steady_clock::now() - start < 5s, "the wake-up ends the wait long before its time-out");
    // A wake-up is reported once and must not come back on the next wait.
    check(wait(r, 10ms).empty(), "a wake-up is taken once");

    // Two wakes before a wait must collapse into a single Woken event.
    r.wake();
    r.wake();
    events = wait(r, 1s);
    check(events.size() == 1 && std::holds_alternative<Readiness::Woken>(events[0]),
          "wake-ups before the wait end the next one, as one");

    qb::server::Address bound;
    qb::net::UniqueSocket listener = qb::server::listen_on("127.0.0.1", 0, bound);
    // listen must succeed, and listening must then report this socket.
    check(r.listen(listener.get()) && r.listening() == listener.get(), "listens on the socket");
    qb::net::Connected client = qb::net::connect_tcp("127.0.0.1", bound.port, 5s);
    events = wait(r, 5s);
    // The client's connect must be reported as Acceptable, not as Ready.
    check(events.size() == 1 && std::holds_alternative<Readiness::Acceptable>(events[0]), "a waiting connection");
    // Listening on NO_SOCKET stops listening. The pending connection stays queued, which the
    // accept below relies on.
    check(r.listen(qb::net::NO_SOCKET), "stops listening");
    check(wait(r, 10ms).empty(), "no longer listening: the waiting connection is not told");

    auto taken = qb::server::accept_connection(listener.get());
    auto* accepted = std::get_if<qb::server::Accepted>(&taken);
    check(accepted != nullptr, "the connection is accepted");
    if (!accepted) return;
    const qb::net::Socket mine = accepted->fd.get();
    check(r.watch(mine, Readiness::Want::Read, false), "watches the connection for reading");
    check(wait(r, 10ms).empty(), "nothing to read yet");
    ::send(static_cast<SOCKET>(client.socket.get()), "x", 1, 0);
    events = wait(r, 5s);
    check(events.size() == 1 && std::holds_alternative<Readiness::Ready>(events[0]) &&
              std::get<Readiness::Ready>(events[0]).fd == mine,
          "the connection is ready to read");
    // A second watch on the same socket replaces Read with Write. A freshly connected socket has
    // room to send, so it is ready at once.
    check(r.watch(mine, Readiness::Want::Write, true), "watches it for writing instead");
    events = wait(r, 5s);
    check(events.size() == 1 && std::holds_alternative<Readiness::Ready>(events[0]), "it is ready to write");
    // The "x" sent earlier was never read. An empty result below therefore shows the socket is no
    // longer watched, not that it went quiet.
    r.unwatch(mine);
    check(wait(r, 10ms).empty(), "no longer watched");
}

// One loop thread serves every connection: reads a line and answers it with "echo: " and the
// line, then closes; the main thread's clients all connect first and wait for their answers.
void many_connections() {
    qb::server::Address bound;
    qb::net::UniqueSocket listener = qb::server::listen_on("127.0.0.1", 0, bound);
    Readiness r;
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread loop([&] {
        // Maps each raw socket to its owner; erasing an entry closes that connection. Only this
        // thread touches the map.
        std::map<qb::net::Socket, qb::net::UniqueSocket> open;
        r.listen(listener.get());
        while (!stop) {
            auto events = r.wait(std::chrono::milliseconds(5000));
            // A failed wait ends the loop thread. The clients' answers then do not arrive, and the
            // counts fall short.
            if (!events) return;
            for (const auto& event : *events) {
                if (std::holds_alternative<Readiness::Acceptable>(event)) {
                    // Accepts until the queue is empty, since one Acceptable event may stand for
                    // several queued connections.
                    for (;;) {
                        auto taken = qb::server::accept_connection(listener.get());
                        auto* accepted = std::get_if<qb::server::Accepted>(&taken);
                        if (!accepted) break;
                        const qb::net::Socket s = accepted->fd.get();
                        r.watch(s, Readiness::Want::Read, false);
                        open.emplace(s, std::move(accepted->fd));
                    }
                } else if (const auto* ready = std::get_if<Readiness::Ready>(&event)) {
                    auto it = open.find(ready->fd);
                    // A Ready for a socket no longer in the map is skipped.
                    if (it == open.end()) continue;
                    char buf[64];
                    const int got = ::recv(static_cast<SOCKET>(ready->fd), buf, sizeof buf, 0);
                    // A readiness with nothing to read yet keeps the socket watched for a later
                    // event.
                    if (got < 0 && qb::net::would_block(::WSAGetLastError())) continue;
                    if (got > 0) {
                        const std::string answer = "echo: " + std::string(buf, static_cast<std::size_t>(got));
                        ::send(static_cast<SOCKET>(ready->fd), answer.data(), static_cast<int>(answer.size()), 0);
                        ++served;
                    }
                    // Each connection is handled once. After an answer, a close (got 0) or any
                    // other error, it is unwatched and then closed by erasing it.
                    r.unwatch(ready->fd);
                    open.erase(it);
                }
            }
        }
    });

    std::vector<qb::net::UniqueSocket> clients;
    for (int i = 0; i < CONNECTIONS; ++i) {
        qb::net::Connected c = qb::net::connect_tcp("127.0.0.1", bound.port, 5s);
        check(static_cast<bool>(c.socket), "client " + std::to_string(i) + " connects: " + c.failure);
        if (!c.socket) break;
        qb::net::set_timeouts(c.socket.get(), 10s);
        clients.push_back(std::move(c.socket));
    }
    // Every line is sent before any answer is read, so many connections are ready in the loop at
    // the same time.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string line = "ping " + std::to_string(i);
        ::send(static_cast<SOCKET>(clients[i].get()), line.data(), static_cast<int>(line.size()), 0);
    }
    int answered = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        char buf[64];
        const int got = ::recv(static_cast<SOCKET>(clients[i].get()), buf, sizeof buf, 0);
        const std::string answer = got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
        if (answer == "echo: ping " + std::to_string(i)) ++answered;
        else check(false, "client " + std::to_string(i) + " got \"" + answer + "\"");
    }
    check(answered == CONNECTIONS, std::to_string(answered) + " of " + std::to_string(CONNECTIONS) +
                                       " connections answered by one loop");

    // The loop waits up to 5 s; the wake-up ends that wait at once.
    const auto asked = std::chrono::steady_clock::now();
    // stop is set before the wake, so the woken loop sees it when it rechecks its condition.
    stop = true;
    r.wake();
    loop.join();
    check(std::chrono::steady_clock::now() - asked < 2s, "a wake-up ends the serving loop's wait");
    // served is read after join, so every increment made by the loop thread is included.
    check(served == CONNECTIONS, "the loop served every connection");
}

}  // namespace

int main() {
    try {
        // Runs before either scenario, since both open sockets.
        qb::net::start();
        events_told_apart();
        many_connections();
    } catch (const std::exception& e) {
        std::printf("FAILED: unexpected error: %s\n", e.what());
        ++failures;
    }
    if (failures == 0) std::printf("readiness_test: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
