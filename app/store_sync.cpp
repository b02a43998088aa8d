// The sync bookkeeping of the notes database: what is sent, how the server's answer is
// taken in, and what pairing and leaving sync do to the notes.

#include <QUuid>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "sha256.h"
#include "store.h"

namespace qb {

namespace {

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString new_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// What a change record carries to the server, with the revision it was based on, as the server
// stores it and sends it back: the same digest from both sides means the server holds exactly
// what this computer sent on that revision.
std::string sent_digest(std::int64_t base_rev, std::string_view html, std::string_view color, std::int64_t pinned,
                        std::string_view modified, std::int64_t deleted) {
    // Each text with its length in front, so no two records read alike; bytes as they are.
    std::string fields;
    fields.reserve(html.size() + color.size() + modified.size() + 80);
    fields += std::to_string(base_rev);
    fields += ' ';
    fields += std::to_string(pinned);
    fields += ' ';
    fields += std::to_string(deleted);
    for (std::string_view text : {html, color, modified}) {
        fields += ' ';
        fields += std::to_string(text.size());
        fields += ':';
        fields += text;
    }
    return sha256_hex(fields);
}

// The digests kept for a note, oldest first.
std::vector<std::string> digests(const std::optional<std::string>& sent) {
    std::vector<std::string> out;
    if (!sent) return out;
    std::size_t at = 0;
    while (at < sent->size()) {
        std::size_t end = sent->find(' ', at);
        if (end == std::string::npos) end = sent->size();
        if (end > at) out.push_back(sent->substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace

Store::Outgoing Store::outgoing() {
    std::int64_t after = 0;
    return outgoing(after, 0);
}

Store::Outgoing Store::outgoing(std::int64_t& after, std::size_t limit) {
    Outgoing out;
    sql::Transaction tx(db_);
    // limit 0 reads as no limit: SQLite takes a negative LIMIT so. The term (dirty > 0) = 1
    // lets SQLite read the index notes_unsent in rowid order, not every note.
    auto st = db_.prepare(
        "SELECT id, html, color, pinned, modified, deleted, rev, dirty, sent, rowid FROM notes "
        "WHERE (dirty > 0) = 1 AND dirty > 0 AND rowid > ? ORDER BY rowid LIMIT ?");
    st.bind(1, after).bind(2, limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(limit));
    auto remember = db_.prepare("UPDATE notes SET sent = ? WHERE rowid = ?");
    std::int64_t last = after;
    while (st.step()) {
        wire::ChangeRecord record{{st.text(0), st.text(1), st.text(2), static_cast<int>(st.int64(3)), st.text(4),
                                   static_cast<int>(st.int64(5))},
                                  st.int64(6)};

        // The same record sent again adds nothing; beyond SENT_KEPT the oldest is forgotten,
        // and a refusal of that one then makes a copy as it did before.
        const std::string digest = sent_digest(record.base_rev, record.html, record.color, record.pinned,
                                               record.modified, record.deleted);
        std::vector<std::string> kept = digests(st.optional_text(8));
        if (std::find(kept.begin(), kept.end(), digest) == kept.end()) {
            kept.push_back(digest);
            if (kept.size() > static_cast<std::size_t>(SENT_KEPT)) kept.erase(kept.begin());
            std::string joined;
            for (const auto& d : kept) joined += (joined.empty() ? "" : " ") + d;
            remember.bind(1, joined).bind(2, st.int64(9));
            remember.execute();
            remember.reset();
        }

        out.marks.emplace(QString::fromStdString(record.id), st.int64(7));
        last = st.int64(9);
        out.changes.push_back(std::move(record));
    }
    tx.commit();
    after = last;
    return out;
}

SyncApply::SyncApply(std::map<QString, std::int64_t> marks, std::shared_ptr<const nlohmann::json> answer)
    : marks_(std::move(marks)), json_(std::move(answer)) {
    const std::optional<wire::SyncAnswerView> a = json_ ? wire::read_sync_answer(*json_) : std::nullopt;
    if (!a) throw InvalidValue(wire::UNREADABLE_ANSWER);
    answer_ = *a;
    conflicts_.insert(answer_.conflicts.begin(), answer_.conflicts.end());
}

// One slice of an answer being applied, inside the caller's transaction.
struct Store::Applying {
    const std::map<QString, std::int64_t>& marks;
    const wire::SyncAnswerView& answer;
    const std::set<std::string_view>& conflicts;
    std::size_t accepted_at = 0;
    std::size_t note_at = 0;
    QSet<QString> changed;
    QSet<QString>* rebased = nullptr;
    QSet<QString>* listed = nullptr;
};

QSet<QString> Store::apply_sync(const std::map<QString, std::int64_t>& marks, const nlohmann::json& answer,
                                QSet<QString>* rebased) {
    // The whole answer is read before anything is written, so a bad member anywhere leaves
    // the database as it was.
    const std::optional<wire::SyncAnswerView> a = wire::read_sync_answer(answer);
    if (!a) throw InvalidValue(wire::UNREADABLE_ANSWER);
    return apply_sync(marks, *a, rebased);
}

QSet<QString> Store::apply_sync(const std::map<QString, std::int64_t>& marks, const wire::SyncAnswerView& a,
                                QSet<QString>* rebased) {
    const std::set<std::string_view> conflicts(a.conflicts.begin(), a.conflicts.end());
    Applying applying{marks, a, conflicts, 0, 0, {}, rebased, nullptr};
    sql::Transaction tx(db_);
    apply_part(applying, a.accepted.size(), a.notes.size());
    tx.commit();
    return applying.changed;
}

QSet<QString> Store::apply_slice(SyncApply& apply, std::size_t limit, QSet<QString>* listed) {
    const wire::SyncAnswerView& a = apply.answer_;
    // Kept apart until the commit: a slice that fails leaves the state as it was.
    QSet<QString> rebased;
    QSet<QString> went_through;
    Applying applying{apply.marks_, a, apply.conflicts_, apply.accepted_at_, apply.note_at_, {}, &rebased,
                      &went_through};
    if (apply.done_) return {};
    limit = std::max<std::size_t>(limit, 1);
    const std::size_t accepted_now = std::min(a.accepted.size() - apply.accepted_at_, limit);
    const std::size_t notes_now = std::min(a.notes.size() - apply.note_at_, limit - accepted_now);
    sql::Transaction tx(db_);
    apply_part(applying, apply.accepted_at_ + accepted_now, apply.note_at_ + notes_now);
    tx.commit();
    apply.accepted_at_ += accepted_now;
    apply.note_at_ += notes_now;
    apply.done_ = apply.accepted_at_ == a.accepted.size() && apply.note_at_ == a.notes.size();
    apply.rebased_.unite(rebased);
    if (listed) *listed = std::move(went_through);
    return applying.changed;
}

void Store::apply_part(Applying& ap, std::size_t accepted_end, std::size_t notes_end) {
    const wire::SyncAnswerView& a = ap.answer;
    const auto& marks = ap.marks;
    const auto& conflicts = ap.conflicts;
    QSet<QString>& changed = ap.changed;
    QSet<QString>* rebased = ap.rebased;

    // A counter is reset only when it still holds the value it had when the change was
    // collected: an edit made while the sync was on its way must go out again. Every new
    // revision forgets what was sent on the old one.
    auto accept = db_.prepare(
        "UPDATE notes SET rev = ?1, dirty = CASE WHEN dirty = ?2 THEN 0 ELSE dirty END, sent = NULL WHERE id = ?3");
    for (std::size_t i = ap.accepted_at; i < accepted_end; ++i) {
        const auto& [id, rev] = a.accepted[i];
        auto mark = marks.find(qtext(id));
        accept.bind(1, rev).bind(2, mark == marks.end() ? std::int64_t{-1} : mark->second).bind(3, id);
        accept.execute();
        accept.reset();
    }

    auto local = db_.prepare(
        "SELECT dirty, deleted, html, color, pinned, geometry, opened, modified, rev, sent FROM notes WHERE id = ?");
    auto rebase = db_.prepare("UPDATE notes SET rev = ?, sent = NULL WHERE id = ?");
    auto copy = db_.prepare(
        "INSERT INTO notes (id, html, color, geometry, opened, pinned, modified, rev, dirty, conflict) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 0, 1, 1)");
    auto overwrite = db_.prepare(
        "UPDATE notes SET html = ?1, color = ?2, pinned = ?3, modified = ?4, deleted = ?5, rev = ?6, dirty = 0, "
        "conflict = 0, sent = NULL, opened = CASE WHEN ?5 = 1 THEN 0 ELSE opened END WHERE id = ?7");
    auto insert = db_.prepare(
        "INSERT INTO notes (id, html, color, pinned, modified, rev, opened, dirty, geometry, deleted, conflict) "
        "VALUES (?, ?, ?, ?, ?, ?, 0, 0, NULL, 0, 0)");

    for (std::size_t i = ap.note_at; i < notes_end; ++i) {
        const wire::NoteView& n = a.notes[i];
        if (ap.listed) ap.listed->insert(qtext(n.id));
        local.bind(1, n.id);
        const bool exists = local.step();
        if (exists) {
            const std::int64_t dirty = local.int64(0);
            const bool in_conflict = conflicts.count(n.id) > 0;
            // Unsent local changes win for now: they go out with the next sync, are refused
            // there as a conflict, and come back with the server's version.
            if (dirty > 0 && !in_conflict) {
                local.reset();
                continue;
            }
            const bool same = local.text(2) == n.html && local.text(3) == n.color && local.int64(4) == n.pinned;
            // A tombstone is never the same as a live note, also not an empty one.
            if (dirty > 0 && (!same || local.int64(1) != n.deleted)) {
                // Refused, yet the server holds exactly what this computer sent on the same
                // revision: its own write, whose answer never arrived. The change since is
                // this computer's latest: it goes out again on the server's revision.
                const std::vector<std::string> sent = digests(local.optional_text(9));
                const std::string theirs =
                    sent_digest(local.int64(8), n.html, n.color, n.pinned, n.modified, n.deleted);
                if (std::find(sent.begin(), sent.end(), theirs) != sent.end()) {
                    local.reset();
                    rebase.bind(1, n.rev).bind(2, n.id);
                    rebase.execute();
                    rebase.reset();
                    if (rebased) rebased->insert(qtext(n.id));
                    continue;
                }
            }
            if (dirty > 0 && local.int64(1) == 0 && !same) {
                // The local text lost: keep it beside the server's version.
                QString copy_id = new_id();
                copy.bind(1, copy_id.toStdString())
                    .bind(2, local.text(2))
                    .bind(3, local.text(3))
                    .bind(4, local.optional_text(5))
                    .bind(5, local.int64(6))
                    .bind(6, local.int64(4))
                    .bind(7, local.text(7));
                copy.execute();
                copy.reset();
                changed.insert(copy_id);
            }
            local.reset();
            overwrite.bind(1, n.html)
                .bind(2, n.color)
                .bind(3, n.pinned)
                .bind(4, n.modified)
                .bind(5, n.deleted)
                .bind(6, n.rev)
                .bind(7, n.id);
            overwrite.execute();
            overwrite.reset();
        } else {
            local.reset();
            // A deletion of a note this computer never had leaves nothing to store.
            if (n.deleted) continue;
            insert.bind(1, n.id)
                .bind(2, n.html)
                .bind(3, n.color)
                .bind(4, n.pinned)
                .bind(5, n.modified)
                .bind(6, n.rev);
            insert.execute();
            insert.reset();
        }
        changed.insert(qtext(n.id));
    }

    // Only with the answer's last entry: an answer applied in part is asked for again.
    if (accepted_end < a.accepted.size() || notes_end < a.notes.size()) return;
    db_.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('last_rev', ?)", std::to_string(a.rev));
    // The identity of the database these revisions belong to, as last told, and under which
    // pairing; a server that no longer tells it leaves none.
    if (a.database_id) {
        db_.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('database_id', ?)", *a.database_id);
        db_.run("INSERT OR REPLACE INTO settings (key, value) "
                "SELECT 'database_device', value FROM settings WHERE key = 'device'");
    } else {
        db_.run("DELETE FROM settings WHERE key IN ('database_id', 'database_device')");
    }
}

void Store::start_sync(const QString& host, int port, const QString& fingerprint, const QString& device,
                       const QString& key, const std::optional<ServerDatabase>& database) {
    start_sync(host, QString::number(port), fingerprint, device, key, database);
}

void Store::start_sync(const QString& host, const QString& port, const QString& fingerprint, const QString& device,
                       const QString& key, const std::optional<ServerDatabase>& database,
                       const std::vector<std::pair<QString, SettingValue>>& also) {
    // The notes' revisions stay valid only on the very database they came from, and only if
    // it has not gone back to an older state (a restored copy).
    bool keep = false;
    if (database) {
        const auto kept_id = setting(QStringLiteral("database_id"));
        bool ok = false;
        const qlonglong kept_rev = setting(QStringLiteral("last_rev"), QString())->toLongLong(&ok);
        // Learned under the pairing still on, if one is: an older Quillbox pairs without
        // telling the identity.
        const auto device_now = setting(QStringLiteral("device"));
        const bool same_pairing = !device_now || setting(QStringLiteral("database_device")) == device_now;
        keep = kept_id == database->id && same_pairing && ok && kept_rev >= 0 && database->rev >= kept_rev;
    }
    if (!keep) {
        // Everything left counts as unsent and reaches the new server as a new note.
        sql::Transaction tx(db_);
        db_.run("DELETE FROM notes WHERE deleted = 1");
        db_.run("UPDATE notes SET rev = 0, dirty = CASE WHEN dirty < 1 THEN 1 ELSE dirty END, sent = NULL");
        tx.commit();
    }
    // Kept or not, the first sync asks for every note: a note deleted here while sync was off
    // by a Quillbox that kept no tombstone comes back rather than going missing here alone.
    std::vector<std::pair<QString, SettingValue>> settings{
        {"last_rev", QStringLiteral("0")},
        {"last_sync", std::nullopt},
        {"host", host},
        {"port", port},
        {"fingerprint", fingerprint},
        {"device", device},
        {"key", key},
        {"database_id", database ? std::optional(database->id) : std::nullopt},
        {"database_device", database ? std::optional(device) : std::nullopt},
    };
    settings.insert(settings.end(), also.begin(), also.end());
    set_settings(settings);
}

void Store::stop_sync(const std::vector<std::pair<QString, SettingValue>>& also) {
    // Kept only when the identity was learned under this very pairing (an older Quillbox may
    // have paired elsewhere since, and it neither knows nor updates the identity), or, with
    // sync off already, when it was kept before.
    const auto device = setting(QStringLiteral("device"));
    const bool keep = setting(QStringLiteral("database_id")) && setting(QStringLiteral("last_rev")) &&
                      (!device || setting(QStringLiteral("database_device")) == device);
    {
        sql::Transaction tx(db_);
        db_.run(keep ? "DELETE FROM notes WHERE deleted = 1 AND dirty = 0" : "DELETE FROM notes WHERE deleted = 1");
        tx.commit();
    }
    std::vector<std::pair<QString, SettingValue>> settings{
        {"host", std::nullopt}, {"port", std::nullopt}, {"fingerprint", std::nullopt},
        {"device", std::nullopt}, {"key", std::nullopt}, {"last_sync", std::nullopt},
    };
    if (!keep) {
        settings.push_back({"last_rev", std::nullopt});
        settings.push_back({"database_id", std::nullopt});
        settings.push_back({"database_device", std::nullopt});
    }
    settings.insert(settings.end(), also.begin(), also.end());
    set_settings(settings);
}

}  // namespace qb
