#pragma once
// The notes database: the only way into notes.sqlite3.

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sqlite.h"
#include "sync_wire.h"

namespace qb {

// A bad argument or a bad file: the text is shown to the user as it is.
class InvalidValue : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An operating-system failure (a file that cannot be read or written): the system's text.
class OsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using DatabaseError = sql::DatabaseError;

using wire::Color;
// The palette, in menu order; the first is the default.
using wire::COLORS;
using wire::DEFAULT_COLOR;
// The hex value of a colour name; a name outside the palette gets Yellow's.
QString color_hex(const QString& name);
bool is_color(const QString& name);

// One note as stored: a copy, changing it changes nothing in the database.
struct NoteRow {
    QString id;
    QString html;
    QString color = DEFAULT_COLOR;
    std::optional<QString> geometry;
    int opened = 1;
    int pinned = 0;
    QString modified;
    std::int64_t rev = 0;
    std::int64_t dirty = 1;
    int deleted = 0;
    int conflict = 0;
};

// A note as the notes list shows it, read without its html.
struct ListedNote {
    QString id;
    QString color;
    QString modified;
    int conflict = 0;
    // Names the stored plain text of the note's current html (see derived_text); 0 while the
    // text has not been derived since the html was last written.
    std::int64_t text_seq = 0;
    // Orders notes of one modified time, as the list does: the later inserted first.
    std::int64_t rowid = 0;
};

// A note's plain text as Qt's rich-text document reads it from the html, and the number
// that names this stored text: a new write of the html gives a new number.
struct DerivedText {
    std::int64_t seq = 0;
    QString text;
};

// A note's id and the text just derived for it.
struct DerivedNote {
    QString id;
    DerivedText text;
};

// A note's html as stored, read for deriving its text away from the store's thread.
struct NoteHtml {
    QString id;
    std::string html;
};

// A text derived elsewhere, with the html it was derived from.
struct TextMade {
    QString id;
    std::string html;
    QString text;
};

// The server database a pairing reached, when its server tells its identity: the identity
// and the revision the database stood at.
struct ServerDatabase {
    QString id;
    std::int64_t rev = 0;
};

// Field values for update(): names from html, color, opened, pinned, geometry.
// A null QVariant stores NULL (geometry only makes sense so).
using Fields = std::vector<std::pair<QString, QVariant>>;

// Setting values for set_settings(): nothing deletes the key.
using SettingValue = std::optional<QString>;

// A sync answer taken in a slice at a time by Store::apply_slice: the answer, read whole
// before anything of it is written, and how far it has been applied.
class SyncApply {
public:
    // Raises InvalidValue for an answer that cannot be read; nothing is written then.
    SyncApply(std::map<QString, std::int64_t> marks, std::shared_ptr<const nlohmann::json> answer);
    // Every accepted id and every note applied, and with the last of them the revision.
    bool done() const { return done_; }
    // Notes rebased onto the server's revision so far (see Store::outgoing).
    const QSet<QString>& rebased() const { return rebased_; }

private:
    friend class Store;
    std::map<QString, std::int64_t> marks_;
    std::shared_ptr<const nlohmann::json> json_;  // what answer_ views
    wire::SyncAnswerView answer_;
    std::set<std::string_view> conflicts_;
    std::size_t accepted_at_ = 0;
    std::size_t note_at_ = 0;
    bool done_ = false;
    QSet<QString> rebased_;
};

class Store {
public:
    explicit Store(const QString& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const QString& path() const { return path_; }

    std::vector<NoteRow> rows();
    // The rows of rows() whose opened flag is 1, in the same order.
    std::vector<NoteRow> opened_rows();
    std::optional<NoteRow> row(const QString& id);
    std::optional<QString> setting(const QString& key, std::optional<QString> fallback = std::nullopt);
    void set_settings(const std::vector<std::pair<QString, SettingValue>>& pairs);
    bool sync_enabled();

    NoteRow create(const QString& color = DEFAULT_COLOR);
    void update(const QString& id, const Fields& fields);
    void remove(const QString& id);  // `delete` of the notes database; a keyword in C++

    // Sync bookkeeping. apply_sync reads the whole answer before writing anything; an
    // answer it cannot read raises InvalidValue "The sync server sent an answer Quillbox
    // does not understand." and, like a database error, leaves the database as it was.
    //
    // outgoing also remembers a digest of each record it collects (up to SENT_KEPT per note,
    // until the note's revision is next set), so that apply_sync can tell this computer's own
    // write, committed by the server but never answered, from another computer's: such a
    // refused note is rebased onto the server's revision (its id lands in rebased) and its
    // change goes out again, with no conflict copy.
    struct Outgoing {
        std::vector<wire::ChangeRecord> changes;
        std::map<QString, std::int64_t> marks;
    };
    // Every collection adds one while a change waits: a day of them a minute apart, so that
    // the syncs of a laptop that went offline after a lost answer, none of which reached the
    // server, do not push out the write the server did take (65 bytes each at most).
    static constexpr int SENT_KEPT = 1440;
    Outgoing outgoing();
    // The same for at most limit notes after rowid `after`, in rowid order, in one transaction;
    // `after` moves to the last one collected. Fewer than limit: none is left after them.
    Outgoing outgoing(std::int64_t& after, std::size_t limit);
    QSet<QString> apply_sync(const std::map<QString, std::int64_t>& marks, const nlohmann::json& answer,
                             QSet<QString>* rebased = nullptr);
    // The same for an answer already read.
    QSet<QString> apply_sync(const std::map<QString, std::int64_t>& marks, const wire::SyncAnswerView& answer,
                             QSet<QString>* rebased = nullptr);
    // The same in slices: up to limit more entries of the answer (accepted ids first, then
    // notes, in its order), in a transaction of their own; the slice that applies the last
    // entry also stores last_rev. Until then the next sync asks from the old revision again,
    // which takes in what earlier slices took in as no change. Returns the ids changed by
    // this slice; listed gets the ids of the answer's notes it went through.
    QSet<QString> apply_slice(SyncApply& apply, std::size_t limit, QSet<QString>* listed = nullptr);
    // The port is stored as given: a port typed with leading zeros is kept so. With the
    // database this computer left (same identity, revision not lower), every note keeps its
    // revision, changes and deletions; otherwise every note is marked to go out as new.
    // also: further settings written in the same transaction as the connection's (or its
    // removal), so that the two never part.
    void start_sync(const QString& host, const QString& port, const QString& fingerprint, const QString& device,
                    const QString& key, const std::optional<ServerDatabase>& database = std::nullopt,
                    const std::vector<std::pair<QString, SettingValue>>& also = {});
    void start_sync(const QString& host, int port, const QString& fingerprint, const QString& device,
                    const QString& key, const std::optional<ServerDatabase>& database = std::nullopt);
    // When the server database's identity is known, its revision, the unsent deletions and
    // what was sent are kept for pairing with it again.
    void stop_sync(const std::vector<std::pair<QString, SettingValue>>& also = {});

    // Plain text of every note, derived from its html and kept beside it: a write of html by
    // any connection (this one, an older Quillbox, another tool) removes the derived text in
    // the same transaction, and a text whose html has changed since (written around the
    // triggers) is never read back. A listing may still name such a text.
    // Not tombstones, in list order (as rows()).
    std::vector<ListedNote> listing();
    // The same a part at a time: at most limit rows, from the top or after a place in it.
    struct ListPlace {
        QString modified;
        std::int64_t rowid = 0;
    };
    std::vector<ListedNote> listing_from(const std::optional<ListPlace>& after, std::size_t limit);
    // How many rows listing() gives, from an index alone.
    std::size_t listed_count();
    // The listing's rows of just these notes, in list order; a note that is deleted or not in
    // the table has none. One statement, however many ids.
    std::vector<ListedNote> listing_of(const QSet<QString>& ids);
    // A note's stored text and the seq that names it; nothing while it is not derived.
    std::optional<DerivedText> derived_text(const QString& id);
    // A note's text, derived and stored now when missing; nothing for a note not in the table.
    std::optional<DerivedText> derive_text(const QString& id);
    // Derives and stores the texts of up to limit listed notes that have none, newest first;
    // returns them (empty: every listed note has its text).
    std::vector<DerivedNote> derive_texts(int limit);
    // The same for the given notes, in one transaction; notes that are gone or are tombstones
    // are left out.
    std::vector<DerivedNote> derive_texts(const std::vector<QString>& ids);
    // The stored texts of the given notes that have one, in one read.
    std::vector<DerivedNote> derived_texts(const std::vector<QString>& ids);
    // The html of the given notes that are listed and have no text yet, for deriving elsewhere.
    std::vector<NoteHtml> html_to_derive(const std::vector<QString>& ids);
    // Keeps texts derived elsewhere, in one transaction: a text is kept only while its note's
    // html is still exactly the one it came from (a save in between makes it stale) and the
    // note has no text yet. Returns the texts now kept for those notes (one already kept
    // instead is returned as it is). Its commit copies nothing from the write-ahead log into
    // the database unless the log has grown past 8 MB: checkpoint() does, elsewhere.
    std::vector<DerivedNote> keep_texts(std::vector<TextMade> made);
    // Copies what the write-ahead log of the database at path holds into the database file,
    // through a connection of its own, as far as no reader needs the log: for a worker thread,
    // so that the disk's syncs of a checkpoint never stop the thread that uses the store. A
    // failure is left for the next checkpoint; never throws.
    static void checkpoint(const QString& path) noexcept;

    // Backup file.
    void backup(const QString& file);
    QSet<QString> restore(const QString& file);

    void close();
    sql::Database& database() { return db_; }

private:
    // Pages of write-ahead log at which the store's commits checkpoint (see the constructor).
    static constexpr int CHECKPOINT_PAGES = 200;
    void prepare_texts();
    struct Applying;
    void apply_part(Applying& a, std::size_t accepted_end, std::size_t notes_end);
    std::vector<NoteRow> rows_where(const char* condition);
    std::optional<DerivedText> derive_row(std::int64_t rowid, QString* id);
    void drop_text(std::int64_t seq);
    std::int64_t insert_text(sql::Statement& insert, const std::string& id, const std::string& html,
                             const QString& text);

    QString path_;
    sql::Database db_;
};

}  // namespace qb
