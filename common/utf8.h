#pragma once
// Counting and cutting UTF-8 text by code points. Limits on what a peer sends are counted in
// characters, not bytes, on both sides of the wire.

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::utf8 {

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

}  // namespace qb::utf8
