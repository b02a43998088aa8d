#pragma once
// A Multicast DNS browser: browses DNS-SD service types, keeps a cache of what it hears and
// resolves instances (SRV, TXT and addresses) within a time limit. It works on a thread of its
// own; listener callbacks come from that thread.

#include "dns_message.h"
#include "mdns_net.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qb::mdns {

enum class BrowseMode {
    // Queries go to 224.0.0.251:5353 from an ephemeral port of the browser's own, which is the
    // only port it listens on; it joins no group. Responders answer such queries by unicast.
    legacy_unicast,
    // On port 5353 (shared with other mDNS programs), joined to the group; answers come by
    // multicast.
    multicast,
};

class Browser;

// Told about instances of a browsed type. Calls come from the browser's thread, never two
// at once, and never after close() has returned. Names are full instance names,
// e.g. "kitchen._quillbox._tcp.local.".
class Listener {
public:
    virtual ~Listener() = default;
    virtual void add_service(Browser& browser, const std::string& type, const std::string& name) = 0;
    // Its SRV, TXT or address records changed.
    virtual void update_service(Browser& browser, const std::string& type, const std::string& name) = 0;
    // It said goodbye or its record expired.
    virtual void remove_service(Browser& browser, const std::string& type, const std::string& name) = 0;
};

struct ServiceInfo {
    std::string name;    // full instance name
    std::string server;  // host name of the SRV record, e.g. "kitchen.local."
    std::uint16_t port = 0;
    // IPv4 addresses in dotted decimal in the order heard, then IPv6 ones in text form.
    std::vector<std::string> addresses;
    std::vector<std::string> txt;  // TXT strings, bytes as received

    // The value of a "key=value" TXT string: nothing when the key is missing, "" when it has
    // no value. Keys compare without regard to ASCII case.
    std::optional<std::string> property(std::string_view key) const;
};

struct BrowserOptions {
    // Interface indexes to query and (multicast mode) listen on; see ResponderOptions.
    std::optional<std::vector<unsigned>> interfaces;
};

class Browser {
public:
    // Opens the sockets of the mode (std::system_error when they cannot be opened) and starts
    // the thread.
    explicit Browser(BrowseMode mode, BrowserOptions options = {});
    ~Browser();  // close()
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Ends browsing: stops the thread (waiting for a running callback) and closes the socket.
    // Idempotent. Must not be called from a listener callback.
    void close();

    BrowseMode mode() const { return mode_; }

    // Starts browsing `service_type` (e.g. "_quillbox._tcp.local."); the listener must stay
    // valid until close().
    void browse(const std::string& service_type, Listener& listener);

    // Resolves a full instance name: waits until SRV, TXT and at least one address are known,
    // asking the network as needed, but at most `timeout`. On timeout it returns what it has
    // when the SRV record is known, else nothing.
    std::optional<ServiceInfo> resolve(const std::string& instance_name, std::chrono::milliseconds timeout);

private:
    using Clock = std::chrono::steady_clock;
    struct Cached {
        Record record;
        Clock::time_point received;
        Clock::time_point expires;
    };
    struct Browse {
        Name type;
        std::string type_text;
        Listener* listener = nullptr;
        std::set<std::string> known;  // instance names told by add_service
        std::chrono::milliseconds interval{0};
        Clock::time_point next_query;
    };
    struct Event {
        enum Kind { add, update, remove } kind;
        Listener* listener;
        std::string type;
        std::string name;
    };

    void run();
    void handle_packet(const Datagram& d, Clock::time_point now, std::vector<Event>& events);
    void expire(Clock::time_point now, std::vector<Event>& events);
    void send_due_queries(Clock::time_point now);
    void send_query(Message m);
    Name name_from_text(const std::string& text) const;
    std::optional<ServiceInfo> lookup(const Name& instance, bool& complete) const;

    BrowseMode mode_;
    std::vector<unsigned> interfaces_;
    UdpSocket socket_;
    Waiter waiter_;
    std::mt19937 random_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Cached> cache_;
    std::vector<Browse> browses_;
    std::deque<std::vector<Question>> pending_questions_;  // from resolve(), sent by the thread
    std::atomic<bool> stop_{false};
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace qb::mdns
