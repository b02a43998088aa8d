#pragma once
// Limits and fixed values of the sync server's HTTPS interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "version.h"

namespace qb::server {

inline constexpr std::size_t MAX_BODY = 33554432;  // largest request body, bytes
inline constexpr std::size_t MAX_HTML = 4194304;   // largest html of a change, code points
inline constexpr std::size_t MAX_MODIFIED = 40;    // largest modified text, code points
// Bounds on what a body costs before its sender is trusted. A sync body nests three levels
// deep; the bodies of /pair, /pair-code and /shutdown hold a few short members.
inline constexpr std::size_t MAX_DEPTH = 64;             // nesting of a body, levels
inline constexpr std::size_t MAX_SMALL_BODY = 64 * 1024;  // largest body of those three, bytes
// The note colours the server accepts, exactly in this case, in palette order.
inline constexpr std::array<std::string_view, 6> COLORS = {"Yellow", "Green", "Pink",
                                                           "Purple", "Blue",  "Grey"};
inline constexpr std::string_view VERSION = PROJECT_VERSION;
inline constexpr int CODE_LIFETIME = 600;  // seconds a pairing code stays valid
inline constexpr std::uint16_t PORT = 8765;

// Number of Unicode code points in UTF-8 text (every byte that does not continue a sequence).
inline std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xc0) != 0x80;
    return n;
}

// True when text has at most limit code points; cheap for text that is short in bytes.
inline bool at_most_chars(std::string_view text, std::size_t limit) {
    return text.size() <= limit || count_chars(text) <= limit;
}

// The first count code points of UTF-8 text.
inline std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

}  // namespace qb::server
