#pragma once
// The server's identity: a self-signed certificate and its key in the server data folder,
// made the first time they are needed and kept from then on. Clients pin the SHA-256 of
// the certificate (the server fingerprint); people compare the short Server ID.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ssl_handles.h"
#include "tls.h"

namespace qb::server {

// A cert.pem that holds no certificate, or a key that cannot be made or encoded.
class IdentityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Identity {
    std::filesystem::path cert;  // cert.pem
    std::filesystem::path key;   // key.pem
    std::string fingerprint;     // 64 lower-case hex digits
};

using tls::short_id;

// Makes cert.pem and key.pem in folder when either is missing (key.pem created with mode
// 0600), then reads cert.pem and returns both paths and the fingerprint. File failures
// raise std::system_error with the system's error; a cert.pem without a certificate
// raises IdentityError.
Identity ensure_certificate(const std::filesystem::path& folder);

// The TLS context a server serves with: TLS 1.2 or newer with the identity's certificate and
// key, no client certificates and no session reuse. A certificate or key OpenSSL cannot use
// raises IdentityError.
ssl::Context server_context(const Identity& identity);

}  // namespace qb::server
