// Start-up: data folder, identity, single-instance lock, sign-in mode, the
// interactive start's refusals, and the time conversions.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QIcon>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include <QTimer>

#include <chrono>
#include <thread>
#include <vector>

#include "manager.h"
#include "startup.h"
#include "support/net.h"
#include "sync_dialog.h"
#include "store.h"
#include "support/fake_dialogs.h"
#include "support/files.h"
#include "support/modes.h"
#include "support/temp_dir.h"
#include "version.h"

using namespace qb;
using qb::test::FakeDialogs;
using qb::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Points XDG_DATA_HOME at a fresh folder for one test and restores it afterwards.
class DataHome {
public:
    // Saves any existing XDG_DATA_HOME before overwriting it, so the destructor can put it back;
    // dir_ is already constructed here, so the variable always names a folder that exists.
    DataHome() {
        if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    }
    // Runs before dir_ is destroyed, so the variable is restored or unset before the temporary
    // folder goes away; unsetting when there was no old value keeps a later test from inheriting
    // this folder.
    ~DataHome() {
        if (old_)
            ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    // The organization name, then the display name, under XDG_DATA_HOME; IdentityAndDataFolder
    // checks that set_identity returns this same path.
    fs::path notes_folder() const { return dir_.path() / "LocalQuillbox" / "Local Quillbox"; }
    QString folder() const { return QString::fromStdString(notes_folder().string()); }
    QString db() const { return QString::fromStdString((notes_folder() / "notes.sqlite3").string()); }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

// Runs run() with the given arguments after the program's name.
int run_with(std::vector<std::string> args, const RunWindow& window) {
    // run() expects argv[0] to be the program's name, so tests pass only the real arguments; argc
    // counts the strings but not the trailing null.
    args.insert(args.begin(), "Quillbox");
    std::vector<char*> argv;
    // The pointers point into args, which is this function's own copy and is not changed again
    // before run() returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run(static_cast<int>(args.size()), argv.data(), window);
}

// A window that must never be reached.
const RunWindow NO_WINDOW = [](Store&) -> int {
    // ADD_FAILURE lets the test go on, and the odd exit code 99 also breaks any expected exit
    // status, so reaching the window fails twice over.
    ADD_FAILURE() << "the list window was started";
    return 99;
};

// Sets TZ for one scope; tzset makes the C library read the new value at once, both here and on
// restore.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

}  // namespace

TEST(Startup, IdentityAndDataFolder) {
    DataHome home;
    int argc = 1;
    char name[] = "Quillbox";
    char* argv[] = {name, nullptr};
    // argc and argv live as long as app, because Qt keeps references to them.
    QApplication app(argc, argv);
    TempDir dir;
    QString png = QString::fromStdString(dir.file("icon.png"));
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(png));

    struct Case {
        const char* label;
        QString icon;
        bool icon_set;
    };
    // The missing icon is tried first, and the icon is cleared before each case, so neither case
    // sees the icon the other set.
    const Case cases[] = {
        {"missing icon leaves Qt's default", QString::fromStdString(dir.file("none.png")), false},
        {"icon found", png, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QApplication::setWindowIcon(QIcon());
        EXPECT_EQ(set_identity(c.icon), home.folder());
        EXPECT_EQ(!QApplication::windowIcon().isNull(), c.icon_set);
        EXPECT_EQ(QCoreApplication::applicationName(), "Quillbox");
        EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Quillbox");
        EXPECT_EQ(QCoreApplication::organizationName(), "LocalQuillbox");
    }
    // The database sits directly in the folder that set_identity returned.
    EXPECT_EQ(notes_db_path(home.folder()), home.db());
}

// Only the exact spelling counts, and it may come after Qt's own options; argv[0] is skipped even
// when it is the option itself.
TEST(Startup, StartServerOption) {
    struct Case {
        std::vector<std::string> args;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{"Quillbox"}, false},
        {{"Quillbox", "--start-server"}, true},
        {{"Quillbox", "-platform", "offscreen", "--start-server"}, true},
        {{"--start-server"}, false},  // the program's own name does not count
        {{"Quillbox", "--start-server=1"}, false},
        {{"Quillbox", "--Start-Server"}, false},
        {{"Quillbox", "-start-server"}, false},
    };
    // Taken by value because data() on a copy gives the non-const char* that argv needs.
    for (auto c : cases) {
        std::vector<char*> argv;
        for (auto& a : c.args) argv.push_back(a.data());
        EXPECT_EQ(start_server_option(static_cast<int>(argv.size()), argv.data()), c.expected) << c.args.back();
    }
}

// With --version anywhere, run() prints the version and returns 0 before it creates the data
// folder or enters sign-in mode; NO_WINDOW would return 99 if the window were reached.
TEST(Startup, VersionPrintedBeforeAnythingElse) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--version"},
                                          std::vector<std::string>{"--start-server", "--version"}}) {
        SCOPED_TRACE(args.front());
        DataHome home;
        testing::internal::CaptureStdout();
        EXPECT_EQ(run_with(args, NO_WINDOW), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(PROJECT_VERSION) + "\n");
        // Neither the data folder nor the sign-in mode were reached.
        EXPECT_FALSE(fs::exists(home.notes_folder()));
    }
}

TEST(Startup, NotesAreTheUsersAlone) {
    using qb::test::mode_of;
    // Under umask 022 a plainly created file would come out 0644, so 0600 for a new database shows
    // that the program sets the modes itself.
    qb::test::ScopedUmask mask(022);
    struct Case {
        const char* label;
        std::vector<std::string> args;
        bool older_copy;    // an older Quillbox left folders and database readable by everyone
        unsigned database;  // the database's mode afterwards
        unsigned wal;       // its write-ahead log's while the window runs (0: no window)
    };
    const Case cases[] = {
        {"first start", {}, false, 0600, 0600},
        {"first sign-in", {"--start-server"}, false, 0600, 0},
        // The folder is what keeps others out of an older database.
        {"start after an older copy", {}, true, 0644, 0644},
        {"sign-in after an older copy", {"--start-server"}, true, 0644, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DataHome home;
        const fs::path ours = home.notes_folder().parent_path();  // LocalQuillbox
        const fs::path base = ours.parent_path();                 // XDG_DATA_HOME, the user's
        const fs::path database = home.notes_folder() / "notes.sqlite3";
        // Set here so the test can check afterwards that run() left this folder as it was.
        fs::permissions(base, fs::perms(0755));
        if (c.older_copy) {
            fs::create_directories(home.notes_folder());
            qb::test::put(database, "");
            // An older copy: both folders and the database open to everyone.
            for (const fs::path& p : {ours, home.notes_folder()}) fs::permissions(p, fs::perms(0755));
            fs::permissions(database, fs::perms(0644));
        }
        // Read inside the window callback, while the store is open and its write-ahead log exists;
        // sign-in mode never calls the window, so the value stays 0.
        unsigned wal = 0;
        EXPECT_EQ(run_with(c.args,
                           [&](Store&) {
                               wal = mode_of(home.notes_folder() / "notes.sqlite3-wal");
                               return 0;
                           }),
                  0);
        // Both folders are tightened to 0700 in every case, but an existing database keeps its
        // mode of 0644; with its folders closed, others still cannot reach it.
        EXPECT_EQ(mode_of(ours), 0700u);
        EXPECT_EQ(mode_of(home.notes_folder()), 0700u);
        EXPECT_EQ(mode_of(base), 0755u);  // a folder above ours is not ours to change
        EXPECT_EQ(mode_of(database), c.database);
        EXPECT_EQ(wal, c.wal);
    }
}

TEST(Startup, SingleInstanceLock) {
    TempDir dir;
    QString folder = QString::fromStdString((dir.path() / "x" / "y").string());
    // The missing folders x and y are created on the way to the lock file.
    auto first = single_instance_lock(folder);
    ASSERT_TRUE(first);
    EXPECT_TRUE(fs::exists(dir.path() / "x" / "y" / "notes.lock"));
    // A stale time of 0 means a lock held by a live process is never taken over for its age alone;
    // the next test shows that a dead holder's lock is taken over.
    EXPECT_EQ(first->staleLockTime(), 0);
    // Fails even within the same process while the first lock is held; the reset releases it.
    EXPECT_FALSE(single_instance_lock(folder)) << "a second lock while the first is held";
    first.reset();
    EXPECT_TRUE(single_instance_lock(folder)) << "after the first is released";
}

TEST(Startup, LockOfADeadProcessIsTakenOver) {
    TempDir dir;
    QString folder = QString::fromStdString(dir.path().string());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips destructors, so the lock file stays on disk as if the program had crashed; exit
    // code 3 tells the parent that the lock was never taken.
    if (child == 0) {
        // Takes the lock and dies without releasing it, as a crash would.
        auto lock = single_instance_lock(folder);
        ::_exit(lock ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(fs::exists(dir.path() / "notes.lock")) << "the dead process left its lock file";
    // The lock file still names the dead child, so taking the lock here proves that it was found
    // stale and taken over.
    EXPECT_TRUE(single_instance_lock(folder));
}

TEST(Startup, SignInMode) {
    struct Case {
        const char* label;
        std::optional<QString> host_server;  // nothing: a fresh account with no database
        int expected;
        bool launches;
    };
    // This test program has no server program beside it (server/QuillboxServer), so a launch
    // fails with the system's error: exit 1, silently, after server.log was made. The
    // launch that succeeds is the end-to-end test's, with the built programs.
    ASSERT_FALSE(fs::exists(fs::canonical("/proc/self/exe").parent_path() / "server" / "QuillboxServer"));
    // Only the exact text "1" launches the server; missing, "0" and other text such as "yes" all
    // exit 0 without making the sync-server folder.
    const std::vector<Case> cases = {
        {"fresh account", std::nullopt, 0, false},
        {"host_server missing", QString(), 0, false},
        {"host_server 0", "0", 0, false},
        {"host_server other text", "yes", 0, false},
        {"host_server 1, no server program", "1", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DataHome home;
        // The store is opened in its own scope, so the database is closed before run() opens it;
        // an empty QString creates the database but writes no setting.
        if (c.host_server) {
            Store store(home.db());
            if (!c.host_server->isEmpty()) store.set_settings({{"host_server", *c.host_server}});
        }
        FakeDialogs fake;
        EXPECT_EQ(run_with({"--start-server"}, NO_WINDOW), c.expected);
        EXPECT_TRUE(fake.shown.empty());
        // Sign-in mode creates the database in every case, even on a fresh account.
        EXPECT_TRUE(fs::is_regular_file(home.notes_folder() / "notes.sqlite3"));
        EXPECT_FALSE(fs::exists(home.notes_folder() / "notes.lock")) << "sign-in mode takes no lock";
        EXPECT_EQ(fs::is_regular_file(home.notes_folder() / "sync-server" / "server.log"), c.launches);
        if (!c.launches) {
            EXPECT_FALSE(fs::exists(home.notes_folder() / "sync-server"));
        }
        // Reopened to check that sign-in mode added no notes.
        Store store(home.db());
        EXPECT_TRUE(store.rows().empty());
    }
}

TEST(Startup, SignInModeFailures) {
    struct Case {
        const char* label;
        std::function<void(const DataHome&)> spoil;
    };
    const std::vector<Case> cases = {
        {"database is a folder", [](const DataHome& h) { fs::create_directories(h.notes_folder() / "notes.sqlite3"); }},
        {"database is garbage",
         [](const DataHome& h) {
             fs::create_directories(h.notes_folder());
             std::ofstream(h.notes_folder() / "notes.sqlite3") << std::string(4096, 'x');
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DataHome home;
        c.spoil(home);
        FakeDialogs fake;
        // Unlike the interactive start in CannotOpenNotes, sign-in mode reports a database that
        // cannot be opened only through exit code 1, with no dialog.
        EXPECT_EQ(run_with({"--start-server"}, NO_WINDOW), 1);
        EXPECT_TRUE(fake.shown.empty()) << fake.messages().join("\n").toStdString();
    }
}

TEST(Startup, SignInModeWhileAnInteractiveCopyRuns) {
    DataHome home;
    auto held = single_instance_lock(home.folder());
    ASSERT_TRUE(held);
    FakeDialogs fake;
    // Sign-in mode takes no lock, so an interactive copy holding the lock neither stops it nor
    // makes it show a message.
    EXPECT_EQ(run_with({"--start-server"}, NO_WINDOW), 0);
    EXPECT_TRUE(fake.shown.empty());
}

TEST(Startup, AlreadyRunning) {
    DataHome home;
    auto held = single_instance_lock(home.folder());
    ASSERT_TRUE(held);
    FakeDialogs fake;
    // The lock is checked before the store is opened: one information message with no parent, exit
    // 0, and no database file created.
    EXPECT_EQ(run_with({}, NO_WINDOW), 0);
    ASSERT_EQ(fake.shown.size(), 1u);
    EXPECT_EQ(fake.shown[0].kind, "message");
    EXPECT_EQ(fake.shown[0].icon, Dialogs::Icon::Information);
    EXPECT_EQ(fake.shown[0].title, "Quillbox");
    EXPECT_EQ(fake.shown[0].text, "Quillbox is already running.");
    EXPECT_EQ(fake.shown[0].parent, nullptr);
    EXPECT_FALSE(fs::exists(home.notes_folder() / "notes.sqlite3")) << "the notes database is not opened";
}

TEST(Startup, CannotOpenNotes) {
    struct Case {
        const char* label;
        std::function<void(const DataHome&)> spoil;
        std::function<QString(const DataHome&)> message;
    };
    // The folder case gives the system's message plus the path and advice; the garbage case gives
    // the bare message only.
    const std::vector<Case> cases = {
        {"database is a folder",
         [](const DataHome& h) { fs::create_directories(h.notes_folder() / "notes.sqlite3"); },
         [](const DataHome& h) {
             return "unable to open database file: " + h.db() +
                    ". Check that the folder holding it exists and that you may read and write there.";
         }},
        {"database is garbage",
         [](const DataHome& h) {
             fs::create_directories(h.notes_folder());
             std::ofstream(h.notes_folder() / "notes.sqlite3") << std::string(4096, 'x');
         },
         [](const DataHome&) { return QStringLiteral("file is not a database"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DataHome home;
        c.spoil(home);
        FakeDialogs fake;
        EXPECT_EQ(run_with({}, NO_WINDOW), 1);
        ASSERT_EQ(fake.shown.size(), 1u);
        EXPECT_EQ(fake.shown[0].icon, Dialogs::Icon::Critical);
        EXPECT_EQ(fake.shown[0].title, "Cannot open notes");
        EXPECT_EQ(fake.shown[0].text, c.message(home));
        EXPECT_EQ(fake.shown[0].parent, nullptr);
        // The returned lock is a temporary, so it is released again at the end of this statement
        // and does not disturb the next case.
        EXPECT_TRUE(single_instance_lock(home.folder())) << "the lock is released on the way out";
    }
}

TEST(Startup, InteractiveRunsTheWindowOnTheOpenStoreAndEndsWithItsCode) {
    DataHome home;
    FakeDialogs fake;
    bool ran = false;
    // run() opens the store, then passes it to the window while the lock is held, and returns the
    // window's own code, here 7.
    int code = run_with({}, [&](Store& store) {
        ran = true;
        EXPECT_EQ(store.path(), home.db());
        EXPECT_EQ(QCoreApplication::applicationName(), "Quillbox");
        EXPECT_FALSE(single_instance_lock(home.folder())) << "the lock is held while the window runs";
        store.create();
        return 7;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(fake.shown.empty());
    EXPECT_TRUE(single_instance_lock(home.folder())) << "the lock is released at the end";
    // A fresh Store on the same file finds the note created inside the window, so the write was
    // kept.
    EXPECT_EQ(Store(home.db()).rows().size(), 1u);
}

TEST(Startup, LocalTime) {
    struct Case {
        const char* tz;
        QString stamp;
        QString expected;
    };
    // Stored UTC "YYYY-MM-DD HH:MM:SS" becomes local time without seconds; in the tz database
    // Etc/GMT-2 is UTC+2, so 23:30 on the last day of a year becomes 01:30 on the first day of the
    // next. Any text not in exactly that form is returned unchanged: fractions, a T, missing
    // seconds, an impossible day, hour 24, a one-digit month, or an empty string.
    const std::vector<Case> cases = {
        {"Etc/GMT-1", "2024-03-05 10:00:00", "2024-03-05 11:00"},
        {"Etc/GMT-1", "2024-03-05 10:00:59", "2024-03-05 11:00"},  // seconds dropped, not rounded
        {"Etc/GMT-2", "2024-03-05 23:30:00", "2024-03-06 01:30"},
        {"Etc/GMT-2", "2024-12-31 23:30:00", "2025-01-01 01:30"},
        {"Etc/GMT+5", "2024-03-05 03:00:00", "2024-03-04 22:00"},
        {"UTC", "2024-03-05 10:00:00", "2024-03-05 10:00"},
        {"Europe/Berlin", "2024-07-01 10:00:00", "2024-07-01 12:00"},  // summer time
        {"Europe/Berlin", "2024-03-31 01:30:00", "2024-03-31 03:30"},  // just after the change
        {"Etc/GMT-1", "", ""},
        {"Etc/GMT-1", "2024-03-05 10:00:00.123", "2024-03-05 10:00:00.123"},
        {"Etc/GMT-1", "2024-03-05T10:00:00", "2024-03-05T10:00:00"},
        {"Etc/GMT-1", "2024-03-05 10:00", "2024-03-05 10:00"},
        {"Etc/GMT-1", "2024-02-30 10:00:00", "2024-02-30 10:00:00"},
        {"Etc/GMT-1", "2024-03-05 24:00:00", "2024-03-05 24:00:00"},
        {"Etc/GMT-1", "2024-3-05 10:00:00", "2024-3-05 10:00:00"},
        {"Etc/GMT-1", "not a time", "not a time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.stamp.toStdString());
        // Made inside the loop, so each case gets its own zone and the old TZ comes back after
        // every case.
        ScopedTz tz(c.tz);
        EXPECT_EQ(local_time(c.stamp), c.expected);
    }
}

TEST(Startup, UtcNow) {
    for (const char* zone : {"Etc/GMT-2", "Etc/GMT+5", "UTC"}) {
        SCOPED_TRACE(zone);
        ScopedTz tz(zone);
        // The precise clock on both sides: time() reads a coarse clock, which can still be in
        // the second before the one utc_now has just read.
        const auto clock = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
        // Same zone, same answer: utc_now must ignore TZ, and its result must lie between two
        // readings of the system clock.
        std::time_t before = clock();
        QString now = utc_now();
        std::time_t after = clock();
        // The fixed, zero-padded form sorts as text in the same order as time, so the string
        // comparisons below are valid only once this matches.
        ASSERT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(now).hasMatch())
            << now.toStdString();
        char low[32], high[32];
        // gmtime returns a buffer it shares between calls, so each result is formatted before the
        // next call.
        std::strftime(low, sizeof low, "%Y-%m-%d %H:%M:%S", std::gmtime(&before));
        std::strftime(high, sizeof high, "%Y-%m-%d %H:%M:%S", std::gmtime(&after));
        EXPECT_GE(now, QString(low));
        EXPECT_LE(now, QString(high));
    }
}

// Ending the program while a sync waits on a silent server and a search is still looking: the
// program ends at once and cleanly (under AddressSanitizer in ./test.sh), without waiting for
// the network and without tearing its libraries down under the workers still inside it.
TEST(Startup, EndingWhileASyncAndASearchAreUnderWayIsClean) {
    DataHome home;
    // The sync stored here points at this listener, so the child's sync connects and then waits
    // for a reply.
    qb::test::SilentListener silent;
    {
        // Closed before the fork, so only the child has the database open.
        Store store(home.db());
        store.start_sync("127.0.0.1", QString::number(silent.port()), QString(64, u'a'), "device", "key");
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The whole program runs in a child process, so its shutdown and exit status can be checked
    // from outside.
    if (child == 0) {
        const int code = run_with({}, [](Store& store) {
            Manager manager(store, SyncTimes{std::chrono::hours(1), std::chrono::milliseconds(1), std::chrono::hours(1)});
            // A search that is still looking when the program ends.
            Finder finder([] {
                std::this_thread::sleep_for(std::chrono::seconds(30));
                return std::vector<sync::FoundServer>{};
            });
            finder.start();
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, [&] {
                // The window is closed once the session reports a sync under way, so the program
                // ends while that sync is waiting on the silent server.
                if (manager.session().syncing()) manager.close();  // the run waits on the server
            });
            poll.start(5);
            manager.show();
            return QApplication::exec();
        });
        // _Exit skips the child's static destructors and exit handlers, which include the test
        // framework's own; status 0 means run() returned 0, and any other status is 10 plus its
        // code.
        std::_Exit(code == 0 ? 0 : 10 + code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A crash or a sanitizer abort shows up here as a signal or as a status other than 0.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Without at least one accepted connection, a clean end would not show that the program could
    // stop during a sync.
    EXPECT_GE(silent.accepted(), 1) << "the sync was under way when the program ended";
}
