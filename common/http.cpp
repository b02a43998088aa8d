/*
 * Reads and writes HTTP/1.x messages. RequestParser and AnswerParser are fed bytes incrementally:
 * find_head_end looks for the empty line across calls, then parse_head splits and checks the lines
 * and fixes the body length, and later bytes fill the body up to that length. Each parser is in
 * NeedMore, Complete or Error, and once it leaves NeedMore further input changes nothing. The
 * writers build heads with CRLF line ends; answers always carry Content-Length.
 */
#include "http.h"

#include <algorithm>
#include <cstdio>

#include "utc_time.h"

namespace qb::http {
namespace {

// Folds only ASCII A–Z; bytes of 0x80 and above are compared as they are.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Returns the first match only; callers that must see repeated headers use all_values.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

// The characters of a token (method and header names).
bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" DIGIT "." DIGIT
bool is_http_version(std::string_view v) {
    // Exactly eight characters such as "HTTP/1.1"; "HTTP/10.1" is rejected.
    return v.size() == 8 && v.substr(0, 5) == "HTTP/" && is_digit(v[5]) && v[6] == '.' && is_digit(v[7]);
}

// A whole number of decimal digits no larger than limit; nothing otherwise.
std::optional<std::uint64_t> whole_number(std::string_view s, std::uint64_t limit) {
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > limit) return std::nullopt;
    }
    return n;
}

// Finds the end of a head in buffer: the first empty line. Lines end with LF, optionally
// preceded by CR. line_start and scan carry the search across calls so that a head
// arriving in many small pieces is scanned once. Returns the offset just past the empty
// line, or npos when it has not arrived yet; counts the lines before it in lines.
std::size_t find_head_end(const std::string& buffer, std::size_t& line_start, std::size_t& scan,
                          std::size_t& lines) {
    for (;;) {
        // Example: for "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, its line has length 15, so
        // lines becomes 1 and the next line starts at 16. The next LF is at 17 with length 1 and a
        // CR, so the call returns 18.
        std::size_t lf = buffer.find('\n', scan);
        if (lf == std::string::npos) {
            // The next call resumes at the old end instead of rescanning, while line_start stays
            // at the partial line so its length is still measured from its start.
            scan = buffer.size();
            return std::string::npos;
        }
        std::size_t len = lf - line_start;
        if (len == 0 || (len == 1 && buffer[line_start] == '\r')) return lf + 1;
        ++lines;
        line_start = scan = lf + 1;
    }
}

// Splits a head (which ends with its empty line) into lines without their line ends.
// A CR anywhere but before the LF makes the head unreadable.
bool split_lines(std::string_view head, std::vector<std::string_view>& out) {
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t lf = head.find('\n', start);
        // The head passed in ends with an LF, so a line is always found.
        std::string_view line = head.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) return false;
        if (line.empty()) break;
        out.push_back(line);
        start = lf + 1;
    }
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Reads the header lines into headers; false when one is malformed: folded onto the line
// before it, without a colon, with a name that is no token (blanks before the colon
// included) or with control characters in its value.
bool parse_header_lines(const std::vector<std::string_view>& lines, Headers& headers) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // front() is valid because split_lines never keeps an empty line. Index 0, the start line,
        // is skipped.
        if (line.front() == ' ' || line.front() == '\t') return false;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view name = line.substr(0, colon);
        if (!is_token(name)) return false;
        std::string_view value = trim_ows(line.substr(colon + 1));
        for (char ch : value) {
            unsigned char c = static_cast<unsigned char>(ch);
            // Tab is allowed, and so are bytes of 0x80 and above.
            if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
        }
        headers.emplace_back(std::string(name), std::string(value));
    }
    return true;
}

// Every value of the named header.
std::vector<std::string_view> all_values(const Headers& headers, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) out.push_back(v);
    }
    return out;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string> Answer::header(std::string_view name) const { return find_header(headers, name); }

// ---------------------------------------------------------------------------------------
// RequestParser

RequestParser::RequestParser(std::size_t max_body, BodyLimit limit_for_target)
    : max_body_(max_body), limit_for_target_(std::move(limit_for_target)) {}

// True when bytes are left on the connection that the parser did not consume: a body that was
// announced but not read, or bytes past the message.
bool RequestParser::left_unread() const { return announced_unread_ || extra_; }

RequestParser::State RequestParser::fail(int status, std::string reason) {
    state_ = State::Error;
    error_status_ = status;
    error_reason_ = std::move(reason);
    // The buffer is released, while the status and reason stay for the error answer.
    buffer_.clear();
    return state_;
}

RequestParser::State RequestParser::feed(std::string_view bytes) {
    if (state_ != State::NeedMore) {
        // After completion or error, further bytes only mark that something arrived past the
        // message.
        if (!bytes.empty()) extra_ = true;
        return state_;
    }
    if (in_body_) {
        std::string& body = *request_.body;
        // Takes only what the body still lacks. With body_wanted_ 10, 6 bytes held and 8 arriving,
        // 4 are taken, extra_ is set and the request is complete.
        std::size_t take = std::min(bytes.size(), body_wanted_ - body.size());
        body.append(bytes.substr(0, take));
        if (take < bytes.size()) extra_ = true;
        if (body.size() == body_wanted_) state_ = State::Complete;
        return state_;
    }

    buffer_.append(bytes);
    std::size_t end = find_head_end(buffer_, line_start_, scan_, lines_);
    // MAX_HEADERS + 1 allows for the request line. This is checked even when the head is complete.
    if (lines_ > MAX_HEADERS + 1) return fail(400, "too many header lines");
    if (end == std::string::npos) {
        // Limits a head that never ends. A buffer that is already complete may hold body bytes
        // beyond the head, so the head's own end is checked separately below.
        if (buffer_.size() > MAX_HEAD) return fail(400, "request head too long");
        return state_;
    }
    if (end > MAX_HEAD) return fail(400, "request head too long");

    // Bytes after the head become the start of the body. buffer_ is given a fresh string because a
    // moved-from string's content is unspecified.
    std::string rest = buffer_.substr(end);
    buffer_.resize(end);
    std::string head = std::move(buffer_);
    buffer_ = std::string();
    if (parse_head(head) != State::NeedMore) {
        if (!rest.empty()) extra_ = true;
        return state_;
    }
    in_body_ = true;
    request_.body.emplace();
    // The reservation is capped at 1 MiB, so a large announced length is not allocated up front.
    request_.body->reserve(std::min<std::size_t>(body_wanted_, 1 << 20));
    // With in_body_ now set, this call takes the body branch; an empty rest leaves the state at
    // NeedMore.
    return feed(rest);
}

RequestParser::State RequestParser::parse_head(std::string_view head) {
    std::vector<std::string_view> lines;
    if (!split_lines(head, lines)) return fail(400, "stray carriage return in the request head");
    if (lines.empty()) return fail(400, "empty request line");

    std::string_view line = lines[0];
    // Stored before any check, so it is kept even when the checks below fail.
    request_line_.assign(line);
    for (char ch : line) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7f) return fail(400, "control or non-ASCII character in the request line");
    }
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // The line must hold exactly two spaces. "GET  / HTTP/1.1" has three and is rejected here.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return fail(400, "malformed request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty() || !is_http_version(version))
        return fail(400, "malformed request line");
    // Only major version 1 is served: "HTTP/2.0" gets 505, while "HTTP/1.0" and "HTTP/1.9" pass.
    if (version[5] != '1') return fail(505, "HTTP version not supported");

    if (!parse_header_lines(lines, request_.headers)) return fail(400, "malformed header line");
    request_.method.assign(method);
    request_.target.assign(target);
    request_.version.assign(version);

    if (method != "GET" && method != "POST") return fail(501, "method not served");

    auto lengths = all_values(request_.headers, "Content-Length");
    bool chunked = !all_values(request_.headers, "Transfer-Encoding").empty();
    // A body on a GET is never read, and a chunked body is not decoded; flagging it tells the
    // caller that bytes remain.
    if (method == "GET" || chunked) {
        // Whatever body comes is not read.
        if (chunked || !lengths.empty()) announced_unread_ = true;
        state_ = State::Complete;
        return state_;
    }
    if (lengths.empty()) {
        state_ = State::Complete;
        return state_;
    }
    // Repeated Content-Length values must be identical strings, so "5" and "05" disagree.
    bool agree = std::all_of(lengths.begin(), lengths.end(), [&](std::string_view v) { return v == lengths[0]; });
    std::optional<std::uint64_t> n;
    const std::size_t limit =
        limit_for_target_ ? std::min(max_body_, limit_for_target_(request_.target)) : max_body_;
    if (agree) n = whole_number(lengths[0], limit);
    if (!n) {
        // Not a usable length: the handler refuses the request; the bytes are left unread.
        announced_unread_ = true;
        state_ = State::Complete;
        return state_;
    }
    // A length of 0 completes with request_.body still empty (no value), since the body is created
    // only for a positive length.
    if (*n == 0) {
        state_ = State::Complete;
        return state_;
    }
    body_wanted_ = static_cast<std::size_t>(*n);
    return state_;  // NeedMore: the body follows
}

// ---------------------------------------------------------------------------------------
// AnswerParser

AnswerParser::State AnswerParser::fail(std::string reason) {
    state_ = State::Error;
    error_reason_ = std::move(reason);
    buffer_.clear();
    return state_;
}

AnswerParser::State AnswerParser::feed(std::string_view bytes) {
    if (state_ != State::NeedMore) return state_;
    if (in_body_) {
        std::string& body = answer_.body;
        // Without a Content-Length the body runs until the connection closes, which finish() turns
        // into Complete.
        if (!length_) {
            body.append(bytes);
            return state_;
        }
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), *length_ - body.size()));
        body.append(bytes.substr(0, take));
        if (body.size() == *length_) state_ = State::Complete;
        return state_;
    }

    buffer_.append(bytes);
    std::size_t end = find_head_end(buffer_, line_start_, scan_, lines_);
    if (lines_ > MAX_HEADERS + 1) return fail("too many header lines in the answer");
    if (end == std::string::npos) {
        if (buffer_.size() > MAX_HEAD) return fail("answer head too long");
        return state_;
    }
    if (end > MAX_HEAD) return fail("answer head too long");

    std::string rest = buffer_.substr(end);
    buffer_.resize(end);
    std::string head = std::move(buffer_);
    buffer_ = std::string();
    // parse_head returns NeedMore on success, so anything else is an error already recorded.
    if (parse_head(head) != State::NeedMore) return state_;
    in_body_ = true;
    // A length of 0 completes at once, and any bytes in rest are ignored.
    if (length_ && *length_ == 0) {
        state_ = State::Complete;
        return state_;
    }
    return feed(rest);
}

// Called when the connection closes: only a body without a length completes here; anything else is
// an error.
AnswerParser::State AnswerParser::finish() {
    if (state_ != State::NeedMore) return state_;
    if (in_body_ && !length_) {
        state_ = State::Complete;
        return state_;
    }
    return fail(in_body_ ? "the connection closed before the whole answer arrived"
                         : "the connection closed before an answer arrived");
}

AnswerParser::State AnswerParser::parse_head(std::string_view head) {
    std::vector<std::string_view> lines;
    if (!split_lines(head, lines)) return fail("stray carriage return in the answer head");
    if (lines.empty()) return fail("empty status line");

    // HTTP/d.d SP 3DIGIT [SP reason]
    std::string_view line = lines[0];
    // Shape checked, for example "HTTP/1.1 200 OK": at least 12 characters, three digits at 9–11,
    // and then either the end or a space followed by the reason.
    if (line.size() < 12 || !is_http_version(line.substr(0, 8)) || line[8] != ' ' || !is_digit(line[9]) ||
        !is_digit(line[10]) || !is_digit(line[11]) || (line.size() > 12 && line[12] != ' '))
        return fail("malformed status line");
    if (line[5] != '1') return fail("unsupported HTTP version in the answer");
    answer_.version.assign(line.substr(0, 8));
    answer_.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    // The reason starts at index 13, so "HTTP/1.1 200 " gives an empty reason.
    if (line.size() > 12) answer_.reason.assign(line.substr(13));
    // Three digits can still be below 100, for example "099".
    if (answer_.status < 100) return fail("malformed status line");

    if (!parse_header_lines(lines, answer_.headers)) return fail("malformed header line in the answer");
    if (!all_values(answer_.headers, "Transfer-Encoding").empty())
        return fail("unsupported transfer coding in the answer");
    auto lengths = all_values(answer_.headers, "Content-Length");
    if (!lengths.empty()) {
        bool agree = std::all_of(lengths.begin(), lengths.end(), [&](std::string_view v) { return v == lengths[0]; });
        // Anything that could not be held in memory is not a length worth believing.
        auto n = agree ? whole_number(lengths[0], answer_.body.max_size() / 2) : std::nullopt;
        if (!n) return fail("malformed Content-Length in the answer");
        length_ = *n;
    }
    return state_;  // NeedMore: the body follows
}

// ---------------------------------------------------------------------------------------
// Writing

std::string_view reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

std::string http_date(std::chrono::system_clock::time_point when) {
    // Built by hand: strftime's day and month names follow the locale.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Formats as "Day, DD Mon YYYY HH:MM:SS GMT" with fixed English names. month is 1-based, hence
    // the - 1.
    const UtcTime t = utc_time(when);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.weekday], t.day, months[t.month - 1],
                  t.year, t.hour, t.minute, t.second);
    return buf;
}

std::string write_head(int status, const Headers& headers, std::size_t content_length) {
    std::string out;
    out.reserve(256);
    // Answers always declare HTTP/1.0, and Content-Length is written last from content_length,
    // after the given headers.
    out += "HTTP/1.0 ";
    out += std::to_string(status);
    out += ' ';
    out += reason_phrase(status);
    out += "\r\n";
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Content-Length: ";
    out += std::to_string(content_length);
    out += "\r\n\r\n";
    return out;
}

std::string write_response(int status, const Headers& headers, std::string_view body) {
    // The length written into the head is taken from the body itself.
    std::string out = write_head(status, headers, body.size());
    out.reserve(out.size() + body.size());
    out += body;
    return out;
}

// Copies the ready bytes, then appends pieces of up to 1 MiB from rest for as long as it reports
// bytes left.
std::string whole_answer(const Response& response) {
    std::string out = response.bytes;
    if (response.rest) {
        while (response.rest->left() > 0) response.rest->next(out, 1 << 20);
    }
    return out;
}

std::string write_request(std::string_view method, std::string_view target, const Headers& headers,
                          std::string_view body) {
    std::string out = write_request_head(method, target, headers, body.size());
    out += body;
    return out;
}

std::string write_request_head(std::string_view method, std::string_view target, const Headers& headers,
                               std::size_t content_length) {
    std::string out;
    out.reserve(256);
    out += method;
    out += ' ';
    out += target;
    out += " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    // An empty POST still declares a length of 0, while a GET without a body carries no
    // Content-Length.
    if (content_length > 0 || method == "POST") {
        out += "Content-Length: ";
        out += std::to_string(content_length);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

}  // namespace qb::http
