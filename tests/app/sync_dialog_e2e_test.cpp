// The Sync dialog against real server programs: pairing with a typed address, codes the
// server refuses, a code for another computer, and servers found by their announcements in
// network namespaces of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QRegularExpression>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <fstream>

#include "support/scoped_env.h"
#include "autostart.h"
#include "client.h"
#include "datafolder.h"
#include "hosting.h"
#include "mdns/support/netns.h"
#include "server_store.h"
#include "sqlite.h"
#include "support/server_process.h"
#include "support/sync_dialog_helpers.h"

using namespace std::chrono_literals;
using namespace qb;
using namespace qb::test;

namespace {

constexpr const char* WRONG_CODE = "That pairing code is wrong or has expired.";

// The calling thread (the GUI thread here) inside a network namespace for its lifetime;
// threads it starts, the search worker among them, are in it too.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (self_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter namespace " + name);
        ::close(target);
    }
    ~InNamespace() {
        ::setns(self_, CLONE_NEWNET);
        ::close(self_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;

private:
    int self_ = -1;
};

// A search that never answers: the e2e cases that type an address do not need one.
Finder::Search silent() {
    return [] { return std::vector<sync::FoundServer>{}; };
}

std::string fingerprint_at(const std::string& host, int port) {
    sync::Client c(host, port);
    c.info();
    return c.fingerprint().value_or("");
}

class SyncDialogServer : public SyncDialogFixture {
protected:
    TempDir server_dir;
    ServerProcess server{server_dir.path() / "server"};
};

TEST_F(SyncDialogServer, ConnectPairsStoresStartsTheFirstSyncAndCloses) {
    manager->session().set_problem(QStringLiteral("an old problem"));
    auto d = open(silent());
    // Leading zeros are kept in what is stored and shown, and reach the same port.
    const QString typed_port = "0" + QString::number(server.port());
    d->pairing()->address->setText("  127.0.0.1:" + typed_port + " ");
    d->pairing()->code->setText(QString::fromStdString(server.new_code()));
    button(d, "Connect")->click();
    ASSERT_TRUE(settled(d));

    ASSERT_EQ(seam.messages().size(), 1) << seam.messages().join("\n").toStdString();
    const std::string fingerprint = fingerprint_at("127.0.0.1", server.port());
    const QString id = QString::fromStdString(sync::short_id(fingerprint));
    EXPECT_EQ(seam.shown[0].icon, Dialogs::Icon::Information);
    EXPECT_EQ(seam.shown[0].title, "Sync is on");
    EXPECT_EQ(seam.shown[0].text, "This computer now syncs with 127.0.0.1. Server ID " + id +
                                      ".\nYour notes here are being sent to the server, and notes from your other "
                                      "computers will appear in the notes list.");
    EXPECT_EQ(seam.cursor_up, std::vector<bool>{false});
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(gone(d));

    EXPECT_TRUE(store.sync_enabled());
    EXPECT_EQ(setting("host"), "127.0.0.1");
    EXPECT_EQ(setting("port"), typed_port);
    EXPECT_EQ(setting("fingerprint").toStdString(), fingerprint);
    EXPECT_FALSE(setting("key").isEmpty());
    EXPECT_EQ(setting("last_rev"), "0");
    EXPECT_FALSE(manager->session().problem().has_value());
    EXPECT_TRUE(manager->session().syncing()) << "the first sync runs in the background";
    EXPECT_NE(server.log().find("/pair"), std::string::npos);

    // The connected view shows the port as typed.
    auto again = open(silent());
    auto rows = form_rows(again);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].second, "127.0.0.1:" + typed_port);
    EXPECT_EQ(rows[1].second, id);
    again->close();
}

TEST_F(SyncDialogServer, RefusedOrUnreachableShowsTheReasonAndStoresNothing) {
    const std::string valid = server.new_code();
    std::string wrong = valid;
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    std::string expired;
    {
        // Made ten minutes and more in the past: expired when it is tried.
        qb::server::ServerStore past(server.folder(), [] { return qb::server::system_clock_now() - 700.0; });
        expired = past.new_code();
    }
    const std::uint16_t nobody = free_port();
    struct Case {
        const char* label;
        QString address;
        QString code;
        QString expected;  // a regular expression for the whole message
    };
    const QString here = "127.0.0.1:" + QString::number(server.port());
    const Case cases[] = {
        {"wrong code", here, QString::fromStdString(wrong), WRONG_CODE},
        {"expired code", here, QString::fromStdString(expired), WRONG_CODE},
        {"nobody listens", "127.0.0.1:" + QString::number(nobody), QString::fromStdString(valid),
         QRegularExpression::escape("Cannot reach the sync server at 127.0.0.1:" + QString::number(nobody) + " (") +
             ".+\\)\\."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        seam.shown.clear();
        seam.cursor_up.clear();
        auto d = open(silent());
        d->pairing()->address->setText(c.address);
        d->pairing()->code->setText(c.code);
        button(d, "Connect")->click();
        ASSERT_TRUE(settled(d));
        ASSERT_EQ(seam.shown.size(), 1u);
        EXPECT_EQ(seam.shown[0].icon, Dialogs::Icon::Warning);
        EXPECT_EQ(seam.shown[0].title, "Could not connect");
        const QString pattern = c.expected == WRONG_CODE ? QRegularExpression::escape(c.expected) : c.expected;
        EXPECT_TRUE(QRegularExpression("^" + pattern + "$").match(seam.shown[0].text).hasMatch())
            << seam.shown[0].text.toStdString();
        EXPECT_EQ(seam.cursor_up, std::vector<bool>{false});
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        EXPECT_FALSE(gone(d));
        EXPECT_EQ(d->pairing()->address->text(), c.address);
        EXPECT_EQ(d->pairing()->code->text(), c.code);
        EXPECT_FALSE(store.sync_enabled());
        for (const char* key : {"host", "port", "fingerprint", "device", "key"}) EXPECT_EQ(setting(key), "<none>");
        d->close();
    }
    // The valid code was not used up by the failures.
    sync::Client other("127.0.0.1", server.port());
    EXPECT_NO_THROW(other.pair(valid, "other"));
}

TEST_F(SyncDialogServer, AddAnotherComputerShowsACodeThatPairsOnceForTenMinutes) {
    sync::Client me("127.0.0.1", server.port());
    me.pair(server.new_code(), "me");
    store.start_sync("127.0.0.1", QString::number(server.port()), QString::fromStdString(*me.fingerprint()),
                     QString::fromStdString(*me.device()), QString::fromStdString(*me.key()));

    auto d = open(silent());
    button(d, "Add another computer…")->click();
    ASSERT_TRUE(settled(d));
    ASSERT_EQ(seam.shown.size(), 1u);
    EXPECT_EQ(seam.shown[0].icon, Dialogs::Icon::Information);
    EXPECT_EQ(seam.shown[0].title, "Add another computer");
    auto m = QRegularExpression("^On the other computer, open Quillbox, choose Sync… and enter this code:\n\n"
                                "(\\d{6})\n\nIt works once, for 10 minutes\\.$")
                 .match(seam.shown[0].text);
    ASSERT_TRUE(m.hasMatch()) << seam.shown[0].text.toStdString();
    EXPECT_EQ(seam.cursor_up, std::vector<bool>{false});
    EXPECT_FALSE(gone(d));

    const std::string code = m.captured(1).toStdString();
    sync::Client other("127.0.0.1", server.port());
    EXPECT_NO_THROW(other.pair(code, "other"));
    sync::Client third("127.0.0.1", server.port());
    EXPECT_THROW(third.pair(code, "third"), sync::SyncError);

    // A server that is gone: its message under "Sync", and the dialog stays.
    server.stop();
    seam.shown.clear();
    seam.cursor_up.clear();
    button(d, "Add another computer…")->click();
    ASSERT_TRUE(settled(d));
    ASSERT_EQ(seam.shown.size(), 1u);
    EXPECT_EQ(seam.shown[0].icon, Dialogs::Icon::Warning);
    EXPECT_EQ(seam.shown[0].title, "Sync");
    EXPECT_TRUE(seam.shown[0].text.startsWith("Cannot reach the sync server at 127.0.0.1:")) << seam.shown[0].text.toStdString();
    EXPECT_EQ(seam.cursor_up, std::vector<bool>{false});
    EXPECT_FALSE(gone(d));
    d->close();
}

// Servers announced in namespaces of the test's own: two on one network, found in name
// order; the first one's address goes into the field and pairing with it works.
TEST_F(SyncDialogFixture, AnnouncedServersAreListedAndTheFirstCanBePaired) {
    NetLab lab;
    if (!lab.available()) GTEST_SKIP() << "needs network namespaces: " << lab.why_not();
    const auto study = lab.add_host(), kitchen = lab.add_host(), desk = lab.add_host();
    lab.lan({{study, "10.77.60.2/24"}, {kitchen, "10.77.60.1/24"}, {desk, "10.77.60.9/24"}});

    TempDir data;
    auto run_on = [&](const std::string& host, const char* name) {
        return on_host(
            host,
            [&] {
                return std::make_unique<ServerProcess>(data.path() / name / "server",
                                                       ServerProcess::Options{8765, true});
            },
            name);
    };
    std::filesystem::create_directories(data.path() / "kitchen");
    std::filesystem::create_directories(data.path() / "study");
    auto kitchen_server = run_on(kitchen, "kitchen");
    auto study_server = run_on(study, "study");

    InNamespace inside(desk);
    const QString kitchen_id = QString::fromStdString(sync::short_id(fingerprint_at("10.77.60.1", 8765)));
    const QString study_id = QString::fromStdString(sync::short_id(fingerprint_at("10.77.60.2", 8765)));
    // Announcements may take a moment to settle; a search that misses one is repeated.
    QStringList expected{"kitchen (10.77.60.1:8765)  Server ID " + kitchen_id,
                         "study (10.77.60.2:8765)  Server ID " + study_id};
    auto d = open({});  // the real search; the address field is empty, so the first result fills it
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(spin_until([&] { return rows_of(d->pairing()->servers) != QStringList{"Looking for sync servers…"}; }));
        if (rows_of(d->pairing()->servers) == expected) break;
        button(d, "Find sync servers")->click();
    }
    ASSERT_EQ(rows_of(d->pairing()->servers), expected);
    EXPECT_EQ(d->pairing()->servers->currentRow(), 0);
    EXPECT_EQ(d->pairing()->address->text(), "10.77.60.1:8765");

    d->pairing()->code->setText(QString::fromStdString(kitchen_server->new_code()));
    button(d, "Connect")->click();
    ASSERT_TRUE(settled(d));
    ASSERT_EQ(seam.messages().size(), 1);
    EXPECT_EQ(seam.shown[0].title, "Sync is on");
    EXPECT_EQ(setting("host"), "10.77.60.1");
    EXPECT_EQ(setting("port"), "8765");
    EXPECT_TRUE(gone(d));
}

TEST_F(SyncDialogFixture, NoServerOnTheNetworkLeavesTheTypedAddress) {
    NetLab lab;
    if (!lab.available()) GTEST_SKIP() << "needs network namespaces: " << lab.why_not();
    const auto alone = lab.add_host();
    InNamespace inside(alone);
    auto d = open({});
    d->pairing()->address->setText("kitchen.local:8765");
    ASSERT_TRUE(spin_until([&] { return rows_of(d->pairing()->servers) != QStringList{"Looking for sync servers…"}; }));
    EXPECT_EQ(rows_of(d->pairing()->servers), QStringList{"None found. Type the server address below."});
    EXPECT_EQ(d->pairing()->address->text(), "kitchen.local:8765");
    EXPECT_TRUE(seam.shown.empty());
    d->close();
}

constexpr const char* HOST_QUESTION =
    "This computer will run the sync server in the background. It keeps running when Quillbox is closed and starts "
    "when you sign in. Your other computers on this network can then sync through it.\n\nIf a firewall runs on "
    "this computer, allow Quillbox sync server (port 8765) on your home network.";
constexpr const char* HOST_DONE =
    "Server ID %1.\n\nTo add another computer: here, choose Sync… > Add another computer to get a code. On the "
    "other computer, open Quillbox, choose Sync…, pick this computer from the list and enter the code.";

// One environment variable set for the life of the object.
// Hosting runs the server on port 8765, so every case runs in a network namespace of its own,
// with a configuration folder of its own for the sign-in entry.
class SyncDialogHosting : public SyncDialogFixture {
protected:
    NetLab lab;
    std::optional<InNamespace> inside;
    TempDir config;
    std::optional<ScopedEnv> config_home;
    std::filesystem::path folder;

    void SetUp() override {
        if (!lab.available()) GTEST_SKIP() << "needs network namespaces: " << lab.why_not();
        inside.emplace(lab.add_host());
        config_home.emplace("XDG_CONFIG_HOME", config.path().string());
        SyncDialogFixture::SetUp();
        folder = std::filesystem::path(manager->session().server_folder().toStdString());
    }
    void TearDown() override {
        SyncDialogFixture::TearDown();
        if (inside) hosting::stop(folder);  // whatever a failed case left running
        inside.reset();
        config_home.reset();
    }
    std::filesystem::path entry() const { return config.path() / "autostart" / "quillbox-server.desktop"; }

    // Asks to host and answers Yes.
    void host_with_yes(QPointer<SyncDialog>& d) {
        seam.questions = {true};
        button(d, "Use this computer as the sync server…")->click();
        ASSERT_TRUE(settled(d));
    }
};

TEST_F(SyncDialogHosting, HostingStartsPairsAndSetsTheSignInEntryThenStopsAgain) {
    manager->session().set_problem(QStringLiteral("an old problem"));
    auto d = open(silent());
    // Anything but Yes: nothing happens.
    seam.questions = {false};
    button(d, "Use this computer as the sync server…")->click();
    ASSERT_TRUE(settled(d));
    ASSERT_EQ(seam.shown.size(), 1u);
    EXPECT_EQ(seam.shown[0].kind, "question");
    EXPECT_EQ(seam.shown[0].title, "Use this computer as the sync server?");
    EXPECT_EQ(seam.shown[0].text, HOST_QUESTION);
    EXPECT_TRUE(seam.shown[0].default_yes);
    EXPECT_FALSE(gone(d));
    EXPECT_FALSE(std::filesystem::exists(folder));

    seam.shown.clear();
    seam.cursor_up.clear();
    host_with_yes(d);
    ASSERT_EQ(seam.shown.size(), 2u) << seam.messages().join("\n").toStdString();
    EXPECT_EQ(qb::server::running(folder), std::optional<std::uint16_t>(8765));
    const QString id = QString::fromStdString(sync::short_id(fingerprint_at("127.0.0.1", 8765)));
    EXPECT_EQ(seam.shown[1].icon, Dialogs::Icon::Information);
    EXPECT_EQ(seam.shown[1].title, "This computer is the sync server");
    EXPECT_EQ(seam.shown[1].text, QString::fromUtf8(HOST_DONE).arg(id));
    EXPECT_EQ(seam.cursor_up, (std::vector<bool>{false, false}));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(gone(d));

    EXPECT_EQ(folder.filename(), "sync-server");
    EXPECT_EQ(folder.parent_path(), std::filesystem::path(dir.file("notes")));
    EXPECT_EQ(setting("host"), "127.0.0.1");
    EXPECT_EQ(setting("port"), "8765");
    EXPECT_EQ(setting("host_server"), "1");
    EXPECT_TRUE(store.sync_enabled());
    EXPECT_TRUE(std::filesystem::exists(entry()));
    EXPECT_FALSE(manager->session().problem().has_value());
    EXPECT_TRUE(manager->session().syncing()) << "the first sync runs in the background";
    EXPECT_NE(manager->status_label()->text().indexOf("This computer is the sync server"), -1);
    // This computer is paired with its own server: a sync goes through.
    EXPECT_NO_THROW(manager->session().client().sync(0, {}));

    // On the hosting computer: its own server, the role, a code for another computer.
    auto c = open(silent());
    auto rows = form_rows(c);
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0].second, "127.0.0.1:8765");
    EXPECT_EQ(rows[1].second, id);
    EXPECT_EQ(rows[3].first, "Role:");
    seam.shown.clear();
    button(c, "Add another computer…")->click();
    ASSERT_TRUE(settled(c));
    ASSERT_EQ(seam.shown.size(), 1u);
    EXPECT_EQ(seam.shown[0].title, "Add another computer");
    EXPECT_TRUE(seam.shown[0].text.endsWith("\n\nIt works once, for 10 minutes."));
    EXPECT_FALSE(gone(c));

    // Stopping: No changes nothing; Yes stops the server and removes entry and settings.
    seam.shown.clear();
    seam.questions = {false};
    button(c, "Stop being the sync server…")->click();
    ASSERT_TRUE(settled(c));
    ASSERT_EQ(seam.shown.size(), 1u);
    EXPECT_EQ(seam.shown[0].title, "Stop being the sync server?");
    EXPECT_EQ(seam.shown[0].text, "Stop the sync server on this computer? Your other computers stop syncing until "
                                  "they are paired with another sync server. Notes stay on every computer.");
    EXPECT_FALSE(seam.shown[0].default_yes);
    EXPECT_FALSE(gone(c));
    EXPECT_TRUE(qb::server::running(folder).has_value());
    EXPECT_TRUE(std::filesystem::exists(entry()));
    EXPECT_EQ(setting("host_server"), "1");

    manager->session().set_problem(QStringLiteral("another problem"));
    seam.questions = {true};
    button(c, "Stop being the sync server…")->click();
    ASSERT_TRUE(settled(c));
    EXPECT_TRUE(gone(c));
    EXPECT_FALSE(qb::server::running(folder).has_value());
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_FALSE(store.sync_enabled());
    EXPECT_EQ(setting("host_server"), "<none>");
    EXPECT_EQ(setting("host"), "<none>");
    EXPECT_FALSE(manager->session().problem().has_value());
    EXPECT_EQ(manager->status_label()->text(), "Saved on this computer · Sync is off");
    // The server's data stays for a later return.
    EXPECT_TRUE(std::filesystem::exists(folder / "server.sqlite3"));
    EXPECT_TRUE(std::filesystem::exists(folder / "cert.pem"));
    EXPECT_EQ(seam.shown.size(), 2u);  // the two questions, no message
}

TEST_F(SyncDialogHosting, ASignInEntryThatCannotBeWrittenStillHosts) {
    // A file where the autostart folder should be: the entry cannot be written.
    std::ofstream(config.path() / "autostart") << "in the way";
    auto d = open(silent());
    host_with_yes(d);
    ASSERT_EQ(seam.shown.size(), 2u) << seam.messages().join("\n").toStdString();
    const QString id = QString::fromStdString(sync::short_id(fingerprint_at("127.0.0.1", 8765)));
    EXPECT_EQ(seam.shown[1].title, "This computer is the sync server");
    auto m = QRegularExpression("^" + QRegularExpression::escape(QString::fromUtf8(HOST_DONE).arg(id)) +
                                "\n\nIt could not be set to start when you sign in \\((.+)\\); Quillbox starts it "
                                "instead\\.$")
                 .match(seam.shown[1].text);
    EXPECT_TRUE(m.hasMatch()) << seam.shown[1].text.toStdString();
    EXPECT_TRUE(gone(d));
    EXPECT_EQ(setting("host_server"), "1");
    EXPECT_TRUE(store.sync_enabled());
    EXPECT_TRUE(qb::server::running(folder).has_value());
}

TEST_F(SyncDialogHosting, APortAlreadyTakenShowsWhyAndWritesNothing) {
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8765);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(taken, 4), 0);

    auto d = open(silent());
    d->pairing()->address->setText("typed");
    host_with_yes(d);
    ::close(taken);
    ASSERT_EQ(seam.shown.size(), 2u);
    EXPECT_EQ(seam.shown[1].icon, Dialogs::Icon::Warning);
    EXPECT_EQ(seam.shown[1].title, "Could not start the sync server");
    EXPECT_EQ(seam.shown[1].text, "The sync server could not start on this computer: Port 8765 is already in use: "
                                  "another sync server, or another program, is using it.");
    EXPECT_EQ(seam.cursor_up, (std::vector<bool>{false, false}));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_FALSE(gone(d));
    EXPECT_EQ(d->pairing()->address->text(), "typed");
    EXPECT_FALSE(store.sync_enabled());
    EXPECT_EQ(setting("host_server"), "<none>");
    EXPECT_FALSE(std::filesystem::exists(entry()));
    d->close();
}

// Whether a process has ended: gone, or a zombie that nobody has collected yet.
bool ended(long pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A leftover control file beside a damaged certificate (a full disk can leave one) makes the
// check whether a server runs fail with a certificate error: a message, never an ended program.
TEST_F(SyncDialogHosting, ADamagedCertificateBesideALeftoverControlFileIsAMessage) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "control.json") << R"({"port": 8765, "token": "left over", "pid": 2147483646})";
    std::ofstream(folder / "cert.pem") << "-----BEGIN CERTIFICATE-----\ncut short";
    std::ofstream(folder / "key.pem") << "-----BEGIN PRIVATE KEY-----\ncut short";
    auto d = open(silent());
    host_with_yes(d);
    ASSERT_EQ(seam.shown.size(), 2u) << seam.messages().join("\n").toStdString();
    EXPECT_EQ(seam.shown[1].icon, Dialogs::Icon::Warning);
    EXPECT_EQ(seam.shown[1].title, "Could not start the sync server");
    EXPECT_FALSE(seam.shown[1].text.isEmpty());
    EXPECT_FALSE(gone(d));
    EXPECT_FALSE(store.sync_enabled());
    EXPECT_EQ(setting("host_server"), "<none>");
    EXPECT_FALSE(std::filesystem::exists(entry()));
    d->close();
}

// A failure between the connection settings and the hosting flag: neither half is stored, no
// sign-in entry is written, and the server this attempt started does not stay behind.
TEST_F(SyncDialogHosting, ADatabaseFailureWhileStoringLeavesNeitherHalf) {
    {
        qb::sql::Database db(store.path().toStdString());
        db.exec("CREATE TRIGGER refuse_hosting BEFORE INSERT ON settings WHEN NEW.key = 'host_server' "
                "BEGIN SELECT RAISE(ABORT, 'disk full (injected)'); END");
    }
    auto d = open(silent());
    host_with_yes(d);
    ASSERT_EQ(seam.shown.size(), 2u) << seam.messages().join("\n").toStdString();
    EXPECT_EQ(seam.shown[1].title, "Could not start the sync server");
    EXPECT_TRUE(seam.shown[1].text.contains("disk full (injected)")) << seam.shown[1].text.toStdString();
    EXPECT_FALSE(store.sync_enabled());
    EXPECT_EQ(setting("host_server"), "<none>");
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_FALSE(qb::server::running(folder).has_value());
    EXPECT_EQ(manager->status_label()->text(), "Saved on this computer · Sync is off");
    d->close();

    // The mirror case: removing the flag fails, so hosting and sync both stay as they were.
    {
        qb::sql::Database db(store.path().toStdString());
        db.exec("DROP TRIGGER refuse_hosting");
    }
    auto again = open(silent());
    seam.shown.clear();
    host_with_yes(again);
    ASSERT_TRUE(store.sync_enabled()) << seam.messages().join("\n").toStdString();
    {
        qb::sql::Database db(store.path().toStdString());
        db.exec("CREATE TRIGGER keep_hosting BEFORE DELETE ON settings WHEN OLD.key = 'host_server' "
                "BEGIN SELECT RAISE(ABORT, 'disk full (injected)'); END");
    }
    auto c = open(silent());
    seam.shown.clear();
    seam.questions = {true};
    button(c, "Stop being the sync server…")->click();
    ASSERT_TRUE(settled(c));
    ASSERT_EQ(seam.shown.size(), 2u);
    EXPECT_TRUE(seam.shown[1].text.contains("disk full (injected)"));
    EXPECT_TRUE(store.sync_enabled());
    EXPECT_EQ(setting("host_server"), "1");
    EXPECT_TRUE(std::filesystem::exists(entry()));
    c->close();
}

// A stop that the server refuses: this computer stays the server, as the truth is, and says so.
TEST_F(SyncDialogHosting, AStopTheServerRefusesChangesNothingAndSaysSo) {
    auto d = open(silent());
    host_with_yes(d);
    ASSERT_TRUE(store.sync_enabled()) << seam.messages().join("\n").toStdString();
    // A wrong control token: the server answers the stop with a refusal.
    auto control = nlohmann::json::parse(std::ifstream(folder / "control.json"));
    control["token"] = "not the token";
    std::ofstream(folder / "control.json") << control.dump();

    auto c = open(silent());
    seam.shown.clear();
    seam.questions = {true};
    button(c, "Stop being the sync server…")->click();
    ASSERT_TRUE(settled(c));
    ASSERT_EQ(seam.shown.size(), 2u);
    EXPECT_EQ(seam.shown[1].icon, Dialogs::Icon::Warning);
    EXPECT_EQ(seam.shown[1].text, "The sync server on this computer did not stop: it refused or did not answer. "
                                  "This computer is still the sync server.");
    EXPECT_FALSE(gone(c));
    EXPECT_TRUE(qb::server::running(folder).has_value());
    EXPECT_TRUE(std::filesystem::exists(entry()));
    EXPECT_EQ(setting("host_server"), "1");
    EXPECT_TRUE(store.sync_enabled());
    c->close();
}

// A server slower than the wait: the attempt fails, and the server it launched is ended rather
// than left running and announcing itself with nothing to stop it from.
TEST_F(SyncDialogHosting, AServerSlowerThanTheWaitIsEndedBeforeTheFailureIsShown) {
    const auto program = config.path() / "slow-server.sh";
    const auto pid_file = config.path() / "slow.pid";
    std::ofstream(program) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 120\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // A clock that runs fast: each poll of the start's wait advances it by its whole interval.
    auto now = std::make_shared<std::atomic<long long>>(0);
    hosting::Pace pace{[now] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load())); },
                       [now](std::chrono::milliseconds d) {
                           std::this_thread::sleep_for(5ms);
                           *now += d.count();
                       }};
    manager->session().set_server_program(program, pace);
    auto d = open(silent());
    host_with_yes(d);
    ASSERT_EQ(seam.shown.size(), 2u);
    EXPECT_EQ(seam.shown[1].text, "The sync server could not start on this computer: it did not start");
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    long pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ended(pid)) << "the slow server still runs";
    EXPECT_FALSE(store.sync_enabled());
    d->close();
}

// The hosting computer's own server ended while the program runs: the next sync cannot reach
// it, relaunches it, and the sync after that goes through without the user doing anything.
TEST_F(SyncDialogHosting, AHostedServerThatEndedIsRelaunchedByTheNextSync) {
    auto d = open(silent());
    host_with_yes(d);
    ASSERT_TRUE(store.sync_enabled()) << seam.messages().join("\n").toStdString();
    ASSERT_TRUE(spin_until([&] { return !manager->session().syncing(); }));
    const auto pid = qb::server::control_pid(folder);
    ASSERT_TRUE(pid);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ASSERT_TRUE(spin_until([&] { return ended(*pid); }, 10s));

    manager->session().sync_now();
    ASSERT_TRUE(spin_until([&] { return manager->session().problem().has_value(); }, 30s));
    EXPECT_TRUE(manager->session().problem()->startsWith("Cannot reach the sync server")) 
        << manager->session().problem()->toStdString();
    // Relaunched, then synced again a moment later: the problem clears by itself.
    ASSERT_TRUE(spin_until([&] { return !manager->session().problem().has_value() && !manager->session().syncing(); },
                           60s));
    EXPECT_TRUE(qb::server::running(folder).has_value());
    EXPECT_TRUE(manager->status_label()->text().startsWith("Saved on this computer · Synced at "));
}

}  // namespace
