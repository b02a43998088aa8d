#include "tls.h"

#include "sha256.h"
#include "socket.h"
#include "ssl_handles.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

namespace qb::tls {
namespace {

// Owns a socket and, once made, the TLS connection on it; closes both on every path.
class Connection {
public:
    Connection() = default;
    ~Connection() {
        // Tell the server we are done only when the session is still sound.
        if (ssl_ && established_ && !broken_) {
            ERR_clear_error();
            SSL_shutdown(ssl_.get());
        }
        ssl_.reset();
        socket_.reset();
        ERR_clear_error();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    net::UniqueSocket socket_;
    ssl::Ssl ssl_;
    bool established_ = false;
    bool broken_ = false;
};

net::UniqueSocket connect_to(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    net::Connected c = net::connect_tcp(host, port, timeout);
    if (!c.socket) throw Error(Failure::Connect, c.failure);
    return std::move(c.socket);
}

using Clock = std::chrono::steady_clock;

// The whole request's end; far in the future when it has no bound.
Clock::time_point end_of(std::chrono::milliseconds whole) {
    return whole.count() > 0 ? Clock::now() + whole : Clock::time_point::max();
}

std::string took_too_long(std::chrono::milliseconds whole) {
    const auto ms = whole.count();
    return "the request took longer than " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms");
}

std::string too_large(std::size_t bytes) {
    constexpr std::size_t MIB = 1024 * 1024;
    return "the answer is larger than " +
           (bytes % MIB == 0 ? std::to_string(bytes / MIB) + " MiB" : std::to_string(bytes) + " bytes");
}

// Waits until the socket can move in the wanted direction: at most one step's time-out, and
// never past the end of the whole request.
void wait_ready(net::Socket s, net::Want want, std::chrono::milliseconds step, Clock::time_point end,
                std::chrono::milliseconds whole, Failure failure) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= end) throw Error(Failure::Transfer, took_too_long(whole));
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        const bool by_end = left < step;
        const int n = net::wait(s, want, std::min(step, left));
        if (n > 0) return;
        if (n == 0) {
            if (by_end) throw Error(Failure::Transfer, took_too_long(whole));
            throw Error(failure, "timed out");
        }
        const int err = net::last_error();
        if (!net::interrupted(err)) throw Error(failure, net::error_text(err));
    }
}

// Runs one TLS call on the non-blocking socket until it is done or fails for another reason
// than waiting; returns its last result for examine().
template <class Call>
int drive(SSL* ssl, net::Socket s, Call call, std::chrono::milliseconds step, Clock::time_point end,
          std::chrono::milliseconds whole, Failure failure) {
    for (;;) {
        ERR_clear_error();
        net::set_last_error(0);
        const int rc = call();
        if (rc == 1) return rc;
        const int code = SSL_get_error(ssl, rc);
        if (code == SSL_ERROR_WANT_READ)
            wait_ready(s, net::Want::Read, step, end, whole, failure);
        else if (code == SSL_ERROR_WANT_WRITE)
            wait_ready(s, net::Want::Write, step, end, whole, failure);
        else
            return rc;
    }
}

std::string host_header(const std::string& host, std::uint16_t port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

SSL_CTX* client_context() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c) throw Error(Failure::Handshake, "cannot make a TLS client context");
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        // Trust rests on the fingerprint alone: no chain, no host name, no CA store.
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        // A server that closes without close_notify after a complete answer is no error;
        // an answer cut short is caught by its Content-Length.
        SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        return c;
    }();
    return ctx;
}

std::string peer_fingerprint(SSL* ssl) {
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (!cert) return {};
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) return {};
    std::string fp = sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    return fp;
}

std::string short_id(std::string_view fingerprint) {
    std::string out;
    std::string_view digits = fingerprint.substr(0, 16);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && i % 4 == 0) out += '-';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
    }
    return out;
}

Outcome examine(SSL* ssl, int ret) {
    const int saved_error = net::last_error();
    Outcome out;
    int code = SSL_get_error(ssl, ret);
    const ssl::Failure failure = ssl::take_error();
    const unsigned long e = failure.code;
    if (code == SSL_ERROR_ZERO_RETURN) {
        out.text = "the connection was closed";
        out.closed = true;
    } else if (code == SSL_ERROR_SYSCALL && e == 0) {
        if (net::would_block(saved_error) || net::timed_out(saved_error)) {
            out.text = "timed out";
            out.timed_out = true;
        } else if (saved_error == 0) {
            out.text = "the connection was closed";
            out.closed = true;
        } else {
            out.text = net::error_text(saved_error);
        }
    } else if (e != 0) {
        out.text = failure.reason.value_or("TLS error");
        if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) out.closed = true;
    } else if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        out.text = "timed out";
        out.timed_out = true;
    } else {
        out.text = "TLS error";
    }
    ERR_clear_error();
    return out;
}

http::Answer https_request(const std::string& host, std::uint16_t port, std::string_view method,
                           std::string_view path, const http::Headers& headers, std::string_view body,
                           std::chrono::milliseconds timeout, const FingerprintCheck& check, const Limits& limits) {
    net::start();
    SSL_CTX* ctx = client_context();
    const Clock::time_point end = end_of(limits.whole);
    Connection c;
    c.socket_ = connect_to(host, port, timeout);
    const net::Socket fd = c.socket_.get();
    // From here every wait is a poll, so that each is bounded by the step's time-out and all
    // of them together by the whole request's end.
    net::set_non_blocking(fd, true);
    net::set_no_delay(fd);

    ERR_clear_error();
    c.ssl_.reset(SSL_new(ctx));
    SSL* const ssl = c.ssl_.get();
    if (!ssl || SSL_set_fd(ssl, net::ssl_handle(fd)) != 1) throw Error(Failure::Handshake, "cannot start TLS");
    int rc;
    try {
        rc = drive(ssl, fd, [&] { return SSL_connect(ssl); }, timeout, end, limits.whole,
                   Failure::Handshake);
    } catch (...) {
        c.broken_ = true;
        throw;
    }
    if (rc != 1) {
        c.broken_ = true;
        throw Error(Failure::Handshake, examine(ssl, rc).text);
    }
    c.established_ = true;

    std::string fingerprint = peer_fingerprint(ssl);
    if (fingerprint.empty()) throw Error(Failure::Handshake, "the server presented no certificate");
    if (check && !check(fingerprint))
        throw Error(Failure::Fingerprint, "the server's certificate " + fingerprint + " was refused");

    http::Headers all;
    all.reserve(headers.size() + 2);
    all.emplace_back("Host", host_header(host, port));
    all.emplace_back("Connection", "close");
    all.insert(all.end(), headers.begin(), headers.end());
    // A large body is written from where it lies, after its head: a copy of a first sync's
    // every note behind the head would cost as much as writing it out.
    constexpr std::size_t JOINED_BODY = 16384;
    std::string head = http::write_request_head(method, path, all, body.size());
    if (body.size() <= JOINED_BODY) {
        head += body;
        body = {};
    }

    try {
        for (std::string_view bytes : {std::string_view(head), body}) {
            std::size_t written = 0;
            while (written < bytes.size()) {
                std::size_t n = 0;
                rc = drive(ssl, fd,
                           [&] { return SSL_write_ex(ssl, bytes.data() + written, bytes.size() - written, &n); },
                           timeout, end, limits.whole, Failure::Transfer);
                if (rc != 1) {
                    c.broken_ = true;
                    throw Error(Failure::Transfer, examine(ssl, rc).text);
                }
                written += n;
            }
        }

        http::AnswerParser parser;
        std::size_t received = 0;
        char buf[16384];
        while (parser.state() == http::AnswerParser::State::NeedMore) {
            std::size_t n = 0;
            rc = drive(ssl, fd, [&] { return SSL_read_ex(ssl, buf, sizeof buf, &n); }, timeout, end,
                       limits.whole, Failure::Transfer);
            if (rc == 1) {
                received += n;
                if (limits.max_answer > 0 && received > limits.max_answer) {
                    c.broken_ = true;
                    throw Error(Failure::Transfer, too_large(limits.max_answer));
                }
                parser.feed(std::string_view(buf, n));
                continue;
            }
            Outcome o = examine(ssl, rc);
            if (!o.closed) {
                c.broken_ = true;
                throw Error(Failure::Transfer, o.text);
            }
            // An abrupt close that cuts the answer short is reported as such below.
            if (parser.finish() == http::AnswerParser::State::Error) {
                c.broken_ = true;
                throw Error(Failure::Transfer, parser.error_reason());
            }
        }
        if (parser.state() == http::AnswerParser::State::Error) throw Error(Failure::BadAnswer, parser.error_reason());
        return std::move(parser.answer());
    } catch (const Error& e) {
        if (e.failure() == Failure::Transfer) c.broken_ = true;
        throw;
    }
}

}  // namespace qb::tls
