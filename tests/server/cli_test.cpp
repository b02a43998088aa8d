// The server program as a user meets it: the built executable, its lines on standard output
// and standard error, its exit statuses and the files it leaves in the data folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "datafolder.h"
#include "identity.h"
#include "protocol.h"
#include "server_store.h"
#include "sqlite.h"
#include "support/files.h"
#include "support/nobody.h"
#include "support/temp_dir.h"

// Drives the built server executable as a separate process and checks what a user would meet: text
// on standard output and error, exit statuses, and the files made or left in the data folder.
// Program spawns the executable with output and error sent to files in its own temporary folder
// and standard input fed from a pipe. run wraps Program for commands that end by themselves, while
// RunningServer keeps a server up and reads its control.json once the banner shows. PortHolder
// occupies a loopback port so the port-taken path can be reached, and add_device seeds the store
// with devices at fixed pairing times. The tests cover parsing, the one-shot chores, permissions
// for a lower user, and each way a run starts and ends.
extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using qb::test::slurp;

namespace {

// The second line expected on standard error when the data folder cannot be used for lack of
// permission; it follows the first line directly.
const std::string PERMISSION_HINT = "The installed service keeps its data there; try again with sudo.\n";

// With QUILLBOX_BIN_DIR unset the path is relative, bin/server/QuillboxServer, so it is resolved
// against the test's working directory.
std::string executable() {
    const char* bin = std::getenv("QUILLBOX_BIN_DIR");
    return std::string(bin ? bin : "bin") + "/server/QuillboxServer";
}

// The executable started with arguments, standard output and error going to files and
// standard input from a pipe the test writes to. Environment: the test's own, with
// QUILLBOX_SERVER_DATA removed unless given, plus the extra variables.
class Program {
public:
    // A non-empty prefix goes before the executable in argv, so its first word is the program
    // actually started and the executable becomes one of its arguments; the permission tests start
    // the server through setpriv this way.
    explicit Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                     const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv_text = prefix;
        argv_text.push_back(executable());
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers point into argv_text's strings, so argv_text must stay alive and unchanged
        // until the spawn below has copied them.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_text;
        // The inherited environment is copied without QUILLBOX_SERVER_DATA and without any name
        // the caller overrides, so each name in env appears exactly once and the program sees that
        // variable only when a test passes it.
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            // An entry without '=' gives npos from find, and substr then keeps the whole entry as
            // the name.
            std::string name = entry.substr(0, entry.find('='));
            if (name == "QUILLBOX_SERVER_DATA" || env.count(name)) continue;
            env_text.push_back(entry);
        }
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        int in[2];
        // Close-on-exec keeps the parent's write end out of the child; the dup2 copy made on
        // descriptor 0 below does not carry the flag, so the child still gets its input.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        // The parent keeps the write end, and the child sees end of input only after close_stdin
        // closes it.
        stdin_ = in[1];
        // Readable by any user the program may run as.
        ::chmod(files_.path().c_str(), 0755);
        // Output and error go to files rather than pipes, so the child cannot block on a pipe the
        // test does not drain, and out() and err() can read all text written so far at any time;
        // the fchmod calls set 0666 exactly, whatever the umask took from open's mode, so a child
        // running as another user can still write.
        int out = ::open(files_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        int err = ::open(files_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ::fchmod(out, 0666);
        ::fchmod(err, 0666);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, err, 2);
        // posix_spawn takes argv[0] as a path; if that fails, posix_spawnp tries again with a
        // search of PATH, which is how a bare command such as setpriv is found.
        int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        if (rc != 0) rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
        // After the spawn the parent needs none of the child's ends, so its copies of the read end
        // and both files are closed below.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out);
        ::close(err);
    }
    // A process not yet collected by wait or ended is killed and reaped, so a failing test does
    // not leave a server running; one already collected is left alone.
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_stdin();
    }

    pid_t pid() const { return pid_; }
    void write_stdin(const std::string& text) { [[maybe_unused]] ssize_t n = ::write(stdin_, text.data(), text.size()); }
    // Setting stdin_ to -1 makes a second call, such as the destructor's after run, close nothing.
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // Sends the signal without waiting; callers follow with wait() to collect the exit status.
    void signal(int sig) { ::kill(pid_, sig); }

    // The exit status; -1 when it did not end within the time or ended by a signal.
    int wait(std::chrono::milliseconds limit = 20s) {
        // Polls every 10 ms with WNOHANG instead of blocking, so a hung program costs at most the
        // limit; once status_ is set, later calls return it without calling waitpid, since a
        // process can be reaped only once.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                // Only a normal exit keeps its code; a death by signal, as in the SIGKILL test, is
                // stored as -1.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                break;
            }
            // A timeout returns -1 without storing a status, so the destructor still kills and
            // reaps the process.
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(10ms);
        }
        return *status_;
    }
    // One check without waiting; it records the status in the same status_ that wait uses, so both
    // agree on a process already reaped.
    bool ended() {
        if (status_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
    }
    // The whole file is read on each call, so the text includes all the child has written up to
    // that moment.
    std::string out() const { return slurp(files_.file("out")); }
    std::string err() const { return slurp(files_.file("err")); }

    // Polls until standard output holds text; false after the limit.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = 20s) {
        // Stops early once the process has ended, checking the output one last time because the
        // text may have been written just before the exit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || ended()) return out().find(text) != std::string::npos;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    // Holds the out and err files and lives as long as the Program, so the output can still be
    // read after the process has ended.
    qb::test::TempDir files_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    // Empty until the process is reaped by wait or ended; then its exit code, or -1 for a signal.
    std::optional<int> status_;
};

// status follows Program::wait: the exit code, or -1 for a timeout or a death by signal.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs the program to its end with standard input closed.
Result run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    // Closing input at once means a command that reads standard input gets end of input instead of
    // waiting; wait then uses its default 20 second limit.
    Program p(args, env);
    p.close_stdin();
    int status = p.wait();
    return {status, p.out(), p.err()};
}

// A running server on 127.0.0.1 with a port of the system's choice, unannounced.
struct RunningServer {
    fs::path folder;
    std::unique_ptr<Program> program;
    // Filled by started() from control.json; port() reads the port from it.
    json control;

    // With name_folder false no --data is passed, so the folder must reach the program through
    // env, and folder only says where the test looks for control.json.
    explicit RunningServer(const fs::path& data, std::vector<std::string> extra = {},
                           const std::map<std::string, std::string>& env = {}, bool name_folder = true)
        : folder(data) {
        std::vector<std::string> args;
        if (name_folder) args = {"--data", data.string()};
        // Port 0 lets the system choose a free port, which the test learns from control.json;
        // --no-announce keeps the run from advertising on the local network.
        args.insert(args.end(), {"run", "--bind", "127.0.0.1", "--port", "0", "--no-announce"});
        args.insert(args.end(), extra.begin(), extra.end());
        program = std::make_unique<Program>(args, env);
    }

    // Waits for the banner; the control file is written before it.
    bool started() {
        // The text between Server ID and Data in the banner marks that the banner is out; since
        // control.json is written first, it can be read at once, and parsing without exceptions
        // makes bad text fail is_object.
        if (!program->wait_for_output("   Data: ")) return false;
        control = json::parse(slurp(folder / "control.json"), nullptr, false);
        return control.is_object();
    }
    // The port written in control.json, or 0 when the key is missing.
    std::uint16_t port() const { return control.value("port", 0); }
};

// Gives the identifier the program should print, from the folder's certificate fingerprint; tests
// call it after the program has made the folder's identity.
std::string server_id_of(const fs::path& folder) {
    return qb::server::short_id(qb::server::ensure_certificate(folder).fingerprint);
}

// A listening socket on 127.0.0.1, standing for another program on the port.
struct PortHolder {
    // Created in the member initializer so the socket exists when the constructor body binds it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    // Binding loopback with port 0 lets the system choose a free port, getsockname reads it back
    // into port, and listen makes it truly taken, so a server binding the same address and port
    // fails.
    PortHolder() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd, 4);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    // The port stays held until the holder goes out of scope at the end of its test.
    ~PortHolder() { ::close(fd); }
};

// --- parsing ------------------------------------------------------------------------------

TEST(Cli, UsageErrorsExitWith2AndSayWhatIsWrongOnStandardError) {
    qb::test::TempDir dir;
    const std::string data = dir.file("data");
    struct Row {
        const char* label;
        std::vector<std::string> args;
    };
    // Each row is one misuse of the command line; all must give status 2, empty standard output
    // and the usage text. The last row shows --pause does not act on a usage error, since its
    // prompt would appear on standard output.
    const Row rows[] = {
        {"unknown option", {"--data", data, "--bogus"}},
        {"unknown sub-command", {"--data", data, "frobnicate"}},
        {"port not a number", {"--data", data, "run", "--port", "abc"}},
        {"port out of range", {"--data", data, "run", "--port", "70000"}},
        {"revoke without its device", {"--data", data, "revoke"}},
        {"data without its folder", {"--data"}},
        {"program option after the sub-command", {"devices", "--data", data}},
        {"no pause after a usage error", {"--pause", "--data", data, "run", "--port", "abc"}},
    };
    for (const Row& row : rows) {
        Result r = run(row.args);
        EXPECT_EQ(r.status, 2) << row.label;
        EXPECT_EQ(r.out, "") << row.label;
        EXPECT_NE(r.err.find("quillbox-server"), std::string::npos) << row.label << ": the usage on stderr\n" << r.err;
    }
    // Not one row may create the data folder: the usage errors stop the program before it touches
    // the folder.
    EXPECT_FALSE(fs::exists(data)) << "nothing was carried out";
}

// Only a plain run of decimal digits in range is a port. An accepted form reaches the bind,
// where a port held by another program gives the port-taken line with the number read.
TEST(Cli, PortIsAPlainRunOfDecimalDigits) {
    qb::test::TempDir dir;
    const std::string data = dir.file("data");
    PortHolder holder;
    const std::string held = std::to_string(holder.port);
    // Expected for the accepted rows, naming the port as the holder has it, so the number the
    // program parsed is visible in the text.
    const std::string taken =
        "Port " + held + " is already in use: another sync server, or another program, is using it.\n";
    struct Row {
        const char* label;
        std::string port;
        bool accepted;
    };
    // Rejected rows fail at parsing with the usage text; both accepted rows name the held port and
    // fail at the bind with the port-taken line. Both paths exit with 2, so only standard error
    // tells them apart, and "000" before the held port's digits must still reach that same port.
    const Row rows[] = {
        {"empty", "", false},
        {"hexadecimal", "0x1F90", false},
        {"minus zero", "-0", false},
        {"plus zero", "+0", false},
        {"leading blank", " 0", false},
        {"trailing blank", "0 ", false},
        {"one past the range", "65536", false},
        {"far past the range", "184467440737095516160", false},
        {"exponent", "8e3", false},
        {"fraction", "8765.0", false},
        {"full-width digits", "\uff18\uff17\uff16\uff15", false},
        {"digits then letters", "8765abc", false},
        {"plain digits", held, true},
        {"leading zeros are decimal, not octal", "000" + held, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Result r = run({"--data", data, "run", "--bind", "127.0.0.1", "--no-announce", "--port", row.port});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        if (row.accepted) {
            EXPECT_EQ(r.err, taken);
        } else {
            EXPECT_NE(r.err.find("quillbox-server"), std::string::npos) << "the usage on stderr\n" << r.err;
            EXPECT_EQ(r.err.find("already in use"), std::string::npos) << r.err;
        }
    }
    // The form with "=" goes through the same rule.
    Result r = run({"--data", data, "run", "--port=0x1F90"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("quillbox-server"), std::string::npos) << r.err;
}

TEST(Cli, VersionAndHelpOnStandardOutputWithStatus0) {
    Result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // Just the version and one newline, with nothing on standard error.
    EXPECT_EQ(version.out, std::string(qb::server::VERSION) + "\n");
    EXPECT_EQ(version.err, "");

    // The folder set in the environment must appear as the default in the help text, so help shows
    // the folder a run would use.
    Result help = run({"--help"}, {{"QUILLBOX_SERVER_DATA", "/srv/somewhere"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* text : {"quillbox-server", "Quillbox sync server: keeps notes in step between paired computers on a home network.",
                             "data folder (default: /srv/somewhere)", "wait for Enter before exiting (Windows shortcuts)",
                             "run the server (the default)", "stop the server running with this data folder",
                             "show a pairing code for a new computer", "list paired computers", "unpair a computer"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    // run and revoke have help pages of their own, also printed on standard output.
    Result run_help = run({"run", "--help"});
    EXPECT_EQ(run_help.status, 0);
    for (const char* text : {"--port", "address to listen on", "do not advertise on the local network", "log every request"})
        EXPECT_NE(run_help.out.find(text), std::string::npos) << text;
    Result revoke_help = run({"revoke", "--help"});
    EXPECT_NE(revoke_help.out.find("name or id from \"devices\""), std::string::npos) << revoke_help.out;
}

// --- chores ---------------------------------------------------------------------------------

TEST(Cli, DataFoldersThatCannotBeMadeAreNamed) {
    qb::test::TempDir dir;
    // A regular file where a folder must go makes creating file/data fail with Not a directory.
    std::ofstream(dir.file("file")) << "not a folder";
    const std::string under_file = dir.file("file") + "/data";
    // Both rows give status 1 and one line on standard error; the empty path is refused before any
    // attempt to create it, while the other row carries the system's reason in parentheses.
    struct Row {
        const char* label;
        std::string data;
        std::string err;
    } rows[] = {
        {"empty path", "",
         "Error: The data folder is an empty path: name a folder with --data, or leave --data out to use the default one.\n"},
        {"below a file", under_file,
         "Error: Cannot create the data folder " + under_file +
             " (Not a directory). Name a folder that can be made there, with --data or QUILLBOX_SERVER_DATA.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // pair is used because it must create the folder to store its identity.
        Result r = run({"--data", row.data, "pair"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
}

TEST(Cli, StopWithNothingRunningSaysSoAndCreatesNothing) {
    qb::test::TempDir dir;
    const fs::path data = dir.path() / "data";
    // The folder does not exist; stop must report on standard output with status 1 and create
    // nothing.
    Result none = run({"--data", data.string(), "stop"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "No sync server is running with this data folder.\n");
    EXPECT_EQ(none.err, "");
    EXPECT_FALSE(fs::exists(data));

    // A control file left by a server that is gone.
    fs::create_directory(data);
    // The fields are port, token and pid, as read_control's pair of port and token shows later;
    // the pid is taken to name no running process.
    qb::server::write_control(data, {1, "stale", 999999});
    Result stale = run({"--data", data.string(), "stop"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_EQ(stale.out, "No sync server is running with this data folder.\n");
    // stop on the stale file must not create the store's database either.
    EXPECT_FALSE(fs::exists(data / "server.sqlite3"));
}

TEST(Cli, PairMakesTheIdentityOnAFreshFolderAndPrintsTheServerIdARunPrints) {
    qb::test::TempDir dir;
    // Two missing levels, so pair must create parent folders as well.
    const fs::path data = dir.path() / "fresh" / "data";
    Result r = run({"--data", data.string(), "pair"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* file : {"server.sqlite3", "cert.pem", "key.pem"}) EXPECT_TRUE(fs::exists(data / file)) << file;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m,
                                 std::regex("Pairing code: ([0-9]{6})\n"
                                            "It works once, for 10 minutes\\.\n"
                                            "Server ID: ([0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}) "
                                            "\\(Quillbox shows this too\\)\n")))
        << r.out;
    // The six-digit code and the grouped hexadecimal id captured by the pattern above.
    const std::string code = m[1];
    const std::string id = m[2];
    EXPECT_EQ(id, server_id_of(data));

    // The code is a real one: it pairs once.
    {
        // Opening the store in the test process checks the printed code: it pairs once and fails
        // the second time.
        qb::server::ServerStore store(data);
        EXPECT_TRUE(store.pair(code, "laptop"));
        EXPECT_FALSE(store.pair(code, "laptop"));
    }

    // A run on the same folder must reuse the identity pair made, so its banner shows the same
    // Server ID.
    RunningServer server(data);
    ASSERT_TRUE(server.started()) << server.program->err();
    EXPECT_NE(server.program->out().find("Server ID: " + id + "   Data: " + data.string() + "\n"), std::string::npos);
}

// Pairs a device directly in the store and sets its pairing time, so that the order is known.
std::string add_device(const fs::path& data, const std::string& name, const std::string& created) {
    std::string id;
    {
        // The store is closed at the end of this block before the database file is opened
        // directly, so the two are not open at once.
        qb::server::ServerStore store(data);
        id = store.pair(store.new_code(), name)->device_id;
    }
    // created is overwritten after pairing, so the listing order follows the given times rather
    // than the order of the calls.
    qb::sql::Database db((data / "server.sqlite3").string());
    db.run("UPDATE devices SET created = ? WHERE id = ?", created, id);
    return id;
}

TEST(Cli, DevicesListsOldestFirstInColumnsOrSaysNoneArePaired) {
    qb::test::TempDir dir;
    const fs::path data = dir.path() / "data";
    Result none = run({"--data", data.string(), "devices"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No computers are paired yet. Run \"quillbox-server pair\" to add one.\n");
    EXPECT_EQ(none.err, "");

    const std::string long_name = "The big desktop in the study room";  // 33 characters
    // By pairing time the order is laptop, the long name, Küche, then the bad name, though they
    // are added in another order.
    std::string a = add_device(data, long_name, "2024-05-02 08:00:00");
    std::string b = add_device(data, "laptop", "2024-05-01 09:30:00");
    std::string c = add_device(data, "Küche", "2024-05-03 10:00:00");
    // A name from another computer must not steer the terminal or break the line.
    std::string d = add_device(data, "bad\x1b[2Jname\n", "2024-05-04 10:00:00");
    {
        qb::sql::Database db((data / "server.sqlite3").string());
        // Only laptop gets a sync time; the others print never.
        db.run("UPDATE devices SET last_seen = '2024-06-01 12:34:56' WHERE id = ?", b);
    }
    Result r = run({"--data", data.string(), "devices"});
    EXPECT_EQ(r.status, 0);
    // Names are padded to 25 characters: laptop gets 19 spaces after its 6 characters and Küche 20
    // after its 5, so width counts characters, not bytes. The 33-character name overflows and gets
    // one space. The escape byte and the newline each become U+FFFD, leaving 12 characters and 13
    // spaces.
    EXPECT_EQ(r.out, "laptop                   last sync 2024-06-01 12:34:56 UTC  id " + b + "\n" +
                         long_name + " last sync never UTC  id " + a + "\n" +
                         "Küche                    last sync never UTC  id " + c + "\n" +
                         "bad\uFFFD[2Jname\uFFFD             last sync never UTC  id " + d + "\n");
}

TEST(Cli, RevokeByNameOrIdAndSaysWhenNothingMatches) {
    qb::test::TempDir dir;
    const fs::path data = dir.path() / "data";
    std::string first = add_device(data, "laptop", "2024-05-01 09:00:00");
    // A second device with the same name, so revoking by that name must unpair both.
    add_device(data, "laptop", "2024-05-01 09:01:00");
    std::string other = add_device(data, "desktop", "2024-05-01 09:02:00");

    // lap is only the start of laptop; names match whole, so nothing is unpaired and the status is
    // 1.
    Result none = run({"--data", data.string(), "revoke", "lap"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "No paired computer has that name or id.\n");

    Result by_name = run({"--data", data.string(), "revoke", "laptop"});
    EXPECT_EQ(by_name.status, 0);
    EXPECT_EQ(by_name.out, "Unpaired 2 computer(s).\n");

    Result by_id = run({"--data", data.string(), "revoke", other});
    EXPECT_EQ(by_id.status, 0);
    EXPECT_EQ(by_id.out, "Unpaired 1 computer(s).\n");
    // Both revokes together leave no device, showing the name matched both laptops.
    EXPECT_TRUE(qb::server::ServerStore(data).devices().empty());
}

TEST(Cli, PauseWaitsForEnterAfterSuccessAndFailureAndReportsFailuresAfterTheWait) {
    qb::test::TempDir dir;
    const fs::path data = dir.path() / "data";
    struct Row {
        const char* label;
        std::vector<std::string> args;
        int status;
        std::string before_enter;  // standard output up to the prompt
        std::string err_after;     // standard error once Enter was pressed
    };
    // The certificate and key in broken are plain text, so pair on that folder fails with an error
    // rather than a usage message.
    fs::create_directories(data / "broken");
    std::ofstream(data / "broken" / "cert.pem") << "no certificate here";
    std::ofstream(data / "broken" / "key.pem") << "no key here";
    // Each prompt follows a blank line; for the failing pair only that blank line and the prompt
    // reach standard output, while its Error line waits until Enter is pressed.
    const Row rows[] = {
        {"success", {"--pause", "--data", data.string(), "devices"}, 0,
         "No computers are paired yet. Run \"quillbox-server pair\" to add one.\n\nPress Enter to close.", ""},
        {"failed command", {"--pause", "--data", data.string(), "revoke", "nobody-here"}, 1,
         "No paired computer has that name or id.\n\nPress Enter to close.", ""},
        {"other failure", {"--pause", "--data", (data / "broken").string(), "pair"}, 1, "\nPress Enter to close.",
         "Error: "},
    };
    for (const Row& row : rows) {
        Program p(row.args);
        ASSERT_TRUE(p.wait_for_output("Press Enter to close.")) << row.label << "\n" << p.err();
        // Gives a program that does not wait time to exit, so the ended() check below can catch
        // it.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(p.ended()) << row.label << ": it must wait for Enter";
        EXPECT_EQ(p.out(), row.before_enter) << row.label;
        EXPECT_EQ(p.err(), "") << row.label << ": the failure comes after the wait";
        p.write_stdin("\n");
        EXPECT_EQ(p.wait(), row.status) << row.label;
        EXPECT_EQ(p.err().substr(0, row.err_after.size()), row.err_after) << row.label;
        if (!row.err_after.empty()) {
            std::string err = p.err();
            // The error written after Enter must be a single line.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

// --- permissions -------------------------------------------------------------------------

class CliAsRoot : public qb::test::NobodyTest {
protected:
    // When the base fixture skips, nothing is changed; otherwise dir is opened with 0755, so the
    // lower user can reach paths inside it but cannot create entries there.
    void SetUp() override {
        NobodyTest::SetUp();
        if (IsSkipped()) return;
        ::chmod(dir.path().c_str(), 0755);
    }
    // The folder under which the permission tests place their data folders.
    qb::test::TempDir dir;
};

TEST_F(CliAsRoot, AFolderTheUserMayNotWriteGivesThePermissionLines) {
    // The program runs as nobody; root's folder does not let it make the data folder.
    const fs::path data = dir.path() / "data";
    // Each of these commands needs the data folder, and each must fail with the same two lines.
    for (const char* command : {"devices", "pair", "run"}) {
        // setpriv starts the program with the fixture's uid and gid and no extra groups; it goes
        // before the executable as Program's prefix.
        Program p({"--data", data.string(), command, }, {},
                  {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"});
        p.close_stdin();
        EXPECT_EQ(p.wait(), 1) << command;
        EXPECT_EQ(p.out(), "") << command;
        EXPECT_EQ(p.err(), "Cannot use the data folder " + data.string() + " (Permission denied).\n" + PERMISSION_HINT)
            << command;
    }
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(CliAsRoot, RootWorksAsTheOwnerOfTheFolder) {
    const fs::path data = dir.path() / "service";
    fs::create_directory(data);
    // The test itself runs the program with no prefix; the folder is handed to uid and gid first,
    // and each file pair makes must take that owner and group as well.
    ASSERT_EQ(::chown(data.c_str(), uid, gid), 0);
    Result r = run({"--data", data.string(), "pair"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* file : {"server.sqlite3", "cert.pem", "key.pem"}) {
        struct stat st{};
        ASSERT_EQ(::stat((data / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, uid) << file;
        EXPECT_EQ(st.st_gid, gid) << file;
    }
}

// --- the run --------------------------------------------------------------------------------

TEST(CliRun, PrintsTheBannerAndWritesTheControlFileWithTheChosenPort) {
    qb::test::TempDir dir;
    const fs::path data = dir.path() / "data";
    RunningServer server(data);
    ASSERT_TRUE(server.started()) << server.program->err();

    const std::string text = slurp(data / "control.json");
    // The control file is one line without even a final newline.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 0) << text;
    std::smatch m;
    // Port, a 32-character token of letters, digits, '_' and '-', and pid, in that order, with
    // spaces after colons and commas allowed.
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"re(\{"port": ?([0-9]+), ?"token": ?"([A-Za-z0-9_-]{32})", ?"pid": ?([0-9]+)\})re")))
        << text;
    EXPECT_EQ(std::stoi(m[3]), server.program->pid());
    const int port = std::stoi(m[1]);
    // The port is the one the system chose, so it is neither the 0 that was asked for nor 8765.
    EXPECT_NE(port, 0);
    EXPECT_NE(port, 8765);
    // Only the owner may read or write the file that holds the token.
    EXPECT_EQ(fs::status(data / "control.json").permissions(), fs::perms(0600));

    EXPECT_EQ(server.program->out(), "Quillbox sync server " + std::string(qb::server::VERSION) + " on port " + std::to_string(port) + "\n" +
                                         "Server ID: " + server_id_of(data) + "   Data: " + data.string() + "\n");
    EXPECT_EQ(server.program->err(), "");
    // running reports the port of the live server for this folder.
    EXPECT_EQ(qb::server::running(data), port);

    // The port answers /info as this folder's server.
    auto info = qb::server::local_request(static_cast<std::uint16_t>(port), "/info");
    // local_request returns nothing on failure; on success its second member holds the parsed
    // answer.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->second.value("server_id", ""), server_id_of(data));
}

TEST(CliRun, LogsRequestsOnlyWithVerbose) {
    qb::test::TempDir dir;
    for (bool verbose : {false, true}) {
        // Both runs share one folder in turn; each is stopped by SIGTERM and collected before the
        // next begins.
        RunningServer server(dir.path() / "data", verbose ? std::vector<std::string>{"--verbose"} : std::vector<std::string>{});
        ASSERT_TRUE(server.started()) << server.program->err();
        ASSERT_TRUE(qb::server::local_request(server.port(), "/info"));
        server.program->signal(SIGTERM);
        EXPECT_EQ(server.program->wait(), 0);
        const std::string err = server.program->err();
        if (verbose) {
            EXPECT_NE(err.find("GET /info"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(CliRun, EndsInOrderOnSigtermCtrlCAndShutdownWithStatus0) {
    qb::test::TempDir dir;
    const fs::path data = dir.path() / "data";
    std::set<std::string> tokens;
    for (const char* ending : {"SIGTERM", "Ctrl+C", "stop command"}) {
        RunningServer server(data);
        ASSERT_TRUE(server.started()) << ending << "\n" << server.program->err();
        // Kept in a set, so equal tokens would collapse and fail the count at the end.
        tokens.insert(server.control.value("token", ""));
        if (std::string(ending) == "SIGTERM") {
            server.program->signal(SIGTERM);
        } else if (std::string(ending) == "Ctrl+C") {
            server.program->signal(SIGINT);
        } else {
            // Collect the server as it ends, as its parent would: stop waits for the process.
            int status = -2;
            // The thread collects the server as it exits while stop is still running, so that
            // stop, which waits for the process, can see it gone.
            std::thread reaper([&] { status = server.program->wait(); });
            Result stop = run({"--data", data.string(), "stop"});
            EXPECT_EQ(stop.status, 0) << stop.err;
            EXPECT_EQ(stop.out, "The sync server is stopping.\n");
            // stop returns only after the control file has been removed.
            EXPECT_FALSE(fs::exists(data / "control.json")) << "stop waits for the control file to go";
            reaper.join();
            EXPECT_EQ(status, 0);
        }
        // On the stop path wait returns the status the reaper already stored.
        EXPECT_EQ(server.program->wait(), 0) << ending << "\n" << server.program->err();
        EXPECT_FALSE(fs::exists(data / "control.json")) << ending;
        EXPECT_EQ(server.program->err(), "") << ending;
    }
    EXPECT_EQ(tokens.size(), 3u) << "a new control token every run";
}

TEST(CliRun, AKilledRunLeavesItsControlFileAndTheNextRunOverwritesIt) {
    qb::test::TempDir dir;
    const fs::path data = dir.path() / "data";
    json first;
    {
        RunningServer server(data);
        ASSERT_TRUE(server.started()) << server.program->err();
        first = server.control;
        // SIGKILL ends the server without any chance to clean up.
        server.program->signal(SIGKILL);
        EXPECT_EQ(server.program->wait(), -1);
    }
    // The file left behind is unchanged.
    EXPECT_EQ(json::parse(slurp(data / "control.json")), first);
    // The pid in the file no longer runs, so the folder counts as having no server.
    EXPECT_FALSE(qb::server::running(data));
    Result stop = run({"--data", data.string(), "stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.out, "No sync server is running with this data folder.\n");

    RunningServer second(data);
    ASSERT_TRUE(second.started()) << second.program->err();
    // The new run writes its own token and pid over the stale file.
    EXPECT_NE(second.control.value("token", ""), first.value("token", ""));
    EXPECT_EQ(second.control.value("pid", 0), second.program->pid());
    EXPECT_EQ(qb::server::running(data), second.port());
}

TEST(CliRun, AControlFileOfALaterServerIsLeftAlone) {
    qb::test::TempDir dir;
    const fs::path data = dir.path() / "data";
    RunningServer server(data);
    ASSERT_TRUE(server.started()) << server.program->err();
    // Another server took the folder over meanwhile and wrote its own file.
    qb::server::write_control(data, {1234, "a later server", 1});
    server.program->signal(SIGTERM);
    EXPECT_EQ(server.program->wait(), 0);
    // The ending server must leave a control file that is not its own untouched.
    EXPECT_EQ(qb::server::read_control(data), std::make_pair(std::uint16_t{1234}, std::string("a later server")));
}

TEST(CliRun, PortTakenGivesItsLineAndStatus2WithoutControlFileOrCertificate) {
    qb::test::TempDir dir;
    const fs::path data = dir.path() / "data";
    PortHolder holder;
    Result r = run({"--data", data.string(), "run", "--bind", "127.0.0.1", "--port", std::to_string(holder.port),
                    "--no-announce"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Port " + std::to_string(holder.port) +
                         " is already in use: another sync server, or another program, is using it.\n");
    // The bind fails before the control file is written or the identity is made.
    EXPECT_FALSE(fs::exists(data / "control.json"));
    EXPECT_FALSE(fs::exists(data / "cert.pem"));
    EXPECT_FALSE(fs::exists(data / "key.pem"));
}

TEST(CliRun, DefaultFolderFromTheEnvironmentAndPairingWhileItRuns) {
    qb::test::TempDir dir;
    const std::string data = dir.file("from-env");
    // name_folder false leaves --data out, so the folder reaches the program only through
    // QUILLBOX_SERVER_DATA.
    RunningServer server(data, {}, {{"QUILLBOX_SERVER_DATA", data}}, false);
    ASSERT_TRUE(server.started()) << server.program->err();
    EXPECT_NE(server.program->out().find("   Data: " + data + "\n"), std::string::npos) << server.program->out();

    // pair beside the running server, then a computer pairs over the network.
    Result pair = run({"pair"}, {{"QUILLBOX_SERVER_DATA", data}});
    ASSERT_EQ(pair.status, 0) << pair.err;
    // The six digits right after the label at the start of pair's output.
    const std::string code = pair.out.substr(std::string("Pairing code: ").size(), 6);
    // The code made by the separate pair command is accepted by the running server, which shares
    // the folder's store.
    auto answer = qb::server::local_request(server.port(), "/pair", json{{"code", code}, {"name", "laptop"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, 200) << answer->second.dump();
    EXPECT_TRUE(server.program->wait_for_output("Paired a new computer: laptop\n"));

    // devices sees the computer paired over the network; its first 25 characters are the padded
    // name.
    Result devices = run({"--data", data, "devices"});
    EXPECT_EQ(devices.out.substr(0, 25), "laptop                   ");
    server.program->signal(SIGTERM);
    EXPECT_EQ(server.program->wait(), 0);
}

}  // namespace
