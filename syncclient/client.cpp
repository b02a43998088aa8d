#include "client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <limits>
#include <new>

#include "http.h"
#include "json_wire.h"
#include "json_check.h"
#include "socket.h"
#include "tls.h"

namespace qb::sync {

namespace {

constexpr const char* MISMATCH =
    "The sync server at this address is not the one this computer was paired with. Nothing was sent. "
    "If the server was reinstalled, disconnect and pair again.";

std::string cannot_reach(const std::string& host, std::string_view port, const std::string& error) {
    return "Cannot reach the sync server at " + host + ":" + std::string(port) + " (" + error + ").";
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

// Credentials go into a header line: only printable ASCII without blanks can be taken,
// anything else could end the line and add headers of the server's choosing.
bool header_safe(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

Client::Client(std::string host, int port, std::optional<std::string> fingerprint, std::optional<std::string> device,
               std::optional<std::string> key, std::chrono::milliseconds timeout)
    : host_(std::move(host)),
      port_(port),
      fingerprint_(non_empty(std::move(fingerprint))),
      device_(std::move(device)),
      key_(std::move(key)),
      timeout_(timeout) {}

Client::Client(std::string host, std::string_view port, std::optional<std::string> fingerprint,
               std::optional<std::string> device, std::optional<std::string> key, std::chrono::milliseconds timeout)
    : Client(std::move(host), 0, std::move(fingerprint), std::move(device), std::move(key), timeout) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0)
        throw SyncError(cannot_reach(host_, port, "the port is not a number"));
    port_ = value;
}

nlohmann::json Client::request(std::string_view path, const std::optional<nlohmann::ordered_json>& payload,
                               bool auth) {
    if (!payload) return send(path, nullptr, auth);
    // nlohmann's compact ASCII dump, byte for byte, written without its per-character walk.
    const std::string body = to_compact_wire(*payload);
    return send(path, &body, auth);
}

nlohmann::json Client::send(std::string_view path, const std::string* body, bool auth) {
    if (port_ < 1 || port_ > 65535)
        throw SyncError(cannot_reach(host_, std::to_string(port_), "the port is out of range"));

    http::Headers headers{{"Content-Type", "application/json"}};
    if (auth) headers.emplace_back("Authorization", "Bearer " + device_.value_or("") + ":" + key_.value_or(""));

    // Runs after the handshake and before anything is written: a changed server is
    // refused here, so it never sees the request or the credentials.
    auto check = [this](const std::string& presented) {
        if (fingerprint_ && *fingerprint_ != presented) throw SyncError(MISMATCH);
        fingerprint_ = presented;
        return true;
    };

    http::Answer answer;
    try {
        answer = tls::https_request(host_, static_cast<std::uint16_t>(port_), body ? "POST" : "GET", path,
                                    headers, body ? std::string_view(*body) : std::string_view(), timeout_, check,
                                    tls::Limits{MAX_ANSWER, timeout_ * WHOLE_REQUEST_STEPS});
    } catch (const tls::Error& e) {
        switch (e.failure()) {
            case tls::Failure::Connect:
            case tls::Failure::Handshake:
                throw SyncError(cannot_reach(host_, std::to_string(port_), e.what()));
            case tls::Failure::Fingerprint:
                throw SyncError(MISMATCH);
            case tls::Failure::Transfer:
            case tls::Failure::BadAnswer:
                break;
        }
        throw SyncError(std::string("Lost the connection to the sync server (") + e.what() + ").");
    }

    // The body is read before the status: a refusal that is not JSON is not understood.
    // Checked before the tree is built: a body nested millions deep would cost gigabytes.
    const JsonCheck shape = check_json(answer.body, MAX_ANSWER_DEPTH);
    if (shape == JsonCheck::Malformed || shape == JsonCheck::TooDeep) throw SyncError(NOT_UNDERSTOOD);
    nlohmann::json decoded;
    try {
        decoded = nlohmann::json::parse(answer.body, nullptr, false);
    } catch (const std::bad_alloc&) {
        // An answer whose tree does not fit is one this program cannot take in.
        throw SyncError(NOT_UNDERSTOOD);
    }
    if (decoded.is_discarded()) throw SyncError(NOT_UNDERSTOOD);
    if (answer.status != 200) {
        if (decoded.is_object()) {
            auto error = decoded.find("error");
            if (error != decoded.end() && error->is_string() && !error->get_ref<const std::string&>().empty())
                throw SyncError(error->get<std::string>());
        }
        throw SyncError("The sync server refused the request (" + std::to_string(answer.status) + ").");
    }
    // Every answer of the protocol is an object; anything else cannot be taken in.
    if (!decoded.is_object()) throw SyncError(NOT_UNDERSTOOD);
    return decoded;
}

nlohmann::json Client::info() {
    nlohmann::json answer = request("/info", std::nullopt, false);
    auto app = answer.find("app");
    if (app == answer.end() || !app->is_string() || app->get_ref<const std::string&>() != "quillbox")
        throw SyncError("That address is not a Quillbox sync server.");
    return answer;
}

nlohmann::json Client::pair(std::string_view code, std::string_view name) {
    nlohmann::ordered_json body = {{"code", std::string(trim(code))}, {"name", std::string(name)}};
    nlohmann::json answer = request("/pair", body, false);
    auto device = answer.find("device");
    auto key = answer.find("key");
    if (device == answer.end() || key == answer.end() || !device->is_string() || !key->is_string() ||
        !header_safe(device->get_ref<const std::string&>()) || !header_safe(key->get_ref<const std::string&>()))
        throw SyncError(NOT_UNDERSTOOD);
    device_ = device->get<std::string>();
    key_ = key->get<std::string>();
    return answer;
}

nlohmann::json Client::new_code() { return request("/pair-code", nlohmann::ordered_json::object(), true); }

nlohmann::json Client::sync(std::int64_t since, const std::vector<wire::ChangeRecord>& changes) {
    // Written straight from the records: building a tree of a first sync's every note first
    // would cost about as much again as writing it.
    const std::string body = wire::sync_request_body(since, changes);
    return send("/sync", &body, true);
}

std::optional<std::string> database_id(const nlohmann::json& answer) {
    const auto id = wire::read_database_id(answer);
    if (!id) return std::nullopt;
    return std::string(*id);
}

std::optional<DatabaseState> database_state(Client& client, const nlohmann::json& pair_answer) {
    const auto id = database_id(pair_answer);
    if (!id) return std::nullopt;
    try {
        // Asking from the highest revision there is brings no notes, only the current revision.
        const nlohmann::json answer = client.sync(std::numeric_limits<std::int64_t>::max(), {});
        const auto rev = answer.find("rev");
        if (database_id(answer) != id || rev == answer.end() || !rev->is_number_integer() ||
            rev->get<std::int64_t>() < 0)
            return std::nullopt;
        return DatabaseState{*id, rev->get<std::int64_t>()};
    } catch (const SyncError&) {
        return std::nullopt;
    }
}

std::string short_name(std::string_view host_name) {
    std::string_view first = host_name.substr(0, host_name.find('.'));
    return first.empty() ? std::string("Computer") : std::string(first);
}

std::string this_computer() { return short_name(net::host_name()); }

}  // namespace qb::sync
