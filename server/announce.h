#pragma once
// The server's announcement on the local network by mDNS/DNS-SD, so that computers can list it.
//
// Use in the run sequence (after the listener is bound, before the banner):
//
//     std::unique_ptr<qb::server::Announcement> announcement;
//     if (!no_announce) announcement = qb::server::announce(bound_port, fingerprint);
//     ... accept loop ...
//     if (announcement) announcement->withdraw();   // first step of stopping
//
// announce() throws std::system_error when the responder's sockets cannot be opened (a failing
// registration, which ends the run as a failure). When this build has no mDNS facility it
// prints one line saying so and returns nullptr; the server then runs unannounced.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mdns_net.h"

namespace qb::mdns {
class Responder;
}  // namespace qb::mdns

namespace qb::server {

// Whether this build can announce the server (and whether announce() does anything).
inline constexpr bool MDNS_AVAILABLE = qb::mdns::AVAILABLE;

// The DNS-SD service type of the sync server.
inline constexpr const char* SERVICE = "_quillbox._tcp.local.";

// This computer's IPv4 addresses to announce, in the system's order: every address of every
// interface except loopback (127.*) and link-local (169.254.*) ones. Empty when the interfaces
// cannot be listed.
std::vector<std::string> local_addresses();
// The same rule applied to a given list of interface addresses (nothing: cannot be listed).
std::vector<std::string> local_addresses(const std::optional<std::vector<qb::mdns::InterfaceAddress>>& interfaces);

// The host name up to its first "." (all of it without one), or "quillbox" when that is empty.
std::string short_host_name(const std::string& hostname);

// A registration on the network. Withdrawing says goodbye to the network and closes the
// responder; the destructor withdraws when that has not happened yet.
class Announcement {
public:
    explicit Announcement(std::unique_ptr<qb::mdns::Responder> responder);
    ~Announcement();
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;

    void withdraw();
    // The instance name in use, e.g. "kitchen._quillbox._tcp.local."; another one when the
    // name was taken on the network (e.g. "kitchen (2)._quillbox._tcp.local.").
    std::string instance_name() const;
    // Waits until the name is settled and announced; false on timeout.
    bool wait_announced(std::chrono::milliseconds timeout) const;

private:
    std::unique_ptr<qb::mdns::Responder> responder_;
};

// Announces the sync server on `port` with the Server ID of `fingerprint` (lower-case hex
// SHA-256 of the certificate) and returns the registration (see the top of this file).
std::unique_ptr<Announcement> announce(int port, const std::string& fingerprint);

}  // namespace qb::server
