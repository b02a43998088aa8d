// The plain text of every note, derived from its html once and kept in the notes database, so
// that listing and searching never parse html again.
//
// Table note_text holds, per note id, the text and a hash of the html it came from. Triggers
// delete a note's text in the same transaction as any write of its html, whoever writes it,
// so a text that is present belongs to the html stored now. Opening also compares every
// stored hash with the html (a tool may have dropped the triggers, or written with them off),
// and the text is stored as UTF-16 so that it reads back exactly as Qt made it (lone
// surrogates and NUL characters included).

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

QString text_of(const std::string& utf16) {
    return QString(reinterpret_cast<const QChar*>(utf16.data()), static_cast<qsizetype>(utf16.size() / 2));
}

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

    sql::Transaction tx(db_);
    std::vector<std::int64_t> stale;
    {
        auto st = db_.prepare(
            "SELECT t.seq, t.html_hash, n.html IS NULL, n.html FROM note_text t LEFT JOIN notes n ON n.id = t.id");
        while (st.step())
            if (st.int64(2) != 0 || html_hash(st.text(3)) != st.int64(1)) stale.push_back(st.int64(0));
    }
    if (!stale.empty()) {
        auto drop = db_.prepare("DELETE FROM note_text WHERE seq = ?");
        for (auto seq : stale) {
            drop.bind(1, seq);
            drop.execute();
            drop.reset();
        }
    }
    tx.commit();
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

std::vector<ListedNote> Store::listing() {
    std::vector<ListedNote> out;
    auto st = db_.prepare(std::string(LISTED_COLUMNS) + "WHERE n.deleted = 0 ORDER BY n.modified DESC, n.rowid DESC");
    while (st.step()) out.push_back(listed_note(st));
    return out;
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
    auto st = db_.prepare("SELECT seq, plain FROM note_text WHERE id = ?");
    st.bind(1, id.toStdString());
    if (!st.step()) return std::nullopt;
    return DerivedText{st.int64(0), text_of(st.text(1))};
}

// Inside a write transaction: the text of the note at rowid, derived and stored when missing.
std::optional<DerivedText> Store::derive_row(std::int64_t rowid, QString* id_out) {
    auto read = db_.prepare(
        "SELECT n.id, n.html, t.seq, t.plain FROM notes n LEFT JOIN note_text t ON t.id = n.id WHERE n.rowid = ?");
    read.bind(1, rowid);
    if (!read.step()) return std::nullopt;
    const std::string id = read.text(0);
    if (id_out) *id_out = QString::fromStdString(id);
    if (!read.is_null(2)) return DerivedText{read.int64(2), text_of(read.text(3))};
    const std::string html = read.text(1);
    DerivedText made{0, plain_text(QString::fromStdString(html))};
    // A zero-length blob, not NULL, for an empty text.
    static const char nothing = 0;
    const void* bytes = made.text.isEmpty() ? static_cast<const void*>(&nothing) : made.text.constData();
    auto insert = db_.prepare("INSERT INTO note_text (id, html_hash, plain) VALUES (?, ?, ?)");
    insert.bind(1, id).bind(2, html_hash(html));
    insert.bind_blob(3, bytes, static_cast<std::size_t>(made.text.size()) * sizeof(QChar));
    insert.execute();
    made.seq = db_.last_insert_rowid();
    return made;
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

}  // namespace qb
