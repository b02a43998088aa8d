/*
 * Tests qb::tls::https_request against local TLS servers built with OpenSSL. TestIdentity makes a
 * self-signed certificate, and OneShotTlsServer serves one connection from its own thread with a
 * scripted answer while keeping the raw request. failure_of turns a thrown qb::tls::Error into its
 * Failure kind. The tests cover the request's exact bytes, the fingerprint callback that runs
 * before anything is sent, the ways an answer may end, and connect, handshake and timeout
 * failures.
 */
#include "tls.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "sha256.h"
#include "support/cert_digest.h"
#include "support/net.h"

using namespace std::chrono_literals;
using qb::tls::Failure;
using qb::test::LoopbackListener;
using qb::tls::https_request;

namespace {

// A throw-away self-signed P-256 certificate for the test servers.
struct TestIdentity {
    // Key and certificate are made by the member initializers, so both exist when the constructor
    // body fills the certificate in.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    TestIdentity() {
        X509_set_version(cert, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
        // Setting the issuer to the subject and signing with the certificate's own key makes it
        // self-signed.
        X509_set_issuer_name(cert, name);
        // Valid from 60 seconds before now until an hour after, which covers the test's run.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
    }
    ~TestIdentity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // Computed by cert_digest, for comparison with what the client hands its callback.
    std::string fingerprint() const { return qb::test::cert_digest(cert); }
};

// Serves one TLS connection in a thread of its own: reads the request (until its head and
// announced body are in, or the client stops sending), keeps every byte it received,
// then writes the scripted answer and closes, with close_notify or without.
class OneShotTlsServer {
public:
    // The worker thread starts last, once the context has the certificate and key; the listener
    // and identity are members and already exist.
    explicit OneShotTlsServer(std::string answer, bool notify = true, bool answer_at_all = true)
        : answer_(std::move(answer)), notify_(notify), answer_at_all_(answer_at_all) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, id_.cert);
        SSL_CTX_use_PrivateKey(ctx_, id_.key);
        thread_ = std::thread([this] { run(); });
    }
    // Setting release_ lets a server holding its connection open finish; the thread is joined
    // before the context it uses is freed.
    ~OneShotTlsServer() {
        release_.set_value();
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return listener_.port(); }
    std::string fingerprint() const { return id_.fingerprint(); }
    // Everything the client sent over TLS, once it has stopped sending.
    std::string received() { return received_.get_future().get(); }

private:
    void run() {
        int fd = ::accept(listener_.fd(), nullptr, nullptr);
        // The two-second receive timeout ends the read loop if the client neither completes its
        // request nor closes.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        std::string got;
        // If the handshake fails, for example when the client refuses the fingerprint, nothing is
        // read and got stays empty.
        if (SSL_accept(ssl) == 1) {
            // The parser, limited to 1 << 20 bytes, tells when the request head and its announced
            // body are complete.
            qb::http::RequestParser parser(1 << 20);
            char buf[4096];
            size_t n = 0;
            // Stops once the request is complete, or when SSL_read_ex fails on close, timeout or
            // error.
            while (parser.state() == qb::http::RequestParser::State::NeedMore && SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) {
                got.append(buf, n);
                parser.feed(std::string_view(buf, n));
            }
            if (answer_at_all_) {
                SSL_write_ex(ssl, answer_.data(), answer_.size(), &n);
                // Without notify, the socket is closed with no close_notify alert: a bare close.
                if (notify_) SSL_shutdown(ssl);
            } else {
                // Sending nothing and holding the connection until the destructor makes the client
                // wait for an answer that never comes.
                release_wait_ = true;
            }
        }
        // Set before any waiting, so received() returns even while the connection is held.
        received_.set_value(got);
        if (release_wait_) release_.get_future().wait();
        SSL_free(ssl);
        ::close(fd);
        // Clears this thread's OpenSSL error queue of anything left by failed reads or the
        // handshake.
        ERR_clear_error();
    }

    LoopbackListener listener_;
    TestIdentity id_;
    SSL_CTX* ctx_ = nullptr;
    std::string answer_;
    bool notify_, answer_at_all_;
    bool release_wait_ = false;
    std::promise<std::string> received_;
    std::promise<void> release_;
    std::thread thread_;
};

// An HTTP/1.0 answer whose body length is announced: two bytes, "{}".
const std::string OK_ANSWER = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// Runs f and returns the Failure of the qb::tls::Error it throws, copying the message into text
// when given; other exceptions pass through, and a call that throws nothing fails the test.
Failure failure_of(const std::function<void()>& f, std::string* text = nullptr) {
    try {
        f();
    } catch (const qb::tls::Error& e) {
        if (text) *text = e.what();
        return e.failure();
    }
    ADD_FAILURE() << "no qb::tls::Error";
    // Only a value to return after the failure has been recorded.
    return Failure::BadAnswer;
}

TEST(HttpsRequest, SendsTheRequestAfterHandingOverTheFingerprint) {
    OneShotTlsServer server("HTTP/1.0 201 Created\r\nServer: t\r\nContent-Length: 5\r\n\r\nhello");
    std::string seen;
    auto answer = https_request("127.0.0.1", server.port(), "POST", "/sync",
                                {{"Content-Type", "application/json"}, {"Authorization", "Bearer d:k"}},
                                "{\"since\": 0}", 5s, [&](const std::string& fp) {
                                    seen = fp;
                                    return true;
                                });
    EXPECT_EQ(seen, server.fingerprint());
    EXPECT_EQ(answer.status, 201);
    // Found under a lower-case name although the server wrote "Server", so header lookup ignores
    // case.
    EXPECT_EQ(answer.header("server"), "t");
    EXPECT_EQ(answer.body, "hello");
    // Request line, Host with port, Connection: close, the caller's headers in order, then
    // Content-Length last; 12 is the length of {"since": 0}.
    EXPECT_EQ(server.received(),
              "POST /sync HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nConnection: close\r\nContent-Type: application/json\r\nAuthorization: Bearer d:k\r\n"
                  "Content-Length: 12\r\n\r\n{\"since\": 0}");
}

TEST(HttpsRequest, GetCarriesNoBody) {
    OneShotTlsServer server(OK_ANSWER);
    auto answer = https_request("127.0.0.1", server.port(), "GET", "/info", {{"Content-Type", "application/json"}}, "",
                                5s, nullptr);
    EXPECT_EQ(answer.body, "{}");
    // An empty GET body gets no Content-Length header.
    EXPECT_EQ(server.received(), "GET /info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                     "\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n");
}

TEST(HttpsRequest, RefusedFingerprintSendsNothing) {
    {
        OneShotTlsServer server(OK_ANSWER);
        std::string text;
        EXPECT_EQ(failure_of([&] {
                      https_request("127.0.0.1", server.port(), "GET", "/info", {}, "", 5s,
                                    [](const std::string&) { return false; });
                  }, &text),
                  Failure::Fingerprint);
        // The error message names the refused fingerprint.
        EXPECT_NE(text.find(server.fingerprint()), std::string::npos);
        // Empty: no request bytes were sent.
        EXPECT_EQ(server.received(), "");
    }
    {
        // The caller's own error passes through unchanged, and nothing is sent either.
        struct Mine : std::runtime_error {
            Mine() : std::runtime_error("mine") {}
        };
        OneShotTlsServer server(OK_ANSWER);
        // An exception from the callback is not wrapped in qb::tls::Error.
        EXPECT_THROW(https_request("127.0.0.1", server.port(), "POST", "/sync", {}, "{}", 5s,
                                   [](const std::string&) -> bool { throw Mine(); }),
                     Mine);
        EXPECT_EQ(server.received(), "");
    }
}

TEST(HttpsRequest, AnswerEndings) {
    // Answers ended by Content-Length, by close_notify or by a bare close are read in full. A body
    // shorter than announced, or no answer at all, is a Transfer failure. A non-HTTP or chunked
    // answer is a BadAnswer. failure is read only when body is empty.
    struct {
        const char* label;
        std::string answer;
        bool notify;
        std::optional<std::string> body;  // nothing: a failure of the given kind
        Failure failure;
    } rows[] = {
        {"by length", OK_ANSWER, true, "{}", {}},
        {"to close_notify", "HTTP/1.0 200 OK\r\n\r\nall of it", true, "all of it", {}},
        {"to a bare close", "HTTP/1.0 200 OK\r\n\r\nall of it", false, "all of it", {}},
        {"by length, bare close", OK_ANSWER, false, "{}", {}},
        {"cut short", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, std::nullopt, Failure::Transfer},
        {"nothing at all", "", true, std::nullopt, Failure::Transfer},
        {"not HTTP", "hello\r\n\r\n", true, std::nullopt, Failure::BadAnswer},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", true, std::nullopt,
         Failure::BadAnswer},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        OneShotTlsServer server(r.answer, r.notify);
        auto call = [&] { return https_request("127.0.0.1", server.port(), "GET", "/info", {}, "", 5s, nullptr); };
        if (r.body) {
            EXPECT_EQ(call().body, *r.body);
        } else {
            EXPECT_EQ(failure_of(call), r.failure);
        }
    }
}

TEST(HttpsRequest, ReachingFailures) {
    std::string text;
    {
        // Nothing listens on a port that was just closed.
        std::uint16_t port;
        {
            // The listener closes at the end of this block, so nothing listens on its port
            // afterwards.
            LoopbackListener l;
            port = l.port();
        }
        EXPECT_EQ(failure_of([&] { https_request("127.0.0.1", port, "GET", "/info", {}, "", 5s, nullptr); }, &text),
                  Failure::Connect);
        // The message is the system's text for a refused connection.
        EXPECT_EQ(text, "Connection refused");
    }
    {
        // A server that speaks plain HTTP.
        LoopbackListener l;
        std::thread t([&] {
            // Answers the TLS client's first message with plain HTTP, which the handshake cannot
            // accept.
            int fd = ::accept(l.fd(), nullptr, nullptr);
            const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
            ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(fd);
        });
        EXPECT_EQ(failure_of([&] { https_request("127.0.0.1", l.port(), "GET", "/info", {}, "", 5s, nullptr); }),
                  Failure::Handshake);
        t.join();
    }
    {
        // A server that accepts and stays silent: the handshake times out.
        LoopbackListener l;
        // The kernel completes the TCP connect through the listen backlog even though nobody calls
        // accept, so only the TLS handshake waits.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of([&] { https_request("127.0.0.1", l.port(), "GET", "/info", {}, "", 300ms, nullptr); },
                             &text),
                  Failure::Handshake);
        EXPECT_EQ(text, "timed out");
        // The 300 ms limit must end the wait well before 3 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

TEST(HttpsRequest, SilentAnswerTimesOut) {
    // The server completes the handshake and reads the request but never answers, so the 300 ms
    // limit runs out while the client waits for the answer.
    OneShotTlsServer server(OK_ANSWER, true, /*answer_at_all=*/false);
    std::string text;
    EXPECT_EQ(failure_of([&] { https_request("127.0.0.1", server.port(), "GET", "/info", {}, "", 300ms, nullptr); },
                         &text),
              Failure::Transfer);
    EXPECT_EQ(text, "timed out");
}

// Known SHA-256 digests of the empty string and of "abc".
TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(qb::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(qb::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
