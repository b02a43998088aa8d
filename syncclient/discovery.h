#pragma once
// Finding sync servers on the local network: browse mDNS/DNS-SD for the server's service
// type, resolve each instance and return one record per server, best address first.
// discover() blocks for at least `wait` seconds: run it on a worker thread.

#include "mdns_browser.h"
#include "mdns_net.h"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qb::sync {

// The service type browsed for (the one the server announces).
inline constexpr const char* SERVICE = "_quillbox._tcp.local.";
// How long one instance may take to resolve.
inline constexpr std::chrono::milliseconds RESOLVE_TIMEOUT{1500};

// One server found.
struct FoundServer {
    std::string name;  // instance name without "." + SERVICE (the server's short host name)
    std::string host;  // best IPv4 address, dotted decimal
    int port = 0;
    std::string id;    // TXT "id" as UTF-8, bad bytes replaced by U+FFFD; "" when missing
    bool operator==(const FoundServer&) const = default;
};

// One search attempt: (wait in seconds, legacy-unicast mode?) -> records.
using Attempt = std::function<std::vector<FoundServer>(double wait, bool unicast)>;

// Searches in legacy-unicast mode and, when that finds nothing, in the normal multicast
// mode; returns the records of the last attempt. Never fails: problems give fewer records.
std::vector<FoundServer> discover(double wait = 3.0);
// The same with the attempt given (normally _discover), so that the sequence can be watched.
std::vector<FoundServer> discover(double wait, const Attempt& attempt);

// One attempt in one mode: browse for `wait` seconds, then resolve the names heard of, in
// code-point order, each within RESOLVE_TIMEOUT. Empty when the engine's sockets cannot open.
std::vector<FoundServer> _discover(double wait, bool unicast);

// The addresses with those on one of this computer's own IPv4 networks first (loopback
// excepted, link-local included), order kept within each group; unchanged when the
// interfaces cannot be listed.
std::vector<std::string> best_first(const std::vector<std::string>& addresses);
// The same with the interface list given (nothing: cannot be listed).
std::vector<std::string> best_first(const std::vector<std::string>& addresses,
                                    const std::optional<std::vector<qb::mdns::InterfaceAddress>>& interfaces);

// UTF-8 text of `bytes` with each maximal invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The browse listener of one attempt: the set of instance names heard of so far.
class Listener : public qb::mdns::Listener {
public:
    void add_service(qb::mdns::Browser& engine, const std::string& type, const std::string& name) override;
    void update_service(qb::mdns::Browser& engine, const std::string& type, const std::string& name) override;
    void remove_service(qb::mdns::Browser& engine, const std::string& type, const std::string& name) override;

    // The names at this moment, in ascending code-point order.
    std::vector<std::string> names() const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> names_;  // std::string orders bytes unsigned: UTF-8 code-point order
};

}  // namespace qb::sync
