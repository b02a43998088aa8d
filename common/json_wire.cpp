/*
 * Writes nlohmann values as JSON text. append_value walks a value with an explicit stack of frames
 * instead of recursion. Scalars go through append_scalar, and every string key or value goes
 * through write_string. write_string is generic over a sink, so the same escaping walk either
 * appends bytes (TextSink) or only counts them (CountSink). The template flag compact drops the
 * blanks after commas and colons. It also sends text with bad UTF-8 to nlohmann's own dump. The
 * public functions are thin wrappers that pick the JSON type and the flag.
 */
#include "json_wire.h"

#include "utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace qb {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Bytes written as they are inside a string literal: printable ASCII but '"' and '\\'.
constexpr std::array<bool, 256> make_plain_table() {
    // The table is indexed by the unsigned byte value and built at compile time. Any byte at or
    // beyond 0x80 stays false and goes through the UTF-8 path.
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
    t['"'] = false;
    t['\\'] = false;
    return t;
}
constexpr std::array<bool, 256> PLAIN = make_plain_table();

template <typename Json, bool compact = false>
void append_scalar(std::string& out, const Json& v) {
    // Objects and arrays write nothing here. Binary and discarded values come out as null.
    switch (v.type()) {
        case nlohmann::json::value_t::null: out += "null"; break;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::string:
            if constexpr (compact)
                append_compact_wire_string(out, v.template get_ref<const std::string&>());
            else
                append_wire_string(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::number_integer: {
            // 24 bytes is more than the 20 characters of the longest 64-bit integer, sign
            // included.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case nlohmann::json::value_t::number_unsigned: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case nlohmann::json::value_t::number_float:
            // nlohmann's shortest round-trip form; a number has no characters to escape.
            out += v.dump();
            break;
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
        default:
            out += "null";
            break;
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::array:
            break;  // handled by the walker
    }
}

// compact: no blanks, and nlohmann's replacement of bad UTF-8 (see to_compact_wire).
template <typename Json, bool compact = false>
void append_value(std::string& out, const Json& root) {
    // Each frame holds the container being written and an iterator to its next member. The
    // pointers into root stay valid because nothing changes root during the walk.
    struct Frame {
        const Json* container;
        typename Json::const_iterator next;
    };
    std::vector<Frame> stack;

    // Writes v; a non-empty container is opened and pushed, its members follow.
    auto open = [&](const Json& v) {
        if (v.is_object() || v.is_array()) {
            const bool object = v.is_object();
            // An empty container is written whole and never pushed, so every frame on the stack
            // starts with at least one member.
            if (v.empty()) {
                out += object ? "{}" : "[]";
            } else {
                out.push_back(object ? '{' : '[');
                stack.push_back({&v, v.cbegin()});
            }
        } else {
            append_scalar<Json, compact>(out, v);
        }
    };

    open(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        // Once all members are written, the frame is closed and popped. The walk then goes on in
        // its parent.
        if (top.next == top.container->cend()) {
            out.push_back(top.container->is_object() ? '}' : ']');
            stack.pop_back();
            continue;
        }
        // The separator goes before every member but the first. For example, [1, 2] is written as
        // "[1, 2]", or as "[1,2]" in compact form.
        if (top.next != top.container->cbegin()) {
            if constexpr (compact)
                out.push_back(',');
            else
                out += ", ";
        }
        // The iterator is advanced before open(), so the frame resumes at the following member
        // when the stack comes back to it.
        auto it = top.next++;
        if (top.container->is_object()) {
            if constexpr (compact) {
                append_compact_wire_string(out, it.key());
                out.push_back(':');
            } else {
                append_wire_string(out, it.key());
                out += ": ";
            }
        }
        // open() may grow the stack and so invalidate top; it is not used after this.
        open(*it);
    }
}

}  // namespace

namespace {

// Appends to a string.
struct TextSink {
    std::string& out;
    void add(const char* data, std::size_t n) { out.append(data, n); }
    void add(char c) { out.push_back(c); }
};

// Only counts: the same walk as writing, so the two can never disagree.
struct CountSink {
    std::size_t n = 0;
    void add(const char*, std::size_t k) { n += k; }
    void add(char) { ++n; }
};

template <typename Sink>
void add_u16(Sink& out, unsigned unit) {
    char buf[6] = {'\\', 'u', HEX[(unit >> 12) & 15], HEX[(unit >> 8) & 15], HEX[(unit >> 4) & 15],
                   HEX[unit & 15]};
    out.add(buf, 6);
}

template <typename Sink>
void write_string(Sink& out, std::string_view text) {
    // The bytes are viewed as unsigned, so bytes at or beyond 0x80 index PLAIN correctly.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out.add('"');
    std::size_t i = 0;
    while (i < n) {
        std::size_t start = i;
        while (i < n && PLAIN[p[i]]) ++i;
        if (i > start) out.add(text.data() + start, i - start);
        if (i == n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out.add("\\\"", 2); break;
                case '\\': out.add("\\\\", 2); break;
                case '\b': out.add("\\b", 2); break;
                case '\f': out.add("\\f", 2); break;
                case '\n': out.add("\\n", 2); break;
                case '\r': out.add("\\r", 2); break;
                case '\t': out.add("\\t", 2); break;
                default: add_u16(out, c); break;  // other controls and DEL
            }
            ++i;
            continue;
        }
        const utf8::Sequence seq = utf8::decode(text, i);
        // One replacement is written per bad byte. Scanning resumes at the next byte, so the bytes
        // that follow can still decode as a valid sequence.
        if (!seq.valid) {
            // One replacement for each byte that is not part of a well-formed sequence.
            add_u16(out, 0xfffd);
            i += 1;
            continue;
        }
        const unsigned long cp = seq.code_point;
        if (cp < 0x10000) {
            add_u16(out, static_cast<unsigned>(cp));
        } else {
            // Beyond the Basic Multilingual Plane the code point is split into a surrogate pair.
            // For example, U+1F600 gives v = 0xF600, so the high half is 0xd800 + 0x3d = 0xd83d
            // and the low half is 0xdc00 + 0x200 = 0xde00.
            unsigned long v = cp - 0x10000;
            add_u16(out, static_cast<unsigned>(0xd800 + (v >> 10)));
            add_u16(out, static_cast<unsigned>(0xdc00 + (v & 0x3ff)));
        }
        i += seq.length;
    }
    out.add('"');
}

}  // namespace

void append_wire_string(std::string& out, std::string_view text) {
    // This reserves only the unescaped size plus two quotes. Escapes may still grow the string
    // beyond it.
    out.reserve(out.size() + text.size() + 2);
    TextSink sink{out};
    write_string(sink, text);
}

std::size_t wire_string_size(std::string_view text) {
    // Counting runs the same write_string as appending, so the announced length matches the
    // written bytes exactly.
    CountSink sink;
    write_string(sink, text);
    return sink.n;
}

void append_compact_wire_string(std::string& out, std::string_view text) {
    // Bad UTF-8 is rare (a database written by another tool): nlohmann's own replacement
    // then, whose count of replacement characters differs from append_wire_string's.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The ASCII test comes first, so pure ASCII text skips the UTF-8 scan entirely.
    if (!ascii && utf8::invalid_at(text) != std::string_view::npos) {
        // The arguments are no indent, ensure_ascii set and the replace error handler: the same
        // call to_compact_wire's output is meant to match byte for byte.
        out += nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        return;
    }
    append_wire_string(out, text);
}

std::string to_compact_wire(const nlohmann::ordered_json& value) {
    std::string out;
    append_value<nlohmann::ordered_json, true>(out, value);
    return out;
}

std::string to_compact_wire(const nlohmann::json& value) {
    std::string out;
    append_value<nlohmann::json, true>(out, value);
    return out;
}

// Without the compact argument, the default false gives the form with blanks after commas and
// colons.
void append_wire(std::string& out, const nlohmann::ordered_json& value) { append_value(out, value); }
void append_wire(std::string& out, const nlohmann::json& value) { append_value(out, value); }

std::string to_wire(const nlohmann::ordered_json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::string to_wire(const nlohmann::json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

}  // namespace qb
