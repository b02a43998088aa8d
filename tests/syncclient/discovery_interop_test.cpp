// Our announcement and discovery against independent mDNS implementations from Debian:
// dig (a legacy-unicast query) and python3-zeroconf, in both directions.
#include "announce.h"
#include "discovery.h"
#include "mdns/support/netns.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;
using qb::sync::FoundServer;
using qb::test::NetLab;
using qb::test::on_host;
using qb::test::sh_output;

extern char** environ;

namespace {

const std::string FINGERPRINT = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string PYTHON = "/usr/bin/python3";

bool have_zeroconf() { return qb::test::sh(PYTHON + " -c 'import zeroconf'") == 0; }

// A program started inside a namespace with its standard input and output on pipes; ended
// (stdin closed, then SIGKILL if it lingers) when this object goes.
class Peer {
public:
    explicit Peer(std::vector<std::string> argv) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Peer() {
        close(stdin_);
        for (int i = 0; i < 30; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                close(stdout_);
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(stdout_);
    }
    // One line of output, or "" when none comes in time.
    std::string read_line(std::chrono::milliseconds timeout) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char c;
            if (read(stdout_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return "";
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
};

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab.available()) GTEST_SKIP() << "needs network namespaces: " << lab.why_not();
        server = lab.add_host();
        client = lab.add_host();
        lab.link(server, "10.77.30.1/24", client, "10.77.30.2/24");
    }
    std::unique_ptr<qb::server::Announcement> announce_kitchen() {
        auto a = on_host(server, [] { return qb::server::announce(8765, FINGERPRINT); }, "kitchen");
        if (!a || !a->wait_announced(5s)) throw std::runtime_error("announcement did not go out");
        return a;
    }
    NetLab lab;
    std::string server, client;
};

TEST_F(Interop, DigLegacyUnicastQueryIsAnswered) {
    if (qb::test::sh("command -v dig") != 0) GTEST_SKIP() << "dig (dnsutils) is not installed";
    auto announcement = announce_kitchen();
    // dig connects its socket to the server it asks, so it would drop a reply from a unicast
    // address to a query sent to 224.0.0.251; it asks the responder's own address instead,
    // which is the same legacy query (from a port other than 5353) to the same socket.
    auto [rc, out] = sh_output("ip netns exec " + client +
                               " dig -p 5353 @10.77.30.1 _quillbox._tcp.local PTR +time=2 +tries=1 2>&1");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("status: NOERROR"));
    EXPECT_THAT(out, ::testing::ContainsRegex("_quillbox\\._tcp\\.local\\.\\s+10\\s+IN\\s+PTR\\s+kitchen\\._quillbox\\._tcp\\.local\\."));
    EXPECT_THAT(out, ::testing::ContainsRegex("kitchen\\.local\\.\\s+10\\s+IN\\s+A\\s+10\\.77\\.30\\.1"));
}

TEST_F(Interop, ZeroconfBrowserFindsOurServer) {
    if (!have_zeroconf()) GTEST_SKIP() << "python3-zeroconf is not installed";
    auto announcement = announce_kitchen();
    auto [rc, out] = sh_output("ip netns exec " + client + " timeout 20 " + PYTHON + " " ZEROCONF_PEER " browse _quillbox._tcp.local. 1.0");
    ASSERT_EQ(rc, 0) << out;
    auto line = out.substr(0, out.find('\n'));
    ASSERT_FALSE(line.empty()) << "zeroconf found nothing";
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["name"], "kitchen._quillbox._tcp.local.");
    EXPECT_EQ(j["port"], 8765);
    EXPECT_EQ(j["addresses"], nlohmann::json::array({"10.77.30.1"}));
    EXPECT_EQ(j["id"], "FEDC-BA98-7654-3210");
}

TEST_F(Interop, OurDiscoveryFindsZeroconfService) {
    if (!have_zeroconf()) GTEST_SKIP() << "python3-zeroconf is not installed";
    Peer peer({"ip", "netns", "exec", server, "timeout", "30", PYTHON, ZEROCONF_PEER, "register", "parlour", "9876",
               "10.77.30.1", "ABCD-EF01-2345-6789"});
    ASSERT_EQ(peer.read_line(15s), "ready");
    for (bool unicast : {true, false}) {
        // A multicast responder may hold its answer back up to 500 ms to aggregate answers.
        auto found = on_host(client, [unicast] { return qb::sync::_discover(unicast ? 0.5 : 1.5, unicast); });
        EXPECT_THAT(found, ::testing::ElementsAre(FoundServer{"parlour", "10.77.30.1", 9876, "ABCD-EF01-2345-6789"}))
            << (unicast ? "legacy unicast" : "multicast");
    }
}

}  // namespace

namespace qb::sync {
void PrintTo(const FoundServer& f, std::ostream* os) {
    *os << "{" << f.name << ", " << f.host << ", " << f.port << ", " << f.id << "}";
}
}  // namespace qb::sync
