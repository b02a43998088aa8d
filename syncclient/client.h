#pragma once
// The desktop program's only way to talk to a sync server. Each request opens a new TLS
// connection, checks the server's certificate fingerprint before a byte of the request is
// written, performs one HTTP request with a JSON body and closes the connection. Every
// failure becomes one SyncError whose text is a whole sentence shown to the user as it is.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync_wire.h"
#include "tls.h"

namespace qb::sync {

// The sync client's one error kind. Deliberately not derived from any operating-system
// or TLS error type, so that handlers for those never swallow it.
class SyncError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{15000};
// The largest answer taken: eight times the largest request body a server takes, far above
// any real answer, so that a server cannot grow this program's memory without end.
inline constexpr std::size_t MAX_ANSWER = 256 * 1024 * 1024;
// A whole request may last this many of its time-outs; a server trickling its answer is
// cut off then.
inline constexpr int WHOLE_REQUEST_STEPS = 8;
// Nesting of an answer taken; answers of the protocol nest three levels deep.
inline constexpr std::size_t MAX_ANSWER_DEPTH = 64;

// The text for any answer that cannot be read.
inline constexpr const char* NOT_UNDERSTOOD = wire::UNREADABLE_ANSWER;

class Client {
public:
    // Nothing is contacted yet. An empty fingerprint counts as none: the first request
    // then learns it.
    Client(std::string host, int port, std::optional<std::string> fingerprint = std::nullopt,
           std::optional<std::string> device = std::nullopt, std::optional<std::string> key = std::nullopt,
           std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    // The port as decimal text, as the settings keep it. Text that is not a decimal number
    // raises SyncError "Cannot reach the sync server at {host}:{port} (…)."
    Client(std::string host, std::string_view port, std::optional<std::string> fingerprint = std::nullopt,
           std::optional<std::string> device = std::nullopt, std::optional<std::string> key = std::nullopt,
           std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // One request: GET without payload, POST with its JSON text otherwise; bearer
    // credentials when auth is set. Returns the decoded answer object.
    nlohmann::json request(std::string_view path, const std::optional<nlohmann::ordered_json>& payload = std::nullopt,
                           bool auth = true);

    // GET /info; refuses an answer that is not a Quillbox sync server's.
    nlohmann::json info();
    // POST /pair with the code trimmed of white space; keeps the new device and key.
    nlohmann::json pair(std::string_view code, std::string_view name);
    // POST /pair-code: a new pairing code for another computer.
    nlohmann::json new_code();
    // POST /sync; the answer is returned unchecked.
    nlohmann::json sync(std::int64_t since, const std::vector<wire::ChangeRecord>& changes);

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::optional<std::string>& fingerprint() const { return fingerprint_; }
    const std::optional<std::string>& device() const { return device_; }
    const std::optional<std::string>& key() const { return key_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    // One request with its body already written (POST), or none (GET).
    nlohmann::json send(std::string_view path, const std::string* body, bool auth);

    std::string host_;
    int port_ = 0;
    std::optional<std::string> fingerprint_;
    std::optional<std::string> device_;
    std::optional<std::string> key_;
    std::chrono::milliseconds timeout_;
};

// The identity a server gives its database, told as the extra member "database_id" of its
// pair and sync answers (wire::read_database_id).
std::optional<std::string> database_id(const nlohmann::json& answer);

// The database a pairing reached and the revision it stands at, asked right after pairing by a
// sync that sends nothing and asks for nothing; nothing when the pair answer tells no identity
// (an older server), when asking fails, or when the sync answer tells another identity.
struct DatabaseState {
    std::string id;
    std::int64_t rev = 0;
};
std::optional<DatabaseState> database_state(Client& client, const nlohmann::json& pair_answer);

// The name this computer pairs under: its host name before the first ".", or "Computer".
std::string this_computer();
// The same rule applied to a given host name.
std::string short_name(std::string_view host_name);

using tls::short_id;

}  // namespace qb::sync
