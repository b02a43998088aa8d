/*
 * Builds the sync server's DNS-SD registration from this computer's short host name, its IPv4
 * addresses other than loopback and link-local ones, the port and an id taken from the certificate
 * fingerprint, then starts a Responder for it. Announcement only owns that responder and forwards
 * withdraw(), the instance name and the wait to it, answering empty or false when it holds none.
 */
#include "announce.h"

#include <cstdio>

#include "identity.h"
#include "mdns_responder.h"
#include "protocol.h"

namespace qb::server {

std::string short_host_name(const std::string& hostname) {
    // "kitchen.example.lan" gives "kitchen"; an empty name, or one starting with a dot, gives the
    // fallback.
    std::string s = hostname.substr(0, hostname.find('.'));
    return s.empty() ? "quillbox" : s;
}

std::vector<std::string> local_addresses(const std::optional<std::vector<qb::mdns::InterfaceAddress>>& interfaces) {
    std::vector<std::string> out;
    if (!interfaces) return out;
    for (const auto& a : *interfaces) {
        std::string text = qb::mdns::ipv4_text(a.address);
        if (text.rfind("127.", 0) == 0 || text.rfind("169.254.", 0) == 0) continue;
        out.push_back(std::move(text));
    }
    return out;
}

std::vector<std::string> local_addresses() { return local_addresses(qb::mdns::list_interfaces()); }

Announcement::Announcement(std::unique_ptr<qb::mdns::Responder> responder) : responder_(std::move(responder)) {}

Announcement::~Announcement() { withdraw(); }

void Announcement::withdraw() {
    if (responder_) responder_->withdraw();
}

std::string Announcement::instance_name() const { return responder_ ? responder_->instance_name() : std::string(); }

bool Announcement::wait_announced(std::chrono::milliseconds timeout) const {
    return responder_ && responder_->wait_announced(timeout);
}

std::unique_ptr<Announcement> announce(int port, const std::string& fingerprint) {
    if constexpr (!MDNS_AVAILABLE) {
        std::printf("mDNS is not available in this build: computers must type the server address.\n");
        std::fflush(stdout);
        return nullptr;
    }
    qb::mdns::ServiceRegistration reg;
    // A DNS label holds at most 63 bytes; a 64-character host name is legal on Linux.
    reg.instance = short_host_name(qb::mdns::host_name()).substr(0, qb::mdns::MAX_LABEL);
    // Host and instance share the label, so the host is announced as "<label>.local.".
    reg.host = reg.instance;
    reg.service_type = SERVICE;
    reg.port = static_cast<std::uint16_t>(port);
    // Each address text is parsed back into the numeric form the registration needs; any that fail
    // to parse are left out.
    for (const auto& text : local_addresses())
        if (auto a = qb::mdns::parse_ipv4(text)) reg.addresses.push_back(*a);
    reg.txt = {"id=" + short_id(fingerprint), "v=" + std::string(VERSION)};
    return std::make_unique<Announcement>(std::make_unique<qb::mdns::Responder>(std::move(reg)));
}

}  // namespace qb::server
