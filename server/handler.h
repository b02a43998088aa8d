#pragma once
// The sync protocol's request handler: one request of one connection in, the whole
// answer out. It checks the body, then the credentials, then the request's own rules,
// and calls the store. Database failures are not caught here: the transport reports them
// and sends no answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context.h"
#include "http.h"
#include "protocol.h"
#include "server_store.h"

namespace qb::server {

// The since and changes of a /sync body, every change checked.
struct SyncRequest {
    std::int64_t since = 0;
    std::vector<ChangeRecord> changes;
};

// True when element is a change record the server takes: an object with a UUID-like id,
// html of at most MAX_HTML characters, one of COLORS, pinned and deleted 0 or 1, modified of
// at most MAX_MODIFIED characters and an integer base_rev of 0 or more. Never throws.
bool valid_change(const nlohmann::json& element);

// since (a JSON integer within 64 bits) and changes (an array of valid change records) of a
// /sync body; nothing when either is unusable.
std::optional<SyncRequest> read_sync_request(const nlohmann::json& body);
// The same from the body's text, without the tree of the whole body: each change is built
// and checked on its own as it is read, so that a first sync of thousands of notes costs
// no more than its changes. Agrees with read_sync_request on the text's tree for any text
// (nothing for text that is not a JSON object), and refuses text nested deeper than
// MAX_DEPTH levels, as parse_body does.
std::optional<SyncRequest> read_sync_body(std::string_view text);

// The largest body a POST to target may have: MAX_SMALL_BODY for /pair, /pair-code and
// /shutdown, MAX_BODY for every other path. A transport that reads bodies can take it as its
// limit, so that a larger body is refused without being read.
std::size_t body_limit(std::string_view target);

// A request body as the JSON object it must hold; nothing for a missing or empty body, one
// larger than limit, text that is not JSON, JSON that is not an object, or one nested more
// than MAX_DEPTH levels. The text is checked in a streaming pass before the tree is built.
std::optional<nlohmann::json> parse_body(const std::optional<std::string>& body, std::size_t limit = MAX_BODY);

class Handler {
public:
    explicit Handler(ServerContext& ctx);

    http::Response handle(const http::Request& req, const std::string& peer_address);
    // True when handle() answers req without the store, so without waiting on anything.
    static bool answers_without_store(const http::Request& req) { return req.method != "POST"; }

    // The whole HTTP/1.0 answer for status with the answer object as its body.
    static http::Response reply(int status, const nlohmann::ordered_json& answer);
    // The same for a body already in the wire form.
    static http::Response reply_text(int status, std::string_view body);
    // The request's body object, or nothing when it is unusable (body_limit of its path).
    std::optional<nlohmann::json> body(const http::Request& req) const;
    // The device id of valid bearer credentials, or nothing.
    std::optional<std::string> device(const http::Request& req);

private:
    http::Response get(const http::Request& req);
    http::Response post(const http::Request& req, const std::string& peer_address);
    http::Response sync(const http::Request& req);

    ServerContext& ctx_;
};

}  // namespace qb::server
