// A server met while pairing may be anyone's: one that trickles its answer or sends without
// end must cost a bounded time and bounded memory, and end in the connection-lost sentence.
#include "client.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "identity.h"
#include "support/failure.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

using namespace std::chrono_literals;
using qb::sync::Client;
using qb::test::failure_of;

namespace {

// A TLS peer on 127.0.0.1 serving one connection: it reads the request's head, then hands
// the connection to a script that writes whatever it likes until the client goes away.
class HostilePeer {
public:
    using Script = std::function<void(SSL*)>;

    // The temp folder and the listener are members built before this body runs, so the thread can
    // accept at once; it serves one connection and then closes it.
    explicit HostilePeer(Script script) {
        const auto identity = qb::server::ensure_certificate(dir_.path());
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, identity.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, identity.key.c_str(), SSL_FILETYPE_PEM);
        thread_ = std::thread([this, script = std::move(script)] {
            // Blocks until the client connects; the destructor's shutdown of the listener is what
            // ends this wait when no client came.
            const int fd = ::accept(listener_.fd(), nullptr, nullptr);
            if (fd < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                // The head is read byte by byte up to the blank line that ends it, so the script
                // writes only after the client has sent its request; anything after the head stays
                // unread.
                std::string head;
                char c;
                while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) head += c;
                script(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        });
    }
    // Shutting the listener down ends a pending accept; the join then waits for the script, which
    // ends once the client has gone and a write fails, and only after that is the context the
    // thread uses freed.
    ~HostilePeer() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return listener_.port(); }

private:
    qb::test::TempDir dir_;
    SSL_CTX* ctx_ = nullptr;
    qb::test::LoopbackListener listener_{4};
    std::thread thread_;
};

// Writes text, then keeps writing filler until the client closes the connection.
HostilePeer::Script flood(std::string text) {
    return [text = std::move(text)](SSL* ssl) {
        if (SSL_write(ssl, text.data(), static_cast<int>(text.size())) <= 0) return;
        // 64 KiB per write, repeated until a write fails because the client closed the connection.
        const std::string filler(65536, ' ');
        while (SSL_write(ssl, filler.data(), static_cast<int>(filler.size())) > 0) {
        }
    };
}

// Writes text, then one more byte every 50 ms, each well within the client's time-out.
HostilePeer::Script trickle(std::string text) {
    return [text = std::move(text)](SSL* ssl) {
        if (SSL_write(ssl, text.data(), static_cast<int>(text.size())) <= 0) return;
        // Sleeps first, then writes a single byte, so the client keeps getting data but never a
        // complete answer.
        do std::this_thread::sleep_for(50ms);
        while (SSL_write(ssl, " ", 1) > 0);
    };
}

// The rows stop at each stage of an answer: inside the status line, inside the head, in a body
// that runs to the close, and in a body shorter than its Content-Length.
TEST(HostileServer, TricklingAnswersAreCutOffAtTheWholeRequestsBound) {
    struct Row {
        const char* label;
        std::string start;
    } rows[] = {
        {"status line never ends", "HTTP/1.0 200"},
        {"head never ends", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"},
        {"body to the end of the connection", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{}"},
        {"body shorter than its length", "HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n{}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        HostilePeer peer(trickle(row.start));
        // Steps of 500 ms: the whole request may take 4 s.
        Client client("127.0.0.1", peer.port(), std::nullopt, std::nullopt, std::nullopt, 500ms);
        qb::test::Watchdog guard(std::string("a trickled answer: ") + row.label);
        EXPECT_EQ(failure_of([&] { client.pair("123456", "laptop"); }),
                  "Lost the connection to the sync server (the request took longer than 4 seconds).");
        // A pairing that failed stores no device.
        EXPECT_FALSE(client.device());
    }
}

TEST(HostileServer, EndlessAnswersAreCutOffAtTheCap) {
    struct Row {
        const char* label;
        std::string start;
    } rows[] = {
        {"body to the end of the connection", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\": \""},
        {"announced gigabyte", "HTTP/1.0 200 OK\r\nContent-Length: 1073741824\r\n\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        HostilePeer peer(flood(row.start));
        // With 15 s steps it is the 256 MiB cap named in the expected sentence that has to end
        // these requests; the announced 1073741824 bytes are 1 GiB, four times the cap.
        Client client("127.0.0.1", peer.port(), std::nullopt, std::nullopt, std::nullopt, 15s);
        qb::test::Watchdog guard(std::string("a flooded answer: ") + row.label);
        EXPECT_EQ(failure_of([&] { client.info(); }),
                  "Lost the connection to the sync server (the answer is larger than 256 MiB).");
    }
}

TEST(HostileServer, AnswersNestedBeyondAnyRealOneAreNotUnderstood) {
    // Five million brackets open and five million close, 10,000,000 bytes in all, far below the
    // 256 MiB cap, so only the depth can make the answer refused.
    const std::string deep = std::string(5000000, '[') + std::string(5000000, ']');
    HostilePeer peer([&](SSL* ssl) {
        const std::string answer =
            "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(deep.size()) + "\r\n\r\n" + deep;
        std::size_t written = 0;
        // SSL_write may take only part of the buffer, so the loop resumes at the offset written so
        // far and gives up when a write fails.
        while (written < answer.size()) {
            const int n = SSL_write(ssl, answer.data() + written, static_cast<int>(answer.size() - written));
            if (n <= 0) return;
            written += static_cast<std::size_t>(n);
        }
    });
    Client client("127.0.0.1", peer.port());
    qb::test::Watchdog guard("an answer nested five million deep", 120s, 1024);
    // The expected outcome is the NOT_UNDERSTOOD message, thrown as a SyncError whose text
    // failure_of returns.
    EXPECT_EQ(failure_of([&] { client.info(); }), qb::sync::NOT_UNDERSTOOD);
}

}  // namespace
