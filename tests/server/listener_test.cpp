/*
 * Tests an HTTPS listener end to end over loopback. A scripted handler records each request while
 * raw TLS or plain TCP clients send well-formed, malformed, oversized, slow or silent traffic, and
 * the tests check the exact bytes, timing and stderr log that come back. Later tests run the sync
 * handler with a real server store, including concurrent syncs and a server process started from
 * this same executable and then killed with SIGKILL, and inspect the database afterwards.
 * Listening and RealServer each run a server on its own thread and expose its port, and SlowReader
 * lets a test control reading byte by byte.
 */
#include "listener.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "identity.h"
#include "protocol.h"
#include "random.h"
#include "server_store.h"
#include "sqlite.h"
#include "support/in_process_server.h"
#include "support/raw_clients.h"
#include "support/temp_dir.h"
#include "tls.h"

// Declared so the killed-server test can copy this process's environment into the child's.
extern char** environ;

using namespace std::chrono_literals;
using qb::http::Request;
using qb::http::Response;
using qb::server::ServerContext;
using qb::test::json_answer;
using qb::test::tls_exchange;

namespace {

// 33554432 is 32 × 1024 × 1024. BodyLimits shows a body of exactly this size is handed over and
// one byte more is not.
constexpr std::size_t MAX_BODY = 33554432;

// A listener on 127.0.0.1 with a port of the system's choice, serving on a thread of its
// own through a scripted handler that records what it was given.
struct Listening : qb::test::ScriptedListener {
    // Empty unless a test sets it before start(). start() copies it into the options, so assigning
    // it later has no effect on a running listener.
    std::function<bool(const Request&)> quick;  // served on the event loop

    // Defaults are the server's own constants, so a test passes only the values it changes. loops
    // and workers go to the options unchanged.
    void start(bool verbose = false, std::chrono::milliseconds timeout = qb::server::CONNECTION_TIMEOUT,
               std::size_t min_rate = qb::server::MIN_TRANSFER_RATE, int loops = 0,
               int workers = qb::server::HANDLER_THREADS) {
        qb::server::ListenerOptions options;
        options.timeout = timeout;
        options.min_rate = min_rate;
        options.loops = loops;
        options.workers = workers;
        options.quick = quick;
        ScriptedListener::start(options, verbose);
    }
    // Sends no headers and an empty body, and passes no fingerprint callback. A failed exchange
    // throws qb::tls::Error, which some tests catch to read its failure kind.
    qb::http::Answer get(const std::string& path = "/info", std::chrono::milliseconds timeout = 10s) {
        return qb::tls::https_request("127.0.0.1", port(), "GET", path, {}, "", timeout, nullptr);
    }
};

// The Response string goes to the socket as given: the received bytes equal the handler's head and
// body with nothing added or rewritten.
TEST(Listener, HandsTheRequestOverAndWritesTheAnswerByteForByte) {
    Listening l;
    const std::string bytes = "HTTP/1.0 200 OK\r\nServer: x\r\nContent-Length: 7\r\n\r\n{\"a\": 1}";
    l.behaviour = [&](ServerContext&, const Request&) { return Response{bytes, {}}; };
    l.start();
    EXPECT_EQ(l.server->address().host, "127.0.0.1");
    EXPECT_NE(l.port(), 0);

    // tls_exchange sends raw bytes over TLS and reports whether the handshake succeeded, any error
    // text, whether its read timed out, and everything received.
    auto x = tls_exchange(l.port(), "GET /info?q HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(x.handshake) << x.error;
    EXPECT_FALSE(x.timed_out);  // the server closed after the answer
    EXPECT_EQ(x.received, bytes);
    ASSERT_EQ(l.calls(), 1u);
    EXPECT_EQ(l.seen[0].method, "GET");
    EXPECT_EQ(l.seen[0].target, "/info?q");
    EXPECT_EQ(l.seen[0].header("host"), "h");
    // peers holds the client address the listener reported for each call, in the same order as
    // seen.
    EXPECT_EQ(l.peers[0], "127.0.0.1");

    // The context carries the identity's fingerprint, which is what a client computes.
    EXPECT_EQ(l.server->context().fingerprint, qb::server::ensure_certificate(l.dir.path()).fingerprint);
    std::string presented;
    // The callback is given the fingerprint presented in the handshake. Returning true lets the
    // request go ahead.
    qb::tls::https_request("127.0.0.1", l.port(), "GET", "/", {}, "", 10s, [&](const std::string& fp) {
        presented = fp;
        return true;
    });
    EXPECT_EQ(presented, l.server->fingerprint());
}

TEST(Listener, OwnAnswersToUnreadableRequests) {
    Listening l;
    l.start();
    struct {
        const char* label;
        std::string request;
        std::string status_line;
    } rows[] = {
        {"other method", "DELETE /sync HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Not Implemented\r\n"},
        {"not HTTP", "hello there\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"header without colon", "GET /info HTTP/1.1\r\nHost\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"HTTP/2.0", "GET /info HTTP/2.0\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported\r\n"},
        {"head too long", "GET /info HTTP/1.1\r\nA: " + std::string(qb::http::MAX_HEAD, 'x') + "\r\n\r\n",
         "HTTP/1.0 400 Bad Request\r\n"},
    };
    // Each row is answered by the listener itself: an HTTP/1.0 status line, a Content-Length
    // header and a close. In the last row the request line and "A: " push a header value of
    // MAX_HEAD bytes past the head limit.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        auto x = tls_exchange(l.port(), r.request);
        EXPECT_EQ(x.received.substr(0, r.status_line.size()), r.status_line);
        EXPECT_NE(x.received.find("\r\nContent-Length: "), std::string::npos);
        EXPECT_FALSE(x.timed_out);
    }
    // Zero calls shows that no row reached behaviour.
    EXPECT_EQ(l.calls(), 0u);
}

TEST(Listener, BodyLimits) {
    Listening l;
    l.behaviour = [](ServerContext&, const Request& req) {
        // Answers the body length, or "none" when no body was handed over, so the answer shows
        // what the listener passed on.
        std::string size = req.body ? std::to_string(req.body->size()) : "none";
        return Response{json_answer(200, size), {}};
    };
    l.start();  // with the full 30 s time-out: waiting for a body would show

    // Exactly MAX_BODY bytes arrives whole, as the echoed length shows.
    std::string body(MAX_BODY, 'x');
    auto a = qb::tls::https_request("127.0.0.1", l.port(), "POST", "/sync", {}, body, 20s, nullptr);
    EXPECT_EQ(a.body, std::to_string(MAX_BODY));

    // One byte more: answered at the end of the head, no body byte sent or waited for.
    auto start = std::chrono::steady_clock::now();
    // Only the head is sent, announcing MAX_BODY + 1 bytes. The handler is still called, with no
    // body, so the answer ends in "none".
    auto x = tls_exchange(l.port(), "POST /sync HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_BODY + 1) + "\r\n\r\n",
                          TLS1_2_VERSION, 0, 10s);
    EXPECT_FALSE(x.timed_out);
    EXPECT_EQ(x.received.substr(x.received.size() - 4), "none");
    // Finishing well under the time-out shows the listener did not wait for the announced body.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // And when the client sends the oversized body anyway, it still gets to read the answer.
    std::string too_big(MAX_BODY + 1, 'x');
    // This time the whole oversized body is actually sent.
    auto b = qb::tls::https_request("127.0.0.1", l.port(), "POST", "/sync", {}, too_big, 20s, nullptr);
    EXPECT_EQ(b.body, "none");
}

// Verbose, so the log can be counted: only a request that reached the handler adds a line.
TEST(Listener, PlainHttpAndOldTlsGetNoAnswer) {
    Listening l;
    l.start(/*verbose=*/true);
    qb::test::StderrCapture err;

    // A plain TCP connection with no TLS handshake.
    int fd = qb::test::tcp_connect(l.port());
    const std::string plain = "GET /info HTTP/1.0\r\n\r\n";
    ::send(fd, plain.data(), plain.size(), MSG_NOSIGNAL);
    bool timed_out = true;
    std::string got = qb::test::read_to_end(fd, &timed_out);
    ::close(fd);
    EXPECT_FALSE(timed_out);  // closed by the server
    // No clear-text HTTP answer came back.
    EXPECT_EQ(got.find("HTTP/"), std::string::npos);

    // Both the lowest and highest allowed version are TLS 1.1.
    auto x = tls_exchange(l.port(), "GET /info HTTP/1.1\r\n\r\n", TLS1_1_VERSION, TLS1_1_VERSION);
    EXPECT_FALSE(x.handshake);
    EXPECT_EQ(x.error, "tlsv1 alert protocol version");  // the server refused the version
    EXPECT_EQ(x.received, "");

    // TLS 1.2 alone is enough.
    auto y = tls_exchange(l.port(), "GET /info HTTP/1.1\r\n\r\n", TLS1_2_VERSION, TLS1_2_VERSION);
    EXPECT_TRUE(y.handshake) << y.error;
    EXPECT_EQ(y.received.substr(0, 15), "HTTP/1.0 200 OK");

    // Only the TLS 1.2 request reached the handler.
    EXPECT_EQ(l.calls(), 1u);
    std::string log = err.text_with_lines(1);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;  // only the served request
}

// One connection that never sends a byte does not keep a second client from being answered
// promptly.
TEST(Listener, SilentClientHoldsOnlyItsOwnThread) {
    Listening l;
    l.start();
    // Stays open, silent, for the whole request below.
    int silent = qb::test::tcp_connect(l.port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(l.get().status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ::close(silent);
}

// The capture is set up outside the block, so the listener's destruction at the block's end is
// covered by the empty-log check too.
TEST(Listener, SilentClientIsDroppedAtTheTimeoutWithoutATrace) {
    qb::test::StderrCapture err;
    {
        Listening l;
        // A 300 ms connection time-out.
        l.start(false, 300ms);
        int silent = qb::test::tcp_connect(l.port(), 10s);
        bool timed_out = true;
        auto start = std::chrono::steady_clock::now();
        std::string got = qb::test::read_to_end(silent, &timed_out);
        ::close(silent);
        EXPECT_FALSE(timed_out);  // the server closed it
        EXPECT_EQ(got, "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

        // Also a client that stops inside its request.
        auto x = tls_exchange(l.port(), "POST /sync HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
        EXPECT_TRUE(x.handshake);
        EXPECT_FALSE(x.timed_out);
        EXPECT_EQ(x.received, "");
        // The request announced 10 body bytes but sent 3. It was dropped at the time-out, with no
        // answer and no handler call.
        EXPECT_EQ(l.calls(), 0u);
    }
    // Nothing was logged for either dropped connection.
    EXPECT_EQ(err.text(), "");
}

// The first call throws a DatabaseError. That client gets no answer (a transfer failure), the
// error is logged once together with the peer address, and the next request is served normally.
TEST(Listener, FailingHandlerLeavesTheRequestUnansweredAndServingGoesOn) {
    Listening l;
    std::atomic<int> n{0};
    l.behaviour = [&](ServerContext&, const Request&) -> Response {
        // Only the first call throws. n is atomic because handlers may run on more than one
        // thread.
        if (n++ == 0) throw qb::sql::DatabaseError("database disk image is malformed", 11);
        return Response{json_answer(200, "{}"), {}};
    };
    l.start();
    qb::test::StderrCapture err;
    std::string text;
    try {
        l.get("/sync");
        // Reaching this line means an answer arrived.
        ADD_FAILURE() << "answered";
    } catch (const qb::tls::Error& e) {
        EXPECT_EQ(e.failure(), qb::tls::Failure::Transfer);
    }
    EXPECT_EQ(l.get().status, 200);
    std::string log = err.text();
    EXPECT_NE(log.find("127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("database disk image is malformed"), std::string::npos) << log;
    // Exactly one line, for the failure. Without verbose, the successful request adds none.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// An 8 MiB answer. The client reads one piece and then resets the connection, and the server must
// neither log nor fall over.
TEST(Listener, ClientResetDuringTheAnswerLeavesNoTrace) {
    Listening l;
    // 8 << 20 is 8 MiB, far more than one read takes in.
    const std::string big(8 << 20, 'z');
    l.behaviour = [&](ServerContext&, const Request&) { return Response{json_answer(200, big), {}}; };
    l.start();
    qb::test::StderrCapture err;
    {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        int fd = qb::test::tcp_connect(l.port());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ASSERT_EQ(SSL_connect(ssl), 1);
        const std::string req = "GET /big HTTP/1.1\r\n\r\n";
        std::size_t n = 0;
        SSL_write_ex(ssl, req.data(), req.size(), &n);
        char buf[4096];
        ASSERT_EQ(SSL_read_ex(ssl, buf, sizeof buf, &n), 1);
        // l_onoff 1 with l_linger 0 makes close() send RST at once and discard unsent data,
        // instead of a normal FIN.
        linger hard{1, 0};  // close with a reset, mid-answer
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        // The socket is already closed, so no TLS close notify is sent: the server sees only the
        // reset.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // A small answer for the follow-up request that shows serving goes on.
    l.behaviour = [](ServerContext&, const Request&) { return Response{json_answer(200, "{}"), {}}; };
    EXPECT_EQ(l.get().status, 200);  // the process lives on and serves
    // Gives any late log line from the reset connection time to appear before the log is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(err.text(), "");
}

// The Response's second member is a callback. The test relies on it running once the answer is
// over, and checks that the whole 1 MiB body arrived despite the stop it triggers.
TEST(Listener, StopAfterTheWholeAnswer) {
    Listening l;
    const std::string big(1 << 20, 'y');  // larger than one TLS record and socket buffer
    std::atomic<bool> stop_returned{false};
    l.behaviour = [&](ServerContext& ctx, const Request&) {
        return Response{json_answer(200, big), [&ctx, &stop_returned] {
                            // request_stop returns only once the loop has ended, so it runs on a
                            // thread of its own. stop_returned records that it did return.
                            std::thread([&ctx, &stop_returned] {
                                ctx.request_stop();
                                stop_returned = true;
                            }).detach();
                        }};
    };
    l.start();
    auto a = l.get("/shutdown");
    EXPECT_EQ(a.body, big);
    l.loop.join();  // the accept loop ends
    // Waits up to 5 s, 500 × 10 ms.
    for (int i = 0; i < 500 && !stop_returned; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stop_returned);
}

// Covers stopping a running server, stopping again with nothing running, serve_forever after a
// stop, and close.
TEST(Listener, StopRequests) {
    Listening l;
    l.start();
    l.server->request_stop();  // returns once the loop has ended
    EXPECT_TRUE(l.loop.joinable());
    l.loop.join();
    // The socket still listens, but nothing is accepted any more: the handshake goes unanswered.
    EXPECT_THROW(l.get("/info", 1s), std::exception);
    // The refused request above never reached the handler.
    EXPECT_EQ(l.calls(), 0u);
    l.server->request_stop();  // nothing running: returns at once
    l.server->serve_forever();  // a stop already requested ends it at once
    // After close the port no longer listens, so tcp_connect throws.
    l.server->close();
    EXPECT_THROW(qb::test::tcp_connect(l.port()), std::runtime_error);
}

// In the verbose log each request gets a line with the peer address, the quoted request line and
// the status, and a time-out is logged too. A control byte in the target must not reach stderr.
TEST(Listener, VerboseLog) {
    Listening l;
    l.behaviour = [](ServerContext&, const Request& req) {
        return Response{json_answer(req.target == "/info" ? 200 : 404, "{}"), {}};
    };
    l.start(true, 300ms);
    qb::test::StderrCapture err;
    l.get("/info");
    l.get("/nope");
    tls_exchange(l.port(), "BREW /pot HTTP/1.1\r\n\r\n");
    // The target contains ESC. The server answers 400 and logs the line with the ESC replaced by
    // '?'.
    tls_exchange(l.port(), "GET /\x1b[2J HTTP/1.1\r\n\r\n");  // a terminal control in the target
    tls_exchange(l.port(), "GET /info HTTP/1.1\r\n");  // never ends its head: times out
    std::string log = err.text_with_lines(7);
    EXPECT_NE(log.find("127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /info HTTP/1.1\" 200\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /nope HTTP/1.1\" 404\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\"BREW /pot HTTP/1.1\" 501\n"), std::string::npos) << log;
    EXPECT_NE(log.find("timed out"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /?[2J HTTP/1.1\" 400\n"), std::string::npos) << log;
    // No raw ESC anywhere in the log.
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// The same kinds of traffic, including a 501 and a time-out, log nothing without verbose.
TEST(Listener, QuietWithoutVerbose) {
    Listening l;
    l.start(false, 300ms);
    qb::test::StderrCapture err;
    l.get("/info");
    tls_exchange(l.port(), "BREW /pot HTTP/1.1\r\n\r\n");
    tls_exchange(l.port(), "GET /info HTTP/1.1\r\n");
    EXPECT_EQ(err.text(), "");
}

// The port is bound before any certificate work. When it is already taken, the constructor throws
// EADDRINUSE and leaves no cert.pem or key.pem in the new folder.
TEST(Listener, BindFailsBeforeAnyCertificateWork) {
    Listening l;
    l.start();
    qb::test::TempDir other;
    try {
        // This handler is never called, because construction fails first.
        qb::server::Serve serve = [](ServerContext&, const Request&, const std::string&) { return Response{}; };
        qb::server::Server second("127.0.0.1", l.port(), nullptr, other.path(), false, {1s, serve});
        ADD_FAILURE() << "bound twice";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
    // No certificate or key was written to the second folder.
    EXPECT_FALSE(std::filesystem::exists(other.path() / "cert.pem"));
    EXPECT_FALSE(std::filesystem::exists(other.path() / "key.pem"));
}

// Folder a ends up with its own certificate but b's private key. Building a Server from it throws.
TEST(Listener, KeyOfAnotherCertificateIsRefused) {
    qb::test::TempDir a, b;
    qb::server::ensure_certificate(a.path());
    qb::server::ensure_certificate(b.path());
    // Overwrites a's key with b's, so the pair no longer matches.
    std::filesystem::copy_file(b.path() / "key.pem", a.path() / "key.pem",
                               std::filesystem::copy_options::overwrite_existing);
    qb::server::Serve serve = [](ServerContext&, const Request&, const std::string&) { return Response{}; };
    EXPECT_THROW(qb::server::Server("127.0.0.1", 0, nullptr, a.path(), false, {1s, serve}), std::runtime_error);
}

// The client's callback refuses the fingerprint, so the request is never sent: the handler never
// sees it and the verbose log has no line for it.
TEST(Listener, RefusedFingerprintMeansNoRequestReachesTheHandler) {
    Listening l;
    l.start(true);
    qb::test::StderrCapture err;
    std::string handed;
    try {
        // Returning false makes https_request throw with Failure::Fingerprint.
        qb::tls::https_request("127.0.0.1", l.port(), "POST", "/sync", {}, "{}", 10s, [&](const std::string& fp) {
            handed = fp;
            return false;
        });
        ADD_FAILURE() << "not refused";
    } catch (const qb::tls::Error& e) {
        EXPECT_EQ(e.failure(), qb::tls::Failure::Fingerprint);
    }
    // The callback was given the server's own fingerprint.
    EXPECT_EQ(handed, l.server->fingerprint());
    // A request after it is the first the handler sees, and the only one logged.
    l.get("/after");
    ASSERT_EQ(l.calls(), 1u);
    EXPECT_EQ(l.seen[0].target, "/after");
    std::string log = err.text_with_lines(1);
    // One line only, for /after.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("\"GET /after HTTP/1.1\" 200"), std::string::npos) << log;
}

// A raw TLS client whose reading the test controls.
struct SlowReader {
    // Created as the object is built, and freed in the destructor together with ssl and fd.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    int fd = -1;

    explicit SlowReader(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;  // so that the system does not take in the whole answer for us
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
        // Each blocking read gives up after 20 s, so SSL_read_ex fails and ends any read loop
        // instead of hanging the test.
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) throw std::runtime_error("handshake");
    }
    // Frees the TLS object before closing its descriptor, and the context last, since ssl was made
    // from it.
    ~SlowReader() {
        SSL_free(ssl);
        ::close(fd);
        SSL_CTX_free(ctx);
        // Leaves nothing on this thread's OpenSSL error queue for later calls to report, such as
        // the error text tls_exchange returns.
        ERR_clear_error();
    }
    void send(const std::string& bytes) {
        std::size_t n = 0;
        // The count of bytes written is not checked.
        SSL_write_ex(ssl, bytes.data(), bytes.size(), &n);
    }
    // Reads up to `limit` bytes; false when the connection has ended.
    bool read(std::size_t limit, std::size_t& total) {
        char buf[16384];
        std::size_t n = 0;
        ERR_clear_error();
        // Takes at most min(limit, 16384) bytes. Any failure, whether the close, a reset or the
        // receive time-out, returns false with total unchanged.
        if (SSL_read_ex(ssl, buf, std::min(limit, sizeof buf), &n) != 1) return false;
        total += n;
        return true;
    }
};

// Waits up to `limit` for flag; for bounds far above what the behaviour needs.
bool eventually(const std::atomic<bool>& flag, std::chrono::seconds limit = 30s) {
    // Polls every 20 ms and returns the flag's final value, so false means the limit passed first.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return flag;
}

// The client takes at most 100 bytes of a 32 MiB answer and then stops. With a 1 s time-out the
// server gives up, and its after-answer callback sets ended.
TEST(ListenerSlowClients, AClientThatStopsReadingIsDropped) {
    Listening l;
    // 32 << 20 bytes is 32 MiB.
    const std::string big(32 << 20, 'r');  // far more than the sockets' buffers hold
    std::atomic<bool> ended{false};
    l.behaviour = [&](ServerContext&, const Request&) {
        return Response{json_answer(200, big), [&] { ended = true; }};
    };
    // No progress for 1 s ends the answer.
    l.start(false, 1s);
    SlowReader client(l.port());
    client.send("GET /big HTTP/1.1\r\n\r\n");
    std::size_t got = 0;
    // Reads at most 100 bytes.
    ASSERT_TRUE(client.read(100, got));
    // The client reads nothing more; the server gives up on the answer.
    EXPECT_TRUE(eventually(ended));
    // Drains whatever was buffered until the connection ends or a read times out.
    while (client.read(16384, got)) {
    }
    // The total stays below the answer's size.
    EXPECT_LT(got, big.size());  // it never got the whole answer
}

// The client reads steadily but slowly, so only the bound on the answer's total time, derived from
// its size and the minimum rate, can end it.
TEST(ListenerSlowClients, AWholeAnswerMustGoWithinTimeProportionalToItsSize) {
    Listening l;
    const std::string big(32 << 20, 'p');
    std::atomic<bool> ended{false};
    // The callback sets ended when the answer is over, whether sent whole or given up.
    l.behaviour = [&](ServerContext&, const Request&) {
        return Response{json_answer(200, big), [&] { ended = true; }};
    };
    // 10 s without progress would end it too, but a client that always reads never waits
    // that long: only the bound on the whole, 10 s plus 1 s for 32 MiB, can end it.
    l.start(false, 10s, 32 << 20);
    // The small receive buffer keeps the server's writes waiting on this client's pace.
    SlowReader client(l.port());
    client.send("GET /big HTTP/1.1\r\n\r\n");
    // At most 16 KiB per 10 ms: far too slowly for the whole answer within its bound.
    std::size_t got = 0;
    while (client.read(16384, got)) std::this_thread::sleep_for(10ms);
    // The server ended the answer, and the client never received all of it.
    EXPECT_TRUE(eventually(ended));
    EXPECT_LT(got, big.size());
}

// The head is about 75 bytes, sent one byte at a time with up to 200 ms between bytes. That is
// roughly 15 s in all, far beyond the 1 s time-out, so the server cuts it off with no answer and
// logs the time-out.
TEST(ListenerSlowClients, AHeadTrickledByteByByteIsCutOff) {
    Listening l;
    // Verbose, with a 1 s time-out.
    l.start(true, 1s);
    qb::test::StderrCapture err;
    SlowReader client(l.port());
    const std::string head = "GET /info HTTP/1.1\r\nHost: quillbox\r\nUser-Agent: trickle trickle trickle\r\n\r\n";
    // Each byte well within the time-out of the one before, the whole far beyond it.
    std::size_t sent = 0;
    bool closed = false;
    // Stops at the first failed write or at the first sign from the server.
    for (; sent < head.size() && !closed; ++sent) {
        std::size_t n = 0;
        if (SSL_write_ex(client.ssl, head.data() + sent, 1, &n) != 1) closed = true;
        // Anything readable, data or end of stream, within 200 ms means the server has ended the
        // connection.
        pollfd p{client.fd, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) closed = true;  // the server ended it
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(sent, head.size());
    std::size_t got = 0;
    while (client.read(16384, got)) {
    }
    EXPECT_EQ(got, 0u);  // no answer
    EXPECT_EQ(l.calls(), 0u);
    // The verbose log names the time-out.
    EXPECT_NE(err.text_with_lines(1).find("timed out waiting for the request"), std::string::npos);
}

// A head MAX_HEAD + 4 MiB long is refused with 400. The answer must still arrive whole although
// the client keeps sending past the limit.
TEST(ListenerSlowClients, TheAnswerToAnOverlongHeadSurvivesWhatTheClientStillSends) {
    Listening l;
    l.start();
    // The head is refused once it passes its limit; the client goes on sending a good deal
    // more before it reads. Closing with those bytes unread would reset the connection.
    const std::string request =
        "GET /info HTTP/1.1\r\nA: " + std::string(qb::http::MAX_HEAD + (4 << 20), 'x') + "\r\n\r\n";
    // Repeated three times, so one lucky run cannot pass by chance.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto x = tls_exchange(l.port(), request);
        EXPECT_EQ(x.received.substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");
        // The answer's last 12 bytes are "Bad Request\n". The size guard keeps substr in range
        // when less arrived.
        EXPECT_EQ(x.received.substr(x.received.size() < 12 ? 0 : x.received.size() - 12), "Bad Request\n");
    }
    // After the answer the server still takes in what comes, instead of resetting.
    SlowReader client(l.port());
    // The head goes 1 KiB past the limit and never ends, so the server answers 400 without waiting
    // for more.
    client.send("GET /info HTTP/1.1\r\nA: " + std::string(qb::http::MAX_HEAD + 1024, 'x'));
    std::size_t got = 0;
    while (client.read(16384, got)) {
    }
    // Some answer was read before the connection ended.
    EXPECT_GT(got, 0u);
    // A closed socket would answer the first of these with a reset and fail the next.
    const std::string more(16 * 1024, 'm');
    // Ten sends of 16 KiB, 20 ms apart, after the answer.
    int sent = 0;
    for (; sent < 10; ++sent) {
        if (::send(client.fd, more.data(), more.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(more.size())) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(sent, 10) << std::strerror(errno);
}

// One loop and two workers. Eight silent and four stuck connections must hold no worker, twelve
// clients must each get their own answer, and at most two handlers may run at once.
TEST(ListenerPool, MoreClientsThanThreadsEachGetTheirAnswer) {
    Listening l;
    std::atomic<int> inside{0}, most{0};
    l.behaviour = [&](ServerContext&, const Request& req) {
        int now = ++inside;
        // Raises most to now unless another thread already set it higher. On failure
        // compare_exchange_weak reloads seen, and the loop retries.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(30ms);
        --inside;
        return Response{json_answer(200, "{\"path\": \"" + req.target + "\"}"), {}};
    };
    // loops 1 and workers 2, the other options left at their defaults.
    l.start(false, qb::server::CONNECTION_TIMEOUT, qb::server::MIN_TRANSFER_RATE, /*loops=*/1, /*workers=*/2);
    // Silent connections and clients that stop inside their request hold no thread.
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) silent.push_back(qb::test::tcp_connect(l.port()));
    std::vector<std::unique_ptr<SlowReader>> stuck;
    for (int i = 0; i < 4; ++i) {
        stuck.push_back(std::make_unique<SlowReader>(l.port()));
        // Announces 100 body bytes but sends only one.
        stuck.back()->send("POST /sync HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
    }
    constexpr int CLIENTS = 12;
    std::vector<std::string> bodies(CLIENTS);
    std::vector<std::thread> pool;
    for (int i = 0; i < CLIENTS; ++i) {
        pool.emplace_back([&, i] {
            try {
                // A failure's text takes the body's place, so the check below shows the error.
                bodies[i] = l.get("/c" + std::to_string(i), 60s).body;
            } catch (const std::exception& e) {
                bodies[i] = e.what();
            }
        });
    }
    for (auto& t : pool) t.join();
    for (int i = 0; i < CLIENTS; ++i) EXPECT_EQ(bodies[i], "{\"path\": \"/c" + std::to_string(i) + "\"}");
    // most holds the highest number of handlers that were inside at once.
    EXPECT_LE(most, 2);  // never more handlers at once than workers
    for (int fd : silent) ::close(fd);
}

// Two POSTs hold both workers. A GET marked quick is answered on the loop meanwhile.
TEST(ListenerPool, QuickRequestsAreAnsweredWhileEveryWorkerWaits) {
    Listening l;
    std::atomic<int> waiting{0};
    std::atomic<bool> release{false};
    l.behaviour = [&](ServerContext&, const Request& req) {
        if (req.method == "POST") {
            ++waiting;
            // Each POST waits up to 15 s (3000 × 5 ms) for release.
            for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(5ms);
        }
        return Response{json_answer(200, "{\"path\": \"" + req.target + "\"}"), {}};
    };
    // Only GET requests are quick.
    l.quick = [](const Request& req) { return req.method == "GET"; };
    l.start(false, qb::server::CONNECTION_TIMEOUT, qb::server::MIN_TRANSFER_RATE, /*loops=*/1, /*workers=*/2);
    std::vector<std::string> posted(2);
    std::vector<std::thread> posts;
    for (int i = 0; i < 2; ++i) {
        posts.emplace_back([&, i] {
            posted[i] = qb::tls::https_request("127.0.0.1", l.port(), "POST", "/slow", {}, "{}", 30s, nullptr).body;
        });
    }
    // Waits up to 10 s for both POSTs to be inside the handler.
    for (int i = 0; i < 2000 && waiting < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(waiting, 2);  // both workers are held
    std::string quick;
    try {
        quick = l.get("/info", 5s).body;
    } catch (const std::exception& e) {
        quick = e.what();
    }
    EXPECT_EQ(quick, "{\"path\": \"/info\"}");
    // Both workers were still held when the GET was answered.
    EXPECT_EQ(waiting, 2);
    release = true;
    for (auto& t : posts) t.join();
    for (const auto& body : posted) EXPECT_EQ(body, "{\"path\": \"/slow\"}");
}

// One loop takes new connections while it can serve them all; a loop that holds several
// connections brings the next one in, and a stop ends accepting on every loop.
TEST(ListenerPool, ABusyLoopBringsTheNextOneInAndAStopEndsBoth) {
    // Every request is quick here, so a held request holds its loop, not a worker.
    Listening l;
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    l.behaviour = [&](ServerContext&, const Request& req) {
        if (req.target == "/hold") {
            ++held;
            for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(5ms);
        }
        return Response{json_answer(200, "{\"path\": \"" + req.target + "\"}"), {}};
    };
    l.quick = [](const Request&) { return true; };  // served on the loop that read it
    // Two loops with one worker.
    l.start(false, qb::server::CONNECTION_TIMEOUT, qb::server::MIN_TRANSFER_RATE, /*loops=*/2, /*workers=*/1);
    // Connections that send nothing stay with the loop that took them and make it busy.
    std::vector<int> silent;
    // Four connections that send nothing.
    for (int i = 0; i < 4; ++i) silent.push_back(qb::test::tcp_connect(l.port()));
    EXPECT_EQ(l.get("/first").body, "{\"path\": \"/first\"}");  // taken after all of them

    // One loop is held inside a request; the other still takes and answers connections.
    std::string hold;
    std::thread holder([&] { hold = l.get("/hold", 30s).body; });
    // Waits up to 10 s for /hold to be inside the handler.
    for (int i = 0; i < 2000 && held < 1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(held, 1);
    std::string other;
    try {
        other = l.get("/other", 10s).body;
    } catch (const std::exception& e) {
        other = e.what();
    }
    EXPECT_EQ(other, "{\"path\": \"/other\"}");
    EXPECT_EQ(held, 1);  // answered while the first request was still held
    release = true;
    holder.join();
    EXPECT_EQ(hold, "{\"path\": \"/hold\"}");

    // With the silent clients gone the loops go on serving, and after a stop neither accepts.
    for (int fd : silent) ::close(fd);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(l.get("/again").body, "{\"path\": \"/again\"}");
    l.server->request_stop();
    l.loop.join();
    EXPECT_THROW(l.get("/info", 1s), std::exception);
    // Six calls: /first, /hold, /other and three /again. Nothing after the stop reached the
    // handler.
    EXPECT_EQ(l.calls(), 6u);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// With the sync protocol's Handler and a real ServerStore.

namespace {

// A server with the real sync handler and a store in a temporary folder. It pairs one device and
// keeps its Bearer header for authorised requests.
struct RealServer : qb::test::InProcessServer {
    qb::test::TempDir dir;
    // Declared after dir, so it is built after dir, from dir's path.
    qb::server::ServerStore store{dir.path()};
    std::string auth;

    explicit RealServer(bool verbose = false) {
        auto pairing = store.pair(store.new_code(), "test");
        auth = "Bearer " + pairing->device_id + ":" + pairing->device_key;
        start(dir.path(), {}, &store, verbose);
    }
    // Runs end() before the members are destroyed, so the server stops while the store and folder
    // still exist.
    ~RealServer() { end(); }
    // Posts JSON with a 60 s limit.
    qb::http::Answer post(const std::string& path, const std::string& body, bool with_auth = true) {
        qb::http::Headers h = {{"Content-Type", "application/json"}};
        // with_auth false leaves out the Authorization header, as the shutdown test does with its
        // token.
        if (with_auth) h.emplace_back("Authorization", auth);
        return qb::tls::https_request("127.0.0.1", port(), "POST", path, h, body, 60s, nullptr);
    }
};

// One changed note as JSON. base_rev is the revision the change starts from, 0 unless given.
std::string change_json(const std::string& id, std::int64_t base_rev = 0) {
    return "{\"id\": \"" + id + "\", \"html\": \"<p>x</p>\", \"color\": \"Blue\", \"pinned\": 0, "
           "\"modified\": \"2024-01-01 00:00:00\", \"deleted\": 0, \"base_rev\": " + std::to_string(base_rev) + "}";
}

// A sync request from revision 0 carrying one change with the given id.
std::string sync_json(const std::string& id) {
    return "{\"since\": 0, \"changes\": [" + change_json(id) + "]}";
}

// The real handler's /info answer: an HTTP/1.0 head whose Server header starts with the product
// name and version, an RFC 1123 Date, a JSON content type and an exact Content-Length.
TEST(ListenerWithHandler, ExactBytesOfAnAnswer) {
    RealServer s;
    auto x = tls_exchange(s.port(), "GET /info HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string version(qb::server::VERSION);
    const std::string body = "{\"app\": \"quillbox\", \"version\": \"" + version + "\", \"server_id\": \"" +
                             qb::server::short_id(s.server->fingerprint()) + "\"}";
    // The version's dots are escaped so they match only dots. The Server header may carry more
    // after the version.
    std::regex form(
        "HTTP/1\\.0 200 OK\r\n"
        "Server: QuillboxServer/" + std::regex_replace(version, std::regex("\\."), "\\.") + "[^\r\n]*\r\n"
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
        "\\d\\d:\\d\\d:\\d\\d GMT\r\n"
        "Content-Type: application/json\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    ASSERT_GT(x.received.size(), body.size());
    std::string head = x.received.substr(0, x.received.size() - body.size());
    EXPECT_TRUE(std::regex_match(head, form)) << x.received;
    EXPECT_EQ(x.received.substr(head.size()), body);

    // An error answer has the same form.
    auto nf = tls_exchange(s.port(), "GET /sync HTTP/1.1\r\n\r\n");
    EXPECT_EQ(nf.received.substr(0, 24), "HTTP/1.0 404 Not Found\r\n");
    // The body is the JSON error object, 22 bytes.
    EXPECT_EQ(nf.received.substr(nf.received.size() - 22), "{\"error\": \"Not found\"}");
}

// With the real handler, a head announcing MAX_BODY + 1 bytes gets a JSON 400 at once, with no
// body byte sent.
TEST(ListenerWithHandler, OversizedBodyIsRefusedUnread) {
    RealServer s;
    auto start = std::chrono::steady_clock::now();
    // Only the head is sent.
    auto x = tls_exchange(s.port(),
                          "POST /pair HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_BODY + 1) + "\r\n\r\n");
    ASSERT_GE(x.received.size(), 26u);
    EXPECT_EQ(x.received.substr(0, 26), "HTTP/1.0 400 Bad Request\r\n");
    EXPECT_EQ(x.received.substr(x.received.size() - 24), "{\"error\": \"Bad request\"}");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// /shutdown with the matching control token in the body, and no Authorization header, is answered
// 200 and then ends the accept loop.
TEST(ListenerWithHandler, ShutdownAnswersWholeThenStops) {
    RealServer s;
    // The token the handler compares against.
    s.server->context().control_token = "secret-token";
    auto a = s.post("/shutdown", "{\"token\": \"secret-token\"}", false);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"stopping\": true}");
    s.loop.join();  // the accept loop has ended
    // After the join, loop gets a fresh thread, so it holds a joinable thread again as it did
    // before.
    s.loop = std::thread([] {});
}

// Runs 320 syncs, 32 threads × 10, each with a new id. Every answer must accept exactly its own
// id, and together the revisions must be 1 through 320 with none repeated.
TEST(ListenerWithHandler, ConcurrentSyncsEachAcceptedOnceWithConsecutiveRevisions) {
    RealServer s;
    constexpr int THREADS = 32, EACH = 10;
    std::mutex m;
    std::map<std::int64_t, std::string> by_rev;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < EACH; ++i) {
                std::string id = qb::new_uuid();
                try {
                    auto a = s.post("/sync", sync_json(id));
                    auto j = nlohmann::json::parse(a.body);
                    if (a.status != 200 || j["accepted"].size() != 1 || !j["accepted"].contains(id)) {
                        ++failures;
                        continue;
                    }
                    std::lock_guard lock(m);
                    // A revision handed out twice counts as a failure.
                    if (!by_rev.emplace(j["accepted"][id].get<std::int64_t>(), id).second) ++failures;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures, 0);
    // 320 distinct revisions whose lowest is 1 and highest is 320 can only be 1 to 320 without
    // gaps.
    ASSERT_EQ(by_rev.size(), std::size_t(THREADS * EACH));
    EXPECT_EQ(by_rev.begin()->first, 1);
    EXPECT_EQ(by_rev.rbegin()->first, THREADS * EACH);  // unique and without gaps
    // Reads every note from revision 0 directly from the store. Each note's revision must map to
    // its id.
    auto all = s.store.sync(0, {});
    EXPECT_EQ(all.rev, THREADS * EACH);
    ASSERT_EQ(all.notes.size(), std::size_t(THREADS * EACH));
    for (const auto& n : all.notes) EXPECT_EQ(by_rev.at(n.rev), n.id);
}

// A server in a process of its own: this test program started again with the folder in
// QB_LISTENER_CHILD. It prints its port and serves until killed.
void child_server(const char* folder) {
    // Uses the server's default options.
    qb::server::ServerStore store{std::filesystem::path(folder)};
    qb::server::Server server("127.0.0.1", 0, &store, folder);
    // The port the system chose, ended by a newline so the parent can read up to it.
    std::string line = std::to_string(server.address().port) + "\n";
    // Fd 1 is the pipe set up by the parent. If the write fails, the child exits with 1.
    if (::write(1, line.data(), line.size()) < 0) std::_Exit(1);
    server.serve_forever();
}

// A namespace-scope initialiser runs before main. In the child the environment variable is set, so
// it serves instead of running the tests.
const bool child_started = [] {
    // Set only by the killed-server test for its child.
    if (const char* folder = std::getenv("QB_LISTENER_CHILD")) {
        child_server(folder);
        // serve_forever returns only on a stop. _Exit skips destructors and atexit handlers.
        std::_Exit(0);
    }
    return false;
}();

// Pairs a device, starts this executable as a server process, and runs four streams of syncs. It
// kills the process once at least 150 are answered, then checks the database's integrity and that
// every answered change is stored with the revision it was answered with.
TEST(ListenerWithHandler, KilledServerLeavesEveryAnsweredChange) {
    qb::test::TempDir dir;
    std::string auth;
    {
        // Destroyed at the block's end, before the child opens the same folder.
        qb::server::ServerStore store(dir.path());
        auto p = store.pair(store.new_code(), "test");
        auth = "Bearer " + p->device_id + ":" + p->device_key;
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe's write end, and the child does not keep the
    // read end.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The variable that makes the child serve, followed by this process's own environment.
    std::vector<std::string> env_text = {"QB_LISTENER_CHILD=" + dir.path().string()};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Names this same executable.
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // With the write end closed here, the read below ends at end of file if the child exits
    // without printing.
    std::string port_text;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port_text += c;
    ::close(out[0]);
    // No port means the child never got to serve.
    ASSERT_FALSE(port_text.empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(port_text));

    // Four streams of syncs; the server is killed once a good number has been answered.
    std::mutex m;
    std::map<std::string, std::int64_t> answered;
    std::atomic<bool> killed{false};
    std::vector<std::thread> pool;
    // Each stream runs up to 400 syncs and stops once killed is set.
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < 400 && !killed; ++i) {
                std::string id = qb::new_uuid();
                try {
                    auto a = qb::tls::https_request("127.0.0.1", port, "POST", "/sync",
                                                    {{"Authorization", auth}}, sync_json(id), 10s, nullptr);
                    // Only a 200 answer is recorded. Failures, such as connections cut by the
                    // kill, are passed over.
                    if (a.status != 200) continue;
                    auto j = nlohmann::json::parse(a.body);
                    std::lock_guard lock(m);
                    answered[id] = j["accepted"][id].get<std::int64_t>();
                } catch (const std::exception&) {
                }
            }
        });
    }
    // Waits up to 15 s for 150 answers.
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lock(m);
            if (answered.size() >= 150) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    // Set after the kill, so the streams stop sending.
    killed = true;
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (auto& th : pool) th.join();
    // The child ended by the signal, not by exiting.
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(answered.size(), 150u);

    {
        // integrity_check returns one row reading "ok" when it finds no damage.
        qb::sql::Database db(dir.file("server.sqlite3"), false);
        auto st = db.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "ok");
    }
    qb::server::ServerStore store(dir.path());
    std::map<std::string, std::int64_t> stored;
    for (const auto& n : store.sync(0, {}).notes) stored[n.id] = n.rev;
    // Every answered change must be stored with its answered revision. Changes sent but never
    // answered are not checked.
    for (const auto& [id, rev] : answered) {
        auto it = stored.find(id);
        ASSERT_NE(it, stored.end()) << id;
        EXPECT_EQ(it->second, rev);
    }
}

}  // namespace
