// Hosting without a running server: the data folder, the environment a server child gets,
// the reason a failed start reports, and the wait of start with a clock the test drives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hosting.h"
#include "process.h"
#include "support/modes.h"
#include "support/temp_dir.h"

using namespace qb::hosting;
namespace fs = std::filesystem;

TEST(Hosting, DataFolderIsBesideTheNotesDatabase) {
    EXPECT_EQ(data_folder("/home/u/.local/share/LocalQuillbox/Local Quillbox/notes.sqlite3"),
              fs::path("/home/u/.local/share/LocalQuillbox/Local Quillbox/sync-server"));
    EXPECT_EQ(data_folder("notes.sqlite3"), fs::path("sync-server"));
    EXPECT_EQ(PORT, 8765);
}

TEST(Hosting, ChildEnvironment) {
    using Env = std::vector<std::string>;
    struct Row {
        const char* label;
        Env in;
        Env out;
    };
    const Row rows[] = {
        {"nothing to change", {"HOME=/h", "PATH=/bin"}, {"HOME=/h", "PATH=/bin"}},
        {"the packaging's path is dropped", {"LD_LIBRARY_PATH=/opt/q/lib", "HOME=/h"}, {"HOME=/h"}},
        {"the kept earlier value comes back",
         {"LD_LIBRARY_PATH=/opt/q/lib:/usr/local/lib", "LD_LIBRARY_PATH_ORIG=/usr/local/lib", "HOME=/h"},
         {"LD_LIBRARY_PATH_ORIG=/usr/local/lib", "HOME=/h", "LD_LIBRARY_PATH=/usr/local/lib"}},
        {"an empty kept value means none", {"LD_LIBRARY_PATH=/opt/q/lib", "LD_LIBRARY_PATH_ORIG="},
         {"LD_LIBRARY_PATH_ORIG="}},
        {"a name that only begins alike stays", {"LD_LIBRARY_PATHS=x", "XLD_LIBRARY_PATH=y"},
         {"LD_LIBRARY_PATHS=x", "XLD_LIBRARY_PATH=y"}},
    };
    for (const auto& r : rows) EXPECT_EQ(detail::child_environment(r.in), r.out) << r.label;
}

TEST(Hosting, FailureReason) {
    struct Row {
        const char* label;
        std::string log;
        std::string reason;
    };
    const Row rows[] = {
        {"empty", "", NO_REASON},
        {"blank lines only", "\n\n   \n\t\r\n", NO_REASON},
        {"last line", "Quillbox sync server 1.0.0\nPort 8765 is already in use: x.\n",
         "Port 8765 is already in use: x."},
        {"trailing blank lines skipped", "earlier run failed\n\n  \n", "earlier run failed"},
        {"CR LF", "a\r\nb\r\n", "b"},
        {"lone CR", "a\rb", "b"},
        {"no final line feed", "a\nb", "b"},
        {"undecodable bytes replaced", "a\nbad \xff\xfe end\n", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"truncated sequence replaced", "x \xc3", "x \xEF\xBF\xBD"},
        {"valid UTF-8 kept", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\x9d", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\x9d"},
    };
    for (const auto& r : rows) EXPECT_EQ(failure_reason(r.log), r.reason) << r.label;
}

// A clock that moves only when start sleeps, so the 15 s wait passes at once.
struct FakePace {
    std::chrono::steady_clock::time_point t{};
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::chrono::milliseconds> checks;  // the time of each check since the start
    Pace pace() {
        return {[this] { return t; },
                [this](std::chrono::milliseconds d) {
                    sleeps.push_back(d);
                    t += d;
                }};
    }
};

TEST(Hosting, StartWaitsFifteenSecondsThenReportsTheLastLineOfTheLog) {
    struct Row {
        const char* label;
        std::optional<std::string> log_before;  // nothing: no server.log yet
        std::string reason;
    };
    const Row rows[] = {
        {"an empty log", std::nullopt, NO_REASON},
        {"a log of blank lines", std::string("\n\n  \n"), NO_REASON},
        // An earlier run's words are no reason for this one's failure.
        {"a log of an earlier run", std::string("Quillbox sync server\nDisk full.\n\n"), NO_REASON},
    };
    qb::test::ScopedUmask mask(022);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        qb::test::TempDir dir;
        fs::path folder = dir.path() / "missing" / "sync-server";
        if (r.log_before) {
            fs::create_directories(folder);
            std::ofstream(folder / LOG_FILE, std::ios::binary) << *r.log_before;
        }
        FakePace fake;
        // A program that runs, writes nothing and ends: no server ever answers.
        try {
            start(folder, "/bin/true", fake.pace());
            FAIL() << "start returned";
        } catch (const StartError& e) {
            EXPECT_EQ(std::string(e.what()), std::string(START_FAILED) + r.reason);
        }
        EXPECT_TRUE(fs::is_directory(folder)) << "the folder was made with its parents";
        if (!r.log_before) {
            // What it made holds every synced note and the server's lines: the user's alone.
            EXPECT_EQ(qb::test::mode_of(folder.parent_path()), 0700u);
            EXPECT_EQ(qb::test::mode_of(folder), 0700u);
            EXPECT_EQ(qb::test::mode_of(folder / LOG_FILE), 0600u);
        }
        // 60 checks at 0, 0.25, ... 14.75 s, each followed by a sleep of 0.25 s: none after 15 s.
        ASSERT_EQ(fake.sleeps.size(), 60u);
        for (auto s : fake.sleeps) EXPECT_EQ(s, START_POLL);
    }
}

TEST(Hosting, UnreadableLogGivesNoReason) {
    qb::test::TempDir dir;
    fs::path folder = dir.path() / "sync-server";
    FakePace fake;
    // The program replaces server.log by a folder: it cannot be read when the wait is over.
    fs::create_directories(folder);
    auto script = dir.path() / "spoil.sh";
    std::ofstream(script) << "#!/bin/sh\nrm -f '" << (folder / LOG_FILE).string() << "'\nmkdir '"
                          << (folder / LOG_FILE).string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    Pace pace = fake.pace();
    auto sleep = pace.sleep;
    // The first sleep waits until the script has run (it made the folder), then time jumps.
    pace.sleep = [&, sleep](std::chrono::milliseconds d) {
        for (int i = 0; i < 2000 && !fs::is_directory(folder / LOG_FILE); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sleep(d);
    };
    try {
        start(folder, script, pace);
        FAIL() << "start returned";
    } catch (const StartError& e) {
        EXPECT_EQ(std::string(e.what()), std::string(START_FAILED) + NO_REASON);
    }
}

TEST(Hosting, LaunchFailuresAreTheSystemsErrors) {
    qb::test::TempDir dir;
    std::ofstream(dir.path() / "plain") << "x";
    struct Row {
        const char* label;
        fs::path folder;
        fs::path program;
        int err;
        bool log_made;
    };
    const Row rows[] = {
        {"missing executable, after server.log was made", dir.path() / "a" / "sync-server", dir.path() / "none",
         ENOENT, true},
        {"not executable", dir.path() / "b", dir.path() / "plain", EACCES, true},
        {"folder cannot be made", dir.path() / "plain" / "sync-server", "/bin/true", ENOTDIR, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        try {
            launch(r.folder, r.program);
            FAIL() << "launch returned";
        } catch (const OsError& e) {
            EXPECT_EQ(e.code().value(), r.err);
            std::string what = e.what();
            EXPECT_NE(what.find(std::strerror(r.err)), std::string::npos) << what;
        }
        EXPECT_EQ(fs::is_regular_file(r.folder / LOG_FILE), r.log_made);
    }
}
