#include "handler.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "identity.h"
#include "json_check.h"
#include "json_wire.h"
#include "protocol.h"
#include "sha256.h"

namespace qb::server {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view BAD_REQUEST = "Bad request";
constexpr std::string_view NOT_ALLOWED = "Not allowed";
constexpr std::string_view WRONG_CODE = "That pairing code is wrong or has expired.";
constexpr std::string_view NOT_PAIRED = "This computer is not paired with the server.";
constexpr std::string_view NOT_FOUND = "Not found";

const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A member taken as text: a string as it is, a missing one as empty, any other value as its
// JSON text.
std::string text_of(const json* v) {
    if (!v) return {};
    if (v->is_string()) return v->get_ref<const std::string&>();
    return to_wire(*v);
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 32 hexadecimal digits in either case, bare or in the 8-4-4-4-12 grouping, optionally in
// braces.
bool reads_as_uuid(std::string_view s) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
    if (s.size() == 32) {
        for (char c : s) {
            if (!is_hex(c)) return false;
        }
        return true;
    }
    if (s.size() == 36) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
        }
        return true;
    }
    return false;
}

// A JSON number equal to 0 or 1 (1.0 too); booleans are not numbers.
std::optional<int> flag(const json* v) {
    if (!v) return std::nullopt;
    switch (v->type()) {
        case json::value_t::number_unsigned: {
            auto u = v->get<std::uint64_t>();
            if (u <= 1) return static_cast<int>(u);
            return std::nullopt;
        }
        case json::value_t::number_integer: {
            auto i = v->get<std::int64_t>();
            if (i == 0 || i == 1) return static_cast<int>(i);
            return std::nullopt;
        }
        case json::value_t::number_float: {
            double d = v->get<double>();
            if (d == 0.0) return 0;
            if (d == 1.0) return 1;
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

std::optional<ChangeRecord> read_change(const json& element) {
    if (!element.is_object()) return std::nullopt;
    const std::string* id = string_member(element, "id");
    if (!id || !reads_as_uuid(*id)) return std::nullopt;
    const std::string* html = string_member(element, "html");
    if (!html || !at_most_chars(*html, MAX_HTML)) return std::nullopt;
    const std::string* color = string_member(element, "color");
    if (!color) return std::nullopt;
    bool known = false;
    for (std::string_view c : COLORS) known = known || *color == c;
    if (!known) return std::nullopt;
    auto pinned = flag(member(element, "pinned"));
    auto deleted = flag(member(element, "deleted"));
    if (!pinned || !deleted) return std::nullopt;
    const std::string* modified = string_member(element, "modified");
    if (!modified || !at_most_chars(*modified, MAX_MODIFIED)) return std::nullopt;
    const json* base = member(element, "base_rev");
    std::int64_t base_rev = 0;
    if (!base) return std::nullopt;
    if (base->is_number_unsigned()) {
        // Above the 64-bit signed range no stored revision can equal it, and so does the
        // largest one: the merge rule decides the same way.
        auto u = base->get<std::uint64_t>();
        base_rev = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
    } else if (base->is_number_integer()) {
        base_rev = base->get<std::int64_t>();
        if (base_rev < 0) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return ChangeRecord{*id, *html, *color, *pinned, *modified, *deleted, base_rev};
}

// The code taken as text: a string as sent, an integer by its decimal digits. Any other
// value gets text that no six-digit code has, so it counts as a wrong attempt.
std::string code_text(const json& body) {
    const json* v = member(body, "code");
    if (!v) return {};
    if (v->is_string()) return v->get_ref<const std::string&>();
    if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
    if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
    return {};
}

// Compares two secrets in time that depends on neither content: both are hashed first.
bool same_secret(std::string_view a, std::string_view b) {
    const std::string da = sha256_hex(a);
    const std::string db = sha256_hex(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// The name as it goes into the one-line log: control characters would break the line (or
// steer a terminal), so each becomes U+FFFD.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += "\xef\xbf\xbd";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

http::Response refuse(int status, std::string_view text) {
    ordered_json answer = ordered_json::object();
    answer["error"] = text;
    return Handler::reply(status, answer);
}

void append_int(std::string& out, std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// The wire form of the sync answer, written from the store's reader: the notes go out in
// pieces as the connection takes them, so that a first sync of thousands of notes costs the
// server a piece of the answer, not the answer (nor several copies of it).
//
// One walk over a note serves both for writing it and for counting its bytes, so that the
// Content-Length announced before the first piece is the length written.
struct Appender {
    std::string& out;
    void text(std::string_view s) { out += s; }
    void string(std::string_view s) { append_wire_string(out, s); }
    void number(std::int64_t v) { append_int(out, v); }
};

struct Counter {
    std::size_t n = 0;
    void text(std::string_view s) { n += s.size(); }
    void string(std::string_view s) { n += wire_string_size(s); }
    void number(std::int64_t v) {
        char buf[24];
        n += static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
    }
};

template <typename Out>
void write_note(Out& out, const NoteView& n) {
    out.text("{\"id\": ");
    out.string(n.id);
    out.text(", \"html\": ");
    out.string(n.html);
    out.text(", \"color\": ");
    out.string(n.color);
    out.text(", \"pinned\": ");
    out.number(n.pinned);
    out.text(", \"modified\": ");
    out.string(n.modified);
    out.text(", \"deleted\": ");
    out.number(n.deleted);
    out.text(", \"rev\": ");
    out.number(n.rev);
    out.text("}");
}

constexpr std::string_view NOTES_END = "]}";
constexpr std::string_view NOTE_SEPARATOR = ", ";
// Answers up to this size are written whole at once, which frees the store's reader at once.
constexpr std::size_t WHOLE_ANSWER = 256 * 1024;

// Everything before the first note: rev, accepted, conflicts and the database's identity.
std::string answer_start(const SyncReader& reader) {
    std::string out;
    out += "{\"rev\": ";
    append_int(out, reader.rev());
    out += ", \"accepted\": {";
    const auto& accepted = reader.accepted();
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        if (i > 0) out += ", ";
        append_wire_string(out, accepted[i].first);
        out += ": ";
        append_int(out, accepted[i].second);
    }
    out += "}, \"conflicts\": [";
    const auto& conflicts = reader.conflicts();
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
        if (i > 0) out += ", ";
        append_wire_string(out, conflicts[i]);
    }
    out += "], \"database_id\": ";
    append_wire_string(out, reader.database_id());
    out += ", \"notes\": [";
    return out;
}

// The notes and the end of the answer, in pieces, exactly `left` bytes in all.
class NotesBody final : public http::BodySource {
public:
    NotesBody(std::unique_ptr<SyncReader> reader, std::size_t size) : reader_(std::move(reader)), left_(size) {}

    std::size_t left() const override { return left_; }

    void next(std::string& out, std::size_t want) override {
        const std::size_t start = out.size();
        Appender append{out};
        while (!done_ && out.size() - start < want) {
            NoteView note;
            if (!reader_->next(note)) {
                out += NOTES_END;
                done_ = true;
                reader_.reset();  // gives the store's connection back
                break;
            }
            if (!first_) out += NOTE_SEPARATOR;
            first_ = false;
            write_note(append, note);
        }
        const std::size_t written = out.size() - start;
        // Never more or less than announced: the client would read another answer than sent.
        if (written > left_ || (done_ && written != left_)) throw std::logic_error("sync answer of another length than announced");
        left_ -= written;
    }

private:
    std::unique_ptr<SyncReader> reader_;
    std::size_t left_;
    bool first_ = true;
    bool done_ = false;
};

http::Headers answer_headers() {
    return {
        {"Server", "QuillboxServer/" + std::string(VERSION)},
        {"Date", http::http_date(std::chrono::system_clock::now())},
        {"Content-Type", "application/json"},
    };
}

http::Response sync_answer(std::unique_ptr<SyncReader> reader) {
    std::string start = answer_start(*reader);
    // First pass: the length of the notes, for Content-Length.
    Counter count;
    std::size_t notes = 0;
    NoteView note;
    while (reader->next(note)) {
        write_note(count, note);
        ++notes;
    }
    reader->restart();
    const std::size_t rest = count.n + (notes > 0 ? (notes - 1) * NOTE_SEPARATOR.size() : 0) + NOTES_END.size();
    auto body = std::make_shared<NotesBody>(std::move(reader), rest);
    http::Response response;
    response.bytes = http::write_head(200, answer_headers(), start.size() + rest);
    response.bytes += start;
    if (rest <= WHOLE_ANSWER) {
        while (body->left() > 0) body->next(response.bytes, rest);
    } else {
        response.rest = std::move(body);
    }
    return response;
}

}  // namespace

bool valid_change(const json& element) { return read_change(element).has_value(); }

std::optional<SyncRequest> read_sync_request(const json& body) {
    if (!body.is_object()) return std::nullopt;
    const json* since = member(body, "since");
    SyncRequest request;
    if (!since) return std::nullopt;
    if (since->is_number_unsigned()) {
        auto u = since->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        request.since = static_cast<std::int64_t>(u);
    } else if (since->is_number_integer()) {
        request.since = since->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    const json* changes = member(body, "changes");
    if (!changes || !changes->is_array()) return std::nullopt;
    request.changes.reserve(changes->size());
    for (const json& element : *changes) {
        auto change = read_change(element);
        if (!change) return std::nullopt;
        request.changes.push_back(std::move(*change));
    }
    return request;
}

std::size_t body_limit(std::string_view target) {
    if (target == "/pair" || target == "/pair-code" || target == "/shutdown") return MAX_SMALL_BODY;
    return MAX_BODY;
}

namespace {

// Whether a body may be turned into a tree: present, within limit, and a JSON object of
// bounded nesting. Costs no more memory than the longest string in it.
bool usable_body(const std::optional<std::string>& body, std::size_t limit) {
    return body && !body->empty() && body->size() <= std::min(limit, MAX_BODY) &&
           qb::check_json(*body, MAX_DEPTH) == qb::JsonCheck::Object;
}

std::optional<json> tree_of(const std::string& body) {
    json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

}  // namespace

std::optional<json> parse_body(const std::optional<std::string>& body, std::size_t limit) {
    if (!usable_body(body, limit)) return std::nullopt;
    return tree_of(*body);
}

Handler::Handler(ServerContext& ctx) : ctx_(ctx) {}

http::Response Handler::reply(int status, const ordered_json& answer) { return reply_text(status, to_wire(answer)); }

http::Response Handler::reply_text(int status, std::string_view body) {
    return http::Response{http::write_response(status, answer_headers(), body), {}, {}};
}

std::optional<json> Handler::body(const http::Request& req) const {
    return parse_body(req.body, body_limit(req.target));
}

std::optional<std::string> Handler::device(const http::Request& req) {
    std::string value = req.header("Authorization").value_or("");
    std::string_view rest = value;
    constexpr std::string_view prefix = "Bearer ";
    if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view id = rest.substr(0, colon);
    std::string_view key = rest.substr(colon + 1);
    if (id.empty() || key.empty()) return std::nullopt;
    if (!ctx_.store->check(id, key)) return std::nullopt;
    return std::string(id);
}

http::Response Handler::handle(const http::Request& req, const std::string& peer_address) {
    if (answers_without_store(req)) return get(req);
    return post(req, peer_address);
}

http::Response Handler::get(const http::Request& req) {
    if (req.target != "/info") return refuse(404, NOT_FOUND);
    ordered_json answer = ordered_json::object();
    answer["app"] = "quillbox";
    answer["version"] = VERSION;
    answer["server_id"] = short_id(ctx_.fingerprint);
    return reply(200, answer);
}

http::Response Handler::post(const http::Request& req, const std::string& peer_address) {
    // Before anyone is trusted the body is only checked, without a tree: the small bodies of
    // /shutdown and /pair become trees here, a /sync body once its credentials are accepted,
    // and other bodies never.
    if (!usable_body(req.body, body_limit(req.target))) return refuse(400, BAD_REQUEST);

    if (req.target == "/shutdown") {
        auto parsed = tree_of(*req.body);
        if (!parsed) return refuse(400, BAD_REQUEST);
        const json& obj = *parsed;
        const bool loopback = peer_address == "127.0.0.1" || peer_address == "::1";
        // An empty token would let any local process stop the server without knowing one.
        const bool has_token = ctx_.control_token && !ctx_.control_token->empty();
        if (!loopback || !has_token || !same_secret(text_of(member(obj, "token")), *ctx_.control_token)) {
            return refuse(403, NOT_ALLOWED);
        }
        ordered_json answer = ordered_json::object();
        answer["stopping"] = true;
        http::Response response = reply(200, answer);
        response.after_send = [stop = ctx_.request_stop] {
            // The stop waits for the accept loop to end, so it must not run on this
            // connection's thread.
            if (stop) std::thread(stop).detach();
        };
        return response;
    }

    if (req.target == "/pair") {
        auto parsed = tree_of(*req.body);
        if (!parsed) return refuse(400, BAD_REQUEST);
        const json& obj = *parsed;
        const std::string name = text_of(member(obj, "name"));
        auto pairing = ctx_.store->pair(code_text(obj), name);
        if (!pairing) return refuse(403, WRONG_CODE);
        const std::string line = "Paired a new computer: " + printable(first_chars(name, NAME_LIMIT)) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        ordered_json answer = ordered_json::object();
        answer["device"] = pairing->device_id;
        answer["key"] = pairing->device_key;
        answer["database_id"] = ctx_.store->database_id();
        return reply(200, answer);
    }

    if (!device(req)) return refuse(401, NOT_PAIRED);

    if (req.target == "/pair-code") {
        ordered_json answer = ordered_json::object();
        answer["code"] = ctx_.store->new_code();
        answer["expires_in"] = CODE_LIFETIME;
        return reply(200, answer);
    }

    if (req.target == "/sync") {
        auto parsed = tree_of(*req.body);
        if (!parsed) return refuse(400, BAD_REQUEST);
        auto request = read_sync_request(*parsed);
        if (!request) return refuse(400, BAD_REQUEST);
        return sync_answer(ctx_.store->sync_reader(request->since, request->changes));
    }

    return refuse(404, NOT_FOUND);
}

}  // namespace qb::server
