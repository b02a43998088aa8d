#pragma once
// Performs the request of each background sync on a worker thread of its own, so that the
// windows never wait for the network, and hands the result back to the GUI thread.

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <variant>

#include <nlohmann/json.hpp>

#include "background.h"
#include "client.h"
#include "store.h"

namespace qb {

// The dirty counter of every sent note at the moment its change record was collected.
using Marks = std::map<QString, std::int64_t>;
// A sync answer whose four members are there, already read on the worker into what
// Store::apply_slice takes (nothing: an answer that cannot be read), or the failure as the
// user is to read it.
using SyncResult = std::variant<std::shared_ptr<SyncApply>, sync::SyncError>;

// Checks that a sync answer is an object with rev, accepted, conflicts and notes; looks at
// nothing inside them.
bool has_answer_members(const nlohmann::json& answer);

// One sync request, on the caller's thread: the answer with its four members, read, or the failure.
SyncResult run_sync(sync::Client& client, std::int64_t since, const std::vector<wire::ChangeRecord>& changes,
                    Marks marks);

class SyncRunner : public QObject {
    Q_OBJECT

public:
    SyncRunner();

    // Starts one worker and returns at once. The worker uses only what it is given here and
    // answers with exactly one `done`, which is delivered through the event loop of the
    // thread this runner lives on. A runner destroyed before then never hears of the run;
    // the worker finishes on its own and its result is dropped. Raises std::system_error when
    // no thread can be had.
    void start(sync::Client client, std::int64_t since, std::vector<wire::ChangeRecord> changes, Marks marks);

signals:
    void done(const qb::Marks& marks, const qb::SyncResult& result);

private:
    Background background_;
};

}  // namespace qb

Q_DECLARE_METATYPE(qb::Marks)
Q_DECLARE_METATYPE(qb::SyncResult)
