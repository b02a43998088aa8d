#include "handler.h"

#include <openssl/crypto.h>

#include <algorithm>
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
#include "printable.h"
#include "protocol.h"
#include "sha256.h"
#include "sync_wire.h"

namespace qb::server {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using wire::BAD_REQUEST;
constexpr std::string_view NOT_ALLOWED = "Not allowed";
constexpr std::string_view WRONG_CODE = "That pairing code is wrong or has expired.";
constexpr std::string_view NOT_PAIRED = "This computer is not paired with the server.";
constexpr std::string_view NOT_FOUND = "Not found";

const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A member taken as text: a string as it is, a missing one as empty, any other value as its
// JSON text.
std::string text_of(const json* v) {
    if (!v) return {};
    if (v->is_string()) return v->get_ref<const std::string&>();
    return to_wire(*v);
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

http::Response refuse(int status, std::string_view text) {
    ordered_json answer = ordered_json::object();
    answer["error"] = text;
    return Handler::reply(status, answer);
}

// Answers up to this size are written whole at once, which frees the store's reader at once.
constexpr std::size_t WHOLE_ANSWER = 256 * 1024;

// The wire form of the sync answer, written from the store's reader: the notes go out in
// pieces as the connection takes them, so that a first sync of thousands of notes costs the
// server a piece of the answer, not the answer (nor several copies of it). One walk over a
// note serves both for writing it and for counting its bytes, so that the Content-Length
// announced before the first piece is the length written.

// Everything before the first note: rev, accepted, conflicts and the database's identity.
std::string answer_start(const SyncReader& reader) {
    std::string out;
    wire::WireText text{out};
    wire::write_answer_head(text, reader.rev(), reader.accepted(), reader.conflicts(),
                            std::optional<std::string_view>(reader.database_id()));
    return out;
}

// The notes and the end of the answer, in pieces, exactly `left` bytes in all.
class NotesBody final : public http::BodySource {
public:
    NotesBody(std::unique_ptr<SyncReader> reader, std::size_t size) : reader_(std::move(reader)), left_(size) {}

    std::size_t left() const override { return left_; }

    void next(std::string& out, std::size_t want) override {
        const std::size_t start = out.size();
        wire::WireText append{out};
        while (!done_ && out.size() - start < want) {
            NoteView note;
            if (!reader_->next(note)) {
                out += wire::NOTES_END;
                done_ = true;
                reader_.reset();  // gives the store's connection back
                break;
            }
            if (!first_) out += wire::NOTE_SEPARATOR;
            first_ = false;
            wire::write_note(append, note);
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
    wire::WireSize count;
    std::size_t notes = 0;
    NoteView note;
    while (reader->next(note)) {
        wire::write_note(count, note);
        ++notes;
    }
    reader->restart();
    const std::size_t rest =
        count.n + (notes > 0 ? (notes - 1) * wire::NOTE_SEPARATOR.size() : 0) + wire::NOTES_END.size();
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

bool valid_change(const json& element) { return wire::read_change(element).has_value(); }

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
        auto change = wire::read_change(element);
        if (!change) return std::nullopt;
        request.changes.push_back(std::move(*change));
    }
    return request;
}

namespace {

// Reads a /sync body as nlohmann's tree parser would, keeping only since and the checked
// changes. A member given twice counts as its last value, as in the tree.
class SyncBodySax {
public:
    std::optional<SyncRequest> result() {
        if (!object_ || !since_ || !changes_ || !changes_ok_) return std::nullopt;
        // since as read_sync_request takes it.
        const json body = {{"since", *since_}, {"changes", json::array()}};
        auto request = read_sync_request(body);
        if (!request) return std::nullopt;
        request->changes = std::move(records_);
        return request;
    }

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool v) { return scalar(json(v)); }
    bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return scalar(json(v)); }
    bool string(std::string& v) { return scalar(json(std::move(v))); }
    bool binary(json::binary_t&) { return false; }  // never produced by JSON text
    bool key(std::string& k) {
        if (depth_ == 1) {
            key_ = std::move(k);
        } else if (building()) {
            element_key_ = std::move(k);
        }
        return true;
    }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Inside the elements of the changes array being kept (depth 2 is the array itself).
    bool building() const { return in_changes_ && changes_ok_ && depth_ >= 3; }

    // A value of a top-level member begins: a new occurrence of since or changes.
    void member_value(const json& first) {
        if (key_ == "since") since_ = first.is_structured() ? json(first.type()) : first;
        if (key_ == "changes") {
            changes_ = true;
            changes_ok_ = first.is_array();
            records_.clear();
        }
    }

    bool scalar(json v) {
        if (depth_ == 0) return true;  // a top level that is no object
        if (depth_ == 1) {
            member_value(v);
        } else if (in_changes_ && changes_ok_ && depth_ == 2) {
            changes_ok_ = false;  // an element that is no object is no change record
        } else if (building()) {
            add(std::move(v));
        }
        return true;
    }

    void add(json v) {
        json& into = *stack_.back();
        if (into.is_object())
            into[element_key_] = std::move(v);
        else
            into.push_back(std::move(v));
    }

    bool open(json empty) {
        // Nested as deep as no body of the protocol is: refused, as the check of every other
        // body refuses it, before anything below is kept.
        if (depth_ >= static_cast<int>(MAX_DEPTH)) return false;
        if (depth_ == 0) {
            object_ = empty.is_object();
        } else if (depth_ == 1) {
            member_value(empty);
            in_changes_ = key_ == "changes" && empty.is_array();
        } else if (in_changes_ && changes_ok_ && depth_ == 2) {
            element_ = std::move(empty);
            stack_.assign(1, &element_);
        } else if (building()) {
            json& into = *stack_.back();
            json* child = nullptr;
            if (into.is_object()) {
                child = &(into[element_key_] = std::move(empty));
            } else {
                into.push_back(std::move(empty));
                child = &into.back();
            }
            stack_.push_back(child);
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (building() || (in_changes_ && changes_ok_ && depth_ == 2)) {
            stack_.pop_back();
            if (stack_.empty()) {
                // One element whole: checked and kept as the tree reading would.
                auto change = wire::read_change(element_);
                if (change)
                    records_.push_back(std::move(*change));
                else
                    changes_ok_ = false;
                element_ = json();
            }
        } else if (depth_ == 1 && in_changes_) {
            in_changes_ = false;
        }
        return true;
    }

    int depth_ = 0;
    bool object_ = false;
    std::string key_;
    std::optional<json> since_;
    bool changes_ = false;
    bool changes_ok_ = false;
    bool in_changes_ = false;
    std::vector<ChangeRecord> records_;
    json element_;
    std::string element_key_;
    std::vector<json*> stack_;
};

}  // namespace

std::optional<SyncRequest> read_sync_body(std::string_view text) {
    SyncBodySax reader;
    if (!json::sax_parse(text, &reader)) return std::nullopt;
    return reader.result();
}

std::size_t body_limit(std::string_view target) {
    if (target == "/pair" || target == "/pair-code" || target == "/shutdown") return MAX_SMALL_BODY;
    return MAX_BODY;
}

namespace {

// Whether a body is present and within limit.
bool sized_body(const std::optional<std::string>& body, std::size_t limit) {
    return body && !body->empty() && body->size() <= std::min(limit, MAX_BODY);
}

// Whether a body may be turned into a tree: sized, and a JSON object of bounded nesting.
// Costs no more memory than the longest string in it.
bool usable_body(const std::optional<std::string>& body, std::size_t limit) {
    return sized_body(body, limit) && qb::check_json(*body, MAX_DEPTH) == qb::JsonCheck::Object;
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

http::Response Handler::sync(const http::Request& req) {
    // A paired computer's body is read once, by the reader that keeps its changes and refuses
    // what the check of other bodies refuses: a first sync's body is megabytes. Anyone else
    // is answered as before any tree: an unusable body first, then the credentials, also when
    // the store fails.
    std::optional<std::string> id;
    try {
        id = device(req);
    } catch (const sql::DatabaseError&) {
        if (!usable_body(req.body, body_limit(req.target))) return refuse(400, BAD_REQUEST);
        throw;
    }
    if (!id) return usable_body(req.body, body_limit(req.target)) ? refuse(401, NOT_PAIRED) : refuse(400, BAD_REQUEST);
    if (!sized_body(req.body, body_limit(req.target))) return refuse(400, BAD_REQUEST);
    auto request = read_sync_body(*req.body);
    if (!request) return refuse(400, BAD_REQUEST);
    return sync_answer(ctx_.store->sync_reader(request->since, request->changes));
}

http::Response Handler::post(const http::Request& req, const std::string& peer_address) {
    if (req.target == "/sync") return sync(req);

    // Before anyone is trusted the body is only checked, without a tree: the small bodies of
    // /shutdown and /pair become trees here, and other bodies never.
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

    return refuse(404, NOT_FOUND);
}

}  // namespace qb::server
