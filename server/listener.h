#pragma once
// The sync server's listener: an IPv4 TCP socket, a TLS server context made from the
// server identity, and a fixed set of threads that serve every connection. Event loops
// (one per core, at most four) do all network work without blocking: the handshake,
// reading the one request and writing its answer, piece by piece; a few workers run the
// handler, which may wait for the database. A slow or silent client so holds no thread,
// and a connection costs a few buffers, not a thread or a whole answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "context.h"
#include "http.h"
#include "sockets.h"
#include "unique_fd.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qb::server {

class ServerStore;

// How long a connection may go without moving a byte while it is read from or written to;
// also how long the handshake and, after it, the request head may take in all.
inline constexpr std::chrono::milliseconds CONNECTION_TIMEOUT{30000};
// The slowest a request body or an answer may travel: the whole of it must have gone within
// CONNECTION_TIMEOUT plus its size at this rate (about 25 minutes for a 47 MiB answer).
inline constexpr std::size_t MIN_TRANSFER_RATE = 32 * 1024;  // bytes per second
// How long the bytes of a refused body are still taken in and dropped after the answer,
// so that the client can read the answer before the connection goes away.
inline constexpr std::chrono::milliseconds LINGER_TIME{2000};
// Threads that run the handler: enough that a sync waiting on the database does not hold up
// the others, few enough to cost nothing idle.
inline constexpr int HANDLER_THREADS = 4;

struct ListenerOptions {
    std::chrono::milliseconds timeout = CONNECTION_TIMEOUT;
    Serve serve;  // empty: the sync protocol's Handler
    // Requests that serve answers at once, without waiting for the database: they are served
    // on the event loop, without a hand-over to a worker. Empty: none, or with the sync
    // protocol's Handler the requests it answers without the store.
    std::function<bool(const http::Request&)> quick;
    std::size_t min_rate = MIN_TRANSFER_RATE;
    int loops = 0;  // event loops; 0: one per core, at most four
    int workers = HANDLER_THREADS;
};

class Server {
public:
    // Binds and listens on host:port (port 0: any free one), then makes or reads the
    // identity in folder and builds the TLS context. A bind failure raises std::system_error
    // with the system's error before any certificate work.
    Server(const std::string& host, std::uint16_t port, ServerStore* store, const std::filesystem::path& folder,
           bool verbose = false, ListenerOptions options = {});
    // Ends every connection still open and waits for the threads (a handler still running
    // is let finish).
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts connections on the calling thread until a stop is requested.
    void serve_forever();
    // Asks the accept loop to end; from any other thread. Returns once the loop has ended
    // (at once when it is not running). A stop requested before the loop starts makes it
    // end at once.
    void request_stop();
    // Closes the listening socket; nothing more is accepted.
    void close();

    // The address actually bound.
    const Address& address() const { return address_; }
    // What every request's handler reads: store, verbose, control token, fingerprint.
    ServerContext& context();
    const std::string& fingerprint() const;
    SSL_CTX* tls_context() const;

    struct Shared;

private:
    UniqueFd listen_fd_;
    Address address_;
    std::shared_ptr<Shared> shared_;  // also held, weakly, by the stop of the context
};

}  // namespace qb::server
