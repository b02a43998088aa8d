#pragma once
// The HTTP/1.x pieces both sides share: the request as the server reads it, and the
// answer as a handler produces it. Reading and writing live in http.cpp.
//
// The parsers here do no I/O: the transport feeds them the bytes it received and they say
// whether they need more, have a whole message, or found it unreadable. That keeps the
// framing rules in one place that can be tested and fuzzed without sockets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Limits of the request head (request line, header lines and the empty line ending them).
inline constexpr std::size_t MAX_HEAD = 64 * 1024;
inline constexpr std::size_t MAX_HEADERS = 100;

struct Request {
    std::string method;   // as sent, e.g. "GET"
    std::string target;   // request target exactly as sent, e.g. "/info?x=1"
    std::string version;  // e.g. "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    // The body, read only for POST with a Content-Length from 1 to the reader's limit;
    // nothing otherwise (the handler answers such a request itself).
    std::optional<std::string> body;

    // First header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// The rest of an answer's body, produced piece by piece as the connection takes it, so that
// a large answer never has to be held whole.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The bytes still to come; exact, since the head announced them.
    virtual std::size_t left() const = 0;
    // Appends roughly `want` more bytes (at least one while left() is not 0) to out.
    virtual void next(std::string& out, std::size_t want) = 0;
};

// What a handler hands back to the transport.
struct Response {
    std::string bytes;              // the whole answer: status line, headers, body
    std::function<void()> after_send;  // run once the bytes are written (may be empty)
    // When set, bytes hold only the start of the answer and rest writes the remainder.
    std::shared_ptr<BodySource> rest;
};

// Every byte of an answer, rest included (tests and small callers).
std::string whole_answer(const Response& response);

// Reads one request from the bytes of a connection.
//
// The head must end within MAX_HEAD bytes and hold at most MAX_HEADERS header lines. Only
// GET and POST are served (another well-formed method is an error with status 501). A POST
// body is read when Content-Length is a whole number from 1 to max_body: exactly that many
// bytes. Any other Content-Length, a GET, or a Transfer-Encoding leaves Request::body empty
// and completes at the end of the head, so an oversized body is never waited for.
class RequestParser {
public:
    enum class State { NeedMore, Complete, Error };

    // The largest body for a request target, asked once the head is read.
    using BodyLimit = std::function<std::size_t(std::string_view target)>;

    // With limit_for_target, a POST's body is read up to the smaller of max_body and that
    // target's limit; a longer one is left unread like any other oversized body.
    explicit RequestParser(std::size_t max_body, BodyLimit limit_for_target = {});

    // Takes the next bytes received. Bytes after a complete request are not used.
    State feed(std::string_view bytes);

    State state() const { return state_; }
    // The status to answer with when state() is Error: 400, 501 or 505.
    int error_status() const { return error_status_; }
    // A short description of what made the request unreadable (for the log).
    const std::string& error_reason() const { return error_reason_; }
    // The request line as sent, once the head has been read (for the log).
    const std::string& request_line() const { return request_line_; }
    // Whether the client announced or sent bytes that were not taken: an unread body, or
    // anything after the request. Closing a socket with such bytes pending makes the
    // system reset the connection, which can destroy the answer before the client reads it.
    bool left_unread() const;

    // The request, valid once state() is Complete.
    Request& request() { return request_; }

private:
    State fail(int status, std::string reason);
    State parse_head(std::string_view head);
    State take_body();

    std::size_t max_body_;
    BodyLimit limit_for_target_;
    State state_ = State::NeedMore;
    int error_status_ = 0;
    std::string error_reason_;
    std::string request_line_;
    std::string buffer_;          // head bytes until the head ends, then nothing
    std::size_t line_start_ = 0;  // start of the head line being received
    std::size_t scan_ = 0;        // where the search for the end of the head goes on
    std::size_t lines_ = 0;       // lines seen so far in the head
    bool in_body_ = false;
    std::size_t body_wanted_ = 0;
    bool announced_unread_ = false;  // a body was announced that will not be read
    bool extra_ = false;             // bytes arrived beyond the request
    Request request_;
};

// An answer as the client reads it.
struct Answer {
    int status = 0;
    std::string reason;
    std::string version;
    Headers headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// Reads one answer of an HTTP/1.x server that closes the connection after it. The body is
// delimited by Content-Length or, without one, by the end of the connection.
class AnswerParser {
public:
    enum class State { NeedMore, Complete, Error };

    AnswerParser() = default;

    State feed(std::string_view bytes);
    // The connection ended: completes an answer whose body runs to the end, fails otherwise.
    State finish();

    State state() const { return state_; }
    const std::string& error_reason() const { return error_reason_; }
    Answer& answer() { return answer_; }

private:
    State fail(std::string reason);
    State parse_head(std::string_view head);

    State state_ = State::NeedMore;
    std::string error_reason_;
    std::string buffer_;
    std::size_t line_start_ = 0;
    std::size_t scan_ = 0;
    std::size_t lines_ = 0;
    bool in_body_ = false;
    std::optional<std::uint64_t> length_;
    Answer answer_;
};

// The standard reason phrase of a status ("OK", "Bad Request", …); "Unknown" for others.
std::string_view reason_phrase(int status);

// The date in the form HTTP uses (IMF-fixdate), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

// A whole HTTP/1.0 answer: the status line, the given headers in order, Content-Length,
// the empty line and the body.
std::string write_response(int status, const Headers& headers, std::string_view body);
// The same without the body, for a body of content_length bytes written after it.
std::string write_head(int status, const Headers& headers, std::size_t content_length);

// A whole request: the request line (HTTP/1.1), the given headers in order, then
// Content-Length when there is a body or the method is POST, the empty line and the body.
std::string write_request(std::string_view method, std::string_view target,
                          const Headers& headers, std::string_view body);
// The same without the body, for a body of content_length bytes written after it.
std::string write_request_head(std::string_view method, std::string_view target, const Headers& headers,
                               std::size_t content_length);

}  // namespace qb::http
