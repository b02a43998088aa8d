/*
 * Runs a Multicast DNS responder for one DNS-SD service on a thread of its own. The constructor
 * checks the names, opens the socket and starts run(), which calls on_timer() for the probe,
 * announce and established states and on_datagram() for each incoming packet. Responses go to
 * on_response(), which finds conflicts and renames. Queries go to on_query(), which either settles
 * a simultaneous probe or builds a multicast or legacy unicast answer. Every record is rebuilt
 * from reg_ on each use, so a rename changes all later records; mutex_ guards the names and
 * announced_ against the public getters on other threads.
 */
#include "mdns_responder.h"

#include <algorithm>
#include <set>

namespace qb::mdns {

namespace {

using namespace std::chrono_literals;

// Three probes go out 250 ms apart, so a name with no conflicting answer in the interval after the
// third probe, about 750 ms after the first, is taken as ours.
constexpr auto PROBE_INTERVAL = 250ms;
constexpr int PROBE_COUNT = 3;
constexpr auto ANNOUNCE_INTERVAL = 1s;
constexpr int ANNOUNCE_COUNT = 2;
// How long the loser of a probe tie-break waits before it starts probing again from the first
// probe.
constexpr auto TIE_BREAK_DEFER = 1s;
// After this many conflicts within ten seconds, probing slows down to once in five seconds.
constexpr std::size_t CONFLICT_BURST = 15;
constexpr std::size_t MAX_LEGACY_QUERIERS = 32;

const Name SERVICES_META = Name::parse("_services._dns-sd._udp.local.");

// Inserts the label as one whole label, so dots inside it stay inside that label: "kitchen" with
// "_quillbox._tcp.local." gives the labels kitchen, _quillbox, _tcp, local.
Name instance_name_of(const std::string& label, const std::string& service_type) {
    Name n = Name::parse(service_type);
    n.labels.insert(n.labels.begin(), label);
    return n;
}

bool wants(const Question& q, const Name& name, std::uint16_t type) {
    return (q.klass == CLASS_IN || q.klass == TYPE_ANY) && (q.type == type || q.type == TYPE_ANY) && q.name.same_as(name);
}

// The canonical order for probe tie-breaking: class, then type, then raw data.
bool canonical_less(const Record& a, const Record& b) {
    if (a.klass != b.klass) return a.klass < b.klass;
    if (a.type != b.type) return a.type < b.type;
    return a.rdata() < b.rdata();
}

// <0 when `ours` is lexicographically earlier than `theirs`, 0 when equal.
int compare_sets(std::vector<Record> ours, std::vector<Record> theirs) {
    // Both sides are sorted first, so the order the records arrive in doesn't matter. The first
    // differing pair then decides, and when one set is a prefix of the other the shorter one is
    // earlier: ours [X] against theirs [X, Y] gives -1.
    std::sort(ours.begin(), ours.end(), canonical_less);
    std::sort(theirs.begin(), theirs.end(), canonical_less);
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
        if (canonical_less(ours[i], theirs[i])) return -1;
        if (canonical_less(theirs[i], ours[i])) return 1;
    }
    if (ours.size() == theirs.size()) return 0;
    return ours.size() < theirs.size() ? -1 : 1;
}

}  // namespace

// Skips interfaces that are down or have index 0. Loopback ones are kept aside whatever their
// multicast flag and are returned only when no other interface qualifies. The duplicate check on
// the index keeps an interface that appears more than once in the list from being chosen twice.
std::vector<unsigned> default_interfaces() {
    std::vector<unsigned> chosen, loopback;
    if (auto list = list_interfaces()) {
        for (const auto& a : *list) {
            if (!a.up || a.index == 0) continue;
            auto& into = a.loopback ? loopback : chosen;
            if (!a.loopback && !a.multicast) continue;
            if (std::find(into.begin(), into.end(), a.index) == into.end()) into.push_back(a.index);
        }
    }
    return chosen.empty() ? loopback : chosen;
}

Responder::Responder(ServiceRegistration registration, ResponderOptions options)
    : reg_(std::move(registration)), random_(std::random_device{}()) {
    // A registration without a host label uses the instance label for the host name too.
    if (reg_.host.empty()) reg_.host = reg_.instance;
    // The original labels are kept so that each rename builds from them: kitchen, kitchen (2),
    // kitchen (3), and never kitchen (2) (3).
    instance_base_ = reg_.instance;
    host_base_ = reg_.host;
    // Checks the names now, so that a bad label fails here and not on the thread.
    write_message(Message{.answers = all_records()});
    interfaces_ = options.interfaces ? *options.interfaces : default_interfaces();
    socket_ = UdpSocket::open_mdns(interfaces_);
    // The first probe waits a random 0-250 ms, so that hosts starting together spread out.
    next_action_ = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random_));
    // The thread starts last, once every member it uses has been set.
    thread_ = std::thread([this] { run(); });
}

Responder::~Responder() { withdraw(); }

void Responder::withdraw() {
    // Only the first call finds the thread joinable. The thread sends the goodbyes after it sees
    // stop_, so they are out before join returns and before the socket is closed.
    if (thread_.joinable()) {
        stop_ = true;
        waiter_.wake();
        thread_.join();
    }
    socket_.close();
}

std::string Responder::instance_name() const {
    std::lock_guard lock(mutex_);
    return instance_full().text();
}

std::string Responder::host_name() const {
    std::lock_guard lock(mutex_);
    return host_full().text();
}

// Returns at once when the first announcement has already gone out; announced_ is only ever set,
// so a later re-probe does not make callers wait again.
bool Responder::wait_announced(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return announced_cv_.wait_for(lock, timeout, [this] { return announced_; });
}

Name Responder::instance_full() const { return instance_name_of(reg_.instance, reg_.service_type); }

Name Responder::host_full() const { return Name{{reg_.host, "local"}}; }

// These are the records this host claims alone, marked cache-flush: SRV and TXT under the instance
// name, and one A record per address under the host name. Probes assert these records, and
// conflicts are checked against them.
std::vector<Record> Responder::unique_records() const {
    std::vector<Record> out;
    Name inst = instance_full();
    out.push_back(make_srv(inst, host_full(), reg_.port, HOST_TTL));
    out.push_back(make_txt(inst, reg_.txt, OTHER_TTL));
    for (auto a : reg_.addresses) out.push_back(make_a(host_full(), a, HOST_TTL));
    for (auto& r : out) r.cache_flush = true;
    return out;
}

// Wraps the unique records in the shared PTRs: one from the service type to the instance, and one
// from the DNS-SD meta name to the service type, so browsers that enumerate types find it.
std::vector<Record> Responder::all_records() const {
    std::vector<Record> out;
    Name type = Name::parse(reg_.service_type);
    out.push_back(make_ptr(type, instance_full(), OTHER_TTL));
    for (auto& r : unique_records()) out.push_back(std::move(r));
    out.push_back(make_ptr(SERVICES_META, type, OTHER_TTL));
    return out;
}

// An index other than 0 sends only on that interface, such as the one a query came in on. Index 0
// sends on every chosen interface, or once with index 0 when that list is empty.
void Responder::send_multicast(const Message& m, unsigned interface_index) {
    auto bytes = write_message(m);
    Endpoint group{MDNS_GROUP, MDNS_PORT};
    if (interface_index != 0 || interfaces_.empty()) {
        socket_.send(bytes, group, interface_index);
        return;
    }
    for (unsigned index : interfaces_) socket_.send(bytes, group, index);
}

void Responder::run() {
    std::vector<UdpSocket*> sockets{&socket_};
    while (!stop_) {
        auto now = Clock::now();
        if (now >= next_action_) on_timer(now);
        // duration_cast truncates, so without the added millisecond the wait could end just before
        // next_action_ and the loop would spin. The max keeps an overdue timer from giving a
        // negative wait.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_action_ - Clock::now()) + 1ms;
        waiter_.wait(sockets, std::max<std::chrono::milliseconds>(wait, 0ms));
        // Drains every queued datagram before the timer is checked again. stop_ is checked again
        // here so that a busy network does not hold up withdraw().
        while (!stop_) {
            auto d = socket_.receive();
            if (!d) break;
            on_datagram(*d, Clock::now());
        }
    }
    // Goodbye only for what the network has heard of.
    if (state_ != State::probing || announcements_sent_ > 0) {
        Message bye;
        bye.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
        bye.answers = all_records();
        for (auto& r : bye.answers) r.ttl = 0;
        auto now = Clock::now();
        // Sent twice, 50 ms apart. Legacy queriers heard from within LEGACY_TTL seconds also get a
        // unicast copy with the cache-flush bits cleared, like the replies they were given.
        for (int i = 0; i < 2; ++i) {
            if (i > 0) std::this_thread::sleep_for(50ms);
            send_multicast(bye, 0);
            Message unicast_bye = bye;
            for (auto& r : unicast_bye.answers) r.cache_flush = false;
            auto bytes = write_message(unicast_bye);
            for (const auto& [to, when] : legacy_queriers_)
                if (now - when < std::chrono::seconds(LEGACY_TTL)) socket_.send(bytes, to);
        }
    }
}

void Responder::on_timer(Clock::time_point now) {
    switch (state_) {
    case State::probing:
        // Each probe asks ANY for the instance name, and for the host name only when there are
        // addresses to claim. It carries our proposed records in the authority section so that a
        // simultaneous prober can tie-break against them.
        if (probes_sent_ < PROBE_COUNT) {
            Message probe;
            probe.questions.push_back({instance_full(), TYPE_ANY, CLASS_IN, false});
            if (!reg_.addresses.empty()) probe.questions.push_back({host_full(), TYPE_ANY, CLASS_IN, false});
            probe.authorities = unique_records();
            // Probe authority records go out without the cache-flush bit, unlike announcements.
            for (auto& r : probe.authorities) r.cache_flush = false;
            send_multicast(probe, 0);
            ++probes_sent_;
            next_action_ = now + PROBE_INTERVAL;
            return;
        }
        // No conflict arrived during the last probe interval, so the names are ours and the first
        // announcement goes out in this same call.
        state_ = State::announcing;
        announcements_sent_ = 0;
        [[fallthrough]];
    case State::announcing: {
        Message m;
        m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
        m.answers = all_records();
        send_multicast(m, 0);
        // The first announcement releases wait_announced(); setting the flag under the lock makes
        // it visible to waiters on the condition variable.
        if (++announcements_sent_ == 1) {
            std::lock_guard lock(mutex_);
            announced_ = true;
            announced_cv_.notify_all();
        }
        if (announcements_sent_ < ANNOUNCE_COUNT) {
            next_action_ = now + ANNOUNCE_INTERVAL;
        } else {
            state_ = State::established;
            // Nothing more is scheduled in this state; the 24-hour timer only keeps run() waiting
            // on the socket.
            next_action_ = now + std::chrono::hours(24);
        }
        return;
    }
    case State::established:
        next_action_ = now + std::chrono::hours(24);
        return;
    }
}

void Responder::on_datagram(const Datagram& d, Clock::time_point now) {
    auto m = read_message(d.bytes);
    // Packets that fail to parse are dropped without a reply.
    if (!m) return;
    if (m->is_response()) {
        // Responses come from port 5353; anything else is not a responder speaking.
        if (d.from.port == MDNS_PORT) on_response(*m, now);
    } else {
        on_query(*m, d, now);
    }
}

void Responder::rename_instance() {
    std::lock_guard lock(mutex_);
    // instance_number_ starts at 1, so the first rename gives "kitchen (2)". The lock is needed
    // because instance_name() reads reg_ from other threads.
    reg_.instance = instance_base_ + " (" + std::to_string(++instance_number_) + ")";
}

void Responder::rename_host() {
    std::lock_guard lock(mutex_);
    // Host renames go kitchen-2, kitchen-3, and so on, always built from host_base_.
    reg_.host = host_base_ + "-" + std::to_string(++host_number_);
}

void Responder::on_response(const Message& m, Clock::time_point now) {
    const Name inst = instance_full();
    const Name host = host_full();
    const auto ours = unique_records();
    bool instance_conflict = false, host_conflict = false;
    for (const auto* list : {&m.answers, &m.authorities, &m.additionals}) {
        for (const auto& r : *list) {
            if (r.ttl == 0) continue;  // someone's goodbye claims nothing
            bool is_inst = r.name.same_as(inst);
            // The host name counts only when addresses are announced under it.
            bool is_host = !reg_.addresses.empty() && r.name.same_as(host);
            if (!is_inst && !is_host) continue;
            if (state_ == State::probing) {
                // We send no answers while probing, so any answer for a name we probe for
                // comes from another host that holds it: that includes a system mDNS
                // daemon announcing this computer's own host name with its own address set.
                (is_inst ? instance_conflict : host_conflict) = true;
            } else {
                // Once probing is over, a record identical to one of ours is no conflict. Only SRV
                // or TXT records under the instance name, or A records under the host name, can
                // conflict, so a stranger's PTR under our instance name is ignored.
                bool known = std::any_of(ours.begin(), ours.end(), [&](const Record& o) { return o.same_data(r); });
                bool relevant = is_inst ? (r.type == TYPE_SRV || r.type == TYPE_TXT) : r.type == TYPE_A;
                if (relevant && !known) (is_inst ? instance_conflict : host_conflict) = true;
            }
        }
    }
    if (!instance_conflict && !host_conflict) return;
    if (state_ != State::probing) {
        // Someone else claims our established names: probe again; the answers to the probe
        // decide whether we rename.
        state_ = State::probing;
        probes_sent_ = 0;
        next_action_ = now;
        return;
    }
    if (instance_conflict) rename_instance();
    if (host_conflict) rename_host();
    // Renamed names go through all three probes again.
    probes_sent_ = 0;
    recent_conflicts_.push_back(now);
    // Conflicts older than ten seconds are forgotten. With 15 or more left, for example a
    // fifteenth conflict within eight seconds, the next probe waits five seconds instead of going
    // out at once.
    std::erase_if(recent_conflicts_, [&](auto t) { return now - t > std::chrono::seconds(10); });
    next_action_ = recent_conflicts_.size() >= CONFLICT_BURST ? now + std::chrono::seconds(5) : now;
}

bool Responder::lost_tie_break(const Message& m) const {
    // The check runs separately for the instance name and the host name.
    for (const Name& name : {instance_full(), host_full()}) {
        std::vector<Record> theirs, ours;
        for (const auto& r : m.authorities)
            if (r.name.same_as(name)) theirs.push_back(r);
        // Their probe asserts nothing under this name, so there is nothing to break a tie on. When
        // we assert nothing under a name they do assert, ours is the empty set, which sorts
        // earlier, so we lose.
        if (theirs.empty()) continue;
        for (const auto& r : unique_records())
            if (r.name.same_as(name)) ours.push_back(r);
        // Identical sets are our own probe coming back to us.
        if (compare_sets(ours, theirs) < 0) return true;
    }
    return false;
}

void Responder::on_query(const Message& m, const Datagram& d, Clock::time_point now) {
    if (state_ == State::probing) {
        // Another host probing for the same names at the same time: the lexicographically
        // later data wins; the loser waits a second and probes again.
        if (lost_tie_break(m)) {
            // Losing restarts probing one second later but keeps the names; if the winner then
            // announces them, its response causes the rename in on_response().
            probes_sent_ = 0;
            next_action_ = now + TIE_BREAK_DEFER;
        }
        // Queries get no answer while this host is still probing.
        return;
    }

    // A query from any port other than 5353 is treated as a legacy unicast query.
    const bool legacy = d.from.port != MDNS_PORT;
    const Name type = Name::parse(reg_.service_type);
    const Name inst = instance_full();
    const Name host = host_full();
    const auto records = all_records();
    std::vector<Record> answers, additionals;
    // Adds r unless a record with the same data is already there, so two questions that match one
    // record, such as ANY and SRV, answer it once.
    auto add = [](std::vector<Record>& into, const Record& r) {
        if (std::none_of(into.begin(), into.end(), [&](const Record& x) { return x.same_data(r); })) into.push_back(r);
    };
    // Known-answer suppression: the querier already holds it with at least half its TTL.
    auto known = [&](const Record& r) {
        // For example, our PTR with TTL 4500 is suppressed by a known answer with TTL 2250 but not
        // by one with 2249; legacy queries get no suppression.
        return !legacy && std::any_of(m.answers.begin(), m.answers.end(),
                                      [&](const Record& k) { return k.same_data(r) && k.ttl >= r.ttl / 2; });
    };
    for (const auto& q : m.questions) {
        for (const auto& r : records) {
            if (!wants(q, r.name, r.type) || known(r)) continue;
            add(answers, r);
        }
    }
    // When nothing matched, or every match was suppressed, no reply is sent at all.
    if (answers.empty()) return;
    auto has_type = [&](std::uint16_t t, const Name& n) {
        return std::any_of(answers.begin(), answers.end(), [&](const Record& r) { return r.type == t && r.name.same_as(n); });
    };
    // A PTR answer brings the instance's SRV and TXT as additionals. An SRV answer, direct or
    // implied by the PTR, brings the host's A records, so a browser can connect without further
    // queries.
    bool service_answered = has_type(TYPE_PTR, type);
    bool srv_answered = service_answered || has_type(TYPE_SRV, inst);
    for (const auto& r : records) {
        bool extra = (service_answered && r.name.same_as(inst)) || (srv_answered && r.type == TYPE_A && r.name.same_as(host));
        if (extra && std::none_of(answers.begin(), answers.end(), [&](const Record& x) { return x.same_data(r); }))
            add(additionals, r);
    }

    Message reply;
    reply.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    if (legacy) {
        // A querier on another port is a plain DNS resolver: it gets the usual DNS reply by
        // unicast, with its id and question, short TTLs and no cache-flush bits.
        reply.id = m.id;
        reply.questions = m.questions;
        for (auto* list : {&answers, &additionals})
            for (auto& r : *list) {
                r.cache_flush = false;
                // For example, an SRV record with TTL 120 goes out with TTL 10.
                r.ttl = std::min(r.ttl, LEGACY_TTL);
            }
        reply.answers = std::move(answers);
        reply.additionals = std::move(additionals);
        socket_.send(write_message(reply), d.from);
        // Refreshes this querier's entry and drops expired ones. Once 32 entries are held, a new
        // querier is still answered but is not kept for the unicast goodbye.
        std::erase_if(legacy_queriers_, [&](const auto& q) { return q.first == d.from || now - q.second >= std::chrono::seconds(LEGACY_TTL); });
        if (legacy_queriers_.size() < MAX_LEGACY_QUERIERS) legacy_queriers_.emplace_back(d.from, now);
        return;
    }
    reply.answers = std::move(answers);
    reply.additionals = std::move(additionals);
    // A multicast answer goes out only on the interface the query arrived on.
    send_multicast(reply, d.interface_index);
}

}  // namespace qb::mdns
