#pragma once
// One TLS connection of the listener, from the handshake to its close, one function per
// phase: the handshake, the request's head, its body, the answer, and the drain of what the
// client still sends after it. Each step goes as far as the socket allows without waiting
// and then says what it waits for; the event loop that owns the connection does the waiting
// (readiness.h) and keeps the time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "context.h"
#include "http.h"
#include "readiness.h"
#include "ssl_handles.h"
#include "unique_fd.h"

namespace qb::server {

using SteadyClock = std::chrono::steady_clock;

// One line on standard error, written in one piece so that lines of concurrent connections
// do not mix.
void report(std::string line);

// What every connection of a listener reads.
struct ConnectionRules {
    std::chrono::milliseconds timeout{};  // without progress, and for the handshake and head
    std::size_t min_rate = 1;             // bytes per second a body or answer may be slower than
    std::chrono::milliseconds linger{};   // how long unread bytes are taken in after the answer
    bool verbose = false;
};

// When a connection's present step must be over.
struct EndNow {};  // at the next look, whatever the time
using Deadline = std::variant<SteadyClock::time_point, EndNow>;

class Connection {
public:
    // What the owner is to do after a step.
    struct Wait {  // wait until the socket is ready, then step again
        Readiness::Want want;
    };
    struct Close {};  // the connection is over
    struct Serve {};  // the request is read: run the handler, then answer()
    using Step = std::variant<Wait, Close, Serve>;

    Connection(UniqueFd fd, std::string peer, const ConnectionRules& rules);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& peer() const { return peer_; }
    // The request read, once step() has asked for it to be served.
    const http::Request& request() { return parser_.request(); }
    // Bytes of the request body and the answer, for the heap's trimming.
    std::size_t size() const { return size_; }

    // Starts the TLS session on the socket; false when it cannot be made.
    bool start(SSL_CTX* context);
    // Advances as far as the socket allows.
    Step step();
    // Serves the request read: the handler's answer (or its failure) is kept for answer().
    void serve(const server::Serve& serve, ServerContext& ctx);
    // Starts writing the answer that serve() kept, which the next step() writes; false when
    // the handler failed and there is none.
    bool answer();

    // When the present step runs out of time: its end as a whole, or earlier without
    // progress.
    Deadline until() const;
    // The step ran out of time.
    Step expire();
    // Makes the connection end at the next look (its owner cannot wait for it).
    void end_now() { deadline_ = EndNow{}; }

private:
    enum class Phase { Handshake, Head, Body, Serving, Answer, Drain };

    // Each phase goes on until it must wait or is over; nothing when the next phase follows.
    using Phased = std::optional<Step>;
    Phased handshake();
    Phased head();
    Phased body();
    Phased write_answer();
    Phased drain();

    // One read of request bytes into the parser; a step when it read none.
    Phased read_request();
    // The request is in, or unreadable: the handler's turn, or the listener's own answer.
    Phased request_read();
    // The answer is written (sent) or given up.
    Phased end_answer(bool sent);
    // Waits for what a failed TLS call asked for; nothing when the connection failed instead.
    Phased wait_for(int rc);
    // Notes whether the last TLS call moved bytes through the socket.
    void note_progress();
    // The time a transfer of size bytes may take as a whole.
    SteadyClock::duration allowance(std::size_t size) const;

    UniqueFd fd_;
    std::string peer_;
    const ConnectionRules& rules_;
    ssl::Ssl ssl_;
    Phase phase_ = Phase::Handshake;
    http::RequestParser parser_;
    bool received_ = false;             // a byte of the request has arrived
    Deadline deadline_;                 // the end of the present step as a whole
    SteadyClock::time_point progress_;  // when a byte last moved
    std::uint64_t moved_ = 0;           // bytes through the socket so far

    http::Response response_;
    bool failed_ = false;  // the handler failed: no answer
    bool own_ = false;     // the listener's own answer to an unreadable request
    std::string request_line_;
    int status_ = 0;
    std::string out_;  // the piece being written
    std::size_t out_at_ = 0;
    std::size_t size_ = 0;
};

}  // namespace qb::server
