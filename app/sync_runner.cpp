#include "sync_runner.h"

#include <thread>

namespace qb {

namespace {

// Carries one run's result from its worker to the runner. It lives on the runner's thread
// but belongs to the worker, which deletes it (later, on that thread) once it has emitted:
// so the runner may go away at any time and the worker never touches a destroyed object.
class Relay : public QObject {
    Q_OBJECT

signals:
    void finished(const qb::Marks& marks, const qb::SyncResult& result);
};

SyncResult run(sync::Client& client, std::int64_t since, nlohmann::ordered_json changes) {
    try {
        nlohmann::json answer = client.sync(since, std::move(changes));
        if (!has_answer_members(answer)) return sync::SyncError(sync::NOT_UNDERSTOOD);
        return answer;
    } catch (const sync::SyncError& e) {
        return e;
    } catch (const std::exception& e) {
        // The client turns every failure into a SyncError; anything else still ends the run
        // with its own text instead of ending the program.
        return sync::SyncError(e.what());
    }
}

}  // namespace

bool has_answer_members(const nlohmann::json& answer) {
    if (!answer.is_object()) return false;
    for (const char* name : {"rev", "accepted", "conflicts", "notes"})
        if (!answer.contains(name)) return false;
    return true;
}

SyncRunner::SyncRunner() {
    qRegisterMetaType<Marks>();
    qRegisterMetaType<SyncResult>();
}

void SyncRunner::start(sync::Client client, std::int64_t since, nlohmann::ordered_json changes, Marks marks) {
    auto* relay = new Relay;
    // Queued: the result waits for the event loop, after whatever the GUI thread is doing.
    connect(relay, &Relay::finished, this, &SyncRunner::done, Qt::QueuedConnection);
    std::thread([relay, client = std::move(client), since, changes = std::move(changes),
                 marks = std::move(marks)]() mutable {
        const SyncResult result = run(client, since, std::move(changes));
        emit relay->finished(marks, result);
        relay->deleteLater();
    }).detach();
}

}  // namespace qb

#include "sync_runner.moc"
