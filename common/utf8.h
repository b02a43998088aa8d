#pragma once
// UTF-8 text: decoding it strictly (no overlong forms, no surrogates, nothing above
// U+10FFFF), replacing what is not well formed, and counting and cutting it by code points.
// Limits on what a peer sends are counted in characters, not bytes, on both sides of the wire.

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::utf8 {

inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// One sequence of UTF-8 text.
struct Sequence {
    char32_t code_point = 0;  // when valid
    // The bytes it takes. A sequence that is not well formed takes its longest prefix that
    // could still have begun a valid one (at least one byte): together they count as one bad
    // sequence.
    std::size_t length = 1;
    bool valid = false;
};

// The sequence that begins at text[at] (at < text.size()).
inline Sequence decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char b = byte(0);
    if (b < 0x80) return {b, 1, true};
    // Length of the sequence, the allowed range of its second byte, and the bits of its first.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;  // no overlong form
        if (b == 0xED) hi = 0x9F;  // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;  // no overlong form
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {};
    }
    std::size_t k = 1;
    for (; k < len && at + k < text.size(); ++k) {
        const unsigned char c = byte(k);
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (k < len) return {0, k, false};
    return {cp, len, true};
}

// Offset of the first byte that does not belong to well-formed UTF-8, or npos when all of it
// is well formed.
inline std::size_t invalid_at(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Sequence s = decode(text, i);
        if (!s.valid) return i;
        i += s.length;
    }
    return std::string_view::npos;
}

// The text with each sequence that is not well formed replaced by U+FFFD; well-formed text
// stays as it is.
inline std::string replace_invalid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Sequence s = decode(text, i);
        if (s.valid) {
            out.append(text.substr(i, s.length));
        } else {
            out += REPLACEMENT;
        }
        i += s.length;
    }
    return out;
}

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
