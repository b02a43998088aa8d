// Random, seeded histories of three computers (notes databases, each with its real notes list
// and note windows, offscreen) and one or two real server programs, with faults injected,
// checked against a model after every history.
//
// The history: edits on any computer (create, text, colour, pin, delete), straight into the
// database or through an open note window (typed and waiting for its delayed save, saved, or
// left unsaved by a planted database failure); syncs one at a time or at the same moment, a
// sync split by more edits between collecting and taking in the answer, answers lost after the
// server committed, SIGKILLs of the server (between steps or racing a request) with a restart
// on the same folder, leaving sync and pairing again (also while a run is on its way) with the
// same server or with another one, and backups restored into a computer. Every text a history
// writes is new (a numbered text). Syncs go through the notes list's own sync session
// (prepare_sync, take_sync), so windows are saved, reloaded, closed and opened as the program
// does it.
//
// The model knows who wrote what. Every change that reaches a notes database is a version of
// its note, written by one computer on the versions it knew: the database row's version for a
// direct edit, the version shown in the window for a window's save (which may be older than
// the row when a save failed and the row was overwritten meanwhile). A computer knows what it
// wrote and what it took in from the server; the server's versions are known by the revision
// it gave them. Two versions are concurrent when neither knew the other: two computers changed
// the note since they last shared it. After the history every computer heals, pairs again with
// the current server, finishes its run, saves its windows and syncs until a whole round sends
// and changes nothing. Then:
//   1. every computer and the server hold the same live notes (html, colour, pin);
//   2. every version written is still there or known to a version that is (nothing a user
//      did is lost), except a deletion that lost against a concurrent edit;
//   3. every live note ends on a newest version of its own: never on one that a later change
//      on some computer knew (no note goes back to older text, no deleted note comes back);
//   4. a conflict copy is made only of a version concurrent with the server's, or of a note
//      that a pairing with another server sent as new;
//   5. every live note was created or restored in the history, or is such a conflict copy;
//   6. the server database passes integrity_check, its revisions are unique, and the
//      revisions it answers only grow (accepted ones above every revision seen before).
//
// A failing history is shrunk and printed with its seed; QUILLBOX_PROPERTY_REPLAY=<file>
// replays a printed history, and QUILLBOX_PROPERTY_TRACE=1 prints every computer's rows with
// the versions the model places there after each step. "killsync" and "together" race the
// server's threads or a SIGKILL, and what they leave decides the steps a seed draws next, so a
// seed or a replay may take another turn. scripts/property_campaign.sh runs many more seeds.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client.h"
#include "manager.h"
#include "note.h"
#include "sqlite.h"
#include "store.h"
#include "support/fake_dialogs.h"
#include "support/qt_app.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using nlohmann::json;
using qb::Manager;
using qb::Note;
using qb::Store;
using qb::sync::Client;
using qb::sync::SyncError;
using qb::test::FakeDialogs;
using qb::test::ServerProcess;
using qb::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int COMPUTERS = 3;
const char* const NAMES[COMPUTERS] = {"alpha", "beta", "gamma"};
const char* const LETTERS[COMPUTERS] = {"A", "B", "C"};
const char* const PALETTE[] = {"Yellow", "Green", "Pink", "Purple", "Blue", "Grey"};
constexpr std::chrono::milliseconds NEVER = 24h;
// Every save of a note window fails while it is planted: the window's save is the only write
// that sets geometry. Syncs and direct edits go on working.
constexpr const char* BREAK_SAVES =
    "CREATE TEMP TRIGGER IF NOT EXISTS planted_failure BEFORE UPDATE OF geometry ON notes "
    "BEGIN SELECT RAISE(ABORT, 'disk I/O error (planted)'); END";
constexpr const char* HEAL_SAVES = "DROP TRIGGER IF EXISTS planted_failure";

// ---------------------------------------------------------------------------------------
// Steps and their text form

enum class Kind {
    Create, Edit, Color, Pin, Delete, Open, Type, Tick, Close, Break, Heal, Sync, Together, Begin, Finish, Lost,
    Kill, KillSync, Leave, Pair, Switch, Backup, Restore
};

struct KindName {
    Kind kind;
    const char* word;
};
constexpr KindName KIND_NAMES[] = {
    {Kind::Create, "create"}, {Kind::Edit, "edit"},       {Kind::Color, "color"},   {Kind::Pin, "pin"},
    {Kind::Delete, "delete"}, {Kind::Open, "open"},       {Kind::Type, "type"},     {Kind::Tick, "tick"},
    {Kind::Close, "close"},   {Kind::Break, "break"},     {Kind::Heal, "heal"},     {Kind::Sync, "sync"},
    {Kind::Together, "together"}, {Kind::Begin, "begin"}, {Kind::Finish, "finish"}, {Kind::Lost, "lost"},
    {Kind::Kill, "kill"},     {Kind::KillSync, "killsync"}, {Kind::Leave, "leave"}, {Kind::Pair, "pair"},
    {Kind::Switch, "switch"}, {Kind::Backup, "backup"},   {Kind::Restore, "restore"},
};

// One step of a history. Notes and backups are named in the order the history makes them
// (nA… for the first note of each notes list, n1… for created notes, r1… for restored ones,
// k1… for conflict copies, b1… for backup files), so that a printed history replays although
// ids are random.
struct Step {
    Kind kind = Kind::Sync;
    int computer = -1;  // -1 for the server's own steps
    std::string note;   // note or backup name
    std::string word;   // colour, or "now"/"late" for begin
    int number = 0;     // text number, or the delay of a killsync in microseconds
};

bool takes_note(Kind k) {
    return k == Kind::Pin || k == Kind::Delete || k == Kind::Open || k == Kind::Close || k == Kind::Backup ||
           k == Kind::Restore;
}

std::string format(const Step& s) {
    std::ostringstream out;
    out << (s.computer >= 0 ? LETTERS[s.computer] : "-");
    for (const auto& k : KIND_NAMES)
        if (k.kind == s.kind) out << ' ' << k.word;
    if (s.kind == Kind::Create) out << ' ' << s.note << ' ' << s.word << ' ' << s.number;
    if (s.kind == Kind::Edit || s.kind == Kind::Type) out << ' ' << s.note << ' ' << s.number;
    if (s.kind == Kind::Color) out << ' ' << s.note << ' ' << s.word;
    if (takes_note(s.kind)) out << ' ' << s.note;
    if (s.kind == Kind::Begin) out << ' ' << s.word;
    if (s.kind == Kind::KillSync) out << ' ' << s.number;
    return out.str();
}

std::string format(const std::vector<Step>& history) {
    std::string out;
    for (const Step& s : history) out += format(s) + "\n";
    return out;
}

Step parse_step(const std::string& line) {
    std::istringstream in(line);
    std::string who, word;
    in >> who >> word;
    Step s;
    s.computer = who == "-" ? -1 : static_cast<int>(who.at(0) - 'A');
    bool known = false;
    for (const auto& k : KIND_NAMES)
        if (word == k.word) s.kind = k.kind, known = true;
    if (!known || s.computer < -1 || s.computer >= COMPUTERS) throw std::runtime_error("bad step: " + line);
    if (s.kind == Kind::Create) in >> s.note >> s.word >> s.number;
    if (s.kind == Kind::Edit || s.kind == Kind::Type) in >> s.note >> s.number;
    if (s.kind == Kind::Color) in >> s.note >> s.word;
    if (takes_note(s.kind)) in >> s.note;
    if (s.kind == Kind::Begin) in >> s.word;
    if (s.kind == Kind::KillSync) in >> s.number;
    if (in.fail()) throw std::runtime_error("bad step: " + line);
    return s;
}

std::vector<Step> parse_history(const std::string& text) {
    std::vector<Step> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line.erase(0, line.find_first_not_of(" \t"));
        if (!line.empty() && line[0] != '#') out.push_back(parse_step(line));
    }
    return out;
}

// The html of text number n: unique by its number, and now and then with what the wire must
// carry unchanged (characters beyond ASCII and beyond the basic plane, quotes, backslashes,
// line breaks, markup) or somewhat longer.
std::string html_text(int n) {
    static const char* const extras[] = {"",
                                         " caf\u00e9 \u00fcber",
                                         " \U0001F600 \U0001D11E",
                                         " \"quoted\" back\\slash",
                                         " line\nbreak\ttab\r\nreturn",
                                         " <b>bold</b> &amp; <i>it</i>",
                                         " \u4e2d\u6587 \u0442\u0435\u043a\u0441\u0442"};
    std::string s = "<p>e" + std::to_string(n) + extras[n % 7] + "</p>";
    if (n % 17 == 0) s += "<p>" + std::string(3000, 'x') + "</p>";
    return s;
}

// ---------------------------------------------------------------------------------------
// The model's pieces

struct Failure {
    std::string kind;  // "error", "diverged", "lost", "undone", "duplicate", "server", "quiescence"
    std::string text;
};

// What the histories did, to see that they reach the cases that matter.
struct Tally {
    std::map<std::string, int> steps;  // performed steps by kind
    std::map<std::string, int> seen;   // outcomes seen while taking answers in, pairing, …

    void add(const Tally& t) {
        for (const auto& [k, n] : t.steps) steps[k] += n;
        for (const auto& [k, n] : t.seen) seen[k] += n;
    }
    std::string text() const {
        std::string out = "steps:";
        for (const auto& [k, n] : steps) out += " " + k + " " + std::to_string(n) + ",";
        out += "\nseen:";
        for (const auto& [k, n] : seen) out += " " + k + " " + std::to_string(n) + ",";
        return out;
    }
};

// A note's synced content: what a version is made of.
struct Content {
    std::string html, color;
    int pinned = 0;
    int deleted = 0;
    bool operator==(const Content&) const = default;
    auto operator<=>(const Content&) const = default;
};

// A version for a person: its text without markup (a window writes a whole html document).
std::string show(const Content& c) {
    if (c.deleted) return "(deleted)";
    static const std::regex style("<style[^]*?</style>"), tag("<[^>]*>"), space("\\s+");
    std::string text = std::regex_replace(std::regex_replace(c.html, style, ""), tag, " ");
    text = std::regex_replace(text, space, " ");
    text.erase(0, text.find_first_not_of(' '));
    if (text.size() > 60) text = text.substr(0, 60) + "…";
    return "\"" + text + "\" " + c.color + (c.pinned ? " pinned" : "");
}

// One version of a note: what one computer wrote on the versions it knew (past holds them all,
// itself included), or the meeting of two equal versions that two computers wrote apart.
struct Version {
    std::string note;
    int writer = -1;   // -1 for a meeting of equal versions
    std::string step;  // the step that wrote it
    Content content;
    std::set<int> past;
};

// A database row as the model reads it.
struct Row {
    QString id;
    Content content;
    std::int64_t rev = 0;
    std::int64_t dirty = 0;
    int conflict = 0;
};

std::vector<Row> rows_of(qb::sql::Database& db) {
    std::vector<Row> out;
    auto st = db.prepare("SELECT id, html, color, pinned, deleted, rev, dirty, conflict FROM notes ORDER BY rowid");
    while (st.step())
        out.push_back({QString::fromStdString(st.text(0)),
                       {st.text(1), st.text(2), static_cast<int>(st.int64(3)), static_cast<int>(st.int64(4))},
                       st.int64(5), st.int64(6), static_cast<int>(st.int64(7))});
    return out;
}

// One run of a sync: collected (and sent, unless late), its answer waiting to be taken in.
struct Pending {
    qb::PreparedSync prepared;
    std::optional<Client> client;  // made as the run starts, with the pairing of that moment
    std::optional<QString> device;
    std::map<QString, int> sent;  // the version of each record sent
    bool late = false;            // collected, but not sent yet
    std::optional<json> answer;  // sent; the answer waits to be taken in
};

struct Computer {
    std::string name;
    std::unique_ptr<Store> store;
    std::unique_ptr<Manager> manager;
    std::optional<Pending> pending;
    bool broken = false;  // window saves fail

    std::string setting(const char* key) { return store->setting(key, QString())->toStdString(); }
    bool paired() { return store->sync_enabled(); }
    Client client() {
        return Client(setting("host"), std::string_view(setting("port")), setting("fingerprint"), setting("device"),
                      setting("key"), 20s);
    }
    Note* window(const QString& id) { return manager->window_of(id); }
};

// ---------------------------------------------------------------------------------------
// One run of a history against fresh computers and a fresh server

class World {
public:
    // Called after the history and before the final syncs, and after them before the checks;
    // the test of the checks themselves breaks things there.
    std::function<void(World&)> before_quiet, after_quiet;

    World() {
        qb::test::qt_app();
        servers_.push_back(std::make_unique<ServerProcess>(dir_.path() / "server0"));
        max_rev_.push_back(0);
        mapped_.push_back(0);
        at_rev_.emplace_back();
        for (int i = 0; i < COMPUTERS; ++i) {
            Computer& c = computers_[i];
            c.name = NAMES[i];
            c.store = std::make_unique<Store>(QString::fromStdString(dir_.file(c.name + "/notes.sqlite3")));
            // The notes list makes and opens a first note in an empty database.
            c.manager = std::make_unique<Manager>(*c.store, qb::SyncTimes{NEVER, NEVER, NEVER});
            for (const auto& r : rows_of(c.store->database())) {
                name(r.id, std::string("n") + LETTERS[i]);
                made_.insert(r.id);
            }
            // Runs between a window's pending saves and the database work of a sync: what the
            // saves wrote is seen before an answer may overwrite it.
            QObject::connect(&c.manager->session(), &qb::SyncSession::save_wanted, [this, i] {
                observe_writes(i, "the save before a sync");
                follow_windows(i);
            });
            observe_writes(i, "start");
            follow_windows(i);
        }
        for (int i = 0; i < COMPUTERS; ++i) pair(i);
    }

    ~World() {
        for (auto& c : computers_) c.manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    const std::optional<Failure>& failure() const { return failure_; }
    const std::vector<Step>& done() const { return done_; }
    const Tally& tally() const { return tally_; }
    Computer& computer(int i) { return computers_[i]; }
    ServerProcess& server() { return *servers_[current_]; }
    QString id_of(const std::string& name) const { return ids_.at(name); }

    // Performs a step when it applies (a replayed or shrunk history may name a note that is
    // not there); it then joins the history done. False once a check has failed.
    bool perform(const Step& s) {
        if (failure_) return false;
        step_ = format(s);
        try {
            if (carry_out(s)) {
                done_.push_back(s);
                for (const auto& k : KIND_NAMES)
                    if (k.kind == s.kind) ++tally_.steps[k.word];
            }
        } catch (const std::exception& e) {
            done_.push_back(s);
            fail("error", "step \"" + step_ + "\" raised: " + e.what());
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (std::getenv("QUILLBOX_PROPERTY_TRACE")) trace();
        return !failure_;
    }

    // Every computer's rows and the versions the model places there, after a step of a replay.
    void trace() {
        std::cout << "== " << step_ << (failure_ ? "  FAILED: " + failure_->text : std::string()) << "\n";
        for (int i = 0; i < COMPUTERS; ++i)
            for (const Row& r : rows_of(computers_[i].store->database())) {
                auto it = held_[i].find(r.id);
                std::cout << "  " << LETTERS[i] << " " << name_of(r.id) << " rev " << r.rev << " dirty " << r.dirty
                          << " " << show(r.content);
                if (it != held_[i].end()) {
                    std::cout << " v" << it->second << " knows";
                    for (int p : versions_[it->second].past) std::cout << " v" << p;
                }
                std::cout << "\n";
            }
    }

    // A random step that applies now.
    Step random_step(std::mt19937_64& rng) {
        auto pick = [&](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
        for (;;) {
            Step s;
            s.computer = pick(COMPUTERS);
            Computer& c = computers_[s.computer];
            const bool paired = c.paired();
            const bool pending = c.pending.has_value();
            struct Choice {
                Kind kind;
                int weight;
                bool ok;
            };
            const std::vector<std::string> live = live_names(c);
            std::vector<std::string> shut, open, waiting;
            for (const std::string& n : live) (c.window(ids_.at(n)) ? open : shut).push_back(n);
            for (const std::string& n : open)
                if (c.window(ids_.at(n))->timer->isActive()) waiting.push_back(n);
            // Weights: edits are cheap and many; syncs of every shape; faults now and then.
            const Choice choices[] = {
                {Kind::Create, 9, true},
                {Kind::Edit, 18, !live.empty()},
                {Kind::Color, 6, !live.empty()},
                {Kind::Pin, 5, !live.empty()},
                {Kind::Delete, 5, !live.empty()},
                {Kind::Open, 5, !shut.empty()},
                {Kind::Type, 9, !open.empty()},
                {Kind::Tick, 4, !waiting.empty()},
                {Kind::Close, 3, !open.empty()},
                {Kind::Break, 2, !c.broken},
                {Kind::Heal, 4, c.broken},
                {Kind::Sync, 16, paired && !pending},
                {Kind::Together, 4, true},
                {Kind::Begin, 7, paired && !pending},
                {Kind::Finish, 14, pending},
                {Kind::Lost, 5, paired && !pending},
                {Kind::Kill, 2, true},
                {Kind::KillSync, 3, paired && !pending},
                {Kind::Leave, 2, paired},
                {Kind::Pair, 12, !paired},
                {Kind::Switch, 1, true},
                {Kind::Backup, 1, backups_.size() < 3},
                {Kind::Restore, 1, !backups_.empty()},
            };
            int total = 0;
            for (const auto& ch : choices) total += ch.ok ? ch.weight : 0;
            int r = pick(total);
            for (const auto& ch : choices) {
                if (!ch.ok) continue;
                if (r < ch.weight) {
                    s.kind = ch.kind;
                    break;
                }
                r -= ch.weight;
            }
            auto one_of = [&](const std::vector<std::string>& names) {
                return names[static_cast<std::size_t>(pick(static_cast<int>(names.size())))];
            };
            switch (s.kind) {
            case Kind::Create:
                s.note = "n" + std::to_string(++created_);
                s.word = PALETTE[pick(6)];
                s.number = ++texts_;
                break;
            case Kind::Edit:
                s.note = one_of(live);
                s.number = ++texts_;
                break;
            case Kind::Type:
                s.note = one_of(open);
                s.number = ++texts_;
                break;
            case Kind::Color:
                s.note = one_of(live);
                s.word = PALETTE[pick(6)];
                break;
            case Kind::Pin:
            case Kind::Delete: s.note = one_of(live); break;
            case Kind::Open: s.note = one_of(shut); break;
            case Kind::Close: s.note = one_of(open); break;
            case Kind::Begin: s.word = pick(2) ? "now" : "late"; break;
            case Kind::Kill:
            case Kind::Switch:
            case Kind::Together: s.computer = -1; break;
            case Kind::KillSync: s.number = pick(40000); break;
            case Kind::Backup: s.note = "b" + std::to_string(backups_.size() + 1); break;
            case Kind::Restore: {
                auto it = backups_.begin();
                std::advance(it, pick(static_cast<int>(backups_.size())));
                s.note = it->first;
                break;
            }
            default: break;
            }
            return s;
        }
    }

    // Lets every computer heal, finish, pair with the current server, save its windows and sync
    // until nothing changes, then checks the model.
    void settle_and_check() {
        if (failure_) return;
        step_ = "settling";
        try {
            if (before_quiet) before_quiet(*this);
            for (int i = 0; i < COMPUTERS; ++i) {
                if (computers_[i].broken) heal(i);
                if (computers_[i].pending) finish(i);
            }
            for (int i = 0; i < COMPUTERS; ++i) {
                Computer& c = computers_[i];
                if (c.paired() && server_of(i) != current_) leave(i);
                if (!c.paired()) pair(i);
                // What the user typed is saved at last (the next keystroke or the close would).
                for (const auto& [id, w] : c.manager->windows())
                    if (w && (w->dirty || w->timer->isActive())) w->save();
                observe_writes(i, "settling");
                follow_windows(i);
                if (std::getenv("QUILLBOX_PROPERTY_TRACE")) {
                    step_ = std::string("settling: ") + LETTERS[i] + " paired with the current server";
                    trace();
                }
            }
            if (failure_) return;
            bool quiet = false;
            for (int round = 0; round < 8 && !quiet && !failure_; ++round) {
                quiet = true;
                for (int i = 0; i < COMPUTERS && !failure_; ++i) {
                    if (!computers_[i].store->outgoing().changes.empty()) quiet = false;
                    if (sync(i)) quiet = false;
                    if (std::getenv("QUILLBOX_PROPERTY_TRACE")) {
                        step_ = std::string("settling: ") + LETTERS[i] + " sync";
                        trace();
                    }
                }
                for (int i = 0; i < COMPUTERS; ++i)
                    if (computers_[i].setting("last_rev") != std::to_string(max_rev_[current_])) quiet = false;
            }
            if (failure_) return;
            if (!quiet) return fail("quiescence", "the computers still send or take in changes after 8 rounds");
            if (after_quiet) after_quiet(*this);
            check();
            if (std::getenv("QUILLBOX_PROPERTY_TRACE")) trace();
        } catch (const std::exception& e) {
            fail("error", std::string("settling raised: ") + e.what());
        }
    }

    // The live notes of the first computer by name, for a person reading a replay.
    std::string describe() {
        std::string out;
        for (const auto& r : rows_of(computers_[0].store->database()))
            if (!r.content.deleted) out += "  " + name_of(r.id) + " " + show(r.content) + "\n";
        return out;
    }

private:
    void fail(const std::string& kind, const std::string& text) {
        if (!failure_) failure_ = Failure{kind, text};
    }

    std::string name_of(const QString& id) const {
        auto it = names_.find(id);
        return it == names_.end() ? id.toStdString() : it->second;
    }

    void name(const QString& id, const std::string& n) {
        ids_[n] = id;
        names_[id] = n;
    }

    std::vector<std::string> live_names(Computer& c) {
        std::vector<std::string> out;
        for (const auto& r : c.store->rows()) out.push_back(name_of(r.id));
        std::sort(out.begin(), out.end());
        return out;
    }

    // The live row of a named note on computer c, if it has one.
    std::optional<qb::NoteRow> live(Computer& c, const std::string& note) {
        auto it = ids_.find(note);
        if (it == ids_.end()) return std::nullopt;
        auto row = c.store->row(it->second);
        if (!row || row->deleted) return std::nullopt;
        return row;
    }

    int server_of(int i) {
        const std::string port = computers_[i].setting("port");
        for (std::size_t k = 0; k < servers_.size(); ++k)
            if (std::to_string(servers_[k]->port()) == port) return static_cast<int>(k);
        return -1;
    }

    // ----- versions

    bool knew(int earlier, int later) const { return versions_[later].past.count(earlier) > 0; }
    bool concurrent(int a, int b) const { return !knew(a, b) && !knew(b, a); }

    int add_version(const std::string& note, int writer, const Content& content, const std::vector<int>& bases) {
        Version v;
        v.note = note;
        v.writer = writer;
        v.step = step_;
        v.content = content;
        for (int b : bases) v.past.insert(versions_[b].past.begin(), versions_[b].past.end());
        const int id = static_cast<int>(versions_.size());
        v.past.insert(id);
        versions_.push_back(std::move(v));
        return id;
    }

    // Whether a refused note's version v here and the server's version s were both changed
    // since the version computer i and the server last shared: the one it last took from the
    // server or had confirmed as taken. One computer's own write that the server took but whose
    // answer never came back is no change of the server's.
    bool changed_on_both(int i, const std::map<QString, int>& shared, const QString& id, int v, int s) const {
        std::set<int> base;
        if (auto it = shared.find(id); it != shared.end()) base = versions_[it->second].past;
        auto changed_by = [&](int version, bool self) {
            for (int x : versions_[version].past)
                if (!base.count(x) && versions_[x].writer >= 0 && (versions_[x].writer == i) == self) return true;
            return false;
        };
        return changed_by(v, true) && changed_by(s, false);
    }

    // What a computer knows after taking in the server's version s of a note it held as v:
    // equal content from two writers meets in one version that knew both.
    int join(int v, int s) {
        if (knew(v, s)) return s;
        if (knew(s, v)) return v;
        return add_version(versions_[s].note, -1, versions_[s].content, {v, s});
    }

    std::string describe_version(int v) const {
        const Version& x = versions_[v];
        return show(x.content) + " (written by " + (x.writer >= 0 ? NAMES[x.writer] : "the meeting of two") + " at \"" +
               x.step + "\")";
    }

    // Local writes: every row whose content changed since the model last looked became a new
    // version, written on what the writer knew: the version its window showed for a window's
    // save, the database row's version otherwise; a deletion knew both. A row that a deletion
    // removed outright (sync off, nothing kept for pairing again) is a deletion too, one that
    // only the database it left may keep, as a tombstone removed by leaving.
    void observe_writes(int i, const std::string& what, bool deleting = false) {
        Computer& c = computers_[i];
        auto& held = held_[i];
        auto& shown = shown_[i];
        std::set<QString> present;
        for (const Row& r : rows_of(c.store->database())) {
            present.insert(r.id);
            revs_[i][r.id] = r.rev;
            auto it = held.find(r.id);
            if (it == held.end()) {
                if (!names_.count(r.id)) {
                    fail("duplicate", c.name + " holds a note that nobody made: " + show(r.content) + " (" + what + ")");
                    continue;
                }
                held[r.id] = add_version(name_of(r.id), i, r.content, {});
                continue;
            }
            if (versions_[it->second].content == r.content) continue;
            std::vector<int> bases;
            auto w = shown.find(r.id);
            if (r.content.deleted) {
                bases.push_back(it->second);
                if (w != shown.end()) bases.push_back(w->second);
            } else {
                bases.push_back(w != shown.end() ? w->second : it->second);
            }
            it->second = add_version(name_of(r.id), i, r.content, bases);
        }
        for (auto it = held.begin(); it != held.end();) {
            if (present.count(it->first)) {
                ++it;
                continue;
            }
            if (deleting && !versions_[it->second].content.deleted) {
                Content gone = versions_[it->second].content;
                gone.html.clear();
                gone.deleted = 1;
                dropped_[i].insert(add_version(name_of(it->first), i, gone, {it->second}));
            }
            it = held.erase(it);
        }
    }

    // A window without an unsaved edit shows its note's row as the database holds it; a window
    // with one keeps showing what it was based on.
    void follow_windows(int i) {
        Computer& c = computers_[i];
        auto& shown = shown_[i];
        std::map<QString, int> next;
        for (const auto& [id, w] : c.manager->windows()) {
            if (!w || !held_[i].count(id)) continue;
            auto was = shown.find(id);
            const bool pending = w->dirty || w->timer->isActive();
            next[id] = was != shown.end() && pending ? was->second : held_[i][id];
        }
        shown = std::move(next);
    }

    // The versions a server now holds that the model has not placed yet: each is a record one
    // of the given runs sent.
    void map_server(int k, const std::vector<const Pending*>& runs) {
        qb::sql::Database db((servers_[k]->folder() / "server.sqlite3").string(), false);
        db.busy_timeout(10000);
        auto st = db.prepare("SELECT id, html, color, pinned, deleted, rev FROM notes WHERE rev > ? ORDER BY rev");
        st.bind(1, mapped_[k]);
        while (st.step()) {
            const QString id = QString::fromStdString(st.text(0));
            const Content content{st.text(1), st.text(2), static_cast<int>(st.int64(3)), static_cast<int>(st.int64(4))};
            const std::int64_t rev = st.int64(5);
            std::optional<int> version;
            for (const Pending* p : runs) {
                auto it = p->sent.find(id);
                if (it != p->sent.end() && versions_[it->second].content == content) version = it->second;
            }
            if (!version)
                return fail("server", "the server holds " + name_of(id) + " " + show(content) + " at revision " +
                                          std::to_string(rev) + ", which nobody sent");
            at_rev_[k][rev] = *version;
            mapped_[k] = std::max(mapped_[k], rev);
        }
    }

    // ----- pairing

    void pair(int i) {
        Computer& c = computers_[i];
        ServerProcess& s = *servers_[current_];
        std::string code;
        for (int j = 0; j < COMPUTERS; ++j)
            if (j != i && computers_[j].paired() && server_of(j) == current_) {
                code = computers_[j].client().new_code().at("code").get<std::string>();
                break;
            }
        if (code.empty()) code = s.new_code();
        Client fresh("127.0.0.1", s.port(), std::nullopt, std::nullopt, std::nullopt, 20s);
        fresh.info();
        const json answer = fresh.pair(code, c.name);
        std::optional<qb::ServerDatabase> database;
        if (const auto state = qb::sync::database_state(fresh, answer))
            database = qb::ServerDatabase{QString::fromStdString(state->id), state->rev};
        // With the database it left, a computer keeps what it knew; anywhere else it starts
        // over and sends every note as new, which may make copies of notes it never changed.
        const bool same = left_[i] == current_;
        c.store->start_sync("127.0.0.1", s.port(), QString::fromStdString(*fresh.fingerprint()),
                            QString::fromStdString(*fresh.device()), QString::fromStdString(*fresh.key()), database);
        ++tally_.seen[same ? "pairings with the database left" : "pairings elsewhere"];
        forget_dropped(i, !same);
        if (!same) {
            for (const auto& [id, v] : held_[i]) resent_[i].insert(id);
            shared_[i].clear();
        }
        left_[i] = -1;
    }

    void leave(int i) {
        left_[i] = server_of(i);
        computers_[i].store->stop_sync();
        forget_dropped(i, false);
    }

    // Tombstones that leaving or pairing removes: a deletion not sent yet goes with them.
    // That is expected when the computer then pairs elsewhere (it starts over), and a loss when
    // it pairs with the database it left.
    void forget_dropped(int i, bool expected) {
        std::set<QString> present;
        for (const Row& r : rows_of(computers_[i].store->database())) present.insert(r.id);
        for (const auto& [id, v] : held_[i])
            if (!present.count(id) && versions_[v].content.deleted) dropped_[i].insert(v);
        observe_writes(i, "leaving sync");
        if (expected) {
            // With a dropped tombstone go the deletions it carried (one made here and met again
            // through the server, say): the note may come back from a computer that still has it.
            for (int v : dropped_[i]) {
                exempt_.insert(v);
                for (int u = 0; u < static_cast<int>(versions_.size()); ++u)
                    if (versions_[u].note == versions_[v].note && versions_[u].content.deleted && knew(u, v))
                        exempt_.insert(u);
            }
            dropped_[i].clear();
        }
        follow_windows(i);
    }

    // ----- syncing

    // Collecting a run as the sync session does: pending window saves first.
    Pending collect(int i) {
        Computer& c = computers_[i];
        Pending p;
        p.client.emplace(c.client());
        p.device = c.store->setting("device");
        p.prepared = c.manager->session().prepare_sync();
        for (const auto& record : p.prepared.changes) {
            const QString id = QString::fromStdString(record.id);
            const Content content{record.html, record.color, record.pinned, record.deleted};
            auto it = held_[i].find(id);
            if (it == held_[i].end() || versions_[it->second].content != content) {
                fail("error", c.name + " sent " + name_of(id) + " " + show(content) + ", which the model did not see");
                continue;
            }
            p.sent[id] = it->second;
        }
        return p;
    }

    // One request; checks that revisions only grow, and places what the server took.
    json send(int i, Pending& p) {
        // The server the run was made for, even if the computer has paired elsewhere since.
        const int k = port_server(p.client->port());
        std::optional<json> answer;
        std::string error;
        try {
            answer = p.client->sync(p.prepared.since, p.prepared.changes);
        } catch (const SyncError& e) {
            error = e.what();
        }
        map_server(k, {&p});
        if (!answer) throw SyncError(error);
        check_answer(i, k, p, *answer);
        return *answer;
    }

    int port_server(int port) {
        for (std::size_t k = 0; k < servers_.size(); ++k)
            if (servers_[k]->port() == port) return static_cast<int>(k);
        throw std::runtime_error("no server on port " + std::to_string(port));
    }

    // Answers must be taken in the order the server gave them.
    void check_answer(int i, int k, const Pending& p, json& answer) {
        const std::string who = computers_[i].name;
        if (!answer.is_object() || !answer.contains("rev") || !answer["rev"].is_number_integer())
            throw std::runtime_error("unreadable answer: " + answer.dump());
        const std::int64_t rev = answer["rev"].get<std::int64_t>();
        std::int64_t& max_rev = max_rev_[k];
        if (rev < max_rev)
            fail("server", who + " got revision " + std::to_string(rev) + " after " + std::to_string(max_rev));
        // The accepted changes of one request take consecutive revisions above all before.
        std::vector<std::int64_t> revs;
        for (const auto& [id, r] : answer["accepted"].items()) {
            revs.push_back(r.get<std::int64_t>());
            if (!p.sent.count(QString::fromStdString(id))) fail("server", who + ": accepted " + id + ", which it did not send");
        }
        std::sort(revs.begin(), revs.end());
        for (std::size_t n = 0; n < revs.size(); ++n)
            if (revs[n] <= max_rev || (n > 0 && revs[n] != revs[n - 1] + 1) || (n + 1 == revs.size() && revs[n] != rev))
                fail("server", who + ": accepted revisions " + answer["accepted"].dump() + " with answer revision " +
                                   std::to_string(rev) + " after " + std::to_string(max_rev));
        // A refusal is a conflict only when the server's revision is not the one it was based on.
        for (const auto& id : answer["conflicts"]) {
            ++tally_.seen["refusals"];
            std::int64_t base = -1, stored = -1;
            for (const auto& ch : p.prepared.changes)
                if (ch.id == id) base = ch.base_rev;
            for (const auto& n : answer["notes"])
                if (n["id"] == id) stored = n["rev"].get<std::int64_t>();
            if (stored < 0 || stored == base)
                fail("server", who + ": refused " + name_of(QString::fromStdString(id.get<std::string>())) +
                                   " based on revision " + std::to_string(base) + ", server holds " +
                                   std::to_string(stored));
        }
        max_rev = std::max(max_rev, rev);
    }

    // Every computer that can sync sends at the same moment, each from a thread of its own,
    // as separate computers do; the answers are then taken in one after the other.
    void together() {
        std::vector<int> who;
        for (int i = 0; i < COMPUTERS; ++i)
            if (computers_[i].paired() && !computers_[i].pending) who.push_back(i);
        std::vector<Pending> runs;
        for (int i : who) runs.push_back(collect(i));
        std::vector<json> answers(who.size());
        std::vector<std::string> errors(who.size());
        std::vector<std::thread> threads;
        for (std::size_t n = 0; n < who.size(); ++n)
            threads.emplace_back([&, n] {
                try {
                    answers[n] = runs[n].client->sync(runs[n].prepared.since, runs[n].prepared.changes);
                } catch (const std::exception& e) {
                    errors[n] = e.what();
                }
            });
        for (auto& t : threads) t.join();
        for (std::size_t k = 0; k < servers_.size(); ++k) {
            std::vector<const Pending*> sent_here;
            for (std::size_t n = 0; n < who.size(); ++n)
                if (server_of(who[n]) == static_cast<int>(k)) sent_here.push_back(&runs[n]);
            if (!sent_here.empty()) map_server(static_cast<int>(k), sent_here);
        }
        for (std::size_t n = 0; n < who.size(); ++n)
            if (!errors[n].empty()) throw std::runtime_error(computers_[who[n]].name + ": " + errors[n]);
        std::vector<std::size_t> order(who.size());
        for (std::size_t n = 0; n < order.size(); ++n) order[n] = n;
        // By revision; of two at the same revision, the one that took it came first.
        auto key = [&](std::size_t n) {
            const json& a = answers[n];
            const bool took = a.contains("accepted") && !a["accepted"].empty();
            return std::tuple(server_of(who[n]), a.value("rev", std::int64_t{0}), took ? 0 : 1);
        };
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return key(x) < key(y); });
        for (std::size_t n : order) check_answer(who[n], server_of(who[n]), runs[n], answers[n]);
        for (std::size_t n = 0; n < who.size(); ++n) apply(who[n], runs[n], answers[n]);
    }

    // Takes an answer in as the sync session does, then places what changed: versions taken
    // from the server, conflict copies (each checked to stand for a real conflict), and what
    // the windows show now. True when the answer changed something here.
    bool apply(int i, Pending& p, const json& answer) {
        Computer& c = computers_[i];
        // As the session drops it: a result that comes back to another pairing, or to none.
        if (!c.paired() || c.store->setting("device") != p.device) {
            ++tally_.seen["answers dropped after pairing again"];
            return false;
        }
        const int k = server_of(i);
        try {
            c.manager->session().take_sync(p.prepared.marks, answer);
        } catch (const qb::DatabaseError&) {
            // A window's edit could not be saved first: nothing of the answer was applied.
            ++tally_.seen["answers held back"];
            return false;
        }

        // What the computer held before, and the server's version of every note the answer carried.
        const std::map<QString, int> before = held_[i];
        const std::set<QString> resent = resent_[i];
        const std::map<QString, int> shared_before = shared_[i];
        std::map<QString, std::int64_t> carried;
        for (const auto& n : answer["notes"])
            carried[QString::fromStdString(n["id"].get<std::string>())] = n["rev"].get<std::int64_t>();
        std::set<QString> refused;
        for (const auto& id : answer["conflicts"]) refused.insert(QString::fromStdString(id.get<std::string>()));
        auto server_version = [&](std::int64_t rev) -> std::optional<int> {
            auto it = at_rev_[k].find(rev);
            if (it == at_rev_[k].end()) return std::nullopt;
            return it->second;
        };

        bool changed = false;
        std::vector<Row> copies;
        for (const Row& r : rows_of(c.store->database())) {
            auto it = held_[i].find(r.id);
            if (it == held_[i].end()) {
                if (!names_.count(r.id)) {
                    copies.push_back(r);
                    continue;
                }
                // A note new to this computer.
                auto s = server_version(r.rev);
                if (!s || versions_[*s].content != r.content)
                    fail("error", c.name + " took in " + name_of(r.id) + " " + show(r.content) +
                                      ", not a version the server holds");
                else
                    held_[i][r.id] = shared_[i][r.id] = *s;
                revs_[i][r.id] = r.rev;
                changed = true;
                continue;
            }
            const int v = it->second;
            if (r.rev != revs_[i][r.id] && r.rev > 0) {
                auto s = server_version(r.rev);
                if (s) shared_[i][r.id] = *s;
                if (!s) {
                    fail("error", c.name + ": " + name_of(r.id) + " took a revision nobody was given: " +
                                      std::to_string(r.rev));
                } else if (versions_[*s].content == r.content) {
                    if (versions_[v].content == r.content) {
                        it->second = join(v, *s);
                    } else {
                        // Overwritten: what it held survives only in a copy, if one was made.
                        it->second = *s;
                        changed = true;
                    }
                } else if (versions_[v].content == r.content) {
                    // Accepted while edited since, or its own unanswered write refused and
                    // rebased onto the server's revision.
                    if (refused.count(r.id)) ++tally_.seen["rebases"];
                } else {
                    fail("error", c.name + ": " + name_of(r.id) + " holds " + show(r.content) +
                                      ", neither its own version nor the server's");
                }
            } else if (versions_[v].content != r.content) {
                fail("error", c.name + ": " + name_of(r.id) + " changed to " + show(r.content) +
                                  " without a revision");
            }
            revs_[i][r.id] = r.rev;
            if (r.rev > 0) resent_[i].erase(r.id);
        }

        // Conflict copies, in the order of their content, so that names repeat in a replay.
        std::sort(copies.begin(), copies.end(), [](const Row& a, const Row& b) { return a.content < b.content; });
        std::set<QString> used;
        for (const Row& r : copies) {
            std::optional<QString> source;
            std::string why = "it copies no note the server refused";
            for (const QString& id : refused) {
                auto b = before.find(id);
                auto rev = carried.find(id);
                if (b == before.end() || rev == carried.end() || used.count(id)) continue;
                if (versions_[b->second].content != r.content) continue;
                auto s = server_version(rev->second);
                if (!s) continue;
                if (resent.count(id)) {
                    // Sent as new by a pairing elsewhere, this version lost its place in the
                    // note to the server's, whichever was newer.
                    displaced_.insert(b->second);
                    source = id;
                    break;
                }
                if (changed_on_both(i, shared_before, id, b->second, *s)) {
                    source = id;
                    break;
                }
                why = "it copies " + name_of(id) + " " + describe_version(b->second) + ", but since the version " +
                      "both last shared only " + c.name + " changed the note (the server holds " +
                      describe_version(*s) + ")";
            }
            if (!source || r.conflict != 1 || r.rev != 0 || r.dirty != 1) {
                fail("duplicate", c.name + " made a conflict copy " + show(r.content) + " of its own text: " + why);
                continue;
            }
            used.insert(*source);
            const std::string copy = "k" + std::to_string(++copies_);
            name(r.id, copy);
            copy_ids_.insert(r.id);
            held_[i][r.id] = add_version(copy, i, r.content, {before.at(*source)});
            revs_[i][r.id] = r.rev;
            ++tally_.seen["conflict copies"];
            changed = true;
        }
        follow_windows(i);
        return changed;
    }

    bool sync(int i) {
        Pending p = collect(i);
        json answer = send(i, p);
        return apply(i, p, answer);
    }

    void finish(int i) {
        Pending p = std::move(*computers_[i].pending);
        computers_[i].pending.reset();
        if (p.late) p.answer = send(i, p);
        apply(i, p, *p.answer);
    }

    void heal(int i) {
        computers_[i].store->database().exec(HEAL_SAVES);
        computers_[i].broken = false;
    }

    void restart(int k) {
        servers_[k]->kill();
        servers_[k]->start();
    }

    // A window step's effect on the model: its saves, and what it shows.
    void after_window(int i) {
        observe_writes(i, step_);
        follow_windows(i);
    }

    bool carry_out(const Step& s) {
        if (s.kind == Kind::Kill) {
            restart(current_);
            return true;
        }
        if (s.kind == Kind::Together) {
            together();
            return true;
        }
        if (s.kind == Kind::Switch) {
            current_ = 1 - current_;
            if (static_cast<std::size_t>(current_) == servers_.size()) {
                servers_.push_back(std::make_unique<ServerProcess>(dir_.path() / "server1"));
                max_rev_.push_back(0);
                mapped_.push_back(0);
                at_rev_.emplace_back();
            }
            return true;
        }
        Computer& c = computers_.at(s.computer);
        Store& store = *c.store;
        const int i = s.computer;
        const bool ready = c.paired() && !c.pending;
        auto window_of = [&](const std::string& note) -> Note* {
            auto it = ids_.find(note);
            return it == ids_.end() ? nullptr : c.window(it->second);
        };
        switch (s.kind) {
        case Kind::Create: {
            if (ids_.count(s.note)) return false;
            QString id = store.create(QString::fromStdString(s.word)).id;
            store.update(id, {{"html", QString::fromStdString(html_text(s.number))}, {"opened", 0}});
            name(id, s.note);
            made_.insert(id);
            texts_ = std::max(texts_, s.number);
            after_window(i);
            return true;
        }
        case Kind::Edit:
        case Kind::Type: {
            auto row = live(c, s.note);
            if (!row) return false;
            Note* w = c.window(row->id);
            if (s.kind == Kind::Type && !w) return false;
            texts_ = std::max(texts_, s.number);
            if (w) {
                // As typing does: the window is edited and its save waits for the timer.
                w->editor->setHtml(QString::fromStdString(html_text(s.number)));
                if (s.kind == Kind::Edit) w->save();
            } else {
                store.update(row->id, {{"html", QString::fromStdString(html_text(s.number))}});
            }
            after_window(i);
            return true;
        }
        case Kind::Color: {
            auto row = live(c, s.note);
            if (!row) return false;
            if (Note* w = c.window(row->id))
                w->set_color(QString::fromStdString(s.word));
            else
                store.update(row->id, {{"color", QString::fromStdString(s.word)}});
            after_window(i);
            return true;
        }
        case Kind::Pin: {
            auto row = live(c, s.note);
            if (!row) return false;
            if (Note* w = c.window(row->id))
                w->pin_action->trigger();
            else
                store.update(row->id, {{"pinned", 1 - row->pinned}});
            after_window(i);
            return true;
        }
        case Kind::Delete: {
            auto row = live(c, s.note);
            if (!row) return false;
            dialogs_.questions.push_back(true);
            c.manager->delete_note(row->id);
            observe_writes(i, step_, true);
            follow_windows(i);
            return true;
        }
        case Kind::Open: {
            auto row = live(c, s.note);
            if (!row || c.window(row->id)) return false;
            c.manager->open_note(*row);
            after_window(i);
            return true;
        }
        case Kind::Close: {
            Note* w = window_of(s.note);
            if (!w) return false;
            w->close();  // saves; a window that cannot save stays open
            after_window(i);
            return true;
        }
        case Kind::Tick: {
            // The save timers that run fire now.
            bool any = false;
            for (const auto& [id, w] : c.manager->windows())
                if (w && w->timer->isActive()) {
                    w->save();
                    any = true;
                }
            if (!any) return false;
            after_window(i);
            return true;
        }
        case Kind::Break:
            if (c.broken) return false;
            store.database().exec(BREAK_SAVES);
            c.broken = true;
            return true;
        case Kind::Heal:
            if (!c.broken) return false;
            heal(i);
            return true;
        case Kind::Sync:
            if (!ready) return false;
            sync(i);
            return true;
        case Kind::Begin:
            if (!ready) return false;
            c.pending = collect(i);
            c.pending->late = s.word == "late";
            if (!c.pending->late) c.pending->answer = send(i, *c.pending);
            return true;
        case Kind::Finish:
            if (!c.pending) return false;
            finish(i);
            return true;
        case Kind::Lost: {
            if (!ready) return false;
            Pending p = collect(i);
            send(i, p);  // committed by the server, never taken in
            return true;
        }
        case Kind::KillSync: {
            if (!ready) return false;
            const int k = server_of(i);
            Pending p = collect(i);
            const pid_t pid = servers_[k]->pid();
            std::thread killer([pid, delay = s.number] {
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                ::kill(pid, SIGKILL);
            });
            std::optional<json> answer;
            try {
                answer = send(i, p);
            } catch (const SyncError&) {
                // The request or its answer died with the server; the changes go out again.
                ++tally_.seen["killsyncs without answer"];
            }
            killer.join();
            restart(k);
            map_server(k, {&p});
            if (answer) apply(i, p, *answer);
            return true;
        }
        case Kind::Leave:
            if (!c.paired()) return false;
            leave(i);
            return true;
        case Kind::Pair:
            if (c.paired()) return false;
            pair(i);
            return true;
        case Kind::Backup: {
            if (backups_.count(s.note)) return false;
            const std::string file = dir_.file(s.note + ".json");
            store.backup(QString::fromStdString(file));
            backups_[s.note] = file;
            return true;
        }
        case Kind::Restore: {
            auto it = backups_.find(s.note);
            if (it == backups_.end()) return false;
            QSet<QString> added = store.restore(QString::fromStdString(it->second));
            std::vector<std::pair<Content, QString>> sorted;
            for (const QString& id : added) {
                auto row = store.row(id);
                sorted.push_back({{row->html.toStdString(), row->color.toStdString(), row->pinned, 0}, id});
            }
            std::sort(sorted.begin(), sorted.end());
            for (const auto& [content, id] : sorted) {
                name(id, "r" + std::to_string(++restored_));
                made_.insert(id);
            }
            after_window(i);
            return true;
        }
        default: return false;
        }
    }

    // ----- the checks

    void check() {
        ServerProcess& server = *servers_[current_];
        if (!server.alive()) return fail("server", "the server program ended by itself: " + server.log());

        // 1. The same live notes everywhere, the server's included.
        auto live_of = [](qb::sql::Database& db) {
            std::map<QString, Content> out;
            for (const Row& r : rows_of(db))
                if (!r.content.deleted) out[r.id] = r.content;
            return out;
        };
        const auto first = live_of(computers_[0].store->database());
        auto compare = [&](const std::map<QString, Content>& other, const std::string& who) {
            for (const auto& [id, n] : first) {
                auto it = other.find(id);
                if (it == other.end()) return fail("diverged", who + " lacks " + name_of(id) + " " + show(n));
                if (it->second != n)
                    return fail("diverged", name_of(id) + " is " + show(n) + " on alpha but " + show(it->second) +
                                                " on " + who);
            }
            for (const auto& [id, n] : other)
                if (!first.count(id)) return fail("diverged", who + " has " + name_of(id) + " " + show(n) + ", alpha not");
        };
        for (int i = 1; i < COMPUTERS; ++i) compare(live_of(computers_[i].store->database()), computers_[i].name);

        qb::sql::Database db((server.folder() / "server.sqlite3").string(), false);
        db.busy_timeout(10000);
        {
            auto st = db.prepare("PRAGMA integrity_check");
            std::string verdict = st.step() ? st.text(0) : "no answer";
            if (verdict != "ok") fail("server", "integrity_check: " + verdict);
        }
        {
            auto st = db.prepare("SELECT count(*), count(DISTINCT rev), coalesce(max(rev), 0) FROM notes");
            st.step();
            if (st.int64(0) != st.int64(1)) fail("server", "revisions are not unique");
            if (st.int64(2) != max_rev_[current_])
                fail("server", "highest revision " + std::to_string(st.int64(2)) + ", answers said " +
                                   std::to_string(max_rev_[current_]));
        }
        std::map<QString, Content> stored;
        {
            auto st = db.prepare("SELECT id, html, color, pinned FROM notes WHERE deleted = 0");
            while (st.step())
                stored[QString::fromStdString(st.text(0))] = {st.text(1), st.text(2), static_cast<int>(st.int64(3)), 0};
        }
        compare(stored, "the server");
        if (failure_) return;

        // The version each note ends on, read from the databases: the one the model expects
        // there, or another version of that note with the same content.
        std::set<int> final_versions;
        std::map<QString, int> ends_on;  // live notes of the first computer
        for (int i = 0; i < COMPUTERS; ++i)
            for (const Row& r : rows_of(computers_[i].store->database())) {
                std::optional<int> v;
                auto it = held_[i].find(r.id);
                if (it != held_[i].end() && versions_[it->second].content == r.content) v = it->second;
                for (int n = static_cast<int>(versions_.size()) - 1; !v && n >= 0; --n)
                    if (versions_[n].note == name_of(r.id) && versions_[n].content == r.content) v = n;
                if (!v)
                    return fail("lost", name_of(r.id) + " holds " + show(r.content) + " on " + computers_[i].name +
                                            ", which nobody wrote");
                final_versions.insert(*v);
                if (i == 0 && !r.content.deleted) ends_on[r.id] = *v;
            }
        // The server keeps every deletion, also after the computers have let theirs go.
        {
            auto st = db.prepare("SELECT id, rev FROM notes");
            while (st.step()) {
                auto it = at_rev_[current_].find(st.int64(1));
                if (it == at_rev_[current_].end())
                    return fail("server", "the server holds " + st.text(0) + " at a revision nobody was given");
                final_versions.insert(it->second);
            }
        }

        // 2. Nothing a user did is lost: every version is known to one that is still there,
        //    except a deletion that lost against an edit made elsewhere without knowing it, or
        //    one given up as designed (what such a deletion knew, its user had given up).
        auto kept_by = [&](int v, const std::set<int>& ends) {
            for (int f : ends)
                if (knew(v, f)) return true;
            return false;
        };
        std::set<int> ends = final_versions;
        ends.insert(exempt_.begin(), exempt_.end());
        std::set<std::string> live_notes;
        for (const auto& [id, f] : ends_on) live_notes.insert(versions_[f].note);
        for (int v = 0; v < static_cast<int>(versions_.size()); ++v) {
            const Version& x = versions_[v];
            if (x.writer < 0 || exempt_.count(v) || !x.content.deleted) continue;
            // Deleted it stays, by this deletion or another one made alongside.
            if (!live_notes.count(x.note)) {
                ends.insert(v);
                continue;
            }
            bool beaten = false;
            for (int e = 0; e < static_cast<int>(versions_.size()) && !beaten; ++e)
                beaten = versions_[e].writer >= 0 && versions_[e].note == x.note && !versions_[e].content.deleted &&
                         concurrent(v, e);
            if (!beaten)
                return fail("undone", x.note + " was deleted by " + NAMES[x.writer] + " at \"" + x.step +
                                          "\", changed nowhere else since, and came back");
            ends.insert(v);
        }
        // A version whose very content a kept version of the same note holds is kept too: two
        // computers that made the same change (both pinned a note) made one change, and a pin
        // undone by its unpin left the note as it was, which a deletion may then take. So is
        // every version such a version knew.
        std::vector<char> alike(versions_.size());
        for (int u = 0; u < static_cast<int>(versions_.size()); ++u) alike[u] = kept_by(u, ends);
        for (int u = 0; u < static_cast<int>(versions_.size()); ++u)
            for (int w = 0; w < static_cast<int>(versions_.size()) && !alike[u]; ++w)
                alike[u] = w != u && versions_[w].note == versions_[u].note &&
                           versions_[w].content == versions_[u].content && kept_by(w, ends);
        auto kept = [&](int v) {
            for (int u = 0; u < static_cast<int>(versions_.size()); ++u)
                if (alike[u] && (u == v || knew(v, u))) return true;
            return false;
        };
        for (int v = 0; v < static_cast<int>(versions_.size()); ++v)
            if (versions_[v].writer >= 0 && !exempt_.count(v) && !kept(v))
                return fail("lost", "the version " + describe_version(v) + " of " + versions_[v].note +
                                        " is gone, and no note holds it");

        // 3. No live note ends on a version that a later change of the same note knew, unless
        //    that change was given up as designed: deleted by a deletion that lost or was
        //    dropped, or the note was sent as new by a pairing elsewhere, where whichever
        //    computer sends first keeps the note and the others' versions go into copies.
        std::set<std::string> started_over;
        for (int h : displaced_) started_over.insert(versions_[h].note);
        auto given_up = [&](int g) {
            for (int h : ends)
                if (!final_versions.count(h) && knew(g, h)) return true;
            return false;
        };
        // A change kept in a conflict copy (an edit that met a deletion, or lost to another
        // computer's) lives on in that copy; the note itself may then end on another version,
        // e.g. one sent as new by a computer that pairs elsewhere and never saw the deletion.
        auto carried_into_copy = [&](int g) {
            for (int h : final_versions)
                if (versions_[h].note != versions_[g].note && knew(g, h)) return true;
            return false;
        };
        for (const auto& [id, f] : ends_on)
            for (int g = 0; g < static_cast<int>(versions_.size()); ++g)
                if (g != f && versions_[g].writer >= 0 && !exempt_.count(g) && versions_[g].note == versions_[f].note &&
                    knew(f, g) && versions_[g].content != versions_[f].content && !given_up(g) && !carried_into_copy(g) &&
                    !started_over.count(versions_[f].note))
                    return fail("undone", name_of(id) + " ends on " + describe_version(f) + ", older than " +
                                              describe_version(g));

        // 5. No note but those made and the copies of real conflicts.
        for (const auto& [id, n] : first)
            if (!made_.count(id) && !copy_ids_.count(id))
                return fail("duplicate", name_of(id) + " " + show(n) + " was never made by the history");
    }

    TempDir dir_;
    FakeDialogs dialogs_;
    std::vector<std::unique_ptr<ServerProcess>> servers_;
    int current_ = 0;
    std::array<Computer, COMPUTERS> computers_;
    std::optional<Failure> failure_;
    std::vector<Step> done_;
    std::string step_;
    Tally tally_;

    std::map<std::string, QString> ids_;
    std::map<QString, std::string> names_;
    std::map<std::string, std::string> backups_;
    std::set<QString> made_, copy_ids_;

    std::vector<Version> versions_;
    std::array<std::map<QString, int>, COMPUTERS> held_;               // version each row holds
    std::array<std::map<QString, int>, COMPUTERS> shown_;              // version each window shows
    std::array<std::map<QString, std::int64_t>, COMPUTERS> revs_;      // revision each row had
    std::array<std::map<QString, int>, COMPUTERS> shared_;             // version last shared with the server
    std::array<std::set<QString>, COMPUTERS> resent_;                  // sent as new by a pairing elsewhere
    std::array<std::set<int>, COMPUTERS> dropped_;                     // unsent deletions removed by leaving
    std::array<int, COMPUTERS> left_{-1, -1, -1};                      // the server each computer left last
    std::set<int> exempt_;                                             // versions given up as designed
    std::set<int> displaced_;                                          // versions copied by a pairing elsewhere
    std::vector<std::map<std::int64_t, int>> at_rev_;                  // per server: revision to version
    std::vector<std::int64_t> max_rev_, mapped_;                       // per server
    int created_ = 0, texts_ = 0, copies_ = 0, restored_ = 0;
};

// ---------------------------------------------------------------------------------------
// Running, shrinking and reporting

struct Outcome {
    std::vector<Step> history;
    std::optional<Failure> failure;
    Tally tally;
    std::string notes;  // the live notes at the end
};

Outcome run_random(std::uint64_t seed, int steps) {
    std::mt19937_64 rng(seed);
    World w;
    for (int i = 0; i < steps && w.perform(w.random_step(rng)); ++i) {
    }
    w.settle_and_check();
    return {w.done(), w.failure(), w.tally()};
}

Outcome replay(const std::vector<Step>& history) {
    World w;
    for (const Step& s : history)
        if (!w.perform(s)) break;
    w.settle_and_check();
    return {w.done(), w.failure(), w.tally(), w.describe()};
}

// The smallest history found, within the time given, that still fails the same way.
std::vector<Step> shrink(std::vector<Step> history, const std::string& kind, std::chrono::seconds budget) {
    const auto end = std::chrono::steady_clock::now() + budget;
    std::size_t chunk = std::max<std::size_t>(1, history.size() / 2);
    for (;;) {
        bool progress = false;
        for (std::size_t at = 0; at < history.size() && std::chrono::steady_clock::now() < end;) {
            std::vector<Step> candidate(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(at));
            candidate.insert(candidate.end(),
                             history.begin() + static_cast<std::ptrdiff_t>(std::min(history.size(), at + chunk)),
                             history.end());
            Outcome o = replay(candidate);
            if (o.failure && o.failure->kind == kind) {
                history = o.history;
                progress = true;
            } else {
                at += chunk;
            }
        }
        if (std::chrono::steady_clock::now() >= end) return history;
        if (!progress) {
            if (chunk == 1) return history;
            chunk /= 2;
        }
    }
}

std::optional<std::int64_t> env_number(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::stoll(v);
}

// Shrinks a failure, writes the history beside the test and describes both.
std::string report(const std::string& origin, const Outcome& o) {
    const auto budget = std::chrono::seconds(env_number("QUILLBOX_PROPERTY_SHRINK_SECONDS").value_or(240));
    std::vector<Step> small = shrink(o.history, o.failure->kind, budget);
    Outcome again = replay(small);
    const Failure& f = again.failure ? *again.failure : *o.failure;
    const std::string file = "sync_property_failure.txt";
    std::ofstream(file) << "# " << origin << ": " << f.kind << ": " << f.text << "\n" << format(small);
    std::ostringstream out;
    out << origin << ": " << o.failure->kind << ": " << o.failure->text << "\n"
        << "shrunk from " << o.history.size() << " to " << small.size() << " steps"
        << (again.failure ? "; it fails with: " + f.kind + ": " + f.text
                          : " (the shrunk history passed on its last replay: a race)")
        << "\n"
        << format(small) << "replay: QUILLBOX_PROPERTY_REPLAY=" << fs::absolute(file).string()
        << " app_sync_property_test --gtest_filter='*Random*'\n";
    return out.str();
}

}  // namespace

// Bounded seeds here; QUILLBOX_PROPERTY_SEEDS, _FIRST_SEED, _SECONDS and _STEPS widen the run
// (scripts/property_campaign.sh), and QUILLBOX_PROPERTY_REPLAY runs one printed history.
TEST(SyncProperty, RandomHistoriesLoseNoEditAndConverge) {
    if (const char* file = std::getenv("QUILLBOX_PROPERTY_REPLAY")) {
        Outcome o = replay(parse_history(qb::test::slurp(file)));
        if (o.failure) FAIL() << "replay: " << o.failure->kind << ": " << o.failure->text << "\n" << format(o.history);
        std::cout << "the history passed; the notes at the end:\n" << o.notes;
        return;
    }
    const std::int64_t first = env_number("QUILLBOX_PROPERTY_FIRST_SEED").value_or(1);
    const std::int64_t seeds = env_number("QUILLBOX_PROPERTY_SEEDS").value_or(12);
    const auto seconds = env_number("QUILLBOX_PROPERTY_SECONDS");
    const int steps = static_cast<int>(env_number("QUILLBOX_PROPERTY_STEPS").value_or(40));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds.value_or(0));
    std::int64_t ran = 0;
    Tally all;
    for (std::int64_t seed = first; seconds ? std::chrono::steady_clock::now() < end : seed < first + seeds; ++seed) {
        Outcome o = run_random(static_cast<std::uint64_t>(seed), steps);
        ++ran;
        all.add(o.tally);
        if (ran % 25 == 0) std::cout << "… " << ran << " histories passed" << std::endl;
        if (o.failure)
            FAIL() << report("seed " + std::to_string(seed) + " (" + std::to_string(steps) + " steps)", o);
    }
    std::cout << "histories: " << ran << " (seeds " << first << " to " << first + ran - 1 << "), " << steps
              << " steps each\n"
              << all.text() << "\n";
}

// The checks themselves: a small history, then one fault planted behind the sync's back, and
// the kind of failure each must be reported as.
TEST(SyncProperty, ChecksReportPlantedFaults) {
    // Runs SQL on a database file other than through the store or the server.
    auto poke = [](const fs::path& file, const std::string& sql, const QString& id) {
        qb::sql::Database db(file.string(), false);
        db.busy_timeout(10000);
        db.run(sql, id.toStdString());
    };
    auto notes_of = [](World& w, int i) { return fs::path(w.computer(i).store->path().toStdString()); };
    auto everywhere = [&](World& w, const std::string& sql, const QString& id) {
        for (int i = 0; i < COMPUTERS; ++i) poke(notes_of(w, i), sql, id);
        poke(w.server().folder() / "server.sqlite3", sql, id);
    };
    const std::string shared = R"(
        A create n1 Blue 1
        B create n2 Pink 2
        A sync
        B sync
        C sync
        B edit n1 3
        B sync
    )";
    const std::string recoloured = shared + "B color n1 Green\nB pin n1\nB sync\n";
    // Alpha's answer is lost and alpha goes on with the note: with what was sent forgotten, it
    // can no longer tell its own write from another computer's.
    const std::string unanswered = R"(
        A create n1 Blue 1
        A sync
        A edit n1 2
        A lost
    )";
    const std::string forget_sent = "UPDATE notes SET sent = NULL WHERE id = ?";
    struct Plant {
        const char* what;
        std::string history;
        const char* kind;
        bool before;  // before the final syncs, else after them
        std::function<void(World&)> act;
    };
    const Plant plants[] = {
        {"a note vanishes from one computer", shared, "diverged", false,
         [&](World& w) { poke(notes_of(w, 1), "DELETE FROM notes WHERE id = ?", w.id_of("n2")); }},
        {"a synced text is overwritten everywhere", shared, "lost", false,
         [&](World& w) { everywhere(w, "UPDATE notes SET html = '<p>other</p>' WHERE id = ?", w.id_of("n1")); }},
        {"a note goes back to an older text everywhere", shared, "undone", false,
         [&](World& w) {
             everywhere(w, "UPDATE notes SET html = '" + html_text(1) + "' WHERE id = ?", w.id_of("n1"));
         }},
        {"a note's colour and pin go back everywhere, its text kept", recoloured, "undone", false,
         [&](World& w) { everywhere(w, "UPDATE notes SET color = 'Blue', pinned = 0 WHERE id = ?", w.id_of("n1")); }},
        {"a note appears that nobody made", shared, "duplicate", true,
         [&](World& w) {
             poke(notes_of(w, 0), "INSERT INTO notes (id, html) VALUES (?, '<p>stray</p>')",
                  QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
         }},
        {"two server rows share a revision", shared, "server", false,
         [&](World& w) {
             poke(w.server().folder() / "server.sqlite3",
                  "UPDATE notes SET rev = (SELECT max(rev) FROM notes) WHERE id = ?", w.id_of("n2"));
         }},
        {"a conflict copy of a computer's own text", unanswered + "A edit n1 3\n", "duplicate", true,
         [&](World& w) { poke(notes_of(w, 0), forget_sent, w.id_of("n1")); }},
        {"a deleted note comes back", unanswered + "A delete n1\n", "undone", true,
         [&](World& w) { poke(notes_of(w, 0), forget_sent, w.id_of("n1")); }},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.what);
        World w;
        for (const Step& s : parse_history(p.history)) ASSERT_TRUE(w.perform(s)) << w.failure()->text;
        (p.before ? w.before_quiet : w.after_quiet) = p.act;
        w.settle_and_check();
        ASSERT_TRUE(w.failure().has_value());
        EXPECT_EQ(w.failure()->kind, p.kind) << w.failure()->text;
    }
    // Untouched, the same histories pass.
    for (const std::string& history :
         {shared, recoloured, unanswered + "A edit n1 3\n", unanswered + "A delete n1\n"}) {
        World w;
        for (const Step& s : parse_history(history)) w.perform(s);
        w.settle_and_check();
        EXPECT_FALSE(w.failure().has_value()) << w.failure()->text;
    }
}

// Histories that long runs reported and that are sound: each must pass as it stands.
TEST(SyncProperty, HistoriesOnceMisjudgedPass) {
    const struct {
        const char* what;
        const char* history;
    } cases[] = {
        {"an edit that met a deletion lives on in its copy; the note itself comes back from a computer "
         "that never saw the deletion and pairs with another server",
         R"(
            A sync
            B sync
            C sync
            A sync
            A delete nA
            A lost
            B pin nA
            - switch
            B sync
            A sync
         )"},
        {"two computers pin a note alike; one's answer is held back by a window that cannot save, "
         "and it edits the note further",
         R"(
            C sync
            A sync
            B sync
            A sync
            A open nC
            A pin nA
            A break
            A color nC Yellow
            B pin nA
            A sync
            A edit nA 15
         )"},
        {"a note deleted on one computer while another pins it and unpins it again: the deletion "
         "takes it, as nothing of the pin is left",
         R"(
            A sync
            B sync
            B delete nA
            - switch
            A pin nA
            B begin now
            A pin nA
            - switch
         )"},
        {"two deletions of a note meet on the server; every computer then pairs with another server, and "
         "the one that left before it learned of them sends the note as new",
         R"(
            A sync
            B sync
            C sync
            A sync
            B sync
            A leave
            B delete nA
            B sync
            C delete nA
            C sync
            - switch
         )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        const std::vector<Step> steps = parse_history(c.history);
        for (const Step& s : steps) ASSERT_TRUE(w.perform(s)) << c.history;
        // Every step applied: a step that found nothing to do would leave the case untried.
        ASSERT_EQ(w.done().size(), steps.size()) << format(w.done());
        w.settle_and_check();
        EXPECT_FALSE(w.failure().has_value()) << w.failure()->text;
    }
}
