// The built server program announces itself while it runs and withdraws the announcement
// when SIGTERM ends the run.
#include "mdns/support/netns.h"
#include "support/recorder.h"
#include "support/temp_dir.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <optional>

using namespace std::chrono_literals;

// Passed to posix_spawn so the server inherits the test's environment, including QUILLBOX_BIN_DIR.
extern char** environ;

namespace {

std::string server_program() {
    const char* bin = std::getenv("QUILLBOX_BIN_DIR");
    // Without QUILLBOX_BIN_DIR the path is relative to the working directory the tests run from.
    return std::string(bin ? bin : "bin") + "/server/QuillboxServer";
}

// Waits up to `timeout` for the child; its wait status, or nothing when it is still running.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // The raw wait status, for the WIFEXITED and WEXITSTATUS checks of the caller.
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

TEST(ServerProgram, SigtermWithdrawsTheAnnouncement) {
    qb::test::NetLab lab;
    if (!lab.available()) GTEST_SKIP() << "needs network namespaces: " << lab.why_not();
    auto server = lab.add_host(), client = lab.add_host();
    lab.link(server, "10.77.40.1/24", client, "10.77.40.2/24");

    qb::test::Recorder recorder;
    // The browser starts before the server, so it hears the server's first announcement rather
    // than needing to query for it.
    auto browser = qb::test::on_host(client, [&] {
        auto b = std::make_unique<qb::mdns::Browser>(qb::mdns::BrowseMode::multicast);
        b->browse("_quillbox._tcp.local.", recorder);
        return b;
    });

    qb::test::TempDir data;
    // Started from a thread inside the server's namespaces, the child lives there too.
    pid_t pid = qb::test::on_host(
        server,
        [&] {
            std::vector<std::string> args{server_program(), "--data", data.path().string(), "run", "--port", "8765"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            // The server's stdout and stderr go into the temporary data directory instead of
            // mixing with test output.
            posix_spawn_file_actions_addopen(&fa, 1, data.file("out.txt").c_str(), O_WRONLY | O_CREAT, 0600);
            posix_spawn_file_actions_addopen(&fa, 2, data.file("err.txt").c_str(), O_WRONLY | O_CREAT, 0600);
            pid_t child = -1;
            // posix_spawn, not posix_spawnp: argv[0] is already a path, so PATH is not searched.
            int rc = posix_spawn(&child, argv[0], &fa, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&fa);
            if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
            return child;
        },
        "kitchen");

    const std::string name = "kitchen._quillbox._tcp.local.";
    // Up to 15 s, to allow for the program's start-up before it announces.
    bool announced = recorder.wait_for("add " + name, 15s);
    std::optional<qb::mdns::ServiceInfo> info;
    if (announced) info = browser->resolve(name, 1500ms);
    // Signalled before any assertion, because a failing ASSERT returns early and would otherwise
    // leave the server running.
    kill(pid, SIGTERM);
    auto status = wait_child(pid, 10s);
    if (!status) {
        // Fallback so the child is always reaped, even when SIGTERM is ignored.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(announced) << "the running server was not announced";
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, 8765);
    EXPECT_EQ(info->addresses, std::vector<std::string>{"10.77.40.1"});
    ASSERT_TRUE(status) << "the server did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The goodbye may still be in flight after the exit, so the recorder is given 2 s more.
    EXPECT_TRUE(recorder.wait_for("remove " + name, 2s)) << "no goodbye after SIGTERM";
    browser->close();
}

}  // namespace
