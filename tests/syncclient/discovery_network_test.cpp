// Discovery against the server's announcement on real sockets, between hosts in network
// namespaces that each test builds and removes.
#include "announce.h"
#include "discovery.h"
#include "mdns_responder.h"
#include "mdns/support/netns.h"
#include "support/recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using qb::server::Announcement;
using qb::server::announce;
using qb::sync::FoundServer;
using qb::test::NetLab;
using qb::test::on_host;
using qb::test::Recorder;
using ::testing::ElementsAre;

namespace qb::sync {
// Google Test looks up PrintTo in the type's own namespace, so failure messages show a FoundServer
// as its four fields instead of raw bytes.
void PrintTo(const FoundServer& f, std::ostream* os) {
    *os << "{" << f.name << ", " << f.host << ", " << f.port << ", " << f.id << "}";
}
}  // namespace qb::sync

namespace {

// Every announcement in these tests uses this one fingerprint, so every found server is expected
// to carry SERVER_ID.
const std::string FINGERPRINT = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The id the tests expect for FINGERPRINT: its first sixteen hex digits, upper-cased, in
// dash-separated groups of four.
const std::string SERVER_ID = "0123-4567-89AB-CDEF";
constexpr double WAIT = 0.3;

// discover() with the real attempts, noting which modes ran.
struct Search {
    // One entry per attempt discover() made, in call order, so a test can tell whether the
    // multicast attempt ran after the unicast one.
    std::vector<bool> modes;  // true: legacy unicast
    std::vector<FoundServer> found;
};

// Runs discover() inside `host`'s namespaces and passes it the real _discover as the attempt
// function, recording each mode on the way.
Search search(const std::string& host, double wait = WAIT) {
    return on_host(host, [wait] {
        Search s;
        // `s` is captured by reference, which is sound because discover() returns before `s` is
        // returned by value.
        s.found = qb::sync::discover(wait, [&](double w, bool unicast) {
            s.modes.push_back(unicast);
            return qb::sync::_discover(w, unicast);
        });
        return s;
    });
}

// Announces a server on `host` whose computer is called `hostname`, and waits until it is out.
std::unique_ptr<Announcement> announce_on(const std::string& host, const std::string& hostname, int port = 8765) {
    // The third argument is the host name the announcement runs under; its first label becomes the
    // instance name, as the test with "kitchen.home.example" shows.
    auto a = on_host(host, [port] { return announce(port, FINGERPRINT); }, hostname);
    // Throws rather than asserting, because ASSERT_* can only be used in functions returning void.
    if (!a || !a->wait_announced(5s)) throw std::runtime_error("announcement did not go out");
    return a;
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        // NetLab needs permission to create network namespaces; each test builds its own hosts and
        // links on top of it.
        if (!lab.available()) GTEST_SKIP() << "needs network namespaces: " << lab.why_not();
    }
    NetLab lab;
};

TEST_F(Discovery, FindsServerOnOtherHostByLegacyUnicastAlone) {
    auto server = lab.add_host(), client = lab.add_host();
    lab.link(server, "10.77.1.1/24", client, "10.77.1.2/24");
    // The fully qualified host name is cut to its first label, "kitchen", in the instance name.
    auto announcement = announce_on(server, "kitchen.home.example");
    EXPECT_EQ(announcement->instance_name(), "kitchen._quillbox._tcp.local.");

    auto s = search(client);
    EXPECT_THAT(s.found, ElementsAre(FoundServer{"kitchen", "10.77.1.1", 8765, SERVER_ID}));
    // After a legacy unicast attempt finds something, discover() returns without the multicast
    // attempt.
    EXPECT_THAT(s.modes, ElementsAre(true)) << "the normal mode must not be opened after a legacy find";

    // The normal mode on its own finds the same server.
    auto normal = on_host(client, [] { return qb::sync::_discover(WAIT, false); });
    EXPECT_THAT(normal, ElementsAre(FoundServer{"kitchen", "10.77.1.1", 8765, SERVER_ID}));
}

TEST_F(Discovery, WithoutServersBothAttemptsRunAndNothingIsFound) {
    auto a = lab.add_host(), b = lab.add_host();
    lab.link(a, "10.77.2.1/24", b, "10.77.2.2/24");
    auto start = std::chrono::steady_clock::now();
    auto s = search(b);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(s.found.empty());
    EXPECT_THAT(s.modes, ElementsAre(true, false));
    // Both attempts ran and each waited the full WAIT, so an empty search cannot finish faster
    // than 0.6 s.
    EXPECT_GE(elapsed, std::chrono::duration<double>(2 * WAIT));
}

TEST_F(Discovery, AttemptWhoseSocketsCannotOpenIsEmpty) {
    auto a = lab.add_host(), b = lab.add_host();
    lab.link(a, "10.77.3.1/24", b, "10.77.3.2/24");
    auto announcement = announce_on(a, "kitchen");
    auto result = on_host(b, [] {
        // Port 5353 held without address reuse: the normal mode cannot bind it.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(5353);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind 5353");
        auto normal = qb::sync::_discover(WAIT, false);
        // Legacy unicast sends from an ephemeral port, so it still finds the announced server.
        auto legacy = qb::sync::_discover(WAIT, true);
        // Released before returning, so the port is free again for later code on this host.
        close(fd);
        return std::pair{normal, legacy};
    });
    EXPECT_TRUE(result.first.empty());
    EXPECT_EQ(result.second.size(), 1u) << "legacy unicast needs no port 5353";
}

TEST_F(Discovery, TwoServersComeBackInInstanceNameOrder) {
    auto beta = lab.add_host(), alpha = lab.add_host(), client = lab.add_host();
    // All three hosts share one segment; beta is announced before alpha to show that results are
    // sorted by instance name, not by arrival.
    lab.lan({{beta, "10.77.4.1/24"}, {alpha, "10.77.4.2/24"}, {client, "10.77.4.3/24"}});
    auto b = on_host(beta, [] { return announce(8765, FINGERPRINT); }, "beta");
    auto a = on_host(alpha, [] { return announce(8765, FINGERPRINT); }, "alpha");
    ASSERT_TRUE(b->wait_announced(5s) && a->wait_announced(5s));
    auto s = search(client);
    EXPECT_THAT(s.found, ElementsAre(FoundServer{"alpha", "10.77.4.2", 8765, SERVER_ID},
                                     FoundServer{"beta", "10.77.4.1", 8765, SERVER_ID}));
}

TEST_F(Discovery, ServerWithdrawnDuringTheWaitIsNotReturned) {
    auto server = lab.add_host(), client = lab.add_host();
    lab.link(server, "10.77.5.1/24", client, "10.77.5.2/24");
    auto announcement = announce_on(server, "kitchen");
    // A second browser on the client shows the instance was heard and the goodbye arrived.
    Recorder recorder;
    // The watcher browses in multicast mode on its own, independent of the search, so its add and
    // remove events prove what the network carried.
    auto watcher = on_host(client, [&] {
        auto b = std::make_unique<qb::mdns::Browser>(qb::mdns::BrowseMode::multicast);
        b->browse(qb::sync::SERVICE, recorder);
        return b;
    });
    const std::string name = "kitchen._quillbox._tcp.local.";
    ASSERT_TRUE(recorder.wait_for("add " + name, 3s));

    // Wait 0.6 s per attempt; the search runs in another thread so the withdrawal can happen
    // mid-attempt.
    auto pending = std::async(std::launch::async, [&] { return search(client, 0.6); });
    std::this_thread::sleep_for(300ms);  // the legacy attempt has heard of it by now
    // The goodbye goes out while the legacy attempt is still waiting, and the expectation is that
    // the search then drops the server.
    announcement->withdraw();
    auto s = pending.get();

    EXPECT_TRUE(recorder.wait_for("remove " + name, 2s)) << "goodbye not seen by the other host";
    EXPECT_TRUE(s.found.empty());
    // Recorder events arrive on the browser's own threads, never on the test thread.
    for (auto id : recorder.threads()) EXPECT_NE(id, std::this_thread::get_id());
    // Closed explicitly so no further events reach `recorder` while the test finishes.
    watcher->close();
}

TEST_F(Discovery, AddressOnSharedNetworkWinsOverBridgeAddressAnnouncedFirst) {
    auto server = lab.add_host(), client = lab.add_host();
    // A virtual-machine network, listed before the shared network's address.
    lab.link(server, "10.99.0.1/24", lab.add_host(), "10.99.0.2/24");
    lab.link(server, "10.77.6.1/24", client, "10.77.6.2/24");
    auto announcement = announce_on(server, "kitchen");

    auto info = on_host(client, [] {
        qb::mdns::Browser b(qb::mdns::BrowseMode::legacy_unicast);
        return b.resolve("kitchen._quillbox._tcp.local.", 1500ms);
    });
    ASSERT_TRUE(info);
    // Resolve reports the addresses in announced order, bridge address first.
    ASSERT_THAT(info->addresses, ElementsAre("10.99.0.1", "10.77.6.1"));

    auto s = search(client);
    ASSERT_EQ(s.found.size(), 1u);
    EXPECT_EQ(s.found[0].host, "10.77.6.1");
}

TEST_F(Discovery, ServerWithOnlyLoopbackAndLinkLocalIsAnnouncedWithoutAddresses) {
    auto server = lab.add_host(), client = lab.add_host();
    lab.link(server, "169.254.7.1/16", client, "169.254.7.2/16");
    // Link-local and loopback addresses are not counted as local addresses, so this server
    // announces no A records.
    EXPECT_TRUE(on_host(server, [] { return qb::server::local_addresses(); }).empty());
    auto announcement = announce_on(server, "kitchen");

    auto info = on_host(client, [] {
        qb::mdns::Browser b(qb::mdns::BrowseMode::legacy_unicast);
        return b.resolve("kitchen._quillbox._tcp.local.", 600ms);
    });
    ASSERT_TRUE(info) << "SRV and TXT are announced all the same";
    EXPECT_EQ(info->port, 8765);
    EXPECT_TRUE(info->addresses.empty());
    // A server with no address cannot be reached, so discovery leaves it out.
    EXPECT_TRUE(on_host(client, [] { return qb::sync::_discover(WAIT, true); }).empty());
}

TEST_F(Discovery, SecondServerWithTheSameHostNameIsRenamed) {
    auto first = lab.add_host(), second = lab.add_host(), client = lab.add_host();
    lab.lan({{first, "10.77.8.1/24"}, {second, "10.77.8.2/24"}, {client, "10.77.8.3/24"}});
    auto a = announce_on(first, "twin");
    // The second announcement gets the same first label, "twin", and is expected to be renamed to
    // avoid the conflict.
    auto b = announce_on(second, "twin.example.org");
    EXPECT_EQ(a->instance_name(), "twin._quillbox._tcp.local.");
    EXPECT_EQ(b->instance_name(), "twin (2)._quillbox._tcp.local.");

    // Each keeps its own address: the host names were made distinct as well. (" " sorts
    // before ".", so "twin (2)." comes first.)
    auto s = search(client);
    EXPECT_THAT(s.found, ElementsAre(FoundServer{"twin (2)", "10.77.8.2", 8765, SERVER_ID},
                                     FoundServer{"twin", "10.77.8.1", 8765, SERVER_ID}));
}

TEST_F(Discovery, InvalidUtf8InServerIdIsReplaced) {
    auto server = lab.add_host(), client = lab.add_host();
    lab.link(server, "10.77.9.1/24", client, "10.77.9.2/24");
    auto responder = on_host(server, [] {
        qb::mdns::ServiceRegistration r;
        r.instance = r.host = "odd";
        r.service_type = qb::sync::SERVICE;
        r.port = 9000;
        r.addresses = {*qb::mdns::parse_ipv4("10.77.9.1")};
        // The id holds one stray byte and one cut-short multibyte sequence; each is expected to
        // become a single U+FFFD.
        r.txt = {"id=AB\xff-\xe2\x82", "v=0.3.3"};
        return std::make_unique<qb::mdns::Responder>(r);
    });
    ASSERT_TRUE(responder->wait_announced(5s));
    auto s = search(client);
    EXPECT_THAT(s.found, ElementsAre(FoundServer{"odd", "10.77.9.1", 9000, "AB\uFFFD-\uFFFD"}));
}

}  // namespace
