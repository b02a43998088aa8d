// The sync bookkeeping of the notes database: what is sent, how the server's answer is
// taken in, and what pairing and leaving sync do to the notes.

#include <QUuid>

#include <set>
#include <string>
#include <string_view>

#include "store.h"

namespace qb {

namespace {

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString new_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace

Store::Outgoing Store::outgoing() {
    Outgoing out;
    auto st = db_.prepare(
        "SELECT id, html, color, pinned, modified, deleted, rev, dirty FROM notes WHERE dirty > 0 ORDER BY rowid");
    while (st.step()) {
        wire::ChangeRecord record{{st.text(0), st.text(1), st.text(2), static_cast<int>(st.int64(3)), st.text(4),
                                   static_cast<int>(st.int64(5))},
                                  st.int64(6)};
        out.marks.emplace(QString::fromStdString(record.id), st.int64(7));
        out.changes.push_back(wire::to_json(record));
    }
    return out;
}

QSet<QString> Store::apply_sync(const std::map<QString, std::int64_t>& marks, const nlohmann::json& answer) {
    // The whole answer is read before anything is written, so a bad member anywhere leaves
    // the database as it was.
    const std::optional<wire::SyncAnswerView> a = wire::read_sync_answer(answer);
    if (!a) throw InvalidValue(wire::UNREADABLE_ANSWER);
    return apply_sync(marks, *a);
}

QSet<QString> Store::apply_sync(const std::map<QString, std::int64_t>& marks, const wire::SyncAnswerView& a) {
    const std::set<std::string_view> conflicts(a.conflicts.begin(), a.conflicts.end());
    QSet<QString> changed;

    sql::Transaction tx(db_);

    // A counter is reset only when it still holds the value it had when the change was
    // collected: an edit made while the sync was on its way must go out again.
    auto accept = db_.prepare(
        "UPDATE notes SET rev = ?1, dirty = CASE WHEN dirty = ?2 THEN 0 ELSE dirty END WHERE id = ?3");
    for (const auto& [id, rev] : a.accepted) {
        auto mark = marks.find(qtext(id));
        accept.bind(1, rev).bind(2, mark == marks.end() ? std::int64_t{-1} : mark->second).bind(3, id);
        accept.execute();
        accept.reset();
    }

    auto local = db_.prepare(
        "SELECT dirty, deleted, html, color, pinned, geometry, opened, modified FROM notes WHERE id = ?");
    auto copy = db_.prepare(
        "INSERT INTO notes (id, html, color, geometry, opened, pinned, modified, rev, dirty, conflict) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 0, 1, 1)");
    auto overwrite = db_.prepare(
        "UPDATE notes SET html = ?1, color = ?2, pinned = ?3, modified = ?4, deleted = ?5, rev = ?6, dirty = 0, "
        "conflict = 0, opened = CASE WHEN ?5 = 1 THEN 0 ELSE opened END WHERE id = ?7");
    auto insert = db_.prepare(
        "INSERT INTO notes (id, html, color, pinned, modified, rev, opened, dirty, geometry, deleted, conflict) "
        "VALUES (?, ?, ?, ?, ?, ?, 0, 0, NULL, 0, 0)");

    for (const wire::NoteView& n : a.notes) {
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

    db_.run("INSERT OR REPLACE INTO settings (key, value) VALUES ('last_rev', ?)", std::to_string(a.rev));
    tx.commit();
    return changed;
}

void Store::start_sync(const QString& host, int port, const QString& fingerprint, const QString& device,
                       const QString& key) {
    start_sync(host, QString::number(port), fingerprint, device, key);
}

void Store::start_sync(const QString& host, const QString& port, const QString& fingerprint, const QString& device,
                       const QString& key, const std::vector<std::pair<QString, SettingValue>>& also) {
    {
        // Everything left counts as unsent and reaches the new server as a new note.
        sql::Transaction tx(db_);
        db_.run("DELETE FROM notes WHERE deleted = 1");
        db_.run("UPDATE notes SET rev = 0, dirty = CASE WHEN dirty < 1 THEN 1 ELSE dirty END");
        tx.commit();
    }
    std::vector<std::pair<QString, SettingValue>> settings{
        {"last_rev", QStringLiteral("0")},
        {"last_sync", std::nullopt},
        {"host", host},
        {"port", port},
        {"fingerprint", fingerprint},
        {"device", device},
        {"key", key},
    };
    settings.insert(settings.end(), also.begin(), also.end());
    set_settings(settings);
}

void Store::stop_sync(const std::vector<std::pair<QString, SettingValue>>& also) {
    {
        sql::Transaction tx(db_);
        db_.run("DELETE FROM notes WHERE deleted = 1");
        tx.commit();
    }
    std::vector<std::pair<QString, SettingValue>> settings{
        {"host", std::nullopt},
        {"port", std::nullopt},
        {"fingerprint", std::nullopt},
        {"device", std::nullopt},
        {"key", std::nullopt},
        {"last_rev", std::nullopt},
        {"last_sync", std::nullopt},
    };
    settings.insert(settings.end(), also.begin(), also.end());
    set_settings(settings);
}

}  // namespace qb
