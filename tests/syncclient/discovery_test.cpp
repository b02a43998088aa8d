// Discovery's pure parts: the attempt sequence, address ordering, the id's UTF-8 repair, and
// the announcement's name and address rules it relies on.
#include "announce.h"
#include "discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using qb::mdns::InterfaceAddress;
using qb::sync::FoundServer;
using ::testing::ElementsAre;

namespace {

// Builds an interface entry that is always up and counts as loopback only when its address text
// starts with "127."; the parsed address is dereferenced unchecked, so only valid dotted IPv4 text
// may be passed.
InterfaceAddress iface(const char* name, const char* address, int prefix) {
    InterfaceAddress a;
    a.interface = name;
    a.address = *qb::mdns::parse_ipv4(address);
    a.prefix = prefix;
    a.up = true;
    a.loopback = std::string(address).rfind("127.", 0) == 0;
    return a;
}

// Each case fixes what the legacy-unicast and the normal query return, and modes records the order
// of attempts: {true} means one legacy query, and {true, false} means a legacy query followed by a
// normal one.
TEST(Discover, NormalModeRunsOnlyWhenLegacyUnicastFindsNothing) {
    const FoundServer server{"kitchen", "10.0.0.5", 8765, "ABCD"};
    struct Case {
        const char* label;
        std::vector<FoundServer> legacy, normal;
        std::vector<bool> modes;
        std::vector<FoundServer> result;
    };
    for (const Case& c : {Case{"legacy finds", {server}, {}, {true}, {server}},
                          Case{"normal finds", {}, {server}, {true, false}, {server}},
                          Case{"none finds", {}, {}, {true, false}, {}}}) {
        std::vector<bool> modes;
        std::vector<double> waits;
        // The callback stands in for the network query: it notes the mode and wait of each attempt
        // and answers with the case's list for that mode.
        auto result = qb::sync::discover(1.25, [&](double wait, bool unicast) {
            modes.push_back(unicast);
            waits.push_back(wait);
            return unicast ? c.legacy : c.normal;
        });
        EXPECT_EQ(modes, c.modes) << c.label;
        EXPECT_EQ(result, c.result) << c.label;
        // Each attempt gets the whole 1.25 s, not a share of it.
        for (double w : waits) EXPECT_EQ(w, 1.25) << c.label;
    }
}

TEST(BestFirst, OwnNetworksFirstOrderKeptWithinGroups) {
    using Ifaces = std::optional<std::vector<InterfaceAddress>>;
    const Ifaces home{{iface("lo", "127.0.0.1", 8), iface("eth0", "192.168.1.20", 24), iface("wlan0", "169.254.3.4", 16)}};
    struct Row {
        const char* label;
        std::vector<std::string> given;
        Ifaces interfaces;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"bridge first, own second", {"172.17.0.1", "192.168.1.5"}, home, {"192.168.1.5", "172.17.0.1"}},
        {"order kept in both groups",
         {"10.0.0.1", "192.168.1.9", "10.0.0.2", "192.168.1.3"},
         home,
         {"192.168.1.9", "192.168.1.3", "10.0.0.1", "10.0.0.2"}},
        {"link-local network counts", {"10.0.0.1", "169.254.200.1"}, home, {"169.254.200.1", "10.0.0.1"}},
        {"loopback network does not count", {"10.0.0.1", "127.0.0.1"}, home, {"10.0.0.1", "127.0.0.1"}},
        {"host bits of own address ignored", {"192.168.2.1", "192.168.1.255"}, home, {"192.168.1.255", "192.168.2.1"}},
        {"only loopback: order unchanged", {"10.0.0.1", "192.168.1.5"}, Ifaces{{iface("lo", "127.0.0.1", 8)}}, {"10.0.0.1", "192.168.1.5"}},
        {"no interfaces: order unchanged", {"10.0.0.1", "192.168.1.5"}, std::nullopt, {"10.0.0.1", "192.168.1.5"}},
        {"wide prefix", {"192.168.1.5", "10.1.0.1"}, Ifaces{{iface("eth0", "10.200.0.1", 8)}}, {"10.1.0.1", "192.168.1.5"}},
        {"empty list", {}, home, {}},
    };
    for (const auto& r : rows) EXPECT_EQ(qb::sync::best_first(r.given, r.interfaces), r.expected) << r.label;
}

TEST(DecodeUtf8Lossy, ReplacesEachBadSequenceOnce) {
    struct Row {
        const char* label;
        std::string in, out;
    };
    // A valid start cut short, as E2 82 before "A", costs one U+FFFD, while bytes that cannot
    // begin or continue a valid sequence at that point, as the overlong C0 AF, each cost one.
    const Row rows[] = {
        {"ascii", "ABCD-0123", "ABCD-0123"},
        {"valid multibyte", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"stray continuation", "a\x80z", "a\uFFFDz"},
        {"two bad bytes", "\xff\xfe", "\uFFFD\uFFFD"},
        {"truncated sequence counts once", "\xe2\x82" "A", "\uFFFDA"},
        {"truncated at the end", "A\xf0\x9f\x98", "A\uFFFD"},
        {"overlong", "\xc0\xaf", "\uFFFD\uFFFD"},
        {"surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"empty", "", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(qb::sync::decode_utf8_lossy(r.in), r.out) << r.label;
}

// Only what stands before the first dot is kept; when that part is empty, as for "" or ".local",
// the fallback "quillbox" is used.
TEST(Announcement, ShortHostName) {
    EXPECT_EQ(qb::server::short_host_name("kitchen"), "kitchen");
    EXPECT_EQ(qb::server::short_host_name("kitchen.home.example"), "kitchen");
    EXPECT_EQ(qb::server::short_host_name(""), "quillbox");
    EXPECT_EQ(qb::server::short_host_name(".local"), "quillbox");
}

TEST(Announcement, LocalAddressesSkipLoopbackAndLinkLocal) {
    std::vector<InterfaceAddress> all{iface("lo", "127.0.0.1", 8), iface("docker0", "172.17.0.1", 16),
                                      iface("eth0", "169.254.9.9", 16), iface("eth0", "192.168.1.20", 24),
                                      iface("lo", "127.0.1.1", 8)};
    // Loopback and link-local addresses are dropped and the others, the bridge included, are kept
    // in the given order; no interface list gives no addresses.
    EXPECT_THAT(qb::server::local_addresses(all), ElementsAre("172.17.0.1", "192.168.1.20"));
    EXPECT_TRUE(qb::server::local_addresses(std::nullopt).empty());
}

}  // namespace
