/*
 * Draws every random value from OpenSSL's RAND_bytes through one shared filler, then shapes those
 * bytes into byte strings, bounded integers, version-4 UUIDs and six-digit codes. base64url only
 * encodes the bytes it is given and draws nothing. six_digit_code builds on random_below, which
 * rejects a draw and tries again instead of taking a biased remainder.
 */
#include "random.h"

#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

namespace qb {

namespace {
void fill(void* out, std::size_t count) {
    auto* p = static_cast<unsigned char*>(out);
    while (count > 0) {
        // RAND_bytes takes its length as an int, so larger requests are filled in pieces of at
        // most INT_MAX bytes.
        int chunk = count > static_cast<std::size_t>(std::numeric_limits<int>::max())
                        ? std::numeric_limits<int>::max()
                        : static_cast<int>(count);
        if (RAND_bytes(p, chunk) != 1) throw std::runtime_error("The secure random source failed.");
        p += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
}
}  // namespace

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // An empty request returns an empty string without touching the random source.
    if (count > 0) fill(out.data(), count);
    return out;
}

std::uint32_t random_below(std::uint32_t bound) {
    if (bound == 0) throw std::invalid_argument("random_below needs a bound above 0");
    // Reject the top sliver of the 32-bit range so every remainder is equally likely.
    const std::uint64_t range = std::uint64_t{1} << 32;
    // For bound 1000000: 2^32 is 4294967296, the remainder is 967296, so limit is 4294000000.
    // Draws at or above it are thrown away, and the rest cover 4294 whole cycles of the bound.
    const std::uint64_t limit = range - range % bound;
    for (;;) {
        std::uint32_t value = 0;
        fill(&value, sizeof value);
        if (value < limit) return value % bound;
    }
}

std::string new_uuid() {
    unsigned char b[16];
    fill(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // A dash before bytes 4, 6, 8 and 10 splits the 32 hex digits into groups of 8-4-4-4-12,
        // 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0f]);
    }
    return out;
}

std::string base64url(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Each 3 bytes become 4 characters and a partial group is not padded. For 5 bytes, (20+2)/3 is
    // 7: 4 characters for the full group and 3 for the 2 left over.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte holds 8 bits, which need 2 characters; two leftover bytes hold 16 bits,
    // which need 3.
    if (rest == 1) {
        std::uint32_t v = byte(i) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
    }
    return out;
}

std::string six_digit_code() {
    std::uint32_t n = random_below(1000000);
    std::string out(6, '0');
    // The digits are written from the right so that small numbers keep their leading zeros. For
    // example, 42 becomes "000042".
    for (int i = 5; i >= 0; --i) {
        out[i] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    return out;
}

}  // namespace qb
