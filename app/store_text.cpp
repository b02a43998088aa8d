// The plain text of every note, derived from its html once and kept in the notes database, so
// that listing and searching never parse html again.
//
// Table note_text holds, per note id, the text and a hash of the html it came from. Triggers
// delete a note's text in the same transaction as any write of its html, whoever writes it.
// A tool may still have dropped the triggers, or written with them switched off: every read of
// a text compares its hash with the html stored now and takes a text of other html for none.
// That check is made as each text is read, not for all of them at opening, so that a start
// does not read every note's html. The text is stored as UTF-16 so that it reads back exactly
// as Qt made it (lone surrogates and NUL characters included).

#include <algorithm>
#include <string_view>

#include "store.h"
#include "textsearch.h"

namespace qb {

namespace {

std::int64_t html_hash(std::string_view bytes) {
    // 64-bit FNV-1a: stable across builds and libraries, and cheap next to reading the html.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return static_cast<std::int64_t>(h);
}

// A kept text with its html's hash then and the html now.
constexpr const char* READ_TEXT =
    "SELECT t.seq, t.plain, t.html_hash, n.html FROM note_text t JOIN notes n ON n.id = t.id WHERE t.id = ?";
constexpr const char* INSERT_TEXT = "INSERT INTO note_text (id, html_hash, plain) VALUES (?, ?, ?)";

QString text_of(std::string_view utf16) {
    return QString(reinterpret_cast<const QChar*>(utf16.data()), static_cast<qsizetype>(utf16.size() / 2));
}

QString from_utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

void Store::prepare_texts() {
    db_.exec(
        "CREATE TABLE IF NOT EXISTS note_text ("
        "seq INTEGER PRIMARY KEY AUTOINCREMENT, "  // never reused: a seq names one text for good
        "id TEXT NOT NULL UNIQUE, "
        "html_hash INTEGER NOT NULL, "
        "plain BLOB NOT NULL)");
    db_.exec(
        "CREATE TRIGGER IF NOT EXISTS note_text_insert AFTER INSERT ON notes BEGIN "
        "DELETE FROM note_text WHERE id = new.id; END");
    db_.exec(
        "CREATE TRIGGER IF NOT EXISTS note_text_update AFTER UPDATE OF id, html ON notes BEGIN "
        "DELETE FROM note_text WHERE id = old.id OR id = new.id; END");
    db_.exec(
        "CREATE TRIGGER IF NOT EXISTS note_text_delete AFTER DELETE ON notes BEGIN "
        "DELETE FROM note_text WHERE id = old.id; END");
}

namespace {

// The columns of a listing row, as listed_note reads them; listing_of reads the same ones.
constexpr const char* LISTED_COLUMNS =
    "SELECT n.id, n.color, n.modified, n.conflict, t.seq, n.rowid FROM notes n LEFT JOIN note_text t ON t.id = n.id ";

ListedNote listed_note(sql::Statement& st) {
    ListedNote n;
    n.id = QString::fromStdString(st.text(0));
    n.color = QString::fromStdString(st.text(1));
    n.modified = QString::fromStdString(st.text(2));
    n.conflict = static_cast<int>(st.int64(3));
    n.text_seq = st.is_null(4) ? 0 : st.int64(4);
    n.rowid = st.int64(5);
    return n;
}

}  // namespace

namespace {

// Reads listing rows; a handful of colour names are shared, not made again for every note.
std::vector<ListedNote> listed_notes(sql::Statement& st) {
    std::vector<ListedNote> out;
    std::vector<std::pair<std::string, QString>> colors;
    while (st.step()) {
        ListedNote n;
        n.id = from_utf8(st.text_view(0));
        const std::string_view color = st.text_view(1);
        auto known = std::find_if(colors.begin(), colors.end(), [&](const auto& c) { return c.first == color; });
        if (known == colors.end()) known = colors.insert(colors.end(), {std::string(color), from_utf8(color)});
        n.color = known->second;
        n.modified = from_utf8(st.text_view(2));
        n.conflict = static_cast<int>(st.int64(3));
        n.text_seq = st.is_null(4) ? 0 : st.int64(4);
        n.rowid = st.int64(5);
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace

std::vector<ListedNote> Store::listing() { return listing_from(std::nullopt, SIZE_MAX); }

std::size_t Store::listed_count() {
    auto st = db_.prepare("SELECT count(*) FROM notes WHERE deleted = 0");
    st.step();
    return static_cast<std::size_t>(st.int64(0));
}

std::vector<ListedNote> Store::listing_from(const std::optional<ListPlace>& after, std::size_t limit) {
    const auto most = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
    // Both indexes cover what is read: no note's row (with its html) and no text is touched.
    if (!after) {
        auto st = db_.prepare(std::string(LISTED_COLUMNS) +
                              "WHERE n.deleted = 0 ORDER BY n.modified DESC, n.rowid DESC LIMIT ?");
        st.bind(1, most);
        return listed_notes(st);
    }
    // A range of the index on modified, in its order; of the notes of that very time only
    // those listed after the place.
    auto st = db_.prepare(std::string(LISTED_COLUMNS) +
                          "WHERE n.deleted = 0 AND n.modified <= ?1 AND NOT (n.modified = ?1 AND n.rowid >= ?2) "
                          "ORDER BY n.modified DESC, n.rowid DESC LIMIT ?3");
    st.bind(1, after->modified.toStdString()).bind(2, after->rowid).bind(3, most);
    return listed_notes(st);
}

std::vector<ListedNote> Store::listing_of(const QSet<QString>& ids) {
    std::vector<ListedNote> out;
    if (ids.isEmpty()) return out;
    // The ids as one JSON array: one statement and one bound value for any number of them.
    nlohmann::json list = nlohmann::json::array();
    for (const QString& id : ids) list.push_back(id.toStdString());
    // The ids drive the loop (CROSS JOIN keeps that order): each note is found by its id, not
    // by a scan of every listed note.
    auto st = db_.prepare(
        "SELECT n.id, n.color, n.modified, n.conflict, t.seq, n.rowid FROM json_each(?) AS j "
        "CROSS JOIN notes n ON n.id = j.value LEFT JOIN note_text t ON t.id = n.id "
        "WHERE n.deleted = 0 ORDER BY n.modified DESC, n.rowid DESC");
    st.bind(1, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    while (st.step()) out.push_back(listed_note(st));
    return out;
}

std::optional<DerivedText> Store::derived_text(const QString& id) {
    auto st = db_.prepare(READ_TEXT);
    st.bind(1, id.toStdString());
    if (!st.step() || html_hash(st.text_view(3)) != st.int64(2)) return std::nullopt;
    return DerivedText{st.int64(0), text_of(st.text_view(1))};
}

// Inside a write transaction: the text of the note at rowid, derived and stored when missing.
std::optional<DerivedText> Store::derive_row(std::int64_t rowid, QString* id_out) {
    auto read = db_.prepare(
        "SELECT n.id, n.html, t.seq, t.plain, t.html_hash FROM notes n LEFT JOIN note_text t ON t.id = n.id "
        "WHERE n.rowid = ?");
    read.bind(1, rowid);
    if (!read.step()) return std::nullopt;
    const std::string id = read.text(0);
    if (id_out) *id_out = QString::fromStdString(id);
    const std::string html = read.text(1);
    if (!read.is_null(2)) {
        if (html_hash(html) == read.int64(4)) return DerivedText{read.int64(2), text_of(read.text_view(3))};
        drop_text(read.int64(2));  // of other html, written around the triggers
    }
    DerivedText made{0, plain_text(QString::fromStdString(html))};
    auto insert = db_.prepare(INSERT_TEXT);
    made.seq = insert_text(insert, id, html, made.text);
    return made;
}

void Store::drop_text(std::int64_t seq) {
    auto drop = db_.prepare("DELETE FROM note_text WHERE seq = ?");
    drop.bind(1, seq);
    drop.execute();
}

std::int64_t Store::insert_text(sql::Statement& insert, const std::string& id, const std::string& html,
                                const QString& text) {
    // A zero-length blob, not NULL, for an empty text.
    static const char nothing = 0;
    const void* bytes = text.isEmpty() ? static_cast<const void*>(&nothing) : text.constData();
    insert.bind(1, id).bind(2, html_hash(html));
    insert.bind_blob(3, bytes, static_cast<std::size_t>(text.size()) * sizeof(QChar));
    insert.execute();
    insert.reset();
    return db_.last_insert_rowid();
}

std::optional<DerivedText> Store::derive_text(const QString& id) {
    // Under the write lock from the first read: no other connection can change the html
    // between reading it and storing its text.
    sql::Transaction tx(db_);
    auto find = db_.prepare("SELECT rowid FROM notes WHERE id = ?");
    find.bind(1, id.toStdString());
    if (!find.step()) return std::nullopt;
    auto made = derive_row(find.int64(0), nullptr);
    tx.commit();
    return made;
}

std::vector<DerivedNote> Store::derive_texts(int limit) {
    sql::Transaction tx(db_);
    std::vector<std::int64_t> rowids;
    {
        auto keys = db_.prepare(
            "SELECT n.rowid FROM notes n WHERE n.deleted = 0 AND NOT EXISTS "
            "(SELECT 1 FROM note_text t WHERE t.id = n.id) ORDER BY n.modified DESC, n.rowid DESC LIMIT ?");
        keys.bind(1, limit);
        while (keys.step()) rowids.push_back(keys.int64(0));
    }
    std::vector<DerivedNote> made;
    for (auto rowid : rowids) {
        QString id;
        if (auto text = derive_row(rowid, &id)) made.push_back({std::move(id), std::move(*text)});
    }
    tx.commit();
    return made;
}

std::vector<DerivedNote> Store::derive_texts(const std::vector<QString>& ids) {
    sql::Transaction tx(db_);
    std::vector<DerivedNote> made;
    auto find = db_.prepare("SELECT rowid FROM notes WHERE id = ? AND deleted = 0");
    for (const QString& id : ids) {
        find.bind(1, id.toStdString());
        if (find.step())
            if (auto text = derive_row(find.int64(0), nullptr)) made.push_back({id, std::move(*text)});
        find.reset();
    }
    tx.commit();
    return made;
}

std::vector<DerivedNote> Store::derived_texts(const std::vector<QString>& ids) {
    std::vector<DerivedNote> out;
    out.reserve(ids.size());
    sql::Transaction tx(db_, sql::Transaction::Mode::Deferred);  // one snapshot for the whole read
    auto st = db_.prepare(READ_TEXT);
    for (const QString& id : ids) {
        st.bind(1, id.toStdString());
        if (st.step() && html_hash(st.text_view(3)) == st.int64(2))
            out.push_back({id, DerivedText{st.int64(0), text_of(st.text_view(1))}});
        st.reset();
    }
    tx.commit();
    return out;
}

std::vector<NoteHtml> Store::html_to_derive(const std::vector<QString>& ids) {
    std::vector<NoteHtml> out;
    out.reserve(ids.size());
    sql::Transaction tx(db_, sql::Transaction::Mode::Deferred);
    auto st = db_.prepare(
        "SELECT n.html, t.html_hash FROM notes n LEFT JOIN note_text t ON t.id = n.id WHERE n.id = ? AND n.deleted = 0");
    for (const QString& id : ids) {
        st.bind(1, id.toStdString());
        // A text of other html counts as none.
        if (st.step() && (st.is_null(1) || html_hash(st.text_view(0)) != st.int64(1))) out.push_back({id, st.text(0)});
        st.reset();
    }
    tx.commit();
    return out;
}

std::vector<DerivedNote> Store::keep_texts(std::vector<TextMade> made) {
    std::vector<DerivedNote> kept;
    kept.reserve(made.size());
    // A text is made again from its html whenever it is missing: a commit of texts lost with
    // the power costs nothing but that, so these commits do not wait for the disk (the
    // database stays whole either way in write-ahead mode). Nor do they checkpoint, as long
    // as checkpoint() elsewhere keeps the log short: a checkpoint syncs the disk twice, 5-50 ms
    // each here, on the thread that commits. Past 2000 pages (8 MB) they do, so that the log
    // stays bounded whatever happens to those checkpoints.
    struct Keeping {
        sql::Database& db;
        std::int64_t synchronous = 2;
        explicit Keeping(sql::Database& d) : db(d) {
            auto st = db.prepare("PRAGMA synchronous");
            if (st.step()) synchronous = st.int64(0);
            db.exec("PRAGMA synchronous=NORMAL");
            db.exec("PRAGMA wal_autocheckpoint=2000");
        }
        ~Keeping() {
            try {
                db.exec("PRAGMA synchronous=" + std::to_string(synchronous));
                db.exec("PRAGMA wal_autocheckpoint=" + std::to_string(CHECKPOINT_PAGES));
            } catch (const sql::DatabaseError&) {
            }
        }
    } keeping(db_);
    // Under the write lock from the first read: the html compared is the html the text is
    // kept beside, whichever connection writes next.
    sql::Transaction tx(db_);
    auto insert = db_.prepare(INSERT_TEXT);
    auto read = db_.prepare(
        "SELECT n.html, t.seq, t.plain, t.html_hash FROM notes n LEFT JOIN note_text t ON t.id = n.id "
        "WHERE n.id = ? AND n.deleted = 0");
    for (TextMade& m : made) {
        const std::string id = m.id.toStdString();
        read.bind(1, id);
        if (read.step()) {
            bool has_text = !read.is_null(1);
            if (has_text && html_hash(read.text_view(0)) != read.int64(3)) {
                drop_text(read.int64(1));  // of other html, written around the triggers
                has_text = false;
            }
            if (has_text) {
                kept.push_back({m.id, DerivedText{read.int64(1), text_of(read.text_view(2))}});
            } else if (read.text_view(0) == m.html) {
                read.reset();
                const std::int64_t seq = insert_text(insert, id, m.html, m.text);
                kept.push_back({std::move(m.id), DerivedText{seq, std::move(m.text)}});
                continue;
            }
        }
        read.reset();
    }
    tx.commit();
    return kept;
}

void Store::checkpoint(const QString& path) noexcept {
    try {
        sql::Database db(path.toStdString(), false);
        db.busy_timeout(1000);
        db.exec("PRAGMA wal_checkpoint(PASSIVE)");
    } catch (...) {
        // Left for the next checkpoint, or the next commit's own.
    }
}

}  // namespace qb
