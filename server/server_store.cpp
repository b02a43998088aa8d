#include "server_store.h"

#include <stdexcept>
#include <system_error>

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "private_files.h"
#include "protocol.h"
#include "random.h"
#include "sha256.h"

namespace qb::server {

namespace {

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS notes (
    id TEXT PRIMARY KEY,
    html TEXT NOT NULL,
    color TEXT NOT NULL,
    pinned INTEGER NOT NULL,
    modified TEXT NOT NULL,
    deleted INTEGER NOT NULL,
    rev INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS notes_rev ON notes(rev);
CREATE TABLE IF NOT EXISTS devices (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    key_hash TEXT NOT NULL,
    created TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_seen TEXT
);
CREATE TABLE IF NOT EXISTS codes (
    code_hash TEXT PRIMARY KEY,
    expires REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

constexpr const char* NOTE_COLUMNS = "id, html, color, pinned, modified, deleted, rev";
// Reading connections kept open for the next sync; more are opened while many read at once.
constexpr std::size_t IDLE_READERS = 4;

// Makes the data folder. The library's own message ("cannot create directories: Invalid
// argument []") names nothing the user can act on; a lack of permission stays a system_error,
// which the command line reports with its own lines.
void make_folder(const std::filesystem::path& folder) {
    if (folder.empty())
        throw std::runtime_error("The data folder is an empty path: name a folder with --data, or leave --data out "
                                 "to use the default one.");
    try {
        make_private_folders(folder);  // it holds every synced note: its owner's alone
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted) throw;
        throw std::runtime_error("Cannot create the data folder " + folder.string() + " (" + e.code().message() +
                                 "). Name a folder that can be made there, with --data or QUILLBOX_SERVER_DATA.");
    }
}

sql::Database open_database(const std::filesystem::path& folder) {
    make_folder(folder);
    try {
        create_private_file(folder / DATABASE_FILE);  // a new database is its owner's alone
    } catch (const std::filesystem::filesystem_error&) {
        // SQLite reports what is wrong with the file as it opens it.
    }
    sql::Database db((folder / DATABASE_FILE).string());
    // The timeout first, so that switching to WAL waits for another process too.
    db.busy_timeout(10000);
    db.exec("PRAGMA journal_mode=WAL");
    // An accepted change must be on disk before its answer leaves.
    db.exec("PRAGMA synchronous=FULL");
    db.exec(SCHEMA);
    return db;
}

// The database's identity, made at its first open. Two processes opening a new database at
// once agree: only the first insert counts.
std::string identity_of(sql::Database& db) {
    db.run("INSERT OR IGNORE INTO meta (key, value) VALUES ('database_id', ?)", new_uuid());
    auto st = db.prepare("SELECT value FROM meta WHERE key = 'database_id'");
    if (!st.step()) throw sql::DatabaseError("the database has no identity", SQLITE_ERROR);
    return st.text(0);
}

// A row selected as NOTE_COLUMNS: the columns stand in the order of the note's members.
NoteView view_note(const sql::Statement& st) {
    NoteView note;
    int column = 0;
    wire::for_each_member(note, [&](std::string_view, auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
            value = st.text_view(column);
        } else {
            value = static_cast<T>(st.int64(column));
        }
        ++column;
    });
    return note;
}

std::int64_t parse_count(const std::string& text) {
    std::int64_t value = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value < 0) return 0;
    return value;
}

}  // namespace

double system_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

ServerStore::ServerStore(const std::filesystem::path& folder, Clock clock)
    : clock_(std::move(clock)), file_(folder / DATABASE_FILE), db_(open_database(folder)),
      database_id_(identity_of(db_)) {}

void ServerStore::close() {
    {
        std::lock_guard guard(readers_lock_);
        idle_readers_.clear();
        closed_ = true;
    }
    std::lock_guard guard(lock_);
    db_.close();
}

std::unique_ptr<sql::Database> ServerStore::take_reader() {
    {
        std::lock_guard guard(readers_lock_);
        if (closed_) throw sql::DatabaseError(sqlite3_errstr(SQLITE_MISUSE), SQLITE_MISUSE);
        if (!idle_readers_.empty()) {
            auto reader = std::move(idle_readers_.back());
            idle_readers_.pop_back();
            return reader;
        }
    }
    auto reader = std::make_unique<sql::Database>(file_.string(), false);
    reader->busy_timeout(10000);
    reader->exec("PRAGMA query_only=1");
    return reader;
}

void ServerStore::give_back(std::unique_ptr<sql::Database> reader) {
    std::lock_guard guard(readers_lock_);
    if (idle_readers_.size() < IDLE_READERS) idle_readers_.push_back(std::move(reader));
}

std::string ServerStore::new_code() {
    std::string code = six_digit_code();
    std::lock_guard guard(lock_);
    sql::Transaction tx(db_);
    db_.run("DELETE FROM codes WHERE expires < ?", clock_());
    db_.run("INSERT OR REPLACE INTO codes (code_hash, expires) VALUES (?, ?)", sha256_hex(code),
            clock_() + CODE_LIFETIME);
    db_.run("INSERT OR REPLACE INTO meta (key, value) VALUES ('failures', '0')");
    tx.commit();
    return code;
}

std::optional<Pairing> ServerStore::pair(std::string_view code, std::string_view name) {
    std::lock_guard guard(lock_);
    sql::Transaction tx(db_);
    // Expired codes go first, so a code still counts at its exact expiry instant.
    db_.run("DELETE FROM codes WHERE expires < ?", clock_());
    if (db_.run("DELETE FROM codes WHERE code_hash = ?", sha256_hex(code)) == 0) {
        std::int64_t failures = 0;
        {
            auto st = db_.prepare("SELECT value FROM meta WHERE key = 'failures'");
            if (st.step()) failures = parse_count(st.text(0));
        }
        if (failures < std::numeric_limits<std::int64_t>::max()) ++failures;
        db_.run("INSERT OR REPLACE INTO meta (key, value) VALUES ('failures', ?)",
                std::to_string(failures));
        if (failures >= CODE_FAILURES) db_.run("DELETE FROM codes");
        tx.commit();
        return std::nullopt;
    }
    Pairing pairing{new_uuid(), base64url(random_bytes(32))};
    std::string stored_name = first_chars(name, NAME_LIMIT);
    if (stored_name.empty()) stored_name = "Computer";
    db_.run("INSERT INTO devices (id, name, key_hash) VALUES (?, ?, ?)", pairing.device_id,
            stored_name, sha256_hex(pairing.device_key));
    tx.commit();
    return pairing;
}

bool ServerStore::check(std::string_view device_id, std::string_view device_key) {
    std::lock_guard guard(lock_);
    sql::Transaction tx(db_);
    std::string stored;
    {
        auto st = db_.prepare("SELECT key_hash FROM devices WHERE id = ?");
        st.bind(1, device_id);
        if (!st.step()) return false;
        stored = st.text(0);
    }
    const std::string given = sha256_hex(device_key);
    // Digests of equal length, compared in time that does not depend on where they differ.
    if (stored.size() != given.size() || CRYPTO_memcmp(stored.data(), given.data(), given.size()) != 0) {
        return false;
    }
    db_.run("UPDATE devices SET last_seen = CURRENT_TIMESTAMP WHERE id = ?", device_id);
    tx.commit();
    return true;
}

std::vector<DeviceRecord> ServerStore::devices() {
    // Its one caller has the store to itself, but the connection allows one user at a time,
    // and the lock costs nothing.
    std::lock_guard guard(lock_);
    std::vector<DeviceRecord> out;
    auto st = db_.prepare("SELECT id, name, created, last_seen FROM devices ORDER BY created, rowid");
    while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2), st.optional_text(3)});
    return out;
}

int ServerStore::revoke(std::string_view which) {
    std::lock_guard guard(lock_);
    sql::Transaction tx(db_);
    int removed = db_.run("DELETE FROM devices WHERE id = ? OR name = ?", which, which);
    tx.commit();
    return removed;
}

struct SyncReader::Impl {
    ServerStore* store = nullptr;
    std::unique_ptr<sql::Database> db;
    std::optional<sql::Transaction> tx;  // the read transaction that fixes what is seen
    std::int64_t since = 0;
    std::int64_t below = 0;  // the highest revision read: none of this sync's own, see sync_reader
    std::unordered_set<std::string> accepted;
    std::optional<sql::Statement> newer;  // rows above since and up to below, in revision order
    std::optional<sql::Statement> by_id;
    bool newer_done = false;
    std::size_t conflict_at = 0;
    std::unordered_set<std::string> conflicts_seen;

    // Statements first, then the transaction, before the connection goes anywhere.
    void finish() {
        newer.reset();
        by_id.reset();
        tx.reset();
    }
    ~Impl() { finish(); }
};

SyncReader::SyncReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SyncReader::~SyncReader() {
    if (!impl_ || !impl_->db) return;
    impl_->finish();
    impl_->store->give_back(std::move(impl_->db));
}

bool SyncReader::next(NoteView& note) {
    Impl& r = *impl_;
    while (!r.newer_done) {
        if (!r.newer->step()) {
            r.newer_done = true;
            break;
        }
        // An accepted change is answered in accepted, not sent back.
        if (!r.accepted.empty() && r.accepted.count(std::string(r.newer->text_view(0)))) continue;
        note = view_note(*r.newer);
        return true;
    }
    // Then the server's version of every refused note not sent already.
    while (r.conflict_at < conflicts_.size()) {
        const std::string& id = conflicts_[r.conflict_at++];
        if (!r.conflicts_seen.insert(id).second) continue;
        r.by_id->reset();
        r.by_id->bind(1, id);
        if (!r.by_id->step()) continue;
        const bool sent_as_newer = r.by_id->int64(6) > r.since && !r.accepted.count(id);
        if (sent_as_newer) continue;
        note = view_note(*r.by_id);
        return true;
    }
    return false;
}

void SyncReader::restart() {
    Impl& r = *impl_;
    r.newer->reset();
    r.newer->bind(1, r.since).bind(2, r.below);
    r.by_id->reset();
    r.newer_done = false;
    r.conflict_at = 0;
    r.conflicts_seen.clear();
}

std::unique_ptr<SyncReader> ServerStore::sync_reader(std::int64_t since, const std::vector<ChangeRecord>& changes) {
    auto impl = std::make_unique<SyncReader::Impl>();
    impl->store = this;
    impl->since = since;
    // Taken before the lock: opening a connection is slow next to a sync.
    impl->db = take_reader();
    std::int64_t rev = 0;
    // Revisions at or below this one were there before the sync wrote: everything above it in
    // what the reader sees is this sync's own writing, answered in accepted.
    std::int64_t before_writing = std::numeric_limits<std::int64_t>::max();
    std::vector<std::pair<std::string, std::int64_t>> accepted;
    std::vector<std::string> conflicts;

    // The read transaction begins with its first read; from then on it sees the database
    // as it was at that moment.
    auto begin_reading = [&] {
        impl->tx.emplace(*impl->db, sql::Transaction::Mode::Deferred);
        auto st = impl->db->prepare("SELECT coalesce(max(rev), 0) FROM notes");
        return st.step() ? st.int64(0) : 0;
    };

    if (changes.empty()) {
        // Nothing to write: no lock, so that downloads run side by side.
        rev = begin_reading();
    } else {
        std::lock_guard guard(lock_);
        sql::Transaction tx(db_);
        {
            auto st = db_.prepare("SELECT coalesce(max(rev), 0) FROM notes");
            if (st.step()) rev = st.int64(0);
        }
        before_writing = rev;
        std::unordered_map<std::string, std::size_t> accepted_at;  // id -> index in accepted
        auto find = db_.prepare("SELECT rev FROM notes WHERE id = ?");
        auto write = db_.prepare("INSERT OR REPLACE INTO notes VALUES (?, ?, ?, ?, ?, ?, ?)");
        for (const ChangeRecord& change : changes) {
            find.reset();
            find.bind(1, change.id);
            const bool stored = find.step();
            const bool conflict = stored && find.int64(0) != change.base_rev;
            find.reset();
            if (conflict) {
                conflicts.push_back(change.id);
                continue;
            }
            ++rev;
            write.reset();
            write.bind(1, change.id);
            // A tombstone keeps no text, whatever the change carried.
            write.bind(2, change.deleted ? std::string_view("") : std::string_view(change.html));
            write.bind(3, change.color);
            write.bind(4, change.pinned ? 1 : 0);
            write.bind(5, change.modified);
            write.bind(6, change.deleted ? 1 : 0);
            write.bind(7, rev);
            write.execute();
            auto [it, fresh] = accepted_at.try_emplace(change.id, accepted.size());
            if (fresh) {
                accepted.emplace_back(change.id, rev);
            } else {
                accepted[it->second].second = rev;  // keeps its first place
            }
        }
        tx.commit();
        // Still under the lock, so that no other sync of this process writes in between:
        // the answer's notes are those of the database this sync left.
        begin_reading();
    }

    for (const auto& [id, r] : accepted) impl->accepted.insert(id);
    // The reading began under the lock right after the commit, so it sees no other writer's
    // revisions above before_writing: bounding the rows there spares reading every accepted
    // note back (a first upload's whole body, once to size the answer and once to write it).
    impl->newer.emplace(*impl->db,
                        std::string("SELECT ") + NOTE_COLUMNS + " FROM notes WHERE rev > ? AND rev <= ? ORDER BY rev");
    impl->below = before_writing;
    impl->newer->bind(1, since).bind(2, before_writing);
    impl->by_id.emplace(*impl->db, std::string("SELECT ") + NOTE_COLUMNS + " FROM notes WHERE id = ?");

    std::unique_ptr<SyncReader> reader(new SyncReader(std::move(impl)));
    reader->rev_ = rev;
    reader->database_id_ = database_id_;
    reader->accepted_ = std::move(accepted);
    reader->conflicts_ = std::move(conflicts);
    return reader;
}

SyncAnswer ServerStore::sync(std::int64_t since, const std::vector<ChangeRecord>& changes) {
    auto reader = sync_reader(since, changes);
    SyncAnswer answer;
    answer.rev = reader->rev();
    answer.database_id = reader->database_id();
    answer.accepted = reader->accepted();
    answer.conflicts = reader->conflicts();
    NoteView v;
    while (reader->next(v)) {
        answer.notes.push_back(wire::copy_of(v));
    }
    return answer;
}

}  // namespace qb::server
