// Hosting with the real server program on port 8765, each test in a network namespace of its
// own: start and the second launch, the detached child (session, descriptors, environment,
// parent), stop, a port held by another program, a server that outlives its launcher, and
// pairing codes with and without a running server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/scoped_env.h"
#include "datafolder.h"
#include "hosting.h"
#include "server_store.h"
#include "sqlite.h"
#include "support/child.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace qb::hosting;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using qb::test::ScopedEnv;
using qb::test::slurp;

namespace {

// The server binary is looked for under QUILLBOX_BIN_DIR when it is set, otherwise under a
// relative bin folder.
fs::path server_executable() {
    const char* bin = std::getenv("QUILLBOX_BIN_DIR");
    return fs::path(bin ? bin : "bin") / "server" / "QuillboxServer";
}

// Fields of /proc/PID/stat after the command: state, ppid, pgrp, session. Nothing when the
// process does not exist.
struct ProcStat {
    // The defaults stand until parsing fills them; a read that stops early leaves the remaining
    // fields as they are.
    char state = '?';
    long ppid = 0, pgrp = 0, session = 0;
};
std::optional<ProcStat> proc_stat(long pid) {
    std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits in parentheses and may itself hold blanks or parentheses, so the last
    // closing parenthesis marks its end.
    auto close = text.rfind(')');
    if (text.empty() || close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    ProcStat s;
    rest >> s.state >> s.ppid >> s.pgrp >> s.session;
    return s;
}

// Gone, or ended and waiting for its new parent (not this process) to collect it.
bool ended(long pid) {
    auto s = proc_stat(pid);
    // A zombie still parented to this process is this test's own uncollected child, so that case
    // does not count as ended.
    return !s || (s->state == 'Z' && s->ppid != ::getpid());
}

// The processes whose command line names this data folder.
std::vector<long> servers_on(const fs::path& folder) {
    // cmdline separates arguments with NUL bytes; the trailing NUL keeps a folder whose path only
    // begins with this one from matching.
    const std::string needle = std::string("--data") + '\0' + fs::absolute(folder).string() + '\0';
    std::vector<long> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the numeric entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = slurp(entry.path() / "cmdline");
        if (cmdline.find(needle) != std::string::npos) out.push_back(std::stol(name));
    }
    return out;
}

// Where each descriptor of a process points.
std::map<int, std::string> descriptors(long pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    // Errors go to ec rather than being thrown, since the process may end during the scan; a link
    // that cannot be read is recorded as '?'.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = fs::read_symlink(entry.path(), ec);
        out[std::stoi(entry.path().filename().string())] = ec ? std::string("?") : target.string();
    }
    return out;
}

// The descriptors of this process that point into folder.
std::vector<std::string> own_files_under(const fs::path& folder) {
    std::vector<std::string> out;
    // The trailing slash keeps out siblings whose names begin with the folder's name, and rfind at
    // position 0 tests for a leading match.
    const std::string prefix = fs::canonical(folder).string() + "/";
    for (const auto& [fd, target] : descriptors(::getpid()))
        if (target.rfind(prefix, 0) == 0) out.push_back(std::to_string(fd) + " -> " + target);
    return out;
}

std::map<std::string, std::string> environment_of(long pid) {
    std::string text = slurp("/proc/" + std::to_string(pid) + "/environ");
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // environ holds NUL-terminated NAME=value entries; an entry without '=' is skipped, and
        // the name ends at its first '='.
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(at, end - at);
        auto eq = entry.find('=');
        if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

// A pairing through the server's own /pair endpoint.
bool pairs_over_https(const std::string& code, const std::string& name) {
    auto answer = qb::server::local_request(PORT, "/pair", nlohmann::json{{"code", code}, {"name", name}}, 10.0);
    // Only a 200 answer whose body holds a device counts as paired; no answer at all counts as a
    // failure.
    return answer && answer->first == 200 && answer->second.contains("device");
}

bool six_digits(const std::string& code) {
    return code.size() == 6 && code.find_first_not_of("0123456789") == std::string::npos;
}

class HostingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // own_network returns an empty string once the test has a network of its own; any other
        // text says why it cannot, and the test is skipped.
        if (std::string why = qb::test::own_network(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(fs::exists(server_executable())) << server_executable();
        // The folder is not created here; each test leaves that to the code under test.
        folder = dir.path() / "Local Quillbox" / "sync-server";
    }
    void TearDown() override {
        // Nothing may outlive the test in its namespace.
        if (auto pid = qb::server::control_pid(folder)) {
            // A server that stop cannot end, or that has still not ended afterwards, is killed
            // outright.
            if (!stop(folder) || !ended(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
        }
        // Any process still naming the folder on its command line is killed too, including one
        // control_pid did not report.
        for (long pid : servers_on(folder)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    // Waits (bounded) until the server of the folder answers; its port.
    std::optional<std::uint16_t> wait_running(std::chrono::seconds limit = 30s) {
        // Polls every 100 ms until the deadline; running gives the port once the server answers.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (auto port = qb::server::running(folder)) return port;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    qb::test::TempDir dir;
    fs::path folder;
};

}  // namespace

TEST_F(HostingE2E, StartAnswersAndASecondLaunchStartsNothing) {
    ASSERT_EQ(start(folder, server_executable(), Pace::real()), 8765);
    auto info = qb::server::local_request(8765, "/info", std::nullopt, 5.0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->first, 200);
    EXPECT_TRUE(info->second.contains("server_id")) << info->second.dump();
    auto pid = qb::server::control_pid(folder);
    ASSERT_TRUE(pid);
    // Exactly one process names the folder, and it is the one control_pid reports.
    EXPECT_EQ(servers_on(folder), std::vector<long>{*pid});

    const std::string log = slurp(folder / LOG_FILE);
    EXPECT_FALSE(log.empty()) << "the server's banner went to server.log";
    launch(folder, server_executable());
    // launch returns only after a child's exec, so a second server would be listed by now.
    EXPECT_EQ(servers_on(folder), std::vector<long>{*pid});
    EXPECT_EQ(slurp(folder / LOG_FILE), log) << "server.log is untouched";

    // start on a running server answers from its first check, without sleeping.
    int sleeps = 0;
    // A Pace with the real clock and a sleep that only counts, so any sleep start took would show.
    Pace counting{[] { return std::chrono::steady_clock::now(); }, [&](std::chrono::milliseconds) { ++sleeps; }};
    EXPECT_EQ(start(folder, server_executable(), counting), 8765);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(slurp(folder / LOG_FILE), log);
}

TEST_F(HostingE2E, TheChildIsDetachedAndInheritsNothing) {
    // Descriptors this process could hand down by mistake: none is close-on-exec.
    const fs::path marker = dir.path() / "marker";
    int file = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(sock, 0);
    // The link targets are gathered so that any of them reappearing among the server's descriptors
    // is caught below.
    std::set<std::string> ours;
    for (int fd : {file, pipe_fds[0], pipe_fds[1], sock}) ours.insert(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());

    // The packaging's library path must not reach the server; the kept earlier value must take its
    // place.
    ScopedEnv ld("LD_LIBRARY_PATH", "/opt/quillbox-packaging/lib");
    ScopedEnv kept("LD_LIBRARY_PATH_ORIG", "/opt/earlier/lib");
    launch(folder, server_executable());
    ASSERT_TRUE(wait_running());
    long pid = *qb::server::control_pid(folder);

    auto stat = proc_stat(pid);
    ASSERT_TRUE(stat);
    // A new session and process group mean that signals sent to the launcher's terminal group do
    // not reach the server.
    EXPECT_NE(stat->session, static_cast<long>(::getsid(0))) << "a session of its own";
    EXPECT_NE(stat->pgrp, static_cast<long>(::getpgrp()));
    EXPECT_NE(stat->ppid, static_cast<long>(::getpid())) << "not a child of the launcher: it can never be its zombie";

    auto fds = descriptors(pid);
    const std::string log = fs::canonical(folder / LOG_FILE).string();
    // Standard input reads from /dev/null and both output streams go to server.log, resolved so
    // that the paths compare equal.
    ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_EQ(fds[1], log);
    EXPECT_EQ(fds[2], log);
    for (const auto& [fd, target] : fds)
        EXPECT_FALSE(ours.count(target)) << "descriptor " << fd << " came from the launcher: " << target;

    auto env = environment_of(pid);
    EXPECT_EQ(env["LD_LIBRARY_PATH"], "/opt/earlier/lib");
    EXPECT_EQ(env["LD_LIBRARY_PATH_ORIG"], "/opt/earlier/lib") << "the rest of the environment passes unchanged";
    // The command line must be exactly the server binary, --data with the absolute folder, run,
    // and --port 8765, each NUL-terminated.
    EXPECT_EQ(slurp("/proc/" + std::to_string(pid) + "/cmdline"),
              server_executable().string() + '\0' + "--data" + '\0' + fs::absolute(folder).string() + '\0' + "run" +
                  '\0' + "--port" + '\0' + "8765" + '\0');

    ::close(file);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::close(sock);
}

TEST_F(HostingE2E, StopEndsTheServerAndASecondStopFindsNone) {
    ASSERT_EQ(start(folder, server_executable(), Pace::real()), 8765);
    long pid = *qb::server::control_pid(folder);
    // stop reports true when it ended a server; after that the process is gone, control.json is
    // removed and no server answers, so a second stop reports false.
    EXPECT_TRUE(stop(folder));
    EXPECT_TRUE(ended(pid));
    EXPECT_FALSE(fs::exists(folder / "control.json"));
    EXPECT_FALSE(qb::server::running(folder));
    EXPECT_FALSE(stop(folder));
    EXPECT_TRUE(fs::is_directory(folder)) << "the folder stays for hosting again";
}

TEST_F(HostingE2E, APortHeldByAnotherProgramFailsAfterTheWaitWithTheServersMessage) {
    // Close-on-exec keeps this listening socket out of the server child, so only this process
    // holds the port.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Binding to every address on port 8765 makes the server's own bind fail.
    sa.sin_port = htons(8765);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(holder, 4), 0);
    try {
        start(folder, server_executable(), Pace::real());
        ADD_FAILURE() << "start returned";
    } catch (const StartError& e) {
        // The message is the fixed start-failure lead-in followed by the last line the server
        // wrote about the port.
        EXPECT_EQ(std::string(e.what()),
                  "The sync server could not start on this computer: Port 8765 is already in use: another sync server, "
                  "or another program, is using it.");
    }
    ::close(holder);
}

TEST_F(HostingE2E, TheServerOutlivesTheProcessThatLaunchedIt) {
    long launcher = 0;
    // launch runs in a child process, which hands back its pid as text and then ends; an
    // 'exception' in that text means launch threw there.
    std::string out = qb::test::in_child([&] {
        launch(folder, server_executable());
        return std::to_string(::getpid());
    });
    ASSERT_EQ(out.find("exception"), std::string::npos) << out;
    launcher = std::stol(out);
    // The launcher has ended while the server keeps running; it is not a zombie and not the
    // launcher's child.
    EXPECT_TRUE(ended(launcher));
    ASSERT_EQ(wait_running(), 8765);
    long pid = *qb::server::control_pid(folder);
    auto stat = proc_stat(pid);
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->state, 'Z');
    EXPECT_NE(stat->ppid, launcher);
}

TEST_F(HostingE2E, PairingCodesWithoutAndWithARunningServer) {
    // Without a server: the folder and database are made, both codes pair, nothing stays open.
    std::string first = new_code(folder);
    std::string second = new_code(folder);
    EXPECT_TRUE(six_digits(first)) << first;
    EXPECT_TRUE(six_digits(second)) << second;
    EXPECT_TRUE(own_files_under(folder).empty()) << ::testing::PrintToString(own_files_under(folder));
    {
        // The store is opened in its own scope, so it is closed before the server starts on the
        // same database.
        qb::server::ServerStore store(folder);
        EXPECT_TRUE(store.pair(first, "one"));
        EXPECT_TRUE(store.pair(second, "two"));
    }

    // With the server running on the same database.
    ASSERT_EQ(start(folder, server_executable(), Pace::real()), 8765);
    // Codes made while the server runs must still leave no descriptor of this process open in the
    // folder, and they must pair through the server.
    std::string third = new_code(folder);
    std::string fourth = new_code(folder);
    EXPECT_TRUE(own_files_under(folder).empty()) << ::testing::PrintToString(own_files_under(folder));
    EXPECT_TRUE(pairs_over_https(third, "three"));
    EXPECT_TRUE(pairs_over_https(fourth, "four"));
    EXPECT_FALSE(pairs_over_https(third, "again")) << "a code works once";
}

TEST_F(HostingE2E, PairingCodeInAFolderThatCannotBeWrittenFailsAndClosesTheDatabase) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A database made by root, then read by a user who may not write the folder or its files:
    // opened up for reading, since what root makes is root's alone.
    new_code(folder);
    ::chmod(dir.path().c_str(), 0755);
    for (const fs::path& f : {folder.parent_path(), folder}) ::chmod(f.c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(folder)) ::chmod(entry.path().c_str(), 0644);
    std::string seen = qb::test::in_child([&] {
        // User and group 65534 are used as nobody; the group is set first, since after the user is
        // dropped the process could no longer change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("cannot become nobody");
        std::string outcome;
        try {
            new_code(folder);
            outcome = "made a code";
        } catch (const qb::sql::DatabaseError& e) {
            outcome = "failed";
        } catch (const OsError& e) {
            outcome = "failed";
        }
        auto open = own_files_under(folder);
        return outcome + (open.empty() ? std::string(", closed") : ", still open: " + open.front());
    });
    // The code must fail and leave no descriptor open in the folder.
    EXPECT_EQ(seen, "failed, closed");
}
