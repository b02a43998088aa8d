#include "store.h"

#include <QMetaType>
#include <QUuid>

#include <array>
#include <filesystem>

#include "private_files.h"

namespace qb {

namespace {

// The fields that update() may set; SQL names are only ever taken from this list.
constexpr std::array<const char*, 5> UPDATABLE = {"html", "color", "opened", "pinned", "geometry"};
// The fields whose real change raises the dirty counter.
constexpr std::array<const char*, 3> SYNCED = {"html", "color", "pinned"};

template <std::size_t N>
const char* find_name(const std::array<const char*, N>& names, const QString& name) {
    for (const char* n : names)
        if (name == QLatin1String(n)) return n;
    return nullptr;
}

std::string utf8(const QString& text) { return text.toStdString(); }
QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Step 1 of opening: make the folder that is to hold the file, and a new database file, both
// readable by this user alone (the notes in them are nobody else's). A folder or file that
// cannot be made shows up as SQLite's own failure to open the file.
std::string prepare(const QString& path) {
    const std::filesystem::path file(path.toStdU16String());
    try {
        make_private_folders(std::filesystem::absolute(file).parent_path());
        create_private_file(file);
    } catch (const std::filesystem::filesystem_error&) {
    }
    return utf8(path);
}

const char* const ROW_COLUMNS =
    "id, html, color, geometry, opened, pinned, modified, rev, dirty, deleted, conflict";

NoteRow read_row(const sql::Statement& st) {
    NoteRow r;
    r.id = qtext(st.text("id"));
    r.html = qtext(st.text("html"));
    r.color = qtext(st.text("color"));
    if (auto g = st.optional_text("geometry")) r.geometry = qtext(*g);
    r.opened = static_cast<int>(st.int64("opened"));
    r.pinned = static_cast<int>(st.int64("pinned"));
    r.modified = qtext(st.text("modified"));
    r.rev = st.int64("rev");
    r.dirty = st.int64("dirty");
    r.deleted = static_cast<int>(st.int64("deleted"));
    r.conflict = static_cast<int>(st.int64("conflict"));
    return r;
}

std::optional<NoteRow> select_row(sql::Database& db, const QString& id) {
    auto st = db.prepare(std::string("SELECT ") + ROW_COLUMNS + " FROM notes WHERE id = ?");
    st.bind(1, utf8(id));
    if (!st.step()) return std::nullopt;
    return read_row(st);
}

bool has_device(sql::Database& db) {
    auto st = db.prepare("SELECT 1 FROM settings WHERE key = 'device'");
    return st.step();
}

// Sync is off, but the revisions of a server database are kept for pairing with it again: a
// deleted note stays as a tombstone, so the deletion reaches that database then. Whether it
// holds the note cannot be known here (a pairing elsewhere marks every note as never sent).
bool keeps_sync_state(sql::Database& db) {
    auto kept = db.prepare("SELECT count(*) FROM settings WHERE key IN ('database_id', 'last_rev')");
    return kept.step() && kept.int64(0) == 2;
}

// Binds a field value: null as NULL, whole numbers and booleans as integers, anything else
// as text (a QByteArray as its bytes, e.g. Base64 geometry).
void bind_value(sql::Statement& st, int index, const QVariant& value) {
    if (value.isNull()) {
        st.bind(index, sql::null);
        return;
    }
    switch (value.metaType().id()) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
            st.bind(index, static_cast<std::int64_t>(value.toLongLong()));
            return;
        case QMetaType::QByteArray: {
            QByteArray bytes = value.toByteArray();
            st.bind(index, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            return;
        }
        default:
            st.bind(index, utf8(value.toString()));
    }
}

QString value_text(const QVariant& value) {
    if (value.metaType().id() == QMetaType::QByteArray) return QString::fromUtf8(value.toByteArray());
    return value.toString();
}

}  // namespace

bool is_color(const QString& name) {
    for (const Color& c : COLORS)
        if (name == QLatin1String(c.name)) return true;
    return false;
}

QString color_hex(const QString& name) {
    for (const Color& c : COLORS)
        if (name == QLatin1String(c.name)) return QLatin1String(c.hex);
    return QLatin1String(COLORS[0].hex);
}

Store::Store(const QString& path) : path_(path), db_(prepare(path)) {
    db_.busy_timeout(5000);
    db_.exec("PRAGMA journal_mode=WAL");
    // A checkpoint copies the log into the database on the thread whose commit filled it: at
    // the default 1000 pages (4 MB) that was a 15-20 ms stop of the GUI thread in the middle
    // of a stream of small commits (texts kept, sync slices). Smaller ones often, instead.
    db_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(CHECKPOINT_PAGES));
    // Schema statements run one by one: whatever an interrupted opening left undone is done
    // at the next one.
    db_.exec(
        "CREATE TABLE IF NOT EXISTS notes ("
        "id TEXT PRIMARY KEY, "
        "html TEXT NOT NULL DEFAULT '', "
        "color TEXT NOT NULL DEFAULT 'Yellow', "
        "geometry TEXT, "
        "opened INTEGER NOT NULL DEFAULT 1, "
        "pinned INTEGER NOT NULL DEFAULT 0, "
        "modified TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    QStringList columns;
    {
        auto st = db_.prepare("PRAGMA table_info(notes)");
        while (st.step()) columns << qtext(st.text("name"));
    }
    const std::pair<const char*, const char*> added[] = {
        {"rev", "ALTER TABLE notes ADD COLUMN rev INTEGER NOT NULL DEFAULT 0"},
        {"dirty", "ALTER TABLE notes ADD COLUMN dirty INTEGER NOT NULL DEFAULT 1"},
        {"deleted", "ALTER TABLE notes ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0"},
        {"conflict", "ALTER TABLE notes ADD COLUMN conflict INTEGER NOT NULL DEFAULT 0"},
        // Digests of what was sent on the current revision (see outgoing); NULL when nothing.
        // Nullable without a default, so an older Quillbox writes rows as it always did.
        {"sent", "ALTER TABLE notes ADD COLUMN sent TEXT"},
    };
    for (const auto& [name, statement] : added)
        if (!columns.contains(QLatin1String(name))) db_.exec(statement);
    // The notes list, and the search for texts still to derive, read this index alone and in
    // its order: without it every listing reads every note's html from disk.
    db_.exec("CREATE INDEX IF NOT EXISTS notes_listing ON notes (deleted, modified, id, color, conflict)");
    // The notes left open, read at every start: found without reading every note's html.
    db_.exec("CREATE INDEX IF NOT EXISTS notes_opened ON notes (deleted, opened, modified)");
    // The notes not sent yet, in rowid order (its one key is the same for all of them): every
    // sync collects them, and without it read every note, 11 ms at 10,000 notes of 1 KB.
    db_.exec("CREATE INDEX IF NOT EXISTS notes_unsent ON notes ((dirty > 0)) WHERE dirty > 0");
    db_.exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    prepare_texts();
}

Store::~Store() = default;

void Store::close() { db_.close(); }

std::vector<NoteRow> Store::rows() { return rows_where("deleted = 0"); }

std::vector<NoteRow> Store::opened_rows() { return rows_where("deleted = 0 AND opened = 1"); }

std::vector<NoteRow> Store::rows_where(const char* condition) {
    // Sort only the keys, then fetch each row by rowid: sorting whole rows drags every note's
    // html through SQLite's sorter, which spills to temporary files once there are many notes.
    // One read transaction keeps the two steps consistent.
    sql::Transaction read(db_, sql::Transaction::Mode::Deferred);
    std::vector<std::int64_t> order;
    {
        auto keys = db_.prepare(std::string("SELECT rowid FROM notes WHERE ") + condition +
                                " ORDER BY modified DESC, rowid DESC");
        while (keys.step()) order.push_back(keys.int64(0));
    }
    auto st = db_.prepare(std::string("SELECT ") + ROW_COLUMNS + " FROM notes WHERE rowid = ?");
    std::vector<NoteRow> out;
    out.reserve(order.size());
    for (auto rowid : order) {
        st.reset();
        st.bind(1, rowid);
        if (st.step()) out.push_back(read_row(st));
    }
    read.commit();
    return out;
}

std::optional<NoteRow> Store::row(const QString& id) { return select_row(db_, id); }

std::optional<QString> Store::setting(const QString& key, std::optional<QString> fallback) {
    auto st = db_.prepare("SELECT value FROM settings WHERE key = ?");
    st.bind(1, utf8(key));
    if (!st.step()) return fallback;
    return qtext(st.text("value"));
}

void Store::set_settings(const std::vector<std::pair<QString, SettingValue>>& pairs) {
    sql::Transaction tx(db_);
    for (const auto& [key, value] : pairs) {
        if (value)
            db_.run("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", utf8(key), utf8(*value));
        else
            db_.run("DELETE FROM settings WHERE key = ?", utf8(key));
    }
    tx.commit();
}

bool Store::sync_enabled() { return has_device(db_); }

NoteRow Store::create(const QString& color) {
    if (!is_color(color)) throw InvalidValue("Invalid note colour");
    QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    sql::Transaction tx(db_);
    db_.run("INSERT INTO notes (id, color) VALUES (?, ?)", utf8(id), utf8(color));
    auto made = select_row(db_, id);
    tx.commit();
    return *made;
}

void Store::update(const QString& id, const Fields& fields) {
    // Check every name before any SQL is built from it.
    if (fields.empty()) throw InvalidValue("Invalid note fields");
    std::vector<const char*> names;
    for (const auto& [name, value] : fields) {
        const char* known = find_name(UPDATABLE, name);
        if (!known) throw InvalidValue("Invalid note fields");
        for (const char* seen : names)
            if (seen == known) throw InvalidValue("Invalid note fields");
        names.push_back(known);
    }

    sql::Transaction tx(db_);
    auto stored = select_row(db_, id);

    std::string set;
    bool has_html = false;
    bool changed = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const QString name = QLatin1String(names[i]);
        const QVariant& value = fields[i].second;
        if (!set.empty()) set += ", ";
        set += names[i];
        set += " = ?";
        if (name == QLatin1String("html")) has_html = true;
        if (stored && find_name(SYNCED, name)) {
            if (name == QLatin1String("html"))
                changed |= value.isNull() || value_text(value) != stored->html;
            else if (name == QLatin1String("color"))
                changed |= value.isNull() || value_text(value) != stored->color;
            else
                changed |= value.isNull() || value.toLongLong() != stored->pinned;
        }
    }
    if (has_html) set += ", modified = CURRENT_TIMESTAMP, conflict = 0";
    if (changed) set += ", dirty = dirty + 1";

    auto st = db_.prepare("UPDATE notes SET " + set + " WHERE id = ?");
    int index = 1;
    for (const auto& [name, value] : fields) bind_value(st, index++, value);
    st.bind(index, utf8(id));
    st.execute();
    tx.commit();
}

void Store::remove(const QString& id) {
    sql::Transaction tx(db_);
    if (has_device(db_) || keeps_sync_state(db_))
        db_.run(
            "UPDATE notes SET deleted = 1, html = '', opened = 0, conflict = 0, dirty = dirty + 1 "
            "WHERE id = ?",
            utf8(id));
    else
        db_.run("DELETE FROM notes WHERE id = ?", utf8(id));
    tx.commit();
}

}  // namespace qb
