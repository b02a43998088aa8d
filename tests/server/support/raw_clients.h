#pragma once
// Test helpers for talking to a listener: raw TCP and raw TLS clients that keep every
// byte, and a capture of standard error.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ssl_handles.h"
#include "support/temp_dir.h"

namespace qb::test {

inline int tcp_connect(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect");
    }
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads until the peer closes; sets *timed_out when the receive time-out ran out first.
inline std::string read_to_end(int fd, bool* timed_out = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (timed_out) *timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return out;
    }
}

// The outcome of a raw TLS exchange.
struct TlsExchange {
    bool handshake = false;    // the handshake succeeded
    std::string error;         // OpenSSL's reason when it failed
    std::string received;      // every byte of application data received until the end
    bool timed_out = false;    // reading ended by the client's time-out, not by the server
};

// Connects, shakes hands with the given protocol bounds, sends bytes, and reads until the
// server ends the connection.
inline TlsExchange tls_exchange(std::uint16_t port, const std::string& bytes, int min_version = TLS1_2_VERSION,
                                int max_version = 0,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    TlsExchange out;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, min_version);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    int fd = tcp_connect(port, timeout);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ERR_clear_error();
    if (SSL_connect(ssl) == 1) {
        out.handshake = true;
        std::size_t n = 0;
        if (!bytes.empty()) SSL_write_ex(ssl, bytes.data(), bytes.size(), &n);
        char buf[16384];
        for (;;) {
            ERR_clear_error();
            int rc = SSL_read_ex(ssl, buf, sizeof buf, &n);
            if (rc == 1) {
                out.received.append(buf, n);
                continue;
            }
            int err = SSL_get_error(ssl, rc);
            out.timed_out = err == SSL_ERROR_WANT_READ || (err == SSL_ERROR_SYSCALL && errno == EAGAIN);
            break;
        }
    } else {
        out.error = qb::ssl::take_error().reason.value_or("handshake failed");
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return out;
}

// Sends what is written to standard error (fd 2) into a file while it lives.
class StderrCapture {
public:
    StderrCapture() : path_(dir_.file("stderr.txt")) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Everything written so far; stops the capture.
    std::string text() {
        restore();
        return read();
    }
    // Waits up to timeout for the text to hold `lines` lines (other threads may still be
    // writing theirs), then stops the capture and returns everything.
    std::string text_with_lines(std::size_t lines, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            std::string t = read();
            if (static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')) >= lines) break;
            ::usleep(10000);
        }
        return text();
    }

private:
    std::string read() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

}  // namespace qb::test
