#include "sync_session.h"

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

SyncSession::SyncSession(Store& store, SyncTimes times) : store_(store), launch_(launch_server) {
    connect(&runner_, &SyncRunner::done, this, &SyncSession::sync_done);

    sync_timer_ = new QTimer(this);
    sync_timer_->setInterval(times.every);
    connect(sync_timer_, &QTimer::timeout, this, &SyncSession::sync_now);
    sync_timer_->start();

    const bool hosts = hosting();
    if (hosts) QTimer::singleShot(0, this, &SyncSession::keep_hosting);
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
        } else if (problem_) {
            text += QStringLiteral("Sync problem: ") + *problem_;
        } else if (const auto last = store_.setting(keys::LAST_SYNC); last && !last->isEmpty()) {
            // local_time gives "yyyy-MM-dd HH:mm": the hour and minute are its last five.
            text += QStringLiteral("Synced at ") + local_time(*last).mid(11);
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

void SyncSession::keep_hosting() {
    const QString folder = server_folder();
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
            [this](std::optional<QString> failure) {
                // Lower case, no full stop: it follows "Sync problem: " in the status line.
                if (failure)
                    set_problem(QStringLiteral("the sync server on this computer could not start (%1)").arg(*failure));
            });
    } catch (const std::system_error& e) {
        set_problem(QStringLiteral("the sync server on this computer could not start (%1)").arg(text_of(e)));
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
    try {
        sync::Client c = client(SYNC_TIMEOUT);
        PreparedSync prepared = prepare_sync();
        run_device_ = store_.setting(keys::DEVICE);
        runner_.start(std::move(c), prepared.since, std::move(prepared.changes), std::move(prepared.marks));
    } catch (const std::exception& e) {
        // Settings that make no client (a port that is no number) or a database failure:
        // no run starts, and the next timeout tries again.
        syncing_ = false;
        problem_ = text_of(e);
    }
    emit changed();
}

void SyncSession::sync_done(const Marks& marks, const SyncResult& result) {
    // Cleared at the end, not first: a box shown by a failed save below runs an event loop,
    // and no other run may start before this one is taken in.
    struct Clear {
        SyncSession& session;
        ~Clear() {
            session.syncing_ = false;
            emit session.changed();
            emit session.run_finished();
        }
    } clear{*this};

    if (quitting_) return;  // the run was abandoned when the window closed
    std::optional<QString> device;
    try {
        device = store_.setting(keys::DEVICE);
    } catch (const DatabaseError&) {
        return;
    }
    if (!device) return;  // sync was turned off meanwhile: nothing of the run is shown
    if (device != run_device_) {
        // Disconnected and paired again while the run was under way: its answer belongs to the
        // old pairing. The new pairing's first sync was refused while this run was busy.
        QTimer::singleShot(0, this, &SyncSession::sync_now);
        return;
    }

    if (const auto* error = std::get_if<sync::SyncError>(&result)) {
        problem_ = QString::fromUtf8(error->what());
    } else {
        problem_.reset();
        try {
            take_sync(marks, std::get<nlohmann::json>(result));
        } catch (const InvalidValue&) {
            problem_ = QString::fromLatin1(sync::NOT_UNDERSTOOD);
        } catch (const DatabaseError& e) {
            problem_ = text_of(e);
        }
    }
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
}

void SyncSession::exit_sync() {
    try {
        if (syncing_ || !store_.sync_enabled()) return;
        PreparedSync prepared = prepare_sync();
        sync::Client c = client(EXIT_SYNC_TIMEOUT);
        // The request runs on a worker like every other; here the closing program waits for it.
        auto request = std::async(std::launch::async, [&c, since = prepared.since,
                                                       changes = std::move(prepared.changes)]() mutable {
            return c.sync(since, std::move(changes));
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
        } catch (const DatabaseError& e) {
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
    auto work = [folder]() -> std::variant<Credentials, QString> {
        try {
            const std::uint16_t port = hosting::start(folder);
            sync::Client client("127.0.0.1", static_cast<int>(port));
            const std::string pairing_code = hosting::new_code(folder);
            const nlohmann::json answer = client.pair(pairing_code, sync::this_computer());
            return credentials_of(client, answer);
        } catch (const std::exception& e) {
            return text_of(e);
        }
    };
    auto finish = [this, asker, done](std::variant<Credentials, QString> result) {
        if (const auto* failure = std::get_if<QString>(&result)) return tell<Hosted>(asker, done, *failure);
        const Credentials& c = std::get<Credentials>(result);
        Hosted hosted{text_of(sync::short_id(c.fingerprint.toStdString())), std::nullopt};
        try {
            hosting::set_autostart(true);
        } catch (const std::exception& e) {
            hosted.autostart_failure = text_of(e);
        }
        try {
            store_.start_sync(QStringLiteral("127.0.0.1"), QString::number(c.port), c.fingerprint, c.device, c.key,
                              c.database);
            store_.set_settings({{keys::HOST_SERVER, QStringLiteral("1")}});
        } catch (const DatabaseError& e) {
            return tell<Hosted>(asker, done, text_of(e));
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
    auto finish = [this, asker, done](bool) {
        try {
            hosting::set_autostart(false);
        } catch (const std::exception&) {
            // A sign-in entry left behind launches nothing once host_server is gone.
        }
        try {
            store_.stop_sync();
            store_.set_settings({{keys::HOST_SERVER, std::nullopt}});
        } catch (const DatabaseError& e) {
            return tell<std::monostate>(asker, done, text_of(e));
        }
        problem_.reset();
        emit changed();
        tell<std::monostate>(asker, done, std::monostate{});
    };
    try {
        // Whether a server was running does not matter: either way none runs afterwards.
        background_.run([folder] { return hosting::stop(folder); }, std::move(finish));
    } catch (const std::system_error& e) {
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
    } catch (const DatabaseError& e) {
        return text_of(e);
    }
    problem_.reset();
    emit changed();
    return std::nullopt;
}

}  // namespace qb
