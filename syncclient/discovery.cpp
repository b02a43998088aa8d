/*
 * Finds sync servers with an mDNS browser: a legacy-unicast attempt first, then multicast when
 * that finds nothing. Each attempt lets a Listener collect instance names while it sleeps, then
 * resolves them one by one into records holding only IPv4 addresses, ordered by best_first. The
 * Listener's mutex guards its set, since the engine can call it while names() is read.
 */
#include "discovery.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "utf8.h"

namespace qb::sync {

// A set keeps one copy of a name heard more than once.
void Listener::add_service(qb::mdns::Browser&, const std::string&, const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.insert(name);
}

// An update is handled exactly like an add.
void Listener::update_service(qb::mdns::Browser&, const std::string&, const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.insert(name);
}

// A name removed before the wait ends is never resolved.
void Listener::remove_service(qb::mdns::Browser&, const std::string&, const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.erase(name);
}

std::vector<std::string> Listener::names() const {
    std::lock_guard lock(mutex_);
    return {names_.begin(), names_.end()};
}

std::vector<FoundServer> discover(double wait) { return discover(wait, _discover); }

std::vector<FoundServer> discover(double wait, const Attempt& attempt) {
    if (!qb::mdns::AVAILABLE) return {};
    // Unicast runs first; multicast runs only when unicast found nothing, and its result is
    // returned even when it is empty.
    auto found = attempt(wait, true);
    if (!found.empty()) return found;
    return attempt(wait, false);
}

namespace {

std::vector<FoundServer> one_attempt(double wait, bool unicast) {
    Listener listener;
    std::optional<qb::mdns::Browser> engine;
    try {
        engine.emplace(unicast ? qb::mdns::BrowseMode::legacy_unicast : qb::mdns::BrowseMode::multicast);
    } catch (const std::system_error&) {
        return {};
    }
    engine->browse(SERVICE, listener);
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));

    std::vector<FoundServer> out;
    const std::string suffix = std::string(".") + SERVICE;
    for (const auto& name : listener.names()) {
        auto info = engine->resolve(name, RESOLVE_TIMEOUT);
        if (!info) continue;
        std::vector<std::string> v4;
        // Addresses containing ':' are taken as IPv6 and dropped.
        for (const auto& a : info->addresses)
            if (a.find(':') == std::string::npos) v4.push_back(a);
        v4 = best_first(v4);
        if (v4.empty()) continue;
        FoundServer f;
        // For example "desk._quillbox._tcp.local." becomes "desk"; a name without the suffix is
        // kept whole.
        f.name = name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0
                     ? name.substr(0, name.size() - suffix.size())
                     : name;
        f.host = v4.front();
        f.port = info->port;
        f.id = decode_utf8_lossy(info->property("id").value_or(""));
        out.push_back(std::move(f));
    }
    engine->close();
    return out;
}

}  // namespace

std::vector<FoundServer> _discover(double wait, bool unicast) {
    // Discovery never fails: whatever else goes wrong inside an attempt ends as no records.
    try {
        return one_attempt(wait, unicast);
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> best_first(const std::vector<std::string>& addresses) {
    return best_first(addresses, qb::mdns::list_interfaces());
}

std::vector<std::string> best_first(const std::vector<std::string>& addresses,
                                    const std::optional<std::vector<qb::mdns::InterfaceAddress>>& interfaces) {
    if (!interfaces) return addresses;
    struct Network {
        std::uint32_t base, mask;
    };
    std::vector<Network> own;
    for (const auto& a : *interfaces) {
        if ((a.address >> 24) == 127) continue;
        // Prefix 24 gives ~(0xFFFFFFFF >> 24) = 0xFFFFFF00. The outer branches keep the shift away
        // from negative amounts and from 32 or more, which C++ leaves undefined. Prefix 0 gives
        // mask 0, which matches every address.
        std::uint32_t mask = a.prefix <= 0 ? 0 : a.prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> a.prefix);
        own.push_back({a.address & mask, mask});
    }
    auto on_own = [&](const std::string& text) {
        auto a = qb::mdns::parse_ipv4(text);
        return a && std::any_of(own.begin(), own.end(), [&](const Network& n) { return (*a & n.mask) == n.base; });
    };
    std::vector<std::string> out = addresses;
    std::stable_partition(out.begin(), out.end(), on_own);
    return out;
}

std::string decode_utf8_lossy(std::string_view s) { return utf8::replace_invalid(s); }

}  // namespace qb::sync
