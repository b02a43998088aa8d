// The responder and the browser on real sockets, between hosts in network namespaces.
#include "mdns_browser.h"
#include "mdns_responder.h"
#include "support/netns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>

using namespace std::chrono_literals;
using namespace qb::mdns;
using qb::test::NetLab;
using qb::test::on_host;

namespace {

using Bytes = std::vector<std::uint8_t>;
const std::string TYPE = "_quillbox._tcp.local.";

// The host name equals the instance name, so a rename shows in both instance_name and host_name.
// The port and TXT are what the tests expect back.
ServiceRegistration registration(const std::string& name, std::vector<std::uint32_t> addresses) {
    ServiceRegistration r;
    r.instance = name;
    r.service_type = TYPE;
    r.host = name;
    r.port = 8765;
    r.addresses = std::move(addresses);
    r.txt = {"id=ABCD-0123-4567-89EF", "v=0.3.3"};
    return r;
}

class TwoHosts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab.available()) GTEST_SKIP() << "needs network namespaces: " << lab.why_not();
        server = lab.add_host();
        client = lab.add_host();
        lab.link(server, "10.77.1.1/24", client, "10.77.1.2/24");
    }
    NetLab lab;
    std::string server, client;
};

TEST_F(TwoHosts, BrowserResolvesAnnouncedServiceInBothModes) {
    // The responder is built on a thread inside the server namespace. Threads it starts stay there
    // after on_host returns the object.
    auto responder = on_host(server, [] { return std::make_unique<Responder>(registration("kitchen", {*parse_ipv4("10.77.1.1")})); });
    ASSERT_TRUE(responder->wait_announced(3s));
    // Another mDNS program on the client holds port 5353 already.
    auto neighbour = on_host(client, [] { return std::make_unique<Responder>(registration("client", {*parse_ipv4("10.77.1.2")})); });
    // Both modes must give the same data. Legacy unicast runs while the neighbour holds port 5353
    // on the client, so it cannot rely on that port.
    for (auto mode : {BrowseMode::legacy_unicast, BrowseMode::multicast}) {
        auto info = on_host(client, [&] {
            Browser b(mode);
            return b.resolve("kitchen." + TYPE, 1500ms);
        });
        ASSERT_TRUE(info.has_value()) << (mode == BrowseMode::multicast ? "multicast" : "legacy");
        EXPECT_EQ(info->port, 8765);
        EXPECT_EQ(info->server, "kitchen.local.");
        EXPECT_THAT(info->addresses, ::testing::ElementsAre("10.77.1.1"));
        // property reads the value after "id=" in the TXT strings.
        EXPECT_EQ(info->property("id"), "ABCD-0123-4567-89EF");
    }
}

// Sends `query` from an ephemeral port to the mDNS group and returns the first reply.
std::optional<Message> ask_from_ephemeral_port(const Message& query, std::vector<Bytes> junk_first = {}) {
    // The socket is never bound, so the first sendto gives it an ephemeral port, and the reply
    // must come to that port.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    group.sin_addr.s_addr = htonl(MDNS_GROUP);
    for (const auto& j : junk_first) sendto(fd, j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    auto bytes = write_message(query);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    std::optional<Message> reply;
    pollfd p{fd, POLLIN, 0};
    std::uint8_t buf[9000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Waits up to 2000 ms for a single datagram. A timeout, a source port other than 5353, or
    // bytes that fail to parse give nullopt; later datagrams are not read.
    if (poll(&p, 1, 2000) == 1) {
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0 && ntohs(from.sin_port) == 5353) reply = read_message({buf, std::size_t(n)});
    }
    close(fd);
    return reply;
}

TEST_F(TwoHosts, LegacyUnicastQueryGetsPlainDnsReplyAtItsPort) {
    auto responder = on_host(server, [] { return std::make_unique<Responder>(registration("kitchen", {*parse_ipv4("10.77.1.1")})); });
    ASSERT_TRUE(responder->wait_announced(3s));
    Message query;
    query.id = 0xBEEF;
    query.questions.push_back({Name::parse(TYPE), TYPE_PTR, CLASS_IN, false});
    // Garbage first: the responder must shrug it off and still answer.
    std::vector<Bytes> junk = {{1, 2, 3}, Bytes(12, 0xFF), {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1}};
    auto reply = on_host(client, [&] { return ask_from_ephemeral_port(query, junk); });
    ASSERT_TRUE(reply) << "no unicast reply to the querier's own port";
    EXPECT_EQ(reply->id, 0xBEEF);
    EXPECT_TRUE(reply->is_response());
    // A legacy reply echoes the query's id and its questions.
    EXPECT_EQ(reply->questions, query.questions);
    ASSERT_EQ(reply->answers.size(), 1u);
    EXPECT_EQ(reply->answers[0].target.text(), "kitchen." + TYPE);
    std::vector<std::uint16_t> extra_types;
    for (const auto& r : reply->additionals) extra_types.push_back(r.type);
    EXPECT_THAT(extra_types, ::testing::UnorderedElementsAre(TYPE_SRV, TYPE_TXT, TYPE_A));
    // Every record sent to a legacy querier must lack the cache-flush bit and have a TTL from 1 to
    // 10 seconds.
    for (const auto* list : {&reply->answers, &reply->additionals})
        for (const auto& r : *list) {
            EXPECT_FALSE(r.cache_flush) << r.name.text();
            EXPECT_LE(r.ttl, 10u) << r.name.text();
            EXPECT_GT(r.ttl, 0u) << r.name.text();
        }
}

TEST_F(TwoHosts, ProbeOfAnotherHostWithLaterDataMakesProbingWait) {
    // Another host probing for "kitchen" with the same TXT and an SRV record that sorts after
    // ours (port 9999) or before it (port 1): only the first makes ours back off.
    for (std::uint16_t their_port : {9999, 1}) {
        Message probe;
        Name instance{{"kitchen", "_quillbox", "_tcp", "local"}};
        probe.questions.push_back({instance, TYPE_ANY, CLASS_IN, false});
        probe.authorities.push_back(make_txt(instance, registration("kitchen", {}).txt, OTHER_TTL));
        probe.authorities.push_back(make_srv(instance, Name::parse("kitchen.local."), their_port, HOST_TTL));
        const auto bytes = write_message(probe);
        std::atomic<bool> sending{true};
        // on_host joins its own thread, so this task ends only after the loop sees sending go
        // false.
        auto sender = std::async(std::launch::async, [&] {
            on_host(client, [&] {
                int fd = socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in group{};
                group.sin_family = AF_INET;
                group.sin_port = htons(5353);
                group.sin_addr.s_addr = htonl(MDNS_GROUP);
                while (sending) {
                    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
                    std::this_thread::sleep_for(100ms);
                }
                close(fd);
            });
        });
        // The responder starts while the probes are already arriving every 100 ms.
        auto responder = on_host(server, [] { return std::make_unique<Responder>(registration("kitchen", {*parse_ipv4("10.77.1.1")})); });
        bool announced_while_probed = responder->wait_announced(2s);
        sending = false;
        // Waits for the sender and rethrows any error it raised, such as failing to enter the
        // namespace.
        sender.get();
        if (their_port == 9999) {
            EXPECT_FALSE(announced_while_probed) << "lost the tie-break but went on";
            EXPECT_TRUE(responder->wait_announced(4s)) << "did not probe again after the other host went quiet";
        } else {
            EXPECT_TRUE(announced_while_probed) << "won the tie-break but waited";
        }
        // In neither case may the responder rename itself; it only waits or goes on.
        EXPECT_EQ(responder->instance_name(), "kitchen." + TYPE);
    }
}

TEST(Probing, HostsStartingTogetherWithOneNameEndWithDistinctNames) {
    NetLab lab;
    if (!lab.available()) GTEST_SKIP() << "needs network namespaces: " << lab.why_not();
    auto a = lab.add_host(), b = lab.add_host(), c = lab.add_host();
    lab.lan({{a, "10.77.20.1/24"}, {b, "10.77.20.2/24"}, {c, "10.77.20.3/24"}});
    // Each responder is built on its own host from an async thread, so the two probe at about the
    // same time. host is captured by value because the task may outlive this call.
    auto start = [&](const std::string& host, const char* address) {
        return std::async(std::launch::async, [&lab, host, address] {
            (void)lab;
            return on_host(host, [address] { return std::make_unique<Responder>(registration("twin", {*parse_ipv4(address)})); });
        });
    };
    auto fa = start(a, "10.77.20.1"), fb = start(b, "10.77.20.2");
    auto ra = fa.get(), rb = fb.get();
    ASSERT_TRUE(ra->wait_announced(10s) && rb->wait_announced(10s));
    std::this_thread::sleep_for(1500ms);  // both announcements out, any late conflict settled
    std::set<std::string> instances{ra->instance_name(), rb->instance_name()};
    std::set<std::string> hosts{ra->host_name(), rb->host_name()};
    // Which host keeps the plain name is not fixed, so sets are compared. The instance gains "
    // (2)" and the host name "-2".
    EXPECT_EQ(instances, (std::set<std::string>{"twin." + TYPE, "twin (2)." + TYPE}));
    EXPECT_EQ(hosts, (std::set<std::string>{"twin.local.", "twin-2.local."}));
    // And the third host resolves each to its own address.
    for (auto* r : {ra.get(), rb.get()}) {
        // The third host, which runs no responder, resolves each instance by legacy unicast.
        auto info = on_host(c, [&] { return Browser(BrowseMode::legacy_unicast).resolve(r->instance_name(), 1500ms); });
        ASSERT_TRUE(info);
        EXPECT_THAT(info->addresses, ::testing::ElementsAre(r == ra.get() ? "10.77.20.1" : "10.77.20.2"));
    }
}

}  // namespace
