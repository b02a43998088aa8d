#pragma once
// A Multicast DNS responder for one DNS-SD service: it probes for its names, announces,
// answers queries (multicast ones and legacy unicast ones from ports other than 5353),
// takes a new unique name when another host holds its name, and says goodbye on withdraw().
// It works on a thread of its own from construction until withdraw() or destruction.

#include "dns_message.h"
#include "mdns_net.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qb::mdns {

struct ServiceRegistration {
    std::string instance;      // instance label, e.g. "kitchen" (may hold any UTF-8, dots too)
    std::string service_type;  // e.g. "_quillbox._tcp.local."
    std::string host;          // host label: the records name "<host>.local."
    std::uint16_t port = 0;
    std::vector<std::uint32_t> addresses;  // IPv4 (host byte order) in the order to announce
    std::vector<std::string> txt;          // TXT strings, e.g. "id=ABCD", bytes as they go out
};

struct ResponderOptions {
    // Interface indexes to work on; by default every multicast-capable IPv4 interface that is
    // up and not loopback, or the loopback interface when there is no other.
    std::optional<std::vector<unsigned>> interfaces;
};

// TTLs: the host's own records are short-lived, the rest long-lived (the usual mDNS values).
inline constexpr std::uint32_t HOST_TTL = 120;
inline constexpr std::uint32_t OTHER_TTL = 4500;
// Answers to legacy unicast queries carry at most this TTL.
inline constexpr std::uint32_t LEGACY_TTL = 10;

class Responder {
public:
    // Opens the sockets (std::system_error when they cannot be opened) and starts probing.
    explicit Responder(ServiceRegistration registration, ResponderOptions options = {});
    ~Responder();  // withdraw()
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Says goodbye (TTL 0) for everything announced, stops the thread and closes the sockets.
    // Idempotent.
    void withdraw();

    // The full instance name now in use, e.g. "kitchen (2)._quillbox._tcp.local.".
    std::string instance_name() const;
    // The host name now in use, e.g. "kitchen.local." (renamed like "kitchen-2.local." when
    // another host answers for it).
    std::string host_name() const;
    // Waits until probing has ended and the first announcement is out; false on timeout.
    bool wait_announced(std::chrono::milliseconds timeout) const;

private:
    enum class State { probing, announcing, established };
    using Clock = std::chrono::steady_clock;

    void run();
    void on_timer(Clock::time_point now);
    void on_datagram(const Datagram& d, Clock::time_point now);
    void on_response(const Message& m, Clock::time_point now);
    void on_query(const Message& m, const Datagram& d, Clock::time_point now);
    bool lost_tie_break(const Message& m) const;
    void rename_instance();
    void rename_host();

    Name instance_full() const;
    Name host_full() const;
    std::vector<Record> unique_records() const;
    std::vector<Record> all_records() const;
    void send_multicast(const Message& m, unsigned interface_index);

    ServiceRegistration reg_;
    std::vector<unsigned> interfaces_;
    UdpSocket socket_;
    Waiter waiter_;
    std::mt19937 random_;

    // Owned by the responder thread; the names are also read by other threads under mutex_.
    State state_ = State::probing;
    int probes_sent_ = 0;
    int announcements_sent_ = 0;
    Clock::time_point next_action_;
    std::vector<Clock::time_point> recent_conflicts_;
    // Legacy queriers answered within their TTL: they hear no multicast, so the goodbye goes
    // to them by unicast as well.
    std::vector<std::pair<Endpoint, Clock::time_point>> legacy_queriers_;
    int instance_number_ = 1;
    int host_number_ = 1;
    std::string instance_base_;
    std::string host_base_;

    mutable std::mutex mutex_;
    mutable std::condition_variable announced_cv_;
    bool announced_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The interfaces the engine works on when not told otherwise (see ResponderOptions).
std::vector<unsigned> default_interfaces();

}  // namespace qb::mdns
