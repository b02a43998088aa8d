#pragma once
// A certificate's fingerprint worked out apart from the code under test: OpenSSL's own SHA-256
// digest of the certificate, in 64 lower-case hex digits.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

namespace qb::test {

inline std::string cert_digest(const X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

}  // namespace qb::test
