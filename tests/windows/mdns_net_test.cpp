// links: mdns/mdns_net_win.cpp
// The Windows side of the mDNS network boundary on the loopback interface: interfaces listed,
// unicast between ephemeral sockets, a multicast query to the mDNS group received on port
// 5353 with its interface, the legacy-unicast answer sent back to the asker's own port, and
// the waiter's wake-up.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mdns_net.h"
#include "win_check.h"

using namespace qb::wintest;
using namespace qb::mdns;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t LOOPBACK = 0x7F000001;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The next datagram on socket within the time limit, waiting with the waiter between tries.
std::optional<Datagram> receive_within(UdpSocket& socket, Waiter& waiter, std::chrono::milliseconds limit) {
    // The receive is tried first, so a datagram already queued returns without waiting. Each wait
    // is given only the time left before the deadline, so repeated wake-ups cannot stretch the
    // total past limit. Once the deadline has passed, nothing is returned.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    UdpSocket* list[] = {&socket};
    for (;;) {
        if (auto d = socket.receive()) return d;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        waiter.wait(list, left);
    }
}

// A missing datagram becomes a visible placeholder, so failure messages show what arrived.
std::string text_of(const std::optional<Datagram>& d) {
    return d ? std::string(d->bytes.begin(), d->bytes.end()) : std::string("(nothing)");
}

}  // namespace

int main() {
    Checks checks;
    checks.check(!host_name().empty(), "the host name is known");

    const auto interfaces = list_interfaces();
    checks.check(interfaces.has_value(), "interfaces can be listed");
    unsigned lo = 0;
    if (interfaces) {
        for (const auto& a : *interfaces) {
            // Every interface is printed, so a failed check can be read against the full list.
            std::printf("interface %s index %u address %08x/%d%s%s%s\n", a.interface.c_str(), a.index,
                        static_cast<unsigned>(a.address), a.prefix, a.up ? " up" : "", a.loopback ? " loopback" : "",
                        a.multicast ? " multicast" : "");
            if (a.address == LOOPBACK) {
                lo = a.index;
                checks.check(a.loopback && a.up && a.prefix == 8 && a.index != 0,
                             "127.0.0.1 is listed as an interface that is up, loopback, /8, with an index");
            }
        }
    }
    checks.check(lo != 0, "127.0.0.1 is among the interfaces");

    Waiter waiter;
    UdpSocket a = UdpSocket::open_ephemeral();
    UdpSocket b = UdpSocket::open_ephemeral();
    checks.check(a.local_port() != 0 && b.local_port() != 0 && a.local_port() != b.local_port(),
                 "ephemeral sockets get ports of their own");
    // receive must not block: with nothing queued it returns an empty optional at once.
    checks.check(!b.receive().has_value(), "receiving with nothing waiting returns nothing at once");

    checks.check(a.send(bytes("ping"), {LOOPBACK, b.local_port()}), "a unicast datagram is sent");
    auto got = receive_within(b, waiter, 5000ms);
    checks.check(text_of(got) == "ping", "the unicast datagram arrives whole", text_of(got));
    // The sender endpoint must be a's loopback address and port, since answers are addressed from
    // it.
    checks.check(got && got->from == Endpoint{LOOPBACK, a.local_port()}, "its sender is the other socket's address and port");

    std::optional<UdpSocket> m;
    std::optional<UdpSocket> second;
    // open_mdns may throw. Catching the throw turns it into a failed check, so the wake-up checks
    // further down still run.
    try {
        m.emplace(UdpSocket::open_mdns({lo}));
        // A second socket on the same port must also open; the check below confirms both hold port
        // 5353.
        second.emplace(UdpSocket::open_mdns({lo}));
    } catch (const std::exception& e) {
        checks.check(false, "two mDNS sockets share port 5353", e.what());
    }
    if (m && second) {
        checks.check(m->local_port() == MDNS_PORT && second->local_port() == MDNS_PORT,
                     "two mDNS sockets share port 5353");
        // The third argument selects the interface the multicast query leaves from, here
        // loopback's index.
        checks.check(a.send(bytes("query"), {MDNS_GROUP, MDNS_PORT}, lo), "a query is sent to the mDNS group on loopback");
        auto query = receive_within(*m, waiter, 5000ms);
        checks.check(text_of(query) == "query", "the mDNS socket receives the multicast query", text_of(query));
        checks.check(query && query->from == Endpoint{LOOPBACK, a.local_port()}, "the query's sender is the asker's port");
        checks.check(query && query->interface_index == lo, "the query's interface is loopback's index",
                     query ? std::to_string(query->interface_index) : "");
        // Each socket bound to 5353 must receive its own copy of the one multicast datagram.
        auto shared = receive_within(*second, waiter, 5000ms);
        checks.check(text_of(shared) == "query", "the second mDNS socket receives it as well", text_of(shared));

        if (query) {
            // Answering to query->from, the asker's ephemeral port rather than the group, is the
            // legacy-unicast case.
            checks.check(m->send(bytes("answer"), query->from), "the legacy-unicast answer is sent");
            auto answer = receive_within(a, waiter, 5000ms);
            checks.check(text_of(answer) == "answer", "the asker's own port receives the answer", text_of(answer));
            checks.check(answer && answer->from == Endpoint{LOOPBACK, MDNS_PORT}, "the answer comes from port 5353");
        }
        // After close, is_open must be false and send must report failure.
        m->close();
        checks.check(!m->is_open() && !m->send(bytes("late"), {LOOPBACK, a.local_port()}),
                     "a closed socket is closed and sends nothing");
    }

    // wake() from another thread ends a long wait; a wake before the wait is not lost.
    {
        UdpSocket* list[] = {&a};
        const auto start = std::chrono::steady_clock::now();
        // The waker sleeps 100 ms, so the main thread is already inside its 30 s wait when wake
        // arrives.
        std::thread waker([&] {
            std::this_thread::sleep_for(100ms);
            waiter.wake();
        });
        waiter.wait(list, 30000ms);
        waker.join();
        const auto took = std::chrono::steady_clock::now() - start;
        // A 10 s limit is far below the 30 s time-out, so passing shows the wake, not the
        // time-out, ended the wait.
        checks.check(took < 10s, "wake() from another thread ends a 30 s wait");
        // This wake arrives while nobody is waiting. It must be kept, so that the next wait
        // returns at once.
        waiter.wake();
        const auto again = std::chrono::steady_clock::now();
        waiter.wait(list, 30000ms);
        checks.check(std::chrono::steady_clock::now() - again < 10s, "a wake before the wait ends it at once");
    }
    return checks.finish("mdns_net_test");
}
