#pragma once
// The backup file: its exact text, and the checks that a file must pass before any of its
// notes is added. Both are pure, so they can be tested and fuzzed without a database.

#include <QByteArray>
#include <QString>

#include <optional>
#include <string_view>
#include <vector>

#include "store.h"

namespace qb {

// The members of each written note object, in their order.
inline constexpr const char* BACKUP_FIELDS[] = {"id",     "html",   "color",   "geometry",
                                                "opened", "pinned", "modified"};

// The part of a backed-up note that a restore takes; the rest of the row is new.
struct BackupNote {
    QString html;
    QString color;
    std::optional<QString> geometry;
    int opened = 0;
    int pinned = 0;

    bool operator==(const BackupNote&) const = default;
};

// The whole backup text of the given rows, in their order: pure ASCII, no final line break.
QByteArray backup_text(const std::vector<NoteRow>& rows);

// Reads and checks a whole backup file; raises InvalidValue with the first failure.
std::vector<BackupNote> read_backup(std::string_view bytes);

}  // namespace qb
