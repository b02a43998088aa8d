/*
 * Keeps a cache of mDNS records heard on one UDP socket, turns changes in it into listener calls
 * for each browsed service type, and lets resolve() build instance details from the same cache.
 * The constructor starts a thread that loops: under mutex_ it expires records, sends due PTR
 * queries and any questions queued by resolve(), and works out when to wake next. It then waits on
 * the socket, parses every waiting response into the cache and collects events. Events are
 * gathered under the lock but dispatched after it is released. resolve() runs on the caller's
 * thread: it queues questions, wakes the loop through waiter_, and sleeps on changed_, which the
 * loop notifies after receiving packets and close() notifies on shutdown.
 */
#include "mdns_browser.h"

#include "mdns_responder.h"  // default_interfaces

#include <algorithm>

namespace qb::mdns {

namespace {

using namespace std::chrono_literals;

// Browse queries are spaced 1 s, 2 s, 4 s and so on, doubling up to 2048 s, after which the next
// doubling is capped at one hour.
constexpr auto FIRST_BROWSE_INTERVAL = 1s;
// Cast to milliseconds so that std::min with Browse::interval compares values of one type; the cap
// is 3,600,000 ms.
constexpr auto MAX_BROWSE_INTERVAL = std::chrono::duration_cast<std::chrono::milliseconds>(60min);
// resolve() re-asks after 200 ms, 400 ms, 800 ms and so on until its deadline.
constexpr auto FIRST_RESOLVE_INTERVAL = 200ms;
// A record flushed by a cache-flush record must be older than this, so that records of
// one announcement spread over several packets do not flush one another.
constexpr auto FLUSH_GRACE = 1s;
// Records kept at most: a flood from one peer must not grow memory and lookup time without end.
constexpr std::size_t MAX_CACHE = 4096;

// ASCII only and independent of locale; bytes outside A-Z, including non-ASCII ones, pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Comparing sizes first keeps std::equal from reading past the end of b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// Returns the first matching string in TXT order. With txt {"Path=/x", "path=/y"},
// property("PATH") gives "/x"; a bare "flag" and "flag=" both give "".
std::optional<std::string> ServiceInfo::property(std::string_view key) const {
    for (const auto& s : txt) {
        auto eq = s.find('=');
        // With no '=', substr(0, npos) takes the whole string as the key.
        std::string_view k = std::string_view(s).substr(0, eq);
        if (!iequals(k, key)) continue;
        return eq == std::string::npos ? std::string() : s.substr(eq + 1);
    }
    return std::nullopt;
}

Browser::Browser(BrowseMode mode, BrowserOptions options) : mode_(mode), random_(std::random_device{}()) {
    // An empty interface list makes send_query() send once on the system's chosen interface.
    interfaces_ = options.interfaces ? *options.interfaces : default_interfaces();
    socket_ = mode == BrowseMode::multicast ? UdpSocket::open_mdns(interfaces_) : UdpSocket::open_ephemeral();
    // The thread is started last because run() uses socket_ and interfaces_ at once.
    thread_ = std::thread([this] { run(); });
}

Browser::~Browser() { close(); }

// stop_ is set before the wake so that the woken loop sees it and exits; the join comes before the
// socket is closed, so the thread never uses a closed socket. A second call finds the thread not
// joinable and only repeats the flag, the notify and the socket close.
void Browser::close() {
    if (thread_.joinable()) {
        stop_ = true;
        waiter_.wake();
        thread_.join();
    }
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Wakes any resolve() waiting on changed_, which then returns whatever it holds because
    // closed_ is set.
    changed_.notify_all();
    socket_.close();
}

// Each call adds its own entry, even for a type already browsed; each entry then queries on its
// own schedule and keeps its own known set. next_query = now makes the first query go out on the
// loop's next pass.
void Browser::browse(const std::string& service_type, Listener& listener) {
    {
        std::lock_guard lock(mutex_);
        Browse b;
        b.type = Name::parse(service_type);
        b.type_text = b.type.text();
        b.listener = &listener;
        b.next_query = Clock::now();
        browses_.push_back(std::move(b));
    }
    waiter_.wake();
}

// Must be called with mutex_ held, since it reads browses_. When the text ends in "." plus the
// text of a browsed type, everything before that suffix becomes a single first label, even if it
// contains dots. Text matching no browsed type is parsed label by label. The length test keeps
// that first label non-empty.
Name Browser::name_from_text(const std::string& text) const {
    for (const auto& b : browses_) {
        const std::string suffix = "." + b.type_text;
        if (text.size() > suffix.size() && iequals(std::string_view(text).substr(text.size() - suffix.size()), suffix)) {
            Name n = b.type;
            n.labels.insert(n.labels.begin(), text.substr(0, text.size() - suffix.size()));
            return n;
        }
    }
    return Name::parse(text);
}

// Caller holds mutex_. It takes the first SRV and first TXT cached for the instance, then every A
// and after them every AAAA record named by the SRV target. The instance is complete only with a
// TXT record and at least one address.
std::optional<ServiceInfo> Browser::lookup(const Name& instance, bool& complete) const {
    complete = false;
    const Record* srv = nullptr;
    const Record* txt = nullptr;
    for (const auto& c : cache_) {
        if (!c.record.name.same_as(instance)) continue;
        if (c.record.type == TYPE_SRV && !srv) srv = &c.record;
        if (c.record.type == TYPE_TXT && !txt) txt = &c.record;
    }
    if (!srv) return std::nullopt;
    ServiceInfo info;
    info.name = instance.text();
    info.server = srv->target.text();
    info.port = srv->port;
    if (txt) info.txt = txt->strings;
    for (std::uint16_t type : {TYPE_A, TYPE_AAAA})
        for (const auto& c : cache_)
            if (c.record.type == type && c.record.name.same_as(srv->target))
                info.addresses.push_back(type == TYPE_A ? ipv4_text(c.record.address) : ipv6_text(c.record.ipv6));
    complete = txt && !info.addresses.empty();
    return info;
}

// Each round asks only for what is missing. Without SRV it asks SRV and TXT; with SRV but no TXT
// strings it asks TXT; with no address it asks A for the server. A zero timeout returns the first
// lookup at once.
std::optional<ServiceInfo> Browser::resolve(const std::string& instance_name, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    const Name instance = name_from_text(instance_name);
    auto next_send = Clock::now();
    std::chrono::milliseconds interval = FIRST_RESOLVE_INTERVAL;
    for (;;) {
        bool complete = false;
        auto info = lookup(instance, complete);
        auto now = Clock::now();
        // On timeout or close, info is whatever lookup() found: partial details when SRV is
        // cached, otherwise nothing.
        if (complete || closed_ || now >= deadline) return info;
        if (now >= next_send) {
            std::vector<Question> qs;
            if (!info) qs.push_back({instance, TYPE_SRV, CLASS_IN, false});
            if (!info || info->txt.empty()) qs.push_back({instance, TYPE_TXT, CLASS_IN, false});
            if (info && info->addresses.empty()) qs.push_back({Name::parse(info->server), TYPE_A, CLASS_IN, false});
            // The loop thread sends these in send_due_queries(); queueing them keeps all socket
            // writes on that thread.
            pending_questions_.push_back(std::move(qs));
            waiter_.wake();
            next_send = now + interval;
            interval *= 2;
        }
        // Wakes on changed_ after packets arrive or on close, or else at the deadline or next send
        // time, whichever is earlier.
        changed_.wait_until(lock, std::min(deadline, next_send));
    }
}

void Browser::run() {
    std::vector<UdpSocket*> sockets{&socket_};
    std::vector<Event> events;
    // Runs without mutex_ held. Checking stop_ per event lets close() stop waiting part-way
    // through a long batch; the remaining events are dropped.
    auto dispatch = [&] {
        for (const auto& e : events) {
            if (stop_) break;
            switch (e.kind) {
            case Event::add: e.listener->add_service(*this, e.type, e.name); break;
            case Event::update: e.listener->update_service(*this, e.type, e.name); break;
            case Event::remove: e.listener->remove_service(*this, e.type, e.name); break;
            }
        }
        events.clear();
    };
    while (!stop_) {
        auto now = Clock::now();
        // Wakes at least once a second even when nothing is due.
        Clock::time_point wake_at = now + 1s;
        {
            std::lock_guard lock(mutex_);
            expire(now, events);
            send_due_queries(now);
            for (const auto& b : browses_) wake_at = std::min(wake_at, b.next_query);
            for (const auto& c : cache_) wake_at = std::min(wake_at, c.expires);
        }
        dispatch();
        // duration_cast truncates, so the extra millisecond makes the loop wake just after the
        // earliest expiry rather than just before it, when expires > now would still hold and
        // nothing would expire.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - Clock::now()) + 1ms;
        waiter_.wait(sockets, std::max<std::chrono::milliseconds>(wait, 0ms));
        bool any = false;
        // The socket is non-blocking, so receive() returns nothing once it is drained. The lock is
        // held per packet, not over the whole batch.
        while (!stop_) {
            auto d = socket_.receive();
            if (!d) break;
            std::lock_guard lock(mutex_);
            handle_packet(*d, Clock::now(), events);
            any = true;
        }
        // resolve() waiters are woken only when at least one datagram was read.
        if (any) changed_.notify_all();
        dispatch();
    }
}

// Erases every record whose expires <= now. Only an expiring PTR of a browsed type yields a remove
// event, and only if its instance was in known; SRV, TXT and address records expire silently.
void Browser::expire(Clock::time_point now, std::vector<Event>& events) {
    for (auto it = cache_.begin(); it != cache_.end();) {
        if (it->expires > now) {
            ++it;
            continue;
        }
        if (it->record.type == TYPE_PTR) {
            for (auto& b : browses_) {
                std::string name = it->record.target.text();
                if (it->record.name.same_as(b.type) && b.known.erase(name))
                    events.push_back({Event::remove, b.listener, b.type_text, name});
            }
        }
        it = cache_.erase(it);
    }
}

void Browser::send_query(Message m) {
    // Each legacy query gets a random non-zero id between 1 and 65535; multicast queries keep the
    // id the message was built with.
    if (mode_ == BrowseMode::legacy_unicast) m.id = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 0xFFFF)(random_));
    auto bytes = write_message(m);
    Endpoint group{MDNS_GROUP, MDNS_PORT};
    if (interfaces_.empty()) {
        socket_.send(bytes, group, 0);
        return;
    }
    for (unsigned index : interfaces_) socket_.send(bytes, group, index);
}

// In multicast mode a cached PTR is listed as a known answer only while more than half of its TTL
// remains. Example: a TTL 4500 record heard 1000 s ago has 3500 s left (> 2250) and is sent with
// TTL 3500. At 2300 s it has 2200 s left, is left out, and the responder may answer and refresh
// it.
void Browser::send_due_queries(Clock::time_point now) {
    for (auto& b : browses_) {
        if (b.next_query > now) continue;
        Message m;
        m.questions.push_back({b.type, TYPE_PTR, CLASS_IN, false});
        if (mode_ == BrowseMode::multicast) {
            // Known answers keep responders from repeating what we hold for long enough.
            for (const auto& c : cache_) {
                if (c.record.type != TYPE_PTR || !c.record.name.same_as(b.type)) continue;
                auto left = std::chrono::duration_cast<std::chrono::seconds>(c.expires - now).count();
                if (left > static_cast<long long>(c.record.ttl / 2)) {
                    Record known = c.record;
                    known.ttl = static_cast<std::uint32_t>(left);
                    m.answers.push_back(std::move(known));
                }
            }
        }
        send_query(std::move(m));
        // An interval of 0 marks an entry that has not queried yet; its next gap is 1 s, and after
        // that the gap doubles.
        b.interval = b.interval.count() == 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(FIRST_BROWSE_INTERVAL)
                                              : std::min(b.interval * 2, MAX_BROWSE_INTERVAL);
        b.next_query = now + b.interval;
    }
    // Every queued resolve() round goes out as its own message during this pass.
    while (!pending_questions_.empty()) {
        Message m;
        m.questions = std::move(pending_questions_.front());
        pending_questions_.pop_front();
        if (!m.questions.empty()) send_query(std::move(m));
    }
}

void Browser::handle_packet(const Datagram& d, Clock::time_point now, std::vector<Event>& events) {
    // Only datagrams from port 5353 are taken as mDNS responses; queries and unparsable packets
    // are dropped next.
    if (d.from.port != MDNS_PORT) return;
    auto m = read_message(d.bytes);
    if (!m || !m->is_response()) return;
    std::set<std::string> added_now;
    auto instance_known = [&](const std::string& name, auto&& fn) {
        for (auto& b : browses_)
            if (b.known.count(name)) fn(b);
    };
    // Answers and additionals are treated the same, answers first.
    for (const auto* list : {&m->answers, &m->additionals}) {
        for (const auto& r : *list) {
            if (r.klass != CLASS_IN) continue;
            // A cache-flush record drops cached records of the same type and name with other data.
            // Example: such a record heard 0.5 s before the flush is kept; one heard 2 s before is
            // dropped.
            if (r.cache_flush) {
                std::erase_if(cache_, [&](const Cached& c) {
                    return c.record.type == r.type && c.record.name.same_as(r.name) && now - c.received > FLUSH_GRACE &&
                           !c.record.same_data(r);
                });
            }
            auto it = std::find_if(cache_.begin(), cache_.end(), [&](const Cached& c) { return c.record.same_data(r); });
            // TTL 0 is a goodbye: the record leaves the cache, and for a PTR of a browsed type the
            // instance leaves known with a remove event.
            if (r.ttl == 0) {
                if (it != cache_.end()) cache_.erase(it);
                if (r.type == TYPE_PTR) {
                    for (auto& b : browses_) {
                        std::string name = r.target.text();
                        if (r.name.same_as(b.type) && b.known.erase(name))
                            events.push_back({Event::remove, b.listener, b.type_text, name});
                    }
                }
                continue;
            }
            const bool fresh = it == cache_.end();
            // Once MAX_CACHE records are held, new records are ignored, while records already
            // cached are still refreshed.
            if (fresh && cache_.size() >= MAX_CACHE) continue;
            if (fresh) {
                cache_.push_back({r, now, now + std::chrono::seconds(r.ttl)});
            } else {
                it->record.ttl = r.ttl;
                it->received = now;
                it->expires = now + std::chrono::seconds(r.ttl);
            }
            // Only records new to the cache produce events; a refresh stays silent.
            if (!fresh) continue;
            if (r.type == TYPE_PTR) {
                for (auto& b : browses_) {
                    std::string name = r.target.text();
                    if (r.name.same_as(b.type) && b.known.insert(name).second) {
                        events.push_back({Event::add, b.listener, b.type_text, name});
                        // added_now suppresses update events for an instance added earlier in this
                        // packet, whose SRV and TXT usually arrive with its PTR.
                        added_now.insert(name);
                    }
                }
            } else if (r.type == TYPE_SRV || r.type == TYPE_TXT) {
                std::string name = r.name.text();
                if (!added_now.count(name))
                    instance_known(name, [&](Browse& b) { events.push_back({Event::update, b.listener, b.type_text, name}); });
            } else if (r.type == TYPE_A || r.type == TYPE_AAAA) {
                // An address record updates every known instance whose cached SRV points at this
                // host.
                for (const auto& c : cache_) {
                    if (c.record.type != TYPE_SRV || !c.record.target.same_as(r.name)) continue;
                    std::string name = c.record.name.text();
                    if (!added_now.count(name))
                        instance_known(name, [&](Browse& b) { events.push_back({Event::update, b.listener, b.type_text, name}); });
                }
            }
        }
    }
}

}  // namespace qb::mdns
