#pragma once
// The sync server's persistent state in server.sqlite3: the revision log of notes, the
// paired devices, the outstanding pairing codes and the count of wrong pairing attempts.
// One connection, shared by every thread of the process and serialised by one mutex held
// for each whole operation; each operation is one transaction. Codes and device keys are
// kept only as SHA-256 digests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlite.h"
#include "sync_wire.h"

namespace qb::server {

inline constexpr int CODE_FAILURES = 5;       // wrong attempts that wipe every outstanding code
inline constexpr std::size_t NAME_LIMIT = 80;  // characters of a device name that are kept
inline constexpr std::string_view DATABASE_FILE = "server.sqlite3";

// Seconds since the Unix epoch (UTC), with fraction. Tests hand in their own.
using Clock = std::function<double()>;
double system_clock_now();

// The note records and the sync answer of the wire. A change reaches the store already
// checked by the request handler; a NoteView is a note read without a copy, valid until
// its reader moves on.
using wire::ChangeRecord;
using wire::NoteView;
using wire::ServerNote;
using wire::SyncAnswer;

class ServerStore;

// A sync carried out, whose notes are read when they are wanted: rev, accepted and conflicts
// are known at once, and the notes come from a read transaction that sees the database
// exactly as this sync left it, however long the reading takes and whatever is written
// meanwhile. It holds one reading connection of the store until it is destroyed.
class SyncReader {
public:
    ~SyncReader();
    SyncReader(const SyncReader&) = delete;
    SyncReader& operator=(const SyncReader&) = delete;

    std::int64_t rev() const { return rev_; }
    const std::string& database_id() const { return database_id_; }
    const std::vector<std::pair<std::string, std::int64_t>>& accepted() const { return accepted_; }
    const std::vector<std::string>& conflicts() const { return conflicts_; }

    // The next note of the answer, in answer order; false after the last. The view is valid
    // until the next call.
    bool next(NoteView& note);
    // Starts the notes again from the first; every pass reads the same notes.
    void restart();

private:
    friend class ServerStore;
    struct Impl;
    explicit SyncReader(std::unique_ptr<Impl> impl);

    std::int64_t rev_ = 0;
    std::string database_id_;
    std::vector<std::pair<std::string, std::int64_t>> accepted_;
    std::vector<std::string> conflicts_;
    std::unique_ptr<Impl> impl_;
};

struct DeviceRecord {
    std::string id;
    std::string name;
    std::string created;
    std::optional<std::string> last_seen;
};

struct Pairing {
    std::string device_id;
    std::string device_key;  // leaves the server only in the /pair answer
};

class ServerStore {
public:
    // Opens (creating the folder, file and tables as needed) folder/server.sqlite3.
    explicit ServerStore(const std::filesystem::path& folder, Clock clock = system_clock_now);
    ServerStore(const ServerStore&) = delete;
    ServerStore& operator=(const ServerStore&) = delete;

    void close();

    // The database's identity: a random id made when the database is first opened and kept in
    // meta under "database_id". A copy of the file keeps it; a new database gets another.
    const std::string& database_id() const { return database_id_; }

    // A new six-digit pairing code, valid for CODE_LIFETIME seconds; resets the failure count.
    std::string new_code();
    // Uses up the code and makes a device; nothing for a wrong, used or expired code.
    std::optional<Pairing> pair(std::string_view code, std::string_view name);
    // True for valid credentials, which also stamps the device's last_seen.
    bool check(std::string_view device_id, std::string_view device_key);
    // Every device, oldest pairing first.
    std::vector<DeviceRecord> devices();
    // Removes every device whose id or name equals which; the number removed.
    int revoke(std::string_view which);
    // The merge rule: accepts each change made on the newest version, refuses the others
    // as conflicts, and answers what the caller has to take in.
    SyncAnswer sync(std::int64_t since, const std::vector<ChangeRecord>& changes);
    // The same sync, with the notes of its answer left in the database until they are read.
    // Syncs without changes take no lock: they read side by side.
    std::unique_ptr<SyncReader> sync_reader(std::int64_t since, const std::vector<ChangeRecord>& changes);

private:
    friend class SyncReader;
    std::unique_ptr<sql::Database> take_reader();
    void give_back(std::unique_ptr<sql::Database> reader);

    Clock clock_;
    std::filesystem::path file_;
    std::mutex lock_;
    sql::Database db_;
    std::string database_id_;
    // Connections that only read, each used by one SyncReader at a time; kept for reuse.
    std::mutex readers_lock_;
    std::vector<std::unique_ptr<sql::Database>> idle_readers_;
    bool closed_ = false;
};

}  // namespace qb::server
