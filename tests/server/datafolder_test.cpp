/*
 * Checks the server's data-folder handling: which folder is used by default, dropping root
 * privileges to the folder's owner, the control file, plain HTTP requests to a local server,
 * recognising a running server, telling whether a process lives, and stopping a server. FakeServer
 * and StoppableServer are scripted loopback listeners with their own identity folder. Tests write
 * a control file that names a listener's port, then call running(), stop() or local_request() and
 * check what the listener received. Steps that change process-wide state (user and group ids,
 * umask) run in forked children through in_child, so the test process keeps its own.
 */
#include "datafolder.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "http.h"
#include "identity.h"
#include "listener.h"
#include "support/child.h"
#include "support/files.h"
#include "support/in_process_server.h"
#include "support/net.h"
#include "support/nobody.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using qb::http::Request;
using qb::http::Response;
using qb::server::ServerContext;
using qb::test::free_port;
using qb::test::in_child;
using qb::test::json_answer;
using qb::test::put;
using qb::test::slurp;

namespace {

// Elapsed time on the monotonic clock, in seconds as a double, so tests can bound how long a
// blocking call took.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A listener on 127.0.0.1 (port of the system's choice) with its identity in its own folder,
// answering through a scripted behaviour and recording the requests it got. It stands in for
// the sync server, whose /info and /shutdown the process control talks to.
struct FakeServer : qb::test::ScriptedListener {
    // The behaviour is set before start(), so even the first request meets a script. Tests may
    // replace it later with their own.
    FakeServer() {
        // Default: /info answers like a sync server with this listener's Server ID.
        behaviour = [](ServerContext& ctx, const Request& req) {
            // The target must match exactly. The server_id is derived from the listener's own
            // fingerprint, so running() on the listener's folder finds a match.
            if (req.target == "/info")
                return Response{json_answer(200, json{{"app", "quillbox"}, {"version", "0.3.3"},
                                                      {"server_id", qb::server::short_id(ctx.fingerprint)}}
                                                     .dump()),
                                {}};
            // Every other target gets a JSON 404, which running() must not take for a sync server.
            return Response{json_answer(404, R"({"error": "Not found"})"), {}};
        };
        qb::server::ListenerOptions options;
        options.timeout = 5s;
        start(options);
    }
    // Number of requests the listener has handled. Tests use it to show that a call sent nothing
    // (0) or exactly one request.
    std::size_t requests() { return calls(); }
    // The recorded list is filled on the listener's thread, so it is read under the same mutex.
    // Call this only after at least one request has arrived.
    Request last() {
        std::lock_guard lock(mutex);
        return seen.back();
    }
};

// A pid of 0 means this test process, so by default the control file names a process that is
// certainly alive.
void write_control(const fs::path& folder, std::uint16_t port, const std::string& token, long pid = 0) {
    qb::server::write_control(folder, {port, token, pid ? pid : static_cast<long>(::getpid())});
}

// --- default_data_dir -------------------------------------------------------------------

TEST(DefaultDataDir, FollowsTheRulesInOrder) {
    // Each row gives a variable map, a candidate system path and the folder expected. The rows
    // show this order: a non-empty data variable is taken verbatim, even when relative. Next comes
    // the system path, but only when it is an existing directory. Then a non-empty XDG_DATA_HOME
    // with the server's subfolder, and last HOME/.local/share with that subfolder.
    qb::test::TempDir tmp;
    fs::path system_dir = tmp.path() / "system";
    fs::create_directory(system_dir);
    fs::path system_file = tmp.path() / "system-file";
    put(system_file, "not a folder");
    fs::path missing = tmp.path() / "missing";

    using Env = std::map<std::string, std::string>;
    struct Row {
        const char* label;
        Env env;
        fs::path system;
        fs::path expected;
    };
    const Row rows[] = {
        {"variable set wins over the system folder", {{"QUILLBOX_SERVER_DATA", "/srv/qb"}, {"HOME", "/home/u"}},
         system_dir, "/srv/qb"},
        {"relative variable used unchanged", {{"QUILLBOX_SERVER_DATA", "rel/data"}, {"HOME", "/home/u"}}, missing,
         "rel/data"},
        {"empty variable ignored, system folder taken", {{"QUILLBOX_SERVER_DATA", ""}, {"HOME", "/home/u"}},
         system_dir, system_dir},
        {"system path that is a plain file is not taken", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}},
         system_file, "/xdg/quillbox-server"},
        {"no system folder: XDG_DATA_HOME", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, missing,
         "/xdg/quillbox-server"},
        {"empty XDG_DATA_HOME counts as unset", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, missing,
         "/home/u/.local/share/quillbox-server"},
        {"no XDG_DATA_HOME: home's .local/share", {{"HOME", "/home/u"}}, missing,
         "/home/u/.local/share/quillbox-server"},
    };
    for (const Row& row : rows) {
        // Stands in for getenv. An absent name gives nullopt and a present one gives its text,
        // even when empty, so rows can tell unset from empty.
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = row.env.find(name);
            if (it == row.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(qb::server::default_data_dir(lookup, row.system), row.expected) << row.label;
    }
    // default_data_dir only computes a path; it must not create the candidate folders it checks.
    EXPECT_FALSE(fs::exists(missing)) << "nothing is created";
}

TEST(DefaultDataDir, ReadsTheProcessEnvironment) {
    // The real variable is saved and restored afterwards, so later tests in the same process see
    // the environment unchanged.
    const char* saved = std::getenv("QUILLBOX_SERVER_DATA");
    std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("QUILLBOX_SERVER_DATA", "some/where", 1);
    // With no lookup argument the process environment is read, and the relative value comes back
    // as it is.
    EXPECT_EQ(qb::server::default_data_dir(), fs::path("some/where"));
    if (old) ::setenv("QUILLBOX_SERVER_DATA", old->c_str(), 1);
    else ::unsetenv("QUILLBOX_SERVER_DATA");
}

// --- drop_to_owner ----------------------------------------------------------------------

// What the process is after drop_to_owner(folder), seen from a child: ids, the number of
// supplementary groups and the owner of a file it then makes in made_in.
std::string drop_and_describe(const fs::path& folder, const fs::path& made_in) {
    // Runs in a forked child, so the parent keeps root for later tests. The result is one line:
    // "uid real/effective gid real/effective groups count file owner:group".
    return in_child([&] {
        // Two supplementary groups are set first, so the reported count shows whether
        // drop_to_owner cleared them (0) or left them (2).
        gid_t extra[] = {4, 20};
        // Without root, setgroups fails and this text matches no expected answer.
        if (::setgroups(2, extra) != 0) return std::string("setgroups failed");
        qb::server::drop_to_owner(folder);
        std::ostringstream out;
        out << "uid " << ::getuid() << "/" << ::geteuid() << " gid " << ::getgid() << "/" << ::getegid()
            << " groups " << ::getgroups(0, nullptr);
        fs::path file = made_in / "made.txt";
        put(file, "x");
        struct stat st{};
        // A file made after the drop shows which ids new files get. If the dropped user cannot
        // write in made_in, the line ends with "file not made".
        if (::stat(file.c_str(), &st) == 0) out << " file " << st.st_uid << ":" << st.st_gid;
        else out << " file not made";
        return out.str();
    });
}

// uid and gid come from NobodyTest, which may skip the test. SetUp then returns early and leaves
// the folder alone.
class DropToOwner : public qb::test::NobodyTest {
protected:
    void SetUp() override {
        NobodyTest::SetUp();
        if (IsSkipped()) return;
        // The owner must be able to reach the folder.
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    qb::test::TempDir tmp;
};

TEST_F(DropToOwner, TakesTheFolderOwnersIdsAndDropsSupplementaryGroups) {
    fs::path folder = tmp.path() / "service";
    fs::create_directory(folder);
    // The service folder now belongs to uid:gid, which drop_to_owner should adopt.
    ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
    std::ostringstream expected;
    // Real and effective ids both equal the owner's, no supplementary group is left, and the new
    // file belongs to uid:gid.
    expected << "uid " << uid << "/" << uid << " gid " << gid << "/" << gid << " groups 0 file " << uid << ":" << gid;
    EXPECT_EQ(drop_and_describe(folder, folder), expected.str());
}

TEST_F(DropToOwner, StaysRootForRootsFolderAMissingFolderOrAFile) {
    fs::path root_owned = tmp.path() / "root-owned";
    fs::create_directory(root_owned);
    fs::path not_a_folder = tmp.path() / "file";
    put(not_a_folder, "x");
    ASSERT_EQ(::chown(not_a_folder.c_str(), uid, gid), 0);
    // None of these cases changes the ids. This includes a plain file owned by the other user,
    // since only a directory counts. The groups stay at 2 and the file made in root_owned belongs
    // to 0:0.
    const std::pair<const char*, fs::path> rows[] = {
        {"root's folder", root_owned},
        {"missing folder", tmp.path() / "missing"},
        {"a plain file owned by another user", not_a_folder},
    };
    for (const auto& [label, folder] : rows) {
        EXPECT_EQ(drop_and_describe(folder, root_owned), "uid 0/0 gid 0/0 groups 2 file 0:0") << label;
    }
}

// --- control file -----------------------------------------------------------------------

TEST(ControlFile, IsOneLineWithPortTokenPidInOrderAndMode0600) {
    qb::test::TempDir dir;
    // Even with a permissive umask the file must not be readable by others.
    std::string mode = in_child([&] {
        ::umask(0);
        qb::server::write_control(dir.path(), {8765, "tok", 4242});
        return std::to_string(fs::status(dir.path() / "control.json").permissions() == fs::perms(0600));
    });
    EXPECT_EQ(mode, "1");
    // Compact JSON on one line, members in the order port, token, pid, with no blanks and no
    // trailing newline.
    EXPECT_EQ(slurp(dir.path() / "control.json"), R"({"port":8765,"token":"tok","pid":4242})");

    // A rewrite replaces the whole content and keeps the mode the file has.
    fs::permissions(dir.path() / "control.json", fs::perms(0640));
    qb::server::write_control(dir.path(), {1, "t", 2});
    EXPECT_EQ(slurp(dir.path() / "control.json"), R"({"port":1,"token":"t","pid":2})");
    EXPECT_EQ(fs::status(dir.path() / "control.json").permissions(), fs::perms(0640));
}

TEST(ControlFile, TokenIs32UrlSafeCharactersAndNewEachTime) {
    std::string a = qb::server::new_control_token();
    std::string b = qb::server::new_control_token();
    EXPECT_EQ(a.size(), 32u);
    // 32 characters, all from the URL-safe base64 alphabet. Two calls give different tokens.
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(a, b);
}

TEST(ControlFile, ReadBackAndRemovedOnlyWhenStillOurs) {
    qb::test::TempDir dir;
    write_control(dir.path(), 4321, "ours", 77);
    // read_control yields (port, token); the pid is read separately through control_pid.
    auto control = qb::server::read_control(dir.path());
    ASSERT_TRUE(control);
    EXPECT_EQ(control->first, 4321);
    EXPECT_EQ(control->second, "ours");
    EXPECT_EQ(qb::server::control_pid(dir.path()), 77);

    // Removal needs both port and token to match. A wrong token (this line) or a wrong port (next
    // line) leaves the file.
    qb::server::remove_control(dir.path(), 4321, "someone else's");
    qb::server::remove_control(dir.path(), 4322, "ours");
    EXPECT_TRUE(fs::exists(dir.path() / "control.json"));
    qb::server::remove_control(dir.path(), 4321, "ours");
    EXPECT_FALSE(fs::exists(dir.path() / "control.json"));
    // Removing a file that is already gone is not an error.
    EXPECT_NO_THROW(qb::server::remove_control(dir.path(), 4321, "ours"));
}

TEST(ControlFile, EveryFaultOfTheFileReadsAsNothing) {
    struct Row {
        const char* label;
        std::optional<std::string> content;  // nothing: no file
        bool control;                        // read_control yields something
        bool pid;                            // control_pid yields something
    };
    // The table splits the checks. read_control needs an object with an integer port in range and
    // a text token; floats are refused even when whole (8765.0). control_pid needs a positive
    // integer pid within the range it accepts. The two ignore each other's members, so one can
    // succeed while the other fails.
    const Row rows[] = {
        {"no file", std::nullopt, false, false},
        {"empty file", "", false, false},
        {"half written", R"({"port": 8765, "tok)", false, false},
        {"not an object", R"([8765, "t", 1])", false, false},
        {"port missing", R"({"token": "t", "pid": 1})", false, true},
        {"token missing", R"({"port": 8765, "pid": 1})", false, true},
        {"port with a fraction", R"({"port": 8765.5, "token": "t", "pid": 1})", false, true},
        {"port as a float", R"({"port": 8765.0, "token": "t", "pid": 1})", false, true},
        {"port as text", R"({"port": "8765", "token": "t", "pid": 1})", false, true},
        {"port out of range", R"({"port": 70000, "token": "t", "pid": 1})", false, true},
        {"token not text", R"({"port": 8765, "token": 5, "pid": 1})", false, true},
        {"pid missing", R"({"port": 8765, "token": "t"})", true, false},
        {"pid zero", R"({"port": 8765, "token": "t", "pid": 0})", true, false},
        {"pid negative", R"({"port": 8765, "token": "t", "pid": -1})", true, false},
        {"pid as text", R"({"port": 8765, "token": "t", "pid": "12"})", true, false},
        {"pid too large", R"({"port": 8765, "token": "t", "pid": 99999999999})", true, false},
        {"all good", R"({"port": 8765, "token": "t", "pid": 12})", true, true},
    };
    for (const Row& row : rows) {
        qb::test::TempDir dir;
        if (row.content) put(dir.path() / "control.json", *row.content);
        EXPECT_EQ(qb::server::read_control(dir.path()).has_value(), row.control) << row.label;
        EXPECT_EQ(qb::server::control_pid(dir.path()).has_value(), row.pid) << row.label;
    }
    qb::test::TempDir dir;
    // A directory named control.json also reads as nothing and does not throw.
    fs::create_directory(dir.path() / "control.json");
    EXPECT_FALSE(qb::server::read_control(dir.path())) << "a folder in place of the file";
}

// --- local_request ----------------------------------------------------------------------

TEST(LocalRequest, GetAndPostWithStatusAndBodyWhateverTheStatus) {
    FakeServer server;
    // GET gets 200 and anything else 403. This shows that local_request returns the status and the
    // parsed body whatever the status is.
    server.behaviour = [](ServerContext&, const Request& req) {
        if (req.method == "GET") return Response{json_answer(200, R"({"app": "quillbox"})"), {}};
        return Response{json_answer(403, R"({"error": "Not allowed"})"), {}};
    };
    auto got = qb::server::local_request(server.port(), "/info");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 200);
    EXPECT_EQ(got->second, (json{{"app", "quillbox"}}));
    Request get = server.last();
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/info");
    // local_request sends no credentials.
    EXPECT_FALSE(get.header("Authorization"));

    // Passing a JSON body turns the call into a POST with an application/json body.
    got = qb::server::local_request(server.port(), "/shutdown", json{{"token", "abc"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 403);
    EXPECT_EQ(got->second, (json{{"error", "Not allowed"}}));
    Request post = server.last();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/shutdown");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    ASSERT_TRUE(post.body);
    EXPECT_EQ(json::parse(*post.body), (json{{"token", "abc"}}));
    EXPECT_FALSE(post.header("Authorization"));
}

TEST(LocalRequest, EveryFailureGivesNothing) {
    FakeServer not_json;
    not_json.behaviour = [](ServerContext&, const Request&) {
        // The status is 200 but the body is HTML, so JSON parsing fails.
        return Response{qb::http::write_response(200, {{"Content-Type", "text/html"}}, "<html></html>"), {}};
    };
    EXPECT_FALSE(qb::server::local_request(not_json.port(), "/info")) << "body not JSON";

    FakeServer garbage;
    garbage.behaviour = [](ServerContext&, const Request&) { return Response{"SSH-2.0-OpenSSH\r\n\r\n", {}}; };
    EXPECT_FALSE(qb::server::local_request(garbage.port(), "/info")) << "answer not HTTP";

    // free_port gives a port nobody listens on, so the connection is refused.
    EXPECT_FALSE(qb::server::local_request(free_port(), "/info")) << "nothing listens";

    // A plain TCP listener that never answers: the handshake times out.
    qb::test::LoopbackListener silent(4);
    auto start = std::chrono::steady_clock::now();
    // The fourth argument is the time-out in seconds; 0.3 keeps the test short.
    EXPECT_FALSE(qb::server::local_request(silent.port(), "/info", std::nullopt, 0.3)) << "silent peer";
    EXPECT_LT(seconds_since(start), 2.0) << "the time-out bounds the wait";
}

// An answer that goes on for a terabyte, or comes a byte every 50 ms, each wait well within
// the time-out: only the bounds of the whole exchange end them.
class Unending : public qb::http::BodySource {
public:
    explicit Unending(std::chrono::milliseconds pause) : pause_(pause) {}
    // Always reports 2^40 bytes still to come, so the body never ends by itself.
    std::size_t left() const override { return std::size_t{1} << 40; }
    // With no pause, each call fills the whole requested amount at once (a flood). With a pause,
    // it adds one byte per pause (a trickle that never trips a per-read time-out).
    void next(std::string& out, std::size_t want) override {
        if (pause_.count() == 0) {
            out.append(want, ' ');
            return;
        }
        std::this_thread::sleep_for(pause_);
        out += ' ';
    }

private:
    std::chrono::milliseconds pause_;
};

TEST(LocalRequest, EndlessAndTricklingAnswersAreCutOff) {
    // Aborts the test if local_request hangs rather than returning within 60 s.
    qb::test::Watchdog watchdog("local_request against unending answers", 60s, 512);
    for (auto pause : {0ms, 50ms}) {
        SCOPED_TRACE(pause.count());
        FakeServer server;
        server.behaviour = [pause](ServerContext&, const Request&) {
            // Announces a 2^40-byte body, so a client that waited for Content-Length would never
            // finish.
            std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(std::size_t{1} << 40) + "\r\n\r\n";
            return Response{head, {}, std::make_shared<Unending>(pause)};
        };
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(qb::server::local_request(server.port(), "/info", std::nullopt, 0.5));
        // The whole exchange may last at most LOCAL_WHOLE_STEPS time-outs of 0.5 s each. The 3 s
        // on top are slack for scheduling.
        EXPECT_LT(seconds_since(start), 0.5 * qb::server::LOCAL_WHOLE_STEPS + 3);
    }
}

// --- running ----------------------------------------------------------------------------

TEST(Running, PortOfTheServerOfThisFolderOnly) {
    FakeServer server;
    // The server's own folder: its control file points at it and the Server IDs agree.
    write_control(server.dir.path(), server.port(), "t");
    EXPECT_EQ(qb::server::running(server.dir.path()), server.port());

    // Another folder whose control file names the same port: a foreign server answers.
    qb::test::TempDir other;
    // The other folder gets an identity of its own, so its derived Server ID differs from the
    // listener's.
    qb::server::ensure_certificate(other.path());
    write_control(other.path(), server.port(), "t");
    EXPECT_FALSE(qb::server::running(other.path())) << "another folder's Server ID";

    // An answer that is not /info of a sync server.
    server.behaviour = [](ServerContext&, const Request&) { return Response{json_answer(200, "[1, 2]"), {}}; };
    EXPECT_FALSE(qb::server::running(server.dir.path())) << "body not an object";
    server.behaviour = [](ServerContext& ctx, const Request&) {
        return Response{json_answer(404, json{{"server_id", qb::server::short_id(ctx.fingerprint)}}.dump()), {}};
    };
    EXPECT_FALSE(qb::server::running(server.dir.path())) << "status not 200";
}

TEST(Running, NothingForAStaleOrBadControlFile) {
    qb::test::TempDir dir;
    EXPECT_FALSE(qb::server::running(dir.path())) << "no control file";
    qb::server::ensure_certificate(dir.path());
    // The control file names a port where nothing listens.
    write_control(dir.path(), free_port(), "t");
    EXPECT_FALSE(qb::server::running(dir.path())) << "dead port";
    // A half-written control file reads as nothing, so no request is sent.
    put(dir.path() / "control.json", R"({"port": 87)");
    EXPECT_FALSE(qb::server::running(dir.path())) << "half-written file";
}

TEST(Running, SendsNoRequestWithoutCertPem) {
    FakeServer server;
    qb::test::TempDir dir;
    write_control(dir.path(), server.port(), "t");
    // Without cert.pem there is no Server ID to compare, so no request goes out.
    EXPECT_FALSE(qb::server::running(dir.path()));
    EXPECT_EQ(server.requests(), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "cert.pem")) << "no identity is made either";
}

TEST(Running, RemakesAMissingKeySoTheOldServerNoLongerMatches) {
    FakeServer server;
    write_control(server.dir.path(), server.port(), "t");
    std::string before = slurp(server.dir.path() / "cert.pem");
    // With key.pem gone, running() makes a new identity. The certificate changes, the old server's
    // server_id no longer matches, and the one request it sends is answered but refused.
    fs::remove(server.dir.path() / "key.pem");
    EXPECT_FALSE(qb::server::running(server.dir.path()));
    EXPECT_EQ(server.requests(), 1u);
    EXPECT_TRUE(fs::exists(server.dir.path() / "key.pem"));
    EXPECT_NE(slurp(server.dir.path() / "cert.pem"), before);
}

// --- process_alive ----------------------------------------------------------------------

TEST(ProcessAlive, CollectsAnEndedChildAndCountsOtherUsersProcesses) {
    EXPECT_TRUE(qb::server::process_alive(::getpid()));

    // The child ends at once; _exit skips the parent's gtest teardown.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Wait until the child has ended without collecting it.
    siginfo_t info{};
    // WNOWAIT waits for the child's end but leaves it uncollected, as a zombie.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    // A zombie counts as dead, and process_alive collects it. The following waitpid therefore
    // fails with ECHILD.
    EXPECT_FALSE(qb::server::process_alive(child));
    errno = 0;
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "already collected";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(qb::server::process_alive(child)) << "gone for good";

    // Runs only as root with a "nobody" account. A child switches to that user and asks about pid
    // 1, which it may not signal.
    if (::geteuid() == 0 && ::getpwnam("nobody")) {
        // Signal 0 to a process of another user is refused, but it exists.
        uid_t nobody = ::getpwnam("nobody")->pw_uid;
        std::string seen = in_child([&] {
            if (::setuid(nobody) != 0) return std::string("setuid failed");
            return std::to_string(qb::server::process_alive(1));
        });
        EXPECT_EQ(seen, "1");
    }
}

// --- stop -------------------------------------------------------------------------------

// A fake sync server that accepts /shutdown with the right token and then does what the
// test scripts (remove its control file at once, later, or never).
struct StoppableServer : FakeServer {
    // The token that /shutdown must carry in its body.
    std::string token = "the-token";
    // Counted on the listener's thread and read by the test thread, hence atomic.
    std::atomic<int> shutdowns{0};
    // Runs after the 200 answer to /shutdown is sent, since it is the answer's after-send step.
    // The default does nothing, so the control file stays.
    std::function<void()> on_shutdown = [] {};

    StoppableServer() {
        set_behaviour([this](ServerContext&, const Request& req) {
            if (req.target != "/shutdown") return Response{json_answer(404, R"({"error": "Not found"})"), {}};
            // Parsed without exceptions; a missing or broken body becomes a discarded value, which
            // is no object and gets 403.
            json body = json::parse(req.body.value_or(""), nullptr, false);
            if (!body.is_object() || body.value("token", "") != token)
                return Response{json_answer(403, R"({"error": "Not allowed"})"), {}};
            ++shutdowns;
            return Response{json_answer(200, R"({"stopping": true})"), on_shutdown};
        });
    }
    // Stops the listener before the derived members are destroyed, because the behaviour captures
    // this and reads token, shutdowns and on_shutdown.
    ~StoppableServer() { end(); }
};

TEST(Stop, FalseWithoutAControlFileOrAnswerAndQuicklyOnAStaleFile) {
    qb::test::TempDir dir;
    // No control file: false at once.
    EXPECT_FALSE(qb::server::stop(dir.path()));

    write_control(dir.path(), free_port(), "t");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(qb::server::stop(dir.path()));
    // The port is dead, so the shutdown request fails and stop() returns without waiting.
    EXPECT_LT(seconds_since(start), 3.5) << "no wait after a failed request";
}

TEST(Stop, FalseWhenTheServerRefusesTheToken) {
    StoppableServer server;
    write_control(server.dir.path(), server.port(), "wrong token");
    // The server answers 403, which stop() reports as false. No shutdown is counted.
    EXPECT_FALSE(qb::server::stop(server.dir.path(), 1.0));
    EXPECT_EQ(server.shutdowns, 0);
}

TEST(Stop, WaitsUntilTheControlFileIsGoneAndTheProcessHasEnded) {
    StoppableServer server;
    const fs::path folder = server.dir.path();
    // The server process stands in as a child that ends 0.6 s after the file goes.
    pid_t child = ::fork();
    if (child == 0) {
        ::usleep(900000);
        ::_exit(0);
    }
    write_control(folder, server.port(), server.token, child);
    // Started inside on_shutdown on the listener's thread, and joined at the end of the test.
    std::thread remover;
    server.on_shutdown = [&] {
        remover = std::thread([&] {
            std::this_thread::sleep_for(300ms);
            fs::remove(folder / "control.json");
        });
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(qb::server::stop(folder, 10.0));
    double took = seconds_since(start);
    EXPECT_EQ(server.shutdowns, 1);
    EXPECT_FALSE(fs::exists(folder / "control.json"));
    EXPECT_FALSE(qb::server::process_alive(child)) << "returned before the process ended";
    // The child's 0.9 s, minus the time between fork and the call, sets the lower bound: returning
    // on the file alone would take about 0.3 s.
    EXPECT_GE(took, 0.8);
    EXPECT_LT(took, 5.0);
    remover.join();
}

TEST(Stop, DoesNotWaitForItsOwnPid) {
    StoppableServer server;
    const fs::path folder = server.dir.path();
    // The control file names the test's own pid, which never ends. stop() must not wait for it, or
    // it would use the whole 10 s.
    write_control(folder, server.port(), server.token, ::getpid());
    server.on_shutdown = [&] { fs::remove(folder / "control.json"); };
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(qb::server::stop(folder, 10.0));
    EXPECT_LT(seconds_since(start), 5.0);
}

TEST(Stop, TrueAfterTheWholeWaitWhenTheControlFileStays) {
    StoppableServer server;
    write_control(server.dir.path(), server.port(), server.token);
    auto start = std::chrono::steady_clock::now();
    // The shutdown is accepted but the file is never removed. stop() waits the full 0.8 s and
    // still returns true.
    EXPECT_TRUE(qb::server::stop(server.dir.path(), 0.8));
    EXPECT_GE(seconds_since(start), 0.8);
    EXPECT_EQ(server.shutdowns, 1);
}

}  // namespace
