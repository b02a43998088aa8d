#pragma once
// SHA-256 of a byte string, as the lower-case hexadecimal text every stored digest and
// fingerprint uses.

#include <string>
#include <string_view>

namespace qb {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace qb
