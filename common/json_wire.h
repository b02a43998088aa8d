#pragma once
// The JSON text form every server answer uses: ASCII only (each character beyond ASCII
// as a lower-case \u escape, a surrogate pair beyond the Basic Multilingual Plane), one
// blank after every separating comma and after every colon, all on one line:
//   {"rev": 3, "accepted": {}, "conflicts": ["a"], "notes": []}
// nlohmann's dump() writes either no blanks at all or line breaks, hence this writer.
// It walks the value without recursion, so nesting depth costs heap, not stack.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qb {

std::string to_wire(const nlohmann::ordered_json& value);
std::string to_wire(const nlohmann::json& value);

// The compact form a request body takes, byte for byte what nlohmann's
// dump(-1, ' ', true, error_handler_t::replace) writes (no blanks, ASCII only, bad UTF-8
// replaced as nlohmann replaces it), only without its per-character walk.
std::string to_compact_wire(const nlohmann::ordered_json& value);
std::string to_compact_wire(const nlohmann::json& value);

// Append forms, for writers that build one large text in place.
void append_wire(std::string& out, const nlohmann::ordered_json& value);
void append_wire(std::string& out, const nlohmann::json& value);
// One JSON string literal, quotes included. Bytes that are not valid UTF-8 are written
// as \ufffd, so the answer stays valid JSON whatever the stored text holds.
void append_wire_string(std::string& out, std::string_view text);
// The number of bytes append_wire_string writes for text, without writing them: an answer
// written in pieces announces its length before its first piece.
std::size_t wire_string_size(std::string_view text);
// One JSON string literal in the compact form, exactly as to_compact_wire writes a text: as
// append_wire_string for well-formed UTF-8, nlohmann's replacement otherwise.
void append_compact_wire_string(std::string& out, std::string_view text);

}  // namespace qb
