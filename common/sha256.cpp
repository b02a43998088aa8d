/*
 * Hashes a byte string with SHA-256 through OpenSSL's EVP_Digest and spells the digest as
 * lower-case hexadecimal.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qb {

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    // SHA-256 reports a length of 32, so the text is 64 characters, high nibble first for each
    // byte.
    std::string out(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace qb
