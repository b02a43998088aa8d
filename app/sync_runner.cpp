#include "sync_runner.h"

namespace qb {

namespace {

SyncResult run(sync::Client& client, std::int64_t since, const std::vector<wire::ChangeRecord>& changes, Marks marks) {
    try {
        nlohmann::json answer = client.sync(since, changes);
        if (!has_answer_members(answer)) return sync::SyncError(sync::NOT_UNDERSTOOD);
        // Read here, with no database: the GUI thread only applies it. A first download of
        // thousands of notes takes a while to read.
        try {
            return std::make_shared<SyncApply>(std::move(marks),
                                               std::make_shared<const nlohmann::json>(std::move(answer)));
        } catch (const InvalidValue&) {
            return std::shared_ptr<SyncApply>();
        }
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

SyncResult run_sync(sync::Client& client, std::int64_t since, const std::vector<wire::ChangeRecord>& changes,
                    Marks marks) {
    return run(client, since, changes, std::move(marks));
}

SyncRunner::SyncRunner() {
    qRegisterMetaType<Marks>();
    qRegisterMetaType<SyncResult>();
}

void SyncRunner::start(sync::Client client, std::int64_t since, std::vector<wire::ChangeRecord> changes, Marks marks) {
    background_.run(
        [client = std::move(client), since, changes = std::move(changes), marks = std::move(marks)]() mutable {
            SyncResult result = run(client, since, changes, marks);
            return std::make_pair(std::move(marks), std::move(result));
        },
        [this](std::pair<Marks, SyncResult> result) { emit done(result.first, result.second); });
}

}  // namespace qb
