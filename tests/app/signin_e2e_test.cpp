// The built desktop program in its sign-in mode ("Quillbox --start-server"), as the sign-in
// entry starts it, with the built server program beside it and port 8765 in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "datafolder.h"
#include "hosting.h"
#include "manager.h"
#include "store.h"
#include "support/child.h"
#include "support/fake_dialogs.h"
#include "support/qt_app.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

fs::path bin_dir() { return qb::test::server_program().parent_path().parent_path(); }

using qb::test::slurp;

class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = qb::test::own_network(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(fs::exists(bin_dir() / "Quillbox"));
        ASSERT_TRUE(fs::exists(bin_dir() / "server" / "QuillboxServer"));
    }
    void TearDown() override {
        if (auto pid = qb::server::control_pid(server_folder())) {
            if (!qb::hosting::stop(server_folder())) ::kill(static_cast<pid_t>(*pid), SIGKILL);
        }
    }

    // The notes data folder the program finds under XDG_DATA_HOME.
    fs::path notes_folder() const { return home.path() / "LocalQuillbox" / "Local Quillbox"; }
    fs::path server_folder() const { return notes_folder() / "sync-server"; }
    QString notes_db() const { return QString::fromStdString((notes_folder() / "notes.sqlite3").string()); }

    // Runs "Quillbox --start-server" with this test's data folder; its exit status (-1 when
    // it did not end by itself within the limit, 128 when a signal ended it).
    int sign_in(pid_t* child = nullptr) {
        std::vector<std::string> args{(bin_dir() / "Quillbox").string(), "--start-server"};
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (entry.rfind("XDG_DATA_HOME=", 0) == 0) continue;
            env_text.push_back(entry);
        }
        env_text.push_back("XDG_DATA_HOME=" + home.path().string());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (home.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return -2;
        if (child) *child = pid;
        int status = qb::test::wait_for(pid, 60s);
        if (status < 0) {
            ::kill(pid, SIGKILL);
            qb::test::wait_for(pid, 10s);
        }
        return status;
    }

    std::optional<std::uint16_t> wait_running(std::chrono::seconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (auto port = qb::server::running(server_folder())) return port;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    qb::test::TempDir home;
};

}  // namespace

TEST_F(SignIn, HostingComputerStartsItsServerAndTheProgramEnds) {
    {
        qb::Store store(notes_db());
        store.set_settings({{"host_server", "1"}});
    }
    pid_t program = -1;
    ASSERT_EQ(sign_in(&program), 0) << slurp(home.path() / "out.txt");
    // The program has ended; the server it launched runs on without it.
    ASSERT_EQ(wait_running(), 8765) << slurp(server_folder() / "server.log");
    auto pid = qb::server::control_pid(server_folder());
    ASSERT_TRUE(pid);
    EXPECT_TRUE(qb::server::process_alive(*pid));
    EXPECT_FALSE(fs::exists(notes_folder() / "notes.lock")) << "no single-instance lock in this mode";

    // At the next sign-in the server runs already: nothing new starts, the log is untouched.
    const std::string log = slurp(server_folder() / "server.log");
    EXPECT_EQ(sign_in(), 0);
    EXPECT_EQ(qb::server::control_pid(server_folder()), pid);
    EXPECT_EQ(slurp(server_folder() / "server.log"), log);
}

TEST_F(SignIn, NotHostingStartsNothing) {
    struct Case {
        const char* label;
        std::optional<QString> host_server;  // nothing: an account that never ran the program
    };
    const Case cases[] = {{"fresh account", std::nullopt}, {"host_server missing", QString()}, {"host_server 0", "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(notes_folder());
        if (c.host_server) {
            qb::Store store(notes_db());
            if (!c.host_server->isEmpty()) store.set_settings({{"host_server", *c.host_server}});
        }
        EXPECT_EQ(sign_in(), 0) << slurp(home.path() / "out.txt");
        EXPECT_TRUE(fs::is_regular_file(notes_folder() / "notes.sqlite3"));
        EXPECT_FALSE(fs::exists(server_folder()));
    }
}

TEST_F(SignIn, NotesThatCannotBeOpenedEndWithOne) {
    fs::create_directories(notes_folder());
    std::ofstream(notes_folder() / "notes.sqlite3") << std::string(4096, 'x');
    EXPECT_EQ(sign_in(), 1);
    EXPECT_FALSE(fs::exists(server_folder()));
}

// The list window of a hosting computer launches through hosting as it opens. This test
// program has no server program beside it, so the launch fails with the system's error,
// which the status line then shows: proof that the real launch ran, on the right folder.
TEST(ListWindow, HostingComputerLaunchesItsServerThroughHosting) {
    qb::test::qt_app();
    qb::test::TempDir dir;
    qb::test::FakeDialogs dialogs;
    qb::Store store(QString::fromStdString(dir.file("notes.sqlite3")));
    store.set_settings({{"host_server", QStringLiteral("1")}});
    constexpr std::chrono::milliseconds NEVER = 3600s;
    auto manager = std::make_unique<qb::Manager>(store, qb::SyncTimes{NEVER, NEVER, NEVER});
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->session().problem().has_value(); }, 20000));
    const std::string problem = manager->session().problem()->toStdString();
    EXPECT_NE(problem.find("server/QuillboxServer: " + std::string(std::strerror(ENOENT))), std::string::npos) << problem;
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "sync-server" / "server.log")) << "the log was opened first";
    manager.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
