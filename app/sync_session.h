#pragma once
// Sync as the desktop program runs it, without a window: the schedule, each run's request on a
// worker and its answer taken in on the GUI thread, the sync problem and status text, pairing,
// hosting and leaving sync, and keeping the hosted server running. Windows show its state and
// forward the user's commands; it tells them what to save and what changed through signals.
//
// Everything here runs on the GUI thread except the calls it hands to its Background: every
// network request and every process or server-database call. Their results come back through
// the event loop, and an operation's caller hears of its result only while its context object
// still exists (a closed dialog does not).

#include <QObject>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "background.h"
#include "hosting.h"
#include "client.h"
#include "store.h"
#include "sync_runner.h"
#include "sync_settings.h"

class QTimer;

namespace qb {

// Between periodic syncs.
inline constexpr std::chrono::milliseconds SYNC_EVERY{60000};
// From construction to the first sync; longer on the computer that hosts the server, which
// is launched first.
inline constexpr std::chrono::milliseconds FIRST_SYNC{1000};
inline constexpr std::chrono::milliseconds FIRST_SYNC_HOSTING{3000};
// Network time limit of background syncs and of client() by default, and of the exit sync.
inline constexpr std::chrono::milliseconds SYNC_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds EXIT_SYNC_TIMEOUT{5000};
// Notes collected, or answer entries applied, per turn of the event loop in a background
// sync: each slice is its own short transaction, so that a first sync of thousands of notes
// never holds the window up for long. An entry applied costs several times a note collected
// (index pages written, the commit's wait for the disk): a hundred changed notes applied at
// once held the window up for 13-18 ms.
inline constexpr std::size_t SYNC_SLICE = 200;
inline constexpr std::size_t APPLY_SLICE = 64;

// The intervals of the sync schedule. The program always runs with these defaults; tests
// hand the constructor shorter ones.
struct SyncTimes {
    std::chrono::milliseconds every = SYNC_EVERY;
    std::chrono::milliseconds first = FIRST_SYNC;
    std::chrono::milliseconds first_hosting = FIRST_SYNC_HOSTING;
};

// What one sync sends: the revision it asks from, the change records and their marks.
struct PreparedSync {
    std::int64_t since = 0;
    std::vector<wire::ChangeRecord> changes;
    Marks marks;
};

// The outcome of an operation for the one who asked: its value, or the text to show.
template <class T>
using Outcome = std::variant<T, QString>;

struct Paired {
    QString host;
    QString server_id;  // short form of the fingerprint
};

struct Hosted {
    QString server_id;
    std::optional<QString> autostart_failure;  // why the sign-in entry could not be written
};

struct NewCode {
    QString code;
    long long minutes = 0;
};

class SyncSession : public QObject {
    Q_OBJECT

public:
    // Starts the schedule; when this computer hosts the server, its launch is checked on the
    // first turn of the event loop.
    explicit SyncSession(Store& store, SyncTimes times = {});
    ~SyncSession() override;

    Store& store() { return store_; }
    bool syncing() const { return syncing_; }
    bool quitting() const { return quitting_; }
    const std::optional<QString>& problem() const { return problem_; }
    void set_problem(std::optional<QString> problem);
    bool sync_enabled();
    bool hosting();
    SyncSettings settings();
    QString server_folder();
    QString status_text();
    sync::Client client(std::chrono::milliseconds timeout = SYNC_TIMEOUT);

    // Calls handed to workers whose results have not been posted back yet.
    int working() const { return background_.running(); }
    QTimer* sync_timer() const { return sync_timer_; }
    QTimer* first_sync() const { return first_sync_; }
    // How the hosted server is launched on a data folder (it raises the operating system's
    // error); called on a worker. Replaceable until the first turn of the event loop.
    void set_launch(std::function<void(const QString& folder)> launch);
    // The server program and the clock that hosting starts and waits with (tests).
    void set_server_program(std::filesystem::path program, hosting::Pace pace);
    // The monotonic clock that bounds relaunching the hosted server (tests).
    void set_clock(std::function<std::chrono::steady_clock::time_point()> now);

    // Starts a background sync unless one runs, the program is closing or sync is off. Its
    // changes are collected, and its answer applied, a slice at a time from the event loop;
    // syncing() stays true until the last slice is in. Quitting, leaving sync or pairing
    // again stops the slices still to come: an answer applied in part is asked for again by
    // the next sync, since last_rev is stored only with its last slice.
    void sync_now();
    // Notes collected and answer entries applied per slice (tests; at least 1).
    void set_slice(std::size_t entries) { slice_ = apply_slice_ = std::max<std::size_t>(entries, 1); }
    // The changes of one sync collected at once (the exit sync's).
    PreparedSync prepare_sync();
    // Applies an answer at once, in one transaction (the exit sync's). Raises InvalidValue for
    // an answer it cannot read and DatabaseError; nothing of the answer is applied then. A
    // change rebased onto the server's revision goes out again at once.
    void take_sync(const Marks& marks, const nlohmann::json& answer);
    // Called during save_wanted when a window's edit could not be saved (the database's
    // message): the answer about to be applied is held back whole, as if it had been lost,
    // so the note is neither overwritten here nor later written over a newer version.
    void hold_back(const QString& why) { held_back_ = why; }
    // Launches the hosted server unless it already runs; a failure becomes the sync problem.
    void keep_hosting();
    // At most once in this time a failed sync of the hosting computer relaunches its server.
    static constexpr std::chrono::seconds RELAUNCH_EVERY{60};
    // Closing: no sync starts from now on, and a run under way is abandoned.
    void quit();
    // The last sync, waited for, bounded by EXIT_SYNC_TIMEOUT per step; every failure is
    // swallowed. Runs only when sync is on and no run is under way.
    void exit_sync();

    // Pairing and hosting. done runs on the GUI thread while context exists; the session's own
    // effects (settings, the first sync) happen whether or not it still does.
    void pair(const QString& host, const QString& port, const QString& code, QObject* context,
              std::function<void(Outcome<Paired>)> done);
    void host(QObject* context, std::function<void(Outcome<Hosted>)> done);
    void stop_hosting(QObject* context, std::function<void(Outcome<std::monostate>)> done);
    void new_code(QObject* context, std::function<void(Outcome<NewCode>)> done);
    // Leaves sync; nothing is sent to the server. The failure's text, if any.
    std::optional<QString> disconnect_sync();

signals:
    // Emitted before notes are read for sending or an answer is applied: pending edits must
    // be in the database now. Connected directly, so it is over when emit returns.
    void save_wanted();
    // An answer was taken in: changed are the notes that changed here, listed those the answer
    // carried from the server.
    void taken_in(const QSet<QString>& changed, const QSet<QString>& listed);
    // The sync problem, the running state or the settings changed: the status is to be shown again.
    void changed();
    // A background run's result has been handled (taken in, or dropped).
    void run_finished();

private:
    void sync_done(const Marks& marks, const SyncResult& result);
    // The slices of a background run, each on its own turn of the event loop.
    void collect_slice();
    void apply_slice();
    void next_slice(void (SyncSession::*slice)());
    void run_next_slice();
    // Whether the run's pairing is still the one on; when another pairing is on, its first
    // sync (refused while this run was busy) is started.
    bool same_pairing();
    // The background run is over (taken in, failed or stopped): no slice of it runs any more.
    void end_run();

    Store& store_;
    Background background_;
    SyncRunner runner_;
    // The pairing (device id) the run under way started under: a result that comes back to
    // another pairing, or to none, is dropped.
    std::optional<QString> run_device_;
    bool syncing_ = false;
    // Names the background run under way, so that a slice of a stopped run does nothing.
    unsigned run_ = 0;
    std::size_t slice_ = SYNC_SLICE;
    std::size_t apply_slice_ = APPLY_SLICE;
    // The run's changes while they are being collected, and where the collection stands.
    struct Collecting {
        sync::Client client;
        PreparedSync prepared;
        std::int64_t after = 0;                 // the last rowid collected
        QHash<QString, std::size_t> at;         // each collected id's place in the changes
    };
    std::optional<Collecting> collecting_;
    // The run's answer while it is being applied.
    std::shared_ptr<SyncApply> applying_;
    bool quitting_ = false;
    std::optional<QString> problem_;
    std::optional<QString> held_back_;
    std::function<void(const QString&)> launch_;
    std::optional<std::filesystem::path> program_;
    std::optional<hosting::Pace> pace_;
    std::function<std::chrono::steady_clock::time_point()> now_;
    std::optional<std::chrono::steady_clock::time_point> relaunched_;
    SyncTimes times_;
    // Stopping the hosted server is under way: nothing may launch it meanwhile.
    bool stopping_ = false;
    // A failed sync of the hosting computer: relaunch its server, bounded.
    void relaunch();
    void launch_hosted(bool after_failed_sync);
    QTimer* sync_timer_ = nullptr;
    QTimer* first_sync_ = nullptr;
    // The next slice of the run under way, and the run it belongs to.
    QTimer* slicing_ = nullptr;
    void (SyncSession::*next_)() = nullptr;
    unsigned next_run_ = 0;
};

}  // namespace qb
