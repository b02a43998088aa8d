// The responder and the browser on real sockets, between hosts in network namespaces.
#include "mdns_browser.h"
#include "mdns_responder.h"
#include "support/netns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

using namespace std::chrono_literals;
using namespace qb::mdns;
using qb::test::NetLab;
using qb::test::on_host;

namespace {

const std::string TYPE = "_quillbox._tcp.local.";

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
    auto responder = on_host(server, [] { return std::make_unique<Responder>(registration("kitchen", {*parse_ipv4("10.77.1.1")})); });
    ASSERT_TRUE(responder->wait_announced(3s));
    for (auto mode : {BrowseMode::legacy_unicast, BrowseMode::multicast}) {
        auto info = on_host(client, [&] {
            Browser b(mode);
            return b.resolve("kitchen." + TYPE, 1500ms);
        });
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->port, 8765);
        EXPECT_EQ(info->server, "kitchen.local.");
        EXPECT_THAT(info->addresses, ::testing::ElementsAre("10.77.1.1"));
        EXPECT_EQ(info->property("id"), "ABCD-0123-4567-89EF");
    }
}

}  // namespace
