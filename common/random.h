#pragma once
// Secrets and identifiers from the system's cryptographically secure random source.
// Every function throws std::runtime_error when the source fails; none falls back to a
// weaker generator.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb {

// count bytes from the secure random source.
std::string random_bytes(std::size_t count);

// A whole number uniformly drawn from 0 up to but not including bound (bound > 0).
std::uint32_t random_below(std::uint32_t bound);

// A random version-4 UUID in canonical lower-case text: 8-4-4-4-12 hexadecimal digits.
std::string new_uuid();

// URL-safe base64 ('-' and '_' for '+' and '/') without '=' padding.
std::string base64url(std::string_view bytes);

// Six decimal digits, leading zeros kept, uniform over 000000 to 999999.
std::string six_digit_code();

}  // namespace qb
