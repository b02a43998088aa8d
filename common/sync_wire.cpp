/*
 * Reads and writes the sync records. The readers look members up through pointers and optionals
 * rather than nlohmann::json's throwing accessors, and return nullopt at the first member that is
 * missing or of the wrong type or range. read_sync_answer and its note reader return string views
 * into the parsed JSON, which must outlive the result. The writers walk the records through the
 * output types of the header: to_wire builds the spaced answer form with WireText, and
 * sync_request_body builds the compact body with CompactWireText.
 */
#include "sync_wire.h"

#include <charconv>
#include <limits>

#include "utf8.h"

namespace qb::wire {

namespace {

using nlohmann::json;

// The bound that integer() and read_change use to refuse or clamp unsigned JSON numbers that do
// not fit a signed 64-bit value.
constexpr std::int64_t INT64_LARGEST = std::numeric_limits<std::int64_t>::max();

// Returns a pointer so that an absent key (nullptr) stays distinct from a member whose value is
// JSON null.
const json* member(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, std::string_view key) {
    const json* v = member(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// ASCII hex digits only, either case.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A JSON number equal to 0 or 1 (1.0 too); booleans are not numbers.
std::optional<int> number_flag(const json* v) {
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

// A JSON integer that fits 64 bits; a float or a larger unsigned number does not.
std::optional<std::int64_t> integer(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_LARGEST)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (!v->is_number_integer()) return std::nullopt;
    return v->get<std::int64_t>();
}

// An integer of 0 or 1, as the server writes its flags.
std::optional<int> integer_flag(const json* v) {
    auto i = integer(v);
    if (!i || (*i != 0 && *i != 1)) return std::nullopt;
    return static_cast<int>(*i);
}

std::optional<std::string_view> view_member(const json& object, std::string_view key) {
    const std::string* s = string_member(object, key);
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// Every member is required. Once one fails, ok stays false and the later callbacks return at once.
// Text members need JSON strings, int members an integer 0 or 1, and rev any 64-bit integer.
std::optional<NoteView> read_server_note(const json& n) {
    if (!n.is_object()) return std::nullopt;
    NoteView note;
    bool ok = true;
    for_each_member(note, [&](std::string_view name, auto& value) {
        if (!ok) return;
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string_view>) {
            auto text = view_member(n, name);
            if (text) value = *text;
            ok = text.has_value();
        } else if constexpr (std::is_same_v<std::decay_t<decltype(value)>, int>) {
            auto flag = integer_flag(member(n, name));
            if (flag) value = *flag;
            ok = flag.has_value();
        } else {
            auto rev = integer(member(n, name));
            if (rev) value = *rev;
            ok = rev.has_value();
        }
    });
    if (!ok) return std::nullopt;
    return note;
}

// 24 bytes hold the longest int64 text, "-9223372036854775808" (20 characters), so to_chars cannot
// run out of room here.
void append_int(std::string& out, std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

}  // namespace

// An exact, case-sensitive comparison: "Yellow" passes, "yellow" does not.
bool is_color(std::string_view name) {
    for (const Color& c : COLORS) {
        if (name == c.name) return true;
    }
    return false;
}

ServerNote copy_of(const NoteView& v) {
    return ServerNote{
        {std::string(v.id), std::string(v.html), std::string(v.color), v.pinned, std::string(v.modified), v.deleted},
        v.rev};
}

// Braces are stripped only when both are present, so "{" followed by 32 hex digits keeps its brace
// and fails on length. "{}" becomes empty and fails.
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

// Checks run in member order and stop at the first failure. pinned and deleted go through
// number_flag, so 1.0 is taken here, while server notes require integers.
std::optional<ChangeRecord> read_change(const json& element) {
    if (!element.is_object()) return std::nullopt;
    const std::string* id = string_member(element, "id");
    if (!id || !reads_as_uuid(*id)) return std::nullopt;
    const std::string* html = string_member(element, "html");
    if (!html || !utf8::at_most_chars(*html, MAX_HTML)) return std::nullopt;
    const std::string* color = string_member(element, "color");
    if (!color || !is_color(*color)) return std::nullopt;
    auto pinned = number_flag(member(element, "pinned"));
    auto deleted = number_flag(member(element, "deleted"));
    if (!pinned || !deleted) return std::nullopt;
    const std::string* modified = string_member(element, "modified");
    if (!modified || !utf8::at_most_chars(*modified, MAX_MODIFIED)) return std::nullopt;
    const json* base = member(element, "base_rev");
    std::int64_t base_rev = 0;
    // base_rev is required; its 0 initial value is never returned for a record without one.
    if (!base) return std::nullopt;
    if (base->is_number_unsigned()) {
        // Above the 64-bit signed range no stored revision can equal it, and so does the
        // largest one: the merge rule decides the same way.
        auto u = base->get<std::uint64_t>();
        base_rev = u > static_cast<std::uint64_t>(INT64_LARGEST) ? INT64_LARGEST : static_cast<std::int64_t>(u);
    } else if (base->is_number_integer()) {
        base_rev = base->get<std::int64_t>();
        // A json built from a signed value can hold a non-negative number_integer, so this branch
        // takes positive values too and refuses only negatives.
        if (base_rev < 0) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return ChangeRecord{{*id, *html, *color, *pinned, *modified, *deleted}, base_rev};
}

// Members are read in the order rev, accepted, conflicts, notes, and each is required. A wrong
// entry inside any of them makes the whole answer nullopt.
std::optional<SyncAnswerView> read_sync_answer(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    SyncAnswerView a;
    auto rev = integer(member(answer, "rev"));
    if (!rev) return std::nullopt;
    a.rev = *rev;

    const json* accepted = member(answer, "accepted");
    if (!accepted || !accepted->is_object()) return std::nullopt;
    a.accepted.reserve(accepted->size());
    // Pairs follow the JSON object's iteration order, which for nlohmann::json's default std::map
    // is key order.
    for (auto it = accepted->begin(); it != accepted->end(); ++it) {
        auto r = integer(&it.value());
        if (!r) return std::nullopt;
        a.accepted.emplace_back(it.key(), *r);
    }

    const json* conflicts = member(answer, "conflicts");
    if (!conflicts || !conflicts->is_array()) return std::nullopt;
    a.conflicts.reserve(conflicts->size());
    for (const json& id : *conflicts) {
        if (!id.is_string()) return std::nullopt;
        a.conflicts.emplace_back(id.get_ref<const std::string&>());
    }

    const json* notes = member(answer, "notes");
    if (!notes || !notes->is_array()) return std::nullopt;
    a.notes.reserve(notes->size());
    for (const json& n : *notes) {
        auto note = read_server_note(n);
        if (!note) return std::nullopt;
        a.notes.push_back(*note);
    }
    // Read last and never fails the answer: an unusable identity just leaves database_id empty.
    a.database_id = read_database_id(answer);
    return a;
}

std::optional<std::string_view> read_database_id(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto id = view_member(answer, "database_id");
    // The length is in bytes, not code points: 65 bytes, or an empty text, is no identity.
    if (!id || id->empty() || id->size() > MAX_DATABASE_ID) return std::nullopt;
    return id;
}

void WireText::number(std::int64_t v) { append_int(out, v); }

// Adds the number of characters to_chars would write, without keeping them; for example, -42 adds
// 3.
void WireSize::number(std::int64_t v) {
    char buf[24];
    n += static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

std::string to_wire(const SyncAnswer& answer) {
    std::string text;
    WireText out{text};
    std::optional<std::string_view> database_id;
    // write_answer_head takes an optional view, so the owned optional string is viewed rather than
    // passed as is.
    if (answer.database_id) database_id = *answer.database_id;
    write_answer_head(out, answer.rev, answer.accepted, answer.conflicts, database_id);
    // With no notes the output is the head followed directly by "]}".
    for (std::size_t i = 0; i < answer.notes.size(); ++i) {
        if (i > 0) out.text(NOTE_SEPARATOR);
        write_note(out, answer.notes[i]);
    }
    out.text(NOTES_END);
    return text;
}

void CompactWireText::number(std::int64_t v) { append_int(out, v); }

// For example, one record with a 36-byte id, 100 bytes of html, "Yellow" and a 20-byte modified
// text gives a hint of 64 + 162 + 128 = 354 and a reservation of 354 + 88 = 442.
std::string sync_request_body(std::int64_t since, const std::vector<ChangeRecord>& changes) {
    // The texts as they are, the member names and numbers of a record, and a quarter more for
    // escapes: room never written is never touched, and a body that does not fit still grows.
    constexpr std::size_t RECORD = 128;
    std::size_t hint = 64;
    for (const ChangeRecord& c : changes)
        hint += c.id.size() + c.html.size() + c.color.size() + c.modified.size() + RECORD;
    std::string body;
    body.reserve(hint + hint / 4);

    CompactWireText out{body};
    out.text("{\"since\":");
    out.number(since);
    out.text(",\"changes\":[");
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // The compact form's COMMA is ",", matching the blank-free members that write_note emits
        // through the same output.
        if (i > 0) out.text(CompactWireText::COMMA);
        write_note(out, changes[i]);
    }
    out.text("]}");
    return body;
}

}  // namespace qb::wire
