// Random, seeded histories of three computers (notes databases) and one real server program,
// with faults injected, checked against a model after every history.
//
// The model:
// - A history is edits on any computer (create, html, colour, pin, delete), syncs one at a
//   time or at the same moment, a sync split by more edits between collecting and taking in
//   the answer, answers lost after the server committed, SIGKILLs of the server (between steps
//   or racing a request) with a restart on the same folder, leaving sync and pairing again,
//   and backups restored into a computer.
// - Every html a history writes is new (a numbered text), so a text names one edit.
// - A text is *recorded* when it is the html of a live note on a computer at the moment that
//   computer collects a sync. It is *superseded* when a computer whose note holds that text
//   edits or deletes that note: the user replaced it knowingly.
// - After the history every computer pairs again if it left, finishes a sync on its way, and
//   syncs until a whole round sends and changes nothing. Then:
//   1. every computer and the server hold the same live notes (html, colour, pin);
//   2. every recorded text that was not superseded is the html of a live note;
//   3. every live note was created or restored in the history, or is a conflict copy that
//      apply_sync made for a note the server refused, from local content that differed from
//      the server's version;
//   4. the server database passes integrity_check, its revisions are unique, and the
//      revisions it answers only grow (accepted ones above every revision seen before).
// - Conflict copies are the intended outcome of two versions made on the same revision. The
//   server cannot tell who made a version, so a lost answer followed by another edit, and a
//   computer that pairs again (all its notes go out as new), count as such conflicts too.
//
// A failing history is shrunk and printed with its seed; QUILLBOX_PROPERTY_REPLAY=<file>
// replays a printed history. "killsync" and "together" race the server's threads or a SIGKILL,
// so their replay may take another turn. scripts/property_campaign.sh runs many more seeds.
#include <gtest/gtest.h>

#include <QString>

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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client.h"
#include "sqlite.h"
#include "store.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using nlohmann::json;
using qb::Store;
using qb::sync::Client;
using qb::sync::SyncError;
using qb::test::ServerProcess;
using qb::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int COMPUTERS = 3;
const char* const NAMES[COMPUTERS] = {"alpha", "beta", "gamma"};
const char* const LETTERS[COMPUTERS] = {"A", "B", "C"};
const char* const PALETTE[] = {"Yellow", "Green", "Pink", "Purple", "Blue", "Grey"};

// ---------------------------------------------------------------------------------------
// Steps and their text form

enum class Kind {
    Create, Edit, Color, Pin, Delete, Sync, Together, Begin, Finish, Lost, Kill, KillSync, Leave, Pair, Backup, Restore
};

struct KindName {
    Kind kind;
    const char* word;
};
constexpr KindName KIND_NAMES[] = {
    {Kind::Create, "create"}, {Kind::Edit, "edit"},   {Kind::Color, "color"},       {Kind::Pin, "pin"},
    {Kind::Delete, "delete"}, {Kind::Sync, "sync"}, {Kind::Together, "together"}, {Kind::Begin, "begin"},       {Kind::Finish, "finish"},
    {Kind::Lost, "lost"},     {Kind::Kill, "kill"},   {Kind::KillSync, "killsync"}, {Kind::Leave, "leave"},
    {Kind::Pair, "pair"},     {Kind::Backup, "backup"}, {Kind::Restore, "restore"},
};

// One step of a history. Notes and backups are named in the order the history makes them
// (n1…, r1… for restored notes, k1… for conflict copies, b1… for backup files), so that a
// printed history replays although ids are random.
struct Step {
    Kind kind = Kind::Sync;
    int computer = -1;  // -1 for the server's own steps
    std::string note;   // note or backup name
    std::string word;   // colour, or "now"/"late" for begin
    int number = 0;     // text number, or the delay of a killsync in microseconds
};

std::string format(const Step& s) {
    std::ostringstream out;
    out << (s.computer >= 0 ? LETTERS[s.computer] : "-");
    for (const auto& k : KIND_NAMES)
        if (k.kind == s.kind) out << ' ' << k.word;
    switch (s.kind) {
    case Kind::Create: out << ' ' << s.note << ' ' << s.word << ' ' << s.number; break;
    case Kind::Edit: out << ' ' << s.note << ' ' << s.number; break;
    case Kind::Color: out << ' ' << s.note << ' ' << s.word; break;
    case Kind::Pin:
    case Kind::Delete:
    case Kind::Backup:
    case Kind::Restore: out << ' ' << s.note; break;
    case Kind::Begin: out << ' ' << s.word; break;
    case Kind::KillSync: out << ' ' << s.number; break;
    default: break;
    }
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
    switch (s.kind) {
    case Kind::Create: in >> s.note >> s.word >> s.number; break;
    case Kind::Edit: in >> s.note >> s.number; break;
    case Kind::Color: in >> s.note >> s.word; break;
    case Kind::Pin:
    case Kind::Delete:
    case Kind::Backup:
    case Kind::Restore: in >> s.note; break;
    case Kind::Begin: in >> s.word; break;
    case Kind::KillSync: in >> s.number; break;
    default: break;
    }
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
// One run of a history against fresh computers and a fresh server

struct Failure {
    std::string kind;  // "error", "diverged", "lost", "duplicate", "server", "quiescence"
    std::string text;
};

// What the histories did, to see that they reach the cases that matter.
struct Tally {
    std::map<std::string, int> steps;  // performed steps by kind
    int copies = 0;                    // conflict copies made
    int refusals = 0;                  // changes the server refused
    int cut = 0;                       // killsyncs whose answer died with the server

    void add(const Tally& t) {
        for (const auto& [k, n] : t.steps) steps[k] += n;
        copies += t.copies;
        refusals += t.refusals;
        cut += t.cut;
    }
    std::string text() const {
        std::string out;
        for (const auto& [k, n] : steps) out += k + " " + std::to_string(n) + ", ";
        return out + "conflicts " + std::to_string(refusals) + ", conflict copies " + std::to_string(copies) +
               ", killsyncs without answer " + std::to_string(cut);
    }
};

struct Pending {
    Store::Outgoing out;
    std::int64_t since = 0;
    bool late = false;            // collected, but not sent yet
    std::optional<json> answer;  // sent; the answer waits to be taken in
};

struct Computer {
    std::string name;
    std::unique_ptr<Store> store;
    std::optional<Pending> pending;

    std::string setting(const char* key) { return store->setting(key, QString())->toStdString(); }
    bool paired() { return store->sync_enabled(); }
    Client client() {
        return Client(setting("host"), std::string_view(setting("port")), setting("fingerprint"), setting("device"),
                      setting("key"), 20s);
    }
};

using Content = std::tuple<std::string, std::string, int>;  // html, colour, pin

class World {
public:
    // Called after the history and before the final syncs, and after them before the checks;
    // the test of the checks themselves breaks things there.
    std::function<void(World&)> before_quiet, after_quiet;

    World() : server_(std::make_unique<ServerProcess>(dir_.path() / "server")) {
        for (int i = 0; i < COMPUTERS; ++i) {
            computers_[i].name = NAMES[i];
            computers_[i].store = std::make_unique<Store>(QString::fromStdString(dir_.file(std::string(NAMES[i]) + "/notes.sqlite3")));
        }
        for (int i = 0; i < COMPUTERS; ++i) pair(i);
    }

    const std::optional<Failure>& failure() const { return failure_; }
    const std::vector<Step>& done() const { return done_; }
    const Tally& tally() const { return tally_; }
    Computer& computer(int i) { return computers_[i]; }
    ServerProcess& server() { return *server_; }
    QString id_of(const std::string& name) const { return ids_.at(name); }

    // Performs a step when it applies (a replayed or shrunk history may name a note that is
    // not there); it then joins the history done. False once a check has failed.
    bool perform(const Step& s) {
        if (failure_) return false;
        try {
            if (carry_out(s)) {
                done_.push_back(s);
                for (const auto& k : KIND_NAMES)
                    if (k.kind == s.kind) ++tally_.steps[k.word];
            }
        } catch (const std::exception& e) {
            done_.push_back(s);
            fail("error", std::string("step \"") + format(s) + "\" raised: " + e.what());
        }
        return !failure_;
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
            // Weights: edits are cheap and many; syncs of every shape; faults now and then.
            struct Choice {
                Kind kind;
                int weight;
                bool ok;
            };
            const std::vector<std::string> live = live_names(c);
            const Choice choices[] = {
                {Kind::Create, 10, true},
                {Kind::Edit, 22, !live.empty()},
                {Kind::Color, 6, !live.empty()},
                {Kind::Pin, 5, !live.empty()},
                {Kind::Delete, 6, !live.empty()},
                {Kind::Sync, 16, paired && !pending},
                {Kind::Together, 4, true},
                {Kind::Begin, 7, paired && !pending},
                {Kind::Finish, 14, pending},
                {Kind::Lost, 4, paired && !pending},
                {Kind::Kill, 2, true},
                {Kind::KillSync, 3, paired && !pending},
                {Kind::Leave, 1, paired && !pending},
                {Kind::Pair, 12, !paired},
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
            switch (s.kind) {
            case Kind::Create:
                s.note = "n" + std::to_string(++created_);
                s.word = PALETTE[pick(6)];
                s.number = ++texts_;
                break;
            case Kind::Edit:
                s.note = live[pick(static_cast<int>(live.size()))];
                s.number = ++texts_;
                break;
            case Kind::Color:
                s.note = live[pick(static_cast<int>(live.size()))];
                s.word = PALETTE[pick(6)];
                break;
            case Kind::Pin:
            case Kind::Delete: s.note = live[pick(static_cast<int>(live.size()))]; break;
            case Kind::Begin: s.word = pick(2) ? "now" : "late"; break;
            case Kind::Kill:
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

    // Lets every computer finish and sync until nothing changes, then checks the model.
    void settle_and_check() {
        if (failure_) return;
        try {
            if (before_quiet) before_quiet(*this);
            for (int i = 0; i < COMPUTERS; ++i)
                if (computers_[i].pending) finish(i);
            for (int i = 0; i < COMPUTERS; ++i)
                if (!computers_[i].paired()) pair(i);
            if (failure_) return;
            bool quiet = false;
            for (int round = 0; round < 8 && !quiet && !failure_; ++round) {
                quiet = true;
                for (int i = 0; i < COMPUTERS && !failure_; ++i) {
                    if (!computers_[i].store->outgoing().changes.empty()) quiet = false;
                    if (!sync(i).isEmpty()) quiet = false;
                }
                for (int i = 0; i < COMPUTERS; ++i)
                    if (computers_[i].setting("last_rev") != std::to_string(max_rev_)) quiet = false;
            }
            if (failure_) return;
            if (!quiet) return fail("quiescence", "the computers still send or take in changes after 8 rounds");
            if (after_quiet) after_quiet(*this);
            check();
        } catch (const std::exception& e) {
            fail("error", std::string("settling raised: ") + e.what());
        }
    }

private:
    void fail(const std::string& kind, const std::string& text) {
        if (!failure_) failure_ = Failure{kind, text};
    }

    std::string name_of(const QString& id) const {
        auto it = names_.find(id);
        return it == names_.end() ? id.toStdString() : it->second;
    }

    std::vector<std::string> live_names(Computer& c) {
        std::vector<std::string> out;
        for (const auto& r : c.store->rows()) out.push_back(name_of(r.id));
        std::sort(out.begin(), out.end());
        return out;
    }

    void name(const QString& id, const std::string& n) {
        ids_[n] = id;
        names_[id] = n;
    }

    // The live row of a named note on computer c, if it has one.
    std::optional<qb::NoteRow> live(Computer& c, const std::string& note) {
        auto it = ids_.find(note);
        if (it == ids_.end()) return std::nullopt;
        auto row = c.store->row(it->second);
        if (!row || row->deleted) return std::nullopt;
        return row;
    }

    void pair(int i) {
        Computer& c = computers_[i];
        std::string code;
        for (auto& other : computers_)
            if (&other != &c && other.paired()) {
                code = other.client().new_code().at("code").get<std::string>();
                break;
            }
        if (code.empty()) code = server_->new_code();
        Client fresh("127.0.0.1", server_->port(), std::nullopt, std::nullopt, std::nullopt, 20s);
        fresh.info();
        fresh.pair(code, c.name);
        c.store->start_sync("127.0.0.1", server_->port(), QString::fromStdString(*fresh.fingerprint()),
                            QString::fromStdString(*fresh.device()), QString::fromStdString(*fresh.key()));
    }

    // Collecting a sync: what is recorded, and what goes out.
    Pending collect(int i) {
        Computer& c = computers_[i];
        for (const auto& r : c.store->rows())
            if (!r.html.isEmpty()) recorded_.insert(r.html.toStdString());
        Pending p;
        p.out = c.store->outgoing();
        p.since = c.store->setting("last_rev", QStringLiteral("0"))->toLongLong();
        return p;
    }

    // One request; checks that revisions only grow.
    json send(int i, Pending& p) {
        json answer = computers_[i].client().sync(p.since, p.out.changes);
        check_answer(i, p, answer);
        return answer;
    }

    // Answers must be taken in the order the server gave them.
    void check_answer(int i, const Pending& p, json& answer) {
        const std::string who = computers_[i].name;
        if (!answer.is_object() || !answer.contains("rev") || !answer["rev"].is_number_integer())
            throw std::runtime_error("unreadable answer: " + answer.dump());
        const std::int64_t rev = answer["rev"].get<std::int64_t>();
        if (rev < max_rev_)
            fail("server", who + " got revision " + std::to_string(rev) + " after " + std::to_string(max_rev_));
        // The accepted changes of one request take consecutive revisions above all before.
        std::set<std::string> sent;
        for (const auto& ch : p.out.changes) sent.insert(ch["id"].get<std::string>());
        std::vector<std::int64_t> revs;
        for (const auto& [id, r] : answer["accepted"].items()) {
            revs.push_back(r.get<std::int64_t>());
            if (!sent.count(id)) fail("server", who + ": accepted " + id + ", which it did not send");
        }
        std::sort(revs.begin(), revs.end());
        for (std::size_t k = 0; k < revs.size(); ++k)
            if (revs[k] <= max_rev_ || (k > 0 && revs[k] != revs[k - 1] + 1) || (k + 1 == revs.size() && revs[k] != rev))
                fail("server", who + ": accepted revisions " + answer["accepted"].dump() + " with answer revision " +
                                   std::to_string(rev) + " after " + std::to_string(max_rev_));
        // A refusal is a conflict only when the server's revision is not the one it was based on.
        for (const auto& id : answer["conflicts"]) {
            ++tally_.refusals;
            std::int64_t base = -1, stored = -1;
            for (const auto& ch : p.out.changes)
                if (ch["id"] == id) base = ch["base_rev"].get<std::int64_t>();
            for (const auto& n : answer["notes"])
                if (n["id"] == id) stored = n["rev"].get<std::int64_t>();
            if (stored < 0 || stored == base)
                fail("server", who + ": refused " + name_of(QString::fromStdString(id.get<std::string>())) +
                                   " based on revision " + std::to_string(base) + ", server holds " +
                                   std::to_string(stored));
        }
        max_rev_ = std::max(max_rev_, rev);
    }

    // Every computer that can sync sends at the same moment, each from a thread of its own,
    // as separate computers do; the answers are then taken in one after the other.
    void together() {
        std::vector<int> who;
        for (int i = 0; i < COMPUTERS; ++i)
            if (computers_[i].paired() && !computers_[i].pending) who.push_back(i);
        std::vector<Pending> pending;
        std::vector<Client> clients;
        for (int i : who) {
            pending.push_back(collect(i));
            clients.push_back(computers_[i].client());
        }
        std::vector<json> answers(who.size());
        std::vector<std::string> errors(who.size());
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < who.size(); ++k)
            threads.emplace_back([&, k] {
                try {
                    answers[k] = clients[k].sync(pending[k].since, pending[k].out.changes);
                } catch (const std::exception& e) {
                    errors[k] = e.what();
                }
            });
        for (auto& t : threads) t.join();
        for (std::size_t k = 0; k < who.size(); ++k)
            if (!errors[k].empty()) throw std::runtime_error(computers_[who[k]].name + ": " + errors[k]);
        std::vector<std::size_t> order(who.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        // By revision; of two at the same revision, the one that took it came first.
        auto key = [&](std::size_t k) {
            const json& a = answers[k];
            const bool took = a.contains("accepted") && !a["accepted"].empty();
            return std::pair(a.value("rev", std::int64_t{0}), took ? 0 : 1);
        };
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return key(x) < key(y); });
        for (std::size_t k : order) check_answer(who[k], pending[k], answers[k]);
        for (std::size_t k = 0; k < who.size(); ++k) apply(who[k], pending[k], answers[k]);
    }

    // Takes an answer in; names the conflict copies it made and checks that each stands for
    // a real conflict.
    QSet<QString> apply(int i, Pending& p, const json& answer) {
        Computer& c = computers_[i];
        std::map<QString, Content> before;  // live local content of each refused note
        std::map<QString, Content> theirs;  // the server's version of it
        for (const auto& id : answer["conflicts"]) {
            QString qid = QString::fromStdString(id.get<std::string>());
            auto row = c.store->row(qid);
            if (row && !row->deleted) before[qid] = {row->html.toStdString(), row->color.toStdString(), row->pinned};
        }
        for (const auto& n : answer["notes"]) {
            QString qid = QString::fromStdString(n["id"].get<std::string>());
            if (before.count(qid))
                theirs[qid] = {n["deleted"] == 1 ? std::string() : n["html"].get<std::string>(),
                               n["color"].get<std::string>(), n["pinned"].get<int>()};
        }
        QSet<QString> changed = c.store->apply_sync(p.out.marks, answer);

        std::vector<std::pair<Content, QString>> copies;
        for (const QString& id : changed) {
            if (names_.count(id)) continue;
            auto row = c.store->row(id);
            if (!row) {
                fail("duplicate", c.name + ": apply_sync reported " + id.toStdString() + ", which it does not hold");
                continue;
            }
            copies.push_back({{row->html.toStdString(), row->color.toStdString(), row->pinned}, id});
        }
        std::sort(copies.begin(), copies.end());
        for (const auto& [content, id] : copies) {
            auto row = c.store->row(id);
            std::optional<QString> source;
            for (const auto& [sid, old] : before)
                if (old == content && theirs.count(sid) && theirs[sid] != old) source = sid;
            if (!source || row->conflict != 1 || row->rev != 0 || row->dirty != 1) {
                fail("duplicate", c.name + " made a note " + std::get<0>(content) + " that copies no real conflict");
                continue;
            }
            before.erase(*source);  // one copy per refused note
            name(id, "k" + std::to_string(++copies_));
            ++tally_.copies;
            copy_ids_.insert(id);
        }
        return changed;
    }

    QSet<QString> sync(int i) {
        Pending p = collect(i);
        json answer = send(i, p);
        return apply(i, p, answer);
    }

    void finish(int i) {
        Pending& p = *computers_[i].pending;
        if (p.late) p.answer = send(i, p);
        apply(i, p, *p.answer);
        computers_[i].pending.reset();
    }

    void restart() {
        server_->kill();
        server_->start();
    }

    bool carry_out(const Step& s) {
        if (s.kind == Kind::Kill) {
            restart();
            return true;
        }
        if (s.kind == Kind::Together) {
            together();
            return true;
        }
        Computer& c = computers_.at(s.computer);
        Store& store = *c.store;
        const bool ready = c.paired() && !c.pending;
        switch (s.kind) {
        case Kind::Create: {
            if (ids_.count(s.note)) return false;
            QString id = store.create(QString::fromStdString(s.word)).id;
            store.update(id, {{"html", QString::fromStdString(html_text(s.number))}});
            name(id, s.note);
            made_.insert(id);
            texts_ = std::max(texts_, s.number);
            return true;
        }
        case Kind::Edit:
        case Kind::Delete: {
            auto row = live(c, s.note);
            if (!row) return false;
            superseded_.insert(row->html.toStdString());
            if (s.kind == Kind::Edit) {
                store.update(row->id, {{"html", QString::fromStdString(html_text(s.number))}});
                texts_ = std::max(texts_, s.number);
            } else {
                store.remove(row->id);
            }
            return true;
        }
        case Kind::Color: {
            auto row = live(c, s.note);
            if (!row) return false;
            store.update(row->id, {{"color", QString::fromStdString(s.word)}});
            return true;
        }
        case Kind::Pin: {
            auto row = live(c, s.note);
            if (!row) return false;
            store.update(row->id, {{"pinned", 1 - row->pinned}});
            return true;
        }
        case Kind::Sync:
            if (!ready) return false;
            sync(s.computer);
            return true;
        case Kind::Begin:
            if (!ready) return false;
            c.pending = collect(s.computer);
            c.pending->late = s.word == "late";
            if (!c.pending->late) c.pending->answer = send(s.computer, *c.pending);
            return true;
        case Kind::Finish:
            if (!c.pending) return false;
            finish(s.computer);
            return true;
        case Kind::Lost: {
            if (!ready) return false;
            Pending p = collect(s.computer);
            send(s.computer, p);  // committed by the server, never taken in
            return true;
        }
        case Kind::KillSync: {
            if (!ready) return false;
            Pending p = collect(s.computer);
            const pid_t pid = server_->pid();
            std::thread killer([pid, delay = s.number] {
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                ::kill(pid, SIGKILL);
            });
            std::optional<json> answer;
            try {
                answer = send(s.computer, p);
            } catch (const SyncError&) {
                // The request or its answer died with the server; the changes go out again.
                ++tally_.cut;
            }
            killer.join();
            restart();
            if (answer) apply(s.computer, p, *answer);
            return true;
        }
        case Kind::Leave:
            if (!ready) return false;
            store.stop_sync();
            return true;
        case Kind::Pair:
            if (c.paired()) return false;
            pair(s.computer);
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
                sorted.push_back({{row->html.toStdString(), row->color.toStdString(), row->pinned}, id});
            }
            std::sort(sorted.begin(), sorted.end());
            for (const auto& [content, id] : sorted) {
                name(id, "r" + std::to_string(++restored_));
                made_.insert(id);
            }
            return true;
        }
        default: return false;
        }
    }

    std::map<QString, Content> live_notes(Computer& c) {
        std::map<QString, Content> out;
        for (const auto& r : c.store->rows()) out[r.id] = {r.html.toStdString(), r.color.toStdString(), r.pinned};
        return out;
    }

    static std::string show(const Content& n) {
        std::string html = std::get<0>(n);
        if (html.size() > 60) html = html.substr(0, 60) + "…";
        return "\"" + html + "\" " + std::get<1>(n) + (std::get<2>(n) ? " pinned" : "");
    }

public:
    // The live notes of the first computer by name, for a person reading a replay.
    std::string describe() {
        std::string out;
        for (const auto& [id, n] : live_notes(computers_[0])) out += "  " + name_of(id) + " " + show(n) + "\n";
        return out;
    }

private:
    void check() {
        if (!server_->alive()) return fail("server", "the server program ended by itself: " + server_->log());

        // 1. The same live notes everywhere, the server's included.
        const auto first = live_notes(computers_[0]);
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
        for (int i = 1; i < COMPUTERS; ++i) compare(live_notes(computers_[i]), computers_[i].name);

        qb::sql::Database db((server_->folder() / "server.sqlite3").string(), false);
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
            if (st.int64(2) != max_rev_)
                fail("server", "highest revision " + std::to_string(st.int64(2)) + ", answers said " +
                                   std::to_string(max_rev_));
        }
        std::map<QString, Content> stored;
        {
            auto st = db.prepare("SELECT id, html, color, pinned FROM notes WHERE deleted = 0");
            while (st.step())
                stored[QString::fromStdString(st.text(0))] = {st.text(1), st.text(2), static_cast<int>(st.int64(3))};
        }
        compare(stored, "the server");

        // 2. No edit lost.
        std::set<std::string> texts;
        for (const auto& [id, n] : first) texts.insert(std::get<0>(n));
        for (const std::string& t : recorded_)
            if (!superseded_.count(t) && !texts.count(t))
                return fail("lost", "the text \"" + t.substr(0, 60) + "\" was synced, never replaced, and is gone");

        // 3. No note but those made and the copies of real conflicts.
        for (const auto& [id, n] : first)
            if (!made_.count(id) && !copy_ids_.count(id))
                return fail("duplicate", name_of(id) + " " + show(n) + " was never made by the history");
    }

    TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
    std::array<Computer, COMPUTERS> computers_;
    std::optional<Failure> failure_;
    std::vector<Step> done_;
    Tally tally_;

    std::map<std::string, QString> ids_;
    std::map<QString, std::string> names_;
    std::map<std::string, std::string> backups_;
    std::set<QString> made_, copy_ids_;
    std::set<std::string> recorded_, superseded_;
    std::int64_t max_rev_ = 0;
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
    const std::vector<Step> history = parse_history(R"(
        A create n1 Blue 1
        B create n2 Pink 2
        A sync
        B sync
        C sync
        B edit n1 3
        B sync
    )");
    // Runs SQL on a database file other than through the store or the server.
    auto poke = [](const fs::path& file, const std::string& sql, const QString& id) {
        qb::sql::Database db(file.string(), false);
        db.busy_timeout(10000);
        db.run(sql, id.toStdString());
    };
    auto notes_of = [](World& w, int i) { return fs::path(w.computer(i).store->path().toStdString()); };
    struct Plant {
        const char* what;
        const char* kind;
        bool before;  // before the final syncs, else after them
        std::function<void(World&)> act;
    };
    const Plant plants[] = {
        {"a note vanishes from one computer", "diverged", false,
         [&](World& w) { poke(notes_of(w, 1), "DELETE FROM notes WHERE id = ?", w.id_of("n2")); }},
        {"a synced text is overwritten everywhere", "lost", false,
         [&](World& w) {
             const char* sql = "UPDATE notes SET html = '<p>other</p>' WHERE id = ?";
             for (int i = 0; i < COMPUTERS; ++i) poke(notes_of(w, i), sql, w.id_of("n1"));
             poke(w.server().folder() / "server.sqlite3", sql, w.id_of("n1"));
         }},
        {"a note appears that nobody made", "duplicate", true,
         [&](World& w) {
             poke(notes_of(w, 0), "INSERT INTO notes (id, html) VALUES (?, '<p>stray</p>')",
                  QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
         }},
        {"two server rows share a revision", "server", false,
         [&](World& w) {
             poke(w.server().folder() / "server.sqlite3",
                  "UPDATE notes SET rev = (SELECT max(rev) FROM notes) WHERE id = ?", w.id_of("n2"));
         }},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.what);
        World w;
        for (const Step& s : history) ASSERT_TRUE(w.perform(s)) << w.failure()->text;
        (p.before ? w.before_quiet : w.after_quiet) = p.act;
        w.settle_and_check();
        ASSERT_TRUE(w.failure().has_value());
        EXPECT_EQ(w.failure()->kind, p.kind) << w.failure()->text;
    }
    // Untouched, the same history passes.
    World w;
    for (const Step& s : history) w.perform(s);
    w.settle_and_check();
    EXPECT_FALSE(w.failure().has_value()) << w.failure()->text;
}
