#pragma once
// TLS pieces both programs share (OpenSSL 3): one HTTPS request over a fresh connection
// whose server is judged by its certificate fingerprint alone, and small helpers the
// server's listener uses as well.
//
// There is no certificate authority anywhere in this system: a client checks no chain
// and no host name, and trusts a server only by the SHA-256 of the certificate it shows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qb::tls {

// Where a request failed. The desktop side tells the first two apart from the others:
// they mean the server could not be reached, the last two that the exchange broke off.
enum class Failure {
    Connect,      // the name did not resolve, the connection was refused or timed out
    Handshake,    // the TLS handshake failed or timed out
    Fingerprint,  // the certificate's fingerprint was refused; nothing was sent
    Transfer,     // sending or receiving failed or timed out after the handshake
    BadAnswer,    // what came back is not an HTTP answer
};

class Error : public std::runtime_error {
public:
    Error(Failure failure, const std::string& what) : std::runtime_error(what), failure_(failure) {}
    Failure failure() const { return failure_; }

private:
    Failure failure_;
};

// Given the server fingerprint (64 lower-case hex digits of the SHA-256 of the presented
// certificate's DER) after the handshake and before a byte of the request is written.
// Returning false ends the request with Failure::Fingerprint; an exception it throws
// passes through unchanged. Either way the connection is closed first.
using FingerprintCheck = std::function<bool(const std::string& fingerprint)>;

// Bounds of a whole request beyond the time-out of each step. A server that trickles its
// answer a byte at a time, or sends without end, meets them as a Failure::Transfer.
struct Limits {
    std::size_t max_answer = 0;             // bytes of the answer, head included; 0: no bound
    std::chrono::milliseconds whole{0};     // from connecting to the answer's last byte; 0: no bound
};

// One HTTPS request on a new TLS 1.2-or-newer connection, closed again before returning.
// Host and Connection: close are added to headers; a POST gets its Content-Length. The
// timeout bounds connecting and every wait for the connection to move; limits bound the
// whole request.
http::Answer https_request(const std::string& host, std::uint16_t port, std::string_view method,
                           std::string_view path, const http::Headers& headers, std::string_view body,
                           std::chrono::milliseconds timeout, const FingerprintCheck& check,
                           const Limits& limits = {});

// The client context: TLS 1.2 or newer, no certificate authority, no verification. One
// for the process, made on first use.
SSL_CTX* client_context();

// The fingerprint of the certificate the peer presented; empty when there is none.
std::string peer_fingerprint(SSL* ssl);

// The Server ID of a fingerprint, which people compare between the two programs: its first 16
// hex digits upper-cased, in four groups of four joined by "-".
std::string short_id(std::string_view fingerprint);

// What a failed SSL_* call on ssl that returned ret means. Call it right after the call,
// before anything else touches errno or OpenSSL's error queue (which it empties).
struct Outcome {
    std::string text;      // OpenSSL's reason or the system's text; "timed out" for a time-out
    bool timed_out = false;
    bool closed = false;   // the peer ended the connection in order (not by a reset)
};
Outcome examine(SSL* ssl, int ret);

// Sets the receive and send time-outs of a socket; 0 means none.
void set_socket_timeouts(int fd, std::chrono::milliseconds timeout);

// Writing to a connection the peer has closed must fail with an error, not end the
// process by SIGPIPE. Idempotent.
void ignore_sigpipe();

}  // namespace qb::tls
