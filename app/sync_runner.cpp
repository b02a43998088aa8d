#include "sync_runner.h"

namespace qb {

namespace {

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

SyncResult run_sync(sync::Client& client, std::int64_t since, nlohmann::ordered_json changes) {
    return run(client, since, std::move(changes));
}

SyncRunner::SyncRunner() {
    qRegisterMetaType<Marks>();
    qRegisterMetaType<SyncResult>();
}

void SyncRunner::start(sync::Client client, std::int64_t since, nlohmann::ordered_json changes, Marks marks) {
    background_.run(
        [client = std::move(client), since, changes = std::move(changes), marks = std::move(marks)]() mutable {
            return std::make_pair(std::move(marks), run(client, since, std::move(changes)));
        },
        [this](std::pair<Marks, SyncResult> result) { emit done(result.first, result.second); });
}

}  // namespace qb
