#include "sync_session.h"

#include <QDate>
#include <QTimer>

#include <sqlite3.h>

#include <filesystem>
#include <future>

#include "autostart.h"
#include "hosting.h"
#include "startup.h"

namespace qb {

namespace {

std::filesystem::path fs_path(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

QString text_of(const std::string& s) { return QString::fromStdString(s); }

QString text_of(const std::exception& e) { return QString::fromUtf8(e.what()); }

void launch_server(const QString& folder) { hosting::launch(fs_path(folder)); }

// Hands a result to the one who asked, if it is still there.
template <class T>
void tell(const QPointer<QObject>& context, const std::function<void(Outcome<T>)>& done, Outcome<T> outcome) {
    if (context && done) done(std::move(outcome));
}

// What a pairing learned, carried from the worker.
struct Credentials {
    QString fingerprint;
    QString device;
    QString key;
    std::uint16_t port = 0;
    std::optional<ServerDatabase> database;  // from a server that tells its identity
};

Credentials credentials_of(sync::Client& client, const nlohmann::json& pair_answer) {
    Credentials c{text_of(client.fingerprint().value_or("")), text_of(client.device().value_or("")),
                  text_of(client.key().value_or("")), static_cast<std::uint16_t>(client.port()), std::nullopt};
    if (const auto state = sync::database_state(client, pair_answer))
        c.database = ServerDatabase{text_of(state->id), state->rev};
    return c;
}

}  // namespace

SyncSession::SyncSession(Store& store, SyncTimes times)
    : store_(store), launch_(launch_server), now_([] { return std::chrono::steady_clock::now(); }), times_(times) {
    connect(&runner_, &SyncRunner::done, this, &SyncSession::sync_done);

    sync_timer_ = new QTimer(this);
    sync_timer_->setInterval(times.every);
    connect(sync_timer_, &QTimer::timeout, this, &SyncSession::sync_now);
    sync_timer_->start();
    // A timer, not a posted call: posted calls that post the next one, with the list's own
    // (texts kept, repaints), ran back to back for 40-50 ms before input or timers had a turn.
    slicing_ = new QTimer(this);
    slicing_->setSingleShot(true);
    slicing_->setInterval(0);
    connect(slicing_, &QTimer::timeout, this, &SyncSession::run_next_slice);

    const bool hosts = hosting();
    if (hosts)
        QTimer::singleShot(0, this, [this] {
            // A moved or upgraded program still starts the server at the next sign-in.
            try {
                hosting::set_autostart(true);
            } catch (const std::exception&) {
                // The program launches the server itself at each start, as here.
            }
            keep_hosting();
        });
    first_sync_ = new QTimer(this);
    first_sync_->setSingleShot(true);
    first_sync_->setInterval(hosts ? times.first_hosting : times.first);
    connect(first_sync_, &QTimer::timeout, this, &SyncSession::sync_now);
    first_sync_->start();
}

SyncSession::~SyncSession() = default;

void SyncSession::set_problem(std::optional<QString> problem) {
    problem_ = std::move(problem);
    emit changed();
}

void SyncSession::set_launch(std::function<void(const QString& folder)> launch) { launch_ = std::move(launch); }

void SyncSession::set_server_program(std::filesystem::path program, hosting::Pace pace) {
    program_ = std::move(program);
    pace_ = std::move(pace);
}

void SyncSession::set_clock(std::function<std::chrono::steady_clock::time_point()> now) { now_ = std::move(now); }

bool SyncSession::sync_enabled() {
    try {
        return store_.sync_enabled();
    } catch (const DatabaseError&) {
        return false;
    }
}

bool SyncSession::hosting() {
    try {
        return store_.setting(keys::HOST_SERVER) == QStringLiteral("1");
    } catch (const DatabaseError&) {
        return false;
    }
}

SyncSettings SyncSession::settings() { return SyncSettings::read(store_); }

QString SyncSession::server_folder() {
    return QString::fromStdU16String(hosting::data_folder(fs_path(store_.path())).u16string());
}

QString SyncSession::status_text() {
    QString text = QStringLiteral("Saved on this computer · ");
    try {
        if (!store_.sync_enabled()) {
            text += QStringLiteral("Sync is off");
        } else if (syncing_) {
            text += QStringLiteral("Syncing…");
        } else if (problem_) {
            text += QStringLiteral("Sync problem: ") + *problem_;
        } else if (const auto last = store_.setting(keys::LAST_SYNC); last && !last->isEmpty()) {
            // local_time gives "yyyy-MM-dd HH:mm": today the hour and minute are enough.
            const QString local = local_time(*last);
            const bool today = local.left(10) == QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
            text += QStringLiteral("Synced at ") + (today ? local.mid(11) : local);
        } else {
            text += QStringLiteral("Not synced yet");
        }
    } catch (const DatabaseError& e) {
        text += text_of(e);
    }
    if (hosting()) text += QStringLiteral(" · This computer is the sync server");
    return text;
}

sync::Client SyncSession::client(std::chrono::milliseconds timeout) {
    auto optional = [this](const QString& key) -> std::optional<std::string> {
        const auto value = store_.setting(key);
        if (!value) return std::nullopt;
        return value->toStdString();
    };
    const std::string port = store_.setting(keys::PORT, QString())->toStdString();
    return sync::Client(store_.setting(keys::HOST, QString())->toStdString(), std::string_view(port),
                        optional(keys::FINGERPRINT), optional(keys::DEVICE), optional(keys::KEY), timeout);
}

void SyncSession::keep_hosting() { launch_hosted(false); }

void SyncSession::relaunch() {
    if (stopping_ || quitting_) return;
    const auto now = now_();
    if (relaunched_ && now - *relaunched_ < RELAUNCH_EVERY) return;
    relaunched_.emplace(now);
    launch_hosted(true);
}

void SyncSession::launch_hosted(bool after_failed_sync) {
    const QString folder = server_folder();
    auto failed = [this](const QString& why) {
        // Lower case, no full stop: it follows "Sync problem: " in the status line.
        set_problem(QStringLiteral("the sync server on this computer could not start (%1)").arg(why));
    };
    try {
        background_.run(
            [launch = launch_, folder]() -> std::optional<QString> {
                try {
                    launch(folder);
                    return std::nullopt;
                } catch (const std::exception& e) {
                    return text_of(e);
                }
            },
            [this, failed, after_failed_sync](std::optional<QString> failure) {
                if (failure) return failed(*failure);
                // Running again: the next sync need not wait for the next minute.
                if (after_failed_sync && !quitting_) QTimer::singleShot(times_.first_hosting, this, &SyncSession::sync_now);
            });
    } catch (const std::system_error& e) {
        failed(text_of(e));
    }
}

PreparedSync SyncSession::prepare_sync() {
    emit save_wanted();
    Store::Outgoing out = store_.outgoing();
    PreparedSync prepared;
    bool ok = false;
    const qlonglong since = store_.setting(keys::LAST_REV, QStringLiteral("0"))->toLongLong(&ok);
    prepared.since = ok ? since : 0;
    prepared.changes = std::move(out.changes);
    prepared.marks = std::move(out.marks);
    return prepared;
}

void SyncSession::sync_now() {
    if (syncing_ || quitting_) return;
    if (!sync_enabled()) return;
    syncing_ = true;
    ++run_;
    try {
        sync::Client c = client(SYNC_TIMEOUT);
        // Pending edits go out with this run. Edits saved while it is collected are read by
        // the later slices; each record still comes with the counter it was read with.
        emit save_wanted();
        bool ok = false;
        const qlonglong since = store_.setting(keys::LAST_REV, QStringLiteral("0"))->toLongLong(&ok);
        run_device_ = store_.setting(keys::DEVICE);
        PreparedSync prepared;  // changes start as an empty list, which the server expects
        prepared.since = ok ? since : 0;
        collecting_.emplace(Collecting{std::move(c), std::move(prepared), 0, {}});
        collect_slice();
    } catch (const std::exception& e) {
        // Settings that make no client (a port that is no number) or a database failure:
        // no run starts, and the next timeout tries again.
        collecting_.reset();
        syncing_ = false;
        problem_ = text_of(e);
    }
    emit changed();
}

void SyncSession::next_slice(void (SyncSession::*slice)()) {
    next_ = slice;
    next_run_ = run_;
    slicing_->start();
}

void SyncSession::run_next_slice() {
    if (next_run_ == run_ && syncing_ && next_) (this->*next_)();
}

bool SyncSession::same_pairing() {
    const std::optional<QString> device = store_.setting(keys::DEVICE);
    if (device == run_device_) return true;
    // Paired again meanwhile: the new pairing's first sync was refused while this run was busy.
    if (device) QTimer::singleShot(0, this, &SyncSession::sync_now);
    return false;
}

void SyncSession::end_run() {
    ++run_;
    collecting_.reset();
    applying_.reset();
    syncing_ = false;
    emit changed();
    emit run_finished();
}

void SyncSession::collect_slice() {
    // Raises DatabaseError to sync_now for the first slice; a later one ends the run itself.
    const bool first = collecting_->prepared.changes.empty() && collecting_->after == 0;
    try {
        if (!first && (quitting_ || !same_pairing())) return end_run();
        Collecting& c = *collecting_;
        Store::Outgoing out = store_.outgoing(c.after, slice_);
        const std::size_t got = out.marks.size();
        for (auto& change : out.changes) {
            const QString id = QString::fromStdString(change.id);
            // A note written again under a new rowid meanwhile (a restore) is sent once, as read last.
            if (const auto it = c.at.constFind(id); it != c.at.cend()) {
                c.prepared.changes[*it] = std::move(change);
                c.prepared.marks[id] = out.marks.at(id);
                continue;
            }
            c.at.insert(id, c.prepared.changes.size());
            c.prepared.marks[id] = out.marks.at(id);
            c.prepared.changes.push_back(std::move(change));
        }
        if (got == slice_) return next_slice(&SyncSession::collect_slice);
        PreparedSync prepared = std::move(c.prepared);
        sync::Client client = std::move(c.client);
        collecting_.reset();
        runner_.start(std::move(client), prepared.since, std::move(prepared.changes), std::move(prepared.marks));
    } catch (const std::exception& e) {
        if (first) throw;
        problem_ = text_of(e);
        end_run();
    }
}

void SyncSession::sync_done(const Marks&, const SyncResult& result) {
    if (quitting_) return end_run();  // the run was abandoned when the window closed
    try {
        if (!store_.setting(keys::DEVICE)) return end_run();  // sync was turned off meanwhile: nothing is shown
        if (!same_pairing()) return end_run();  // the answer belongs to the old pairing
    } catch (const DatabaseError&) {
        return end_run();
    }

    if (const auto* error = std::get_if<sync::SyncError>(&result)) {
        problem_ = QString::fromUtf8(error->what());
        // The hosting computer's own server may have ended: start it again (it is left alone
        // when it runs). Only a failure to start it changes what the status says.
        if (hosting()) relaunch();
        return end_run();
    }
    // Read whole on the worker before any slice writes: an unreadable answer leaves
    // everything as it was.
    applying_ = std::get<std::shared_ptr<SyncApply>>(result);
    if (!applying_) {
        problem_ = QString::fromLatin1(sync::NOT_UNDERSTOOD);
        return end_run();
    }
    problem_.reset();
    next_slice(&SyncSession::apply_slice);
}

void SyncSession::apply_slice() {
    const unsigned run = run_;
    // As in take_sync, before every slice: edits made since the last one are saved now, or
    // nothing more of the answer is applied.
    held_back_.reset();
    emit save_wanted();
    if (run != run_) return;  // stopped while a box about a failed save was shown
    QSet<QString> changed, listed;
    try {
        if (quitting_ || !same_pairing()) return end_run();
        if (held_back_) {
            problem_ = *held_back_;
            return end_run();
        }
        changed = store_.apply_slice(*applying_, apply_slice_, &listed);
        if (applying_->done()) store_.set_settings({{keys::LAST_SYNC, utc_now()}});
    } catch (const DatabaseError& e) {
        problem_ = text_of(e);
        return end_run();
    }
    const bool done = applying_->done();
    // The user's latest change waits on nothing now: it goes out at once, not a minute later.
    if (done && !applying_->rebased().isEmpty()) QTimer::singleShot(0, this, &SyncSession::sync_now);
    if (!changed.isEmpty() || done) emit taken_in(changed, listed);
    if (run != run_) return;
    if (done) return end_run();
    next_slice(&SyncSession::apply_slice);
}

void SyncSession::take_sync(const Marks& marks, const nlohmann::json& answer) {
    // An unsaved edit (waiting for its delayed save, or left by a failed one) would read as
    // clean and be overwritten by the answer, and its later save would then replace the other
    // computer's text with no copy kept. Saved now, the bookkeeping sees it; when it cannot be
    // saved, nothing of the answer is applied and the next sync brings it again.
    held_back_.reset();
    if (!quitting_) emit save_wanted();
    if (held_back_) throw DatabaseError(held_back_->toStdString(), SQLITE_ERROR);
    QSet<QString> rebased;
    const QSet<QString> changed = store_.apply_sync(marks, answer, &rebased);
    store_.set_settings({{keys::LAST_SYNC, utc_now()}});
    if (quitting_) return;  // the windows are closed already
    // The user's latest change waits on nothing now: it goes out at once, not a minute later.
    if (!rebased.isEmpty()) QTimer::singleShot(0, this, &SyncSession::sync_now);

    QSet<QString> listed;
    for (const auto& n : answer.at("notes")) listed.insert(text_of(n.at("id").get<std::string>()));
    emit taken_in(changed, listed);
}

void SyncSession::quit() {
    quitting_ = true;
    sync_timer_->stop();
    first_sync_->stop();
    // Slices still to come are stopped; the exit sync asks again for what they would have
    // applied. A request under way is abandoned when its answer comes.
    if (collecting_ || applying_) end_run();
}

void SyncSession::exit_sync() {
    try {
        if (syncing_ || !store_.sync_enabled()) return;
        PreparedSync prepared = prepare_sync();
        sync::Client c = client(EXIT_SYNC_TIMEOUT);
        // The request runs on a worker like every other; here the closing program waits for it.
        auto request = std::async(std::launch::async, [&c, since = prepared.since,
                                                       changes = std::move(prepared.changes)]() {
            return c.sync(since, changes);
        });
        take_sync(prepared.marks, request.get());
    } catch (const std::exception&) {
        // Unreachable server, unreadable answer or database failure: the program closes
        // regardless and the unsent changes stay counted for the next start.
    }
}

void SyncSession::pair(const QString& host, const QString& port, const QString& code, QObject* context,
                       std::function<void(Outcome<Paired>)> done) {
    QPointer<QObject> asker(context);
    auto work = [host = host.toStdString(), port = port.toStdString(),
                 code = code.toStdString()]() -> std::variant<Credentials, QString> {
        try {
            sync::Client client(host, std::string_view(port));
            client.info();
            const nlohmann::json answer = client.pair(code, sync::this_computer());
            return credentials_of(client, answer);
        } catch (const std::exception& e) {
            return text_of(e);
        }
    };
    auto finish = [this, asker, done, host, port](std::variant<Credentials, QString> result) {
        if (const auto* failure = std::get_if<QString>(&result)) return tell<Paired>(asker, done, *failure);
        const Credentials& c = std::get<Credentials>(result);
        try {
            store_.start_sync(host, port, c.fingerprint, c.device, c.key, c.database);
        } catch (const std::exception& e) {
            return tell<Paired>(asker, done, text_of(e));
        }
        problem_.reset();
        sync_now();
        emit changed();
        tell<Paired>(asker, done, Paired{host, text_of(sync::short_id(c.fingerprint.toStdString()))});
    };
    try {
        background_.run(std::move(work), std::move(finish));
    } catch (const std::system_error& e) {
        tell<Paired>(asker, done, text_of(e));
    }
}

void SyncSession::host(QObject* context, std::function<void(Outcome<Hosted>)> done) {
    QPointer<QObject> asker(context);
    const std::filesystem::path folder = fs_path(server_folder());
    struct Started {
        Credentials credentials;
        std::optional<long> launched;  // the server this attempt started, if it did
    };
    auto work = [folder, program = program_, pace = pace_]() -> std::variant<Started, QString> {
        std::optional<long> launched;
        try {
            const std::uint16_t port =
                program ? hosting::start(folder, *program, pace.value_or(hosting::Pace::real()), &launched)
                        : hosting::start(folder, &launched);
            sync::Client client("127.0.0.1", static_cast<int>(port));
            const std::string pairing_code = hosting::new_code(folder);
            const nlohmann::json answer = client.pair(pairing_code, sync::this_computer());
            return Started{credentials_of(client, answer), launched};
        } catch (const std::exception& e) {
            // A server this attempt started is not left running and announcing itself.
            if (launched) hosting::end_launched(folder, *launched);
            return text_of(e);
        } catch (...) {
            if (launched) hosting::end_launched(folder, *launched);
            return QStringLiteral("The sync server could not start on this computer.");
        }
    };
    auto finish = [this, asker, done, folder](std::variant<Started, QString> result) {
        if (const auto* failure = std::get_if<QString>(&result)) return tell<Hosted>(asker, done, *failure);
        const Started& started = std::get<Started>(result);
        const Credentials& c = started.credentials;
        try {
            // The connection and the hosting flag in one transaction: never one without the other.
            store_.start_sync(QStringLiteral("127.0.0.1"), QString::number(c.port), c.fingerprint, c.device, c.key,
                              c.database, {{keys::HOST_SERVER, QStringLiteral("1")}});
        } catch (const std::exception& e) {
            const QString why = text_of(e);
            if (!started.launched) return tell<Hosted>(asker, done, why);
            try {
                background_.run([folder, pid = *started.launched] { return hosting::end_launched(folder, pid); },
                                [asker, done, why](bool) { tell<Hosted>(asker, done, why); });
            } catch (const std::system_error&) {
                tell<Hosted>(asker, done, why);
            }
            return;
        }
        Hosted hosted{text_of(sync::short_id(c.fingerprint.toStdString())), std::nullopt};
        // Written only once hosting is stored, so that the entry matches what was stored.
        try {
            hosting::set_autostart(true);
        } catch (const std::exception& e) {
            hosted.autostart_failure = text_of(e);
        }
        problem_.reset();
        sync_now();
        emit changed();
        tell<Hosted>(asker, done, std::move(hosted));
    };
    try {
        background_.run(std::move(work), std::move(finish));
    } catch (const std::system_error& e) {
        tell<Hosted>(asker, done, text_of(e));
    }
}

void SyncSession::stop_hosting(QObject* context, std::function<void(Outcome<std::monostate>)> done) {
    QPointer<QObject> asker(context);
    const std::filesystem::path folder = fs_path(server_folder());
    auto finish = [this, asker, done](hosting::Stopped stopped) {
        stopping_ = false;
        // Only a server that is gone is reported gone: otherwise this computer stays the server,
        // with its sign-in entry, as the truth is.
        if (stopped == hosting::Stopped::refused)
            return tell<std::monostate>(asker, done,
                                        QStringLiteral("The sync server on this computer did not stop: it refused or "
                                                       "did not answer. This computer is still the sync server."));
        if (stopped == hosting::Stopped::outlived)
            return tell<std::monostate>(asker, done,
                                        QStringLiteral("The sync server on this computer is still running after it "
                                                       "was asked to stop. This computer is still the sync server; "
                                                       "try again in a moment."));
        try {
            store_.stop_sync({{keys::HOST_SERVER, std::nullopt}});
        } catch (const std::exception& e) {
            return tell<std::monostate>(asker, done, text_of(e));
        }
        try {
            hosting::set_autostart(false);
        } catch (const std::exception&) {
            // A sign-in entry left behind launches nothing once host_server is gone.
        }
        problem_.reset();
        emit changed();
        tell<std::monostate>(asker, done, std::monostate{});
    };
    try {
        stopping_ = true;
        background_.run([folder] { return hosting::stop_server(folder); }, std::move(finish));
    } catch (const std::system_error& e) {
        stopping_ = false;
        tell<std::monostate>(asker, done, text_of(e));
    }
}

void SyncSession::new_code(QObject* context, std::function<void(Outcome<NewCode>)> done) {
    QPointer<QObject> asker(context);
    auto work = [](sync::Client client) -> Outcome<NewCode> {
        try {
            nlohmann::json answer = client.new_code();
            const auto c = answer.find("code");
            const auto e = answer.find("expires_in");
            // The server always sends both; anything else is an answer we cannot read, not a crash.
            if (c == answer.end() || !c->is_string() || e == answer.end() || !e->is_number_integer() ||
                e->get<long long>() < 0)
                throw sync::SyncError(sync::NOT_UNDERSTOOD);
            return NewCode{text_of(c->get<std::string>()), e->get<long long>() / 60};
        } catch (const std::exception& e) {
            return text_of(e);
        }
    };
    try {
        background_.run([work, c = client()]() mutable { return work(std::move(c)); },
                        [asker, done](Outcome<NewCode> result) { tell<NewCode>(asker, done, std::move(result)); });
    } catch (const std::exception& e) {
        tell<NewCode>(asker, done, text_of(e));
    }
}

std::optional<QString> SyncSession::disconnect_sync() {
    try {
        store_.stop_sync();
    } catch (const std::exception& e) {
        return text_of(e);
    }
    // Nothing more of a run of the pairing just left is collected or applied.
    if (collecting_ || applying_) end_run();
    problem_.reset();
    emit changed();
    return std::nullopt;
}

}  // namespace qb
