/*
 * Tests the HTTP/1.x reading and writing. RequestParser takes bytes split anywhere through feed
 * and answers NeedMore, Complete or Error with a status code; once complete it exposes the
 * request, its request line and whether bytes are left unread. A body length that cannot be
 * trusted, or that passes the limit, still completes the request, but without a body and with
 * unread bytes flagged. AnswerParser reads answers whose body ends at Content-Length or, when
 * there is none, at finish(). The writers are checked byte for byte, and a written request is read
 * back through RequestParser.
 */
#include "http.h"

#include <gtest/gtest.h>

#include <string>

using qb::http::AnswerParser;
using qb::http::MAX_HEAD;
using qb::http::MAX_HEADERS;
using qb::http::Request;
using qb::http::RequestParser;

namespace {

constexpr std::size_t LIMIT = 1000;  // the body limit the request tests use

RequestParser::State feed_whole(RequestParser& p, std::string_view bytes) { return p.feed(bytes); }

// Intermediate states are ignored and only state() after the last byte counts. This checks that
// the parser keeps everything across one-byte feeds, including a CRLF split between its CR and its
// LF.
RequestParser::State feed_bytewise(RequestParser& p, std::string_view bytes) {
    for (char c : bytes) p.feed(std::string_view(&c, 1));
    return p.state();
}

TEST(RequestParser, ReadsGetWithHeadersAndNoBody) {
    RequestParser p(LIMIT);
    ASSERT_EQ(p.feed("GET /info?x=1 HTTP/1.1\r\nHost: a\r\nX-Thing:  two words \t\r\nhost: b\r\n\r\n"),
              RequestParser::State::Complete);
    Request& r = p.request();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/info?x=1");
    EXPECT_EQ(r.version, "HTTP/1.1");
    // Headers are kept in arrival order with duplicates, so "Host" and "host" both count toward
    // the three.
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[1].first, "X-Thing");
    // Blanks and tabs are trimmed from both ends of a value, here "  two words \t", but the inner
    // blank stays.
    EXPECT_EQ(r.headers[1].second, "two words");
    EXPECT_EQ(r.header("HOST"), "a");  // first of that name, any case
    EXPECT_EQ(r.header("Missing"), std::nullopt);
    // A GET without Content-Length has no body at all, an empty optional rather than an empty
    // string.
    EXPECT_FALSE(r.body);
    EXPECT_EQ(p.request_line(), "GET /info?x=1 HTTP/1.1");
    EXPECT_FALSE(p.left_unread());
}

TEST(RequestParser, SplitsAnywhereGiveTheSameRequest) {
    const std::string msg = "POST /sync HTTP/1.0\r\nContent-Length: 11\r\nA: b\r\n\r\nhello world";
    for (auto feeder : {feed_whole, feed_bytewise}) {
        RequestParser p(LIMIT);
        ASSERT_EQ(feeder(p, msg), RequestParser::State::Complete);
        EXPECT_EQ(p.request().body, "hello world");
        EXPECT_EQ(p.request().header("a"), "b");
        EXPECT_FALSE(p.left_unread());
    }
    // Cut right after the head: the body is still awaited.
    RequestParser p(LIMIT);
    // This piece ends exactly at the blank line. The head is whole, yet the parser waits because
    // Content-Length promised 11 more bytes.
    EXPECT_EQ(p.feed(msg.substr(0, msg.size() - 11)), RequestParser::State::NeedMore);
    EXPECT_EQ(p.feed("hello worl"), RequestParser::State::NeedMore);
    // "d" is the eleventh body byte. "EXTRA" is not appended to the body but is reported by
    // left_unread.
    EXPECT_EQ(p.feed("dEXTRA"), RequestParser::State::Complete);
    EXPECT_EQ(p.request().body, "hello world");
    EXPECT_TRUE(p.left_unread());  // the bytes past the body
}

// status is checked only for Error rows, and body and left_unread only for Complete rows.
struct Case {
    const char* label;
    std::string bytes;
    RequestParser::State state;
    int status;                        // for errors
    std::optional<std::string> body;   // for complete requests
    bool left_unread = false;
};

TEST(RequestParser, TableOfRequests) {
    using S = RequestParser::State;
    const std::string big = std::to_string(LIMIT + 1);
    // A method other than GET or POST gives 501, and case matters. A version that is not HTTP/1.x
    // gives 505 when well formed and 400 otherwise. Any other fault in the head gives 400. A
    // Content-Length that is not a plain number, exceeds the limit, disagrees with another one,
    // comes with chunked, or appears on a GET completes the request without a body and with bytes
    // left unread. big is "1001", one past LIMIT.
    const Case cases[] = {
        {"bare LF line ends", "GET / HTTP/1.0\n\n", S::Complete, 0, std::nullopt},
        {"mixed line ends", "GET / HTTP/1.0\r\nA: b\n\r\n", S::Complete, 0, std::nullopt},
        {"other method", "PUT /sync HTTP/1.1\r\n\r\n", S::Error, 501, std::nullopt},
        {"lower-case get is another method", "get /info HTTP/1.1\r\n\r\n", S::Error, 501, std::nullopt},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", S::Error, 505, std::nullopt},
        {"no version", "GET /\r\n\r\n", S::Error, 400, std::nullopt},
        {"version garbage", "GET / HTTP/1.x\r\n\r\n", S::Error, 400, std::nullopt},
        {"two blanks", "GET  / HTTP/1.1\r\n\r\n", S::Error, 400, std::nullopt},
        {"trailing blank", "GET / HTTP/1.1 \r\n\r\n", S::Error, 400, std::nullopt},
        {"method not a token", "G(T / HTTP/1.1\r\n\r\n", S::Error, 400, std::nullopt},
        {"non-ASCII target", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", S::Error, 400, std::nullopt},
        {"NUL in target", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), S::Error, 400, std::nullopt},
        {"leading empty line", "\r\nGET / HTTP/1.1\r\n\r\n", S::Error, 400, std::nullopt},
        {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", S::Error, 400, std::nullopt},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", S::Error, 400, std::nullopt},
        {"empty header name", "GET / HTTP/1.1\r\n: a\r\n\r\n", S::Error, 400, std::nullopt},
        {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", S::Error, 400, std::nullopt},
        {"control character in value", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", S::Error, 400, std::nullopt},
        {"stray CR", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", S::Error, 400, std::nullopt},
        {"POST without length", "POST /sync HTTP/1.1\r\n\r\n", S::Complete, 0, std::nullopt},
        {"POST length 0", "POST /sync HTTP/1.1\r\nContent-Length: 0\r\n\r\n", S::Complete, 0, std::nullopt},
        {"POST length not a number", "POST /s HTTP/1.1\r\nContent-Length: abc\r\n\r\nabc", S::Complete, 0,
         std::nullopt, true},
        {"POST length with sign", "POST /s HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", S::Complete, 0,
         std::nullopt, true},
        {"POST negative length", "POST /s HTTP/1.1\r\nContent-Length: -1\r\n\r\n", S::Complete, 0,
         std::nullopt, true},
        {"POST length over the limit", "POST /s HTTP/1.1\r\nContent-Length: " + big + "\r\n\r\n", S::Complete, 0,
         std::nullopt, true},
        {"POST length beyond 64 bits", "POST /s HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         S::Complete, 0, std::nullopt, true},
        {"POST two different lengths", "POST /s HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         S::Complete, 0, std::nullopt, true},
        {"POST the same length twice", "POST /s HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc",
         S::Complete, 0, "abc"},
        {"POST chunked", "POST /s HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc",
         S::Complete, 0, std::nullopt, true},
        {"POST length with blanks around", "POST /s HTTP/1.1\r\nContent-Length:  3 \r\n\r\nabc", S::Complete, 0,
         "abc"},
        {"POST at the limit", "POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(LIMIT) + "\r\n\r\n" +
                                  std::string(LIMIT, 'x'),
         S::Complete, 0, std::string(LIMIT, 'x')},
        {"POST body short", "POST /s HTTP/1.1\r\nContent-Length: 4\r\n\r\nabc", S::NeedMore, 0, std::nullopt},
        {"GET with a body", "GET /info HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", S::Complete, 0, std::nullopt,
         true},
        {"head not ended", "GET / HTTP/1.1\r\nA: b\r\n", S::NeedMore, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RequestParser p(LIMIT);
        EXPECT_EQ(p.feed(c.bytes), c.state);
        if (c.state == S::Error) {
            EXPECT_EQ(p.error_status(), c.status);
        }
        if (c.state == S::Complete) {
            EXPECT_EQ(p.request().body, c.body);
            EXPECT_EQ(p.left_unread(), c.left_unread);
        }
    }
}

// Builds a head exactly total bytes long: 16 for the request line, 5 for "A: " and its CRLF, 2 for
// the blank line, and x's for the rest. For example, total 100 gives 77 x's, and 16+3+77+2+2 is
// 100.
std::string head_of_size(std::size_t total) {
    // "GET / HTTP/1.1\r\n" + "A: xxx…\r\n" + "\r\n"
    std::string start = "GET / HTTP/1.1\r\n";
    std::size_t filler = total - start.size() - 2 - 5;
    return start + "A: " + std::string(filler, 'x') + "\r\n\r\n";
}

std::string head_with_headers(std::size_t n) {
    std::string s = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i < n; ++i) s += "H" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
}

// MAX_HEAD counts the whole head, the final blank line included: a head of exactly MAX_HEAD bytes
// completes and one more byte gives 400.
TEST(RequestParser, HeadLimits) {
    {
        RequestParser p(LIMIT);
        std::string h = head_of_size(MAX_HEAD);
        ASSERT_EQ(h.size(), MAX_HEAD);
        EXPECT_EQ(p.feed(h), RequestParser::State::Complete);
    }
    {
        RequestParser p(LIMIT);
        EXPECT_EQ(p.feed(head_of_size(MAX_HEAD + 1)), RequestParser::State::Error);
        EXPECT_EQ(p.error_status(), 400);
    }
    {
        // A head that never ends is refused as soon as it is too long, not at its end.
        RequestParser p(LIMIT);
        EXPECT_EQ(p.feed("GET / HTTP/1.1\r\nA: "), RequestParser::State::NeedMore);
        // The header line never ends, yet the error comes on this very feed, once the buffered
        // head passes MAX_HEAD.
        EXPECT_EQ(p.feed(std::string(MAX_HEAD, 'x')), RequestParser::State::Error);
    }
    {
        RequestParser p(LIMIT);
        EXPECT_EQ(p.feed(head_with_headers(MAX_HEADERS)), RequestParser::State::Complete);
        EXPECT_EQ(p.request().headers.size(), MAX_HEADERS);
    }
    {
        RequestParser p(LIMIT);
        // Even when fed one byte at a time, one header past MAX_HEADERS is refused with 400.
        EXPECT_EQ(feed_bytewise(p, head_with_headers(MAX_HEADERS + 1)), RequestParser::State::Error);
        EXPECT_EQ(p.error_status(), 400);
    }
}

// Content-Length 33 passes the limit of 32, so the request completes at the blank line without a
// body. left_unread is true though nothing past the head was fed, because the announced body stays
// unread.
TEST(RequestParser, OversizedBodyCompletesWithoutWaitingForIt) {
    RequestParser p(32);
    EXPECT_EQ(p.feed("POST /sync HTTP/1.1\r\nContent-Length: 33\r\n\r\n"), RequestParser::State::Complete);
    EXPECT_FALSE(p.request().body);
    EXPECT_TRUE(p.left_unread());
}

TEST(RequestParser, BodyLimitOfTheTarget) {
    // The second constructor argument maps a target to its body limit: here "/small" gets 10 and
    // every other target 1000.
    auto limit = [](std::string_view target) -> std::size_t { return target == "/small" ? 10 : 1000; };
    struct Row {
        const char* label;
        std::string target;
        std::size_t length;
        bool read;
    } rows[] = {
        {"at the target's limit", "/small", 10, true},
        {"one past the target's limit", "/small", 11, false},
        {"another target keeps the general limit", "/big", 1000, true},
        {"past the general limit", "/big", 1001, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        RequestParser p(LIMIT, limit);
        const std::string head =
            "POST " + row.target + " HTTP/1.1\r\nContent-Length: " + std::to_string(row.length) + "\r\n\r\n";
        // Within the limit the head alone gives NeedMore and the body completes the request. Past
        // the limit the request completes at the head, with no body and bytes flagged as unread.
        if (row.read) {
            EXPECT_EQ(p.feed(head), RequestParser::State::NeedMore);
            EXPECT_EQ(p.feed(std::string(row.length, 'x')), RequestParser::State::Complete);
            ASSERT_TRUE(p.request().body);
            EXPECT_EQ(p.request().body->size(), row.length);
            EXPECT_FALSE(p.left_unread());
        } else {
            EXPECT_EQ(p.feed(head), RequestParser::State::Complete);
            EXPECT_FALSE(p.request().body);
            EXPECT_TRUE(p.left_unread());
        }
    }
}

TEST(AnswerParser, ReadsAnswerByLengthInPieces) {
    const std::string msg = "HTTP/1.0 200 OK\r\nServer: x\r\nContent-Length: 5\r\n\r\nhello";
    AnswerParser a;
    // Every byte but the last gives NeedMore. The final piece "oIGNORED" completes the 5 bytes of
    // Content-Length, and the bytes after them are not added to the body.
    for (char c : msg.substr(0, msg.size() - 1)) EXPECT_EQ(a.feed(std::string_view(&c, 1)), AnswerParser::State::NeedMore);
    EXPECT_EQ(a.feed("oIGNORED"), AnswerParser::State::Complete);
    EXPECT_EQ(a.answer().status, 200);
    EXPECT_EQ(a.answer().reason, "OK");
    EXPECT_EQ(a.answer().header("server"), "x");
    EXPECT_EQ(a.answer().body, "hello");
}

// Without Content-Length the body runs until finish() marks the end of the connection. A status
// line with no reason phrase gives an empty reason.
TEST(AnswerParser, BodyToTheEndOfTheConnection) {
    AnswerParser a;
    EXPECT_EQ(a.feed("HTTP/1.1 404\r\n\r\n<html>"), AnswerParser::State::NeedMore);
    EXPECT_EQ(a.feed("</html>"), AnswerParser::State::NeedMore);
    EXPECT_EQ(a.finish(), AnswerParser::State::Complete);
    EXPECT_EQ(a.answer().status, 404);
    EXPECT_EQ(a.answer().reason, "");
    EXPECT_EQ(a.answer().body, "<html></html>");
}

// Content-Length 0 completes the answer at its blank line, with no call to finish().
TEST(AnswerParser, EmptyBodyByLengthIsCompleteAtTheHead) {
    AnswerParser a;
    EXPECT_EQ(a.feed("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"), AnswerParser::State::Complete);
    EXPECT_EQ(a.answer().body, "");
}

TEST(AnswerParser, RefusesWhatIsNotAnAnswer) {
    struct {
        const char* label;
        std::string bytes;
        bool at_end;  // the failure shows only when the connection ends
    } cases[] = {
        {"two-digit status", "HTTP/1.0 20 OK\r\n\r\n", false},
        {"not HTTP", "HTP/1.0 200 OK\r\n\r\n", false},
        {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n", false},
        {"status glued to reason", "HTTP/1.0 200OK\r\n\r\n", false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", false},
        {"lengths disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false},
        {"header without colon", "HTTP/1.1 200 OK\r\nServer\r\n\r\n", false},
        {"too long a head", "HTTP/1.1 200 OK\r\nA: " + std::string(MAX_HEAD, 'x'), false},
        {"closed in the head", "HTTP/1.1 200 OK\r\n", true},
        {"closed before anything", "", true},
        {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AnswerParser a;
        auto s = a.feed(c.bytes);
        // For these cases feed has seen nothing wrong yet and still waits. Only finish() shows
        // that the connection ended too soon.
        if (c.at_end) {
            EXPECT_EQ(s, AnswerParser::State::NeedMore);
            s = a.finish();
        }
        EXPECT_EQ(s, AnswerParser::State::Error);
        // Every failure carries a non-empty reason.
        EXPECT_FALSE(a.error_reason().empty());
    }
}

TEST(HttpWriting, ResponseBytes) {
    // The status line is always HTTP/1.0 with the reason phrase taken from the code. The given
    // headers follow in order, then Content-Length for the body: 22 bytes for {"error": "Not
    // found"}.
    EXPECT_EQ(qb::http::write_response(404, {{"Server", "S/1"}, {"Content-Type", "application/json"}},
                                       "{\"error\": \"Not found\"}"),
              "HTTP/1.0 404 Not Found\r\nServer: S/1\r\nContent-Type: application/json\r\n"
              "Content-Length: 22\r\n\r\n{\"error\": \"Not found\"}");
    // Content-Length 0 is written even with no headers and an empty body.
    EXPECT_EQ(qb::http::write_response(501, {}, ""), "HTTP/1.0 501 Not Implemented\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpWriting, RequestsReadBackByTheParser) {
    // A GET with an empty body gets no Content-Length line.
    EXPECT_EQ(qb::http::write_request("GET", "/info", {{"Host", "h"}}, ""), "GET /info HTTP/1.1\r\nHost: h\r\n\r\n");
    // A POST always states its length, also when empty, so the server does not wait.
    EXPECT_EQ(qb::http::write_request("POST", "/x", {}, ""), "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n");

    // The Authorization value contains a colon and is read back whole, so only the first colon on
    // the line separates name from value.
    std::string bytes = qb::http::write_request("POST", "/sync", {{"Authorization", "Bearer a:b"}}, "{\"since\": 0}");
    RequestParser p(LIMIT);
    ASSERT_EQ(p.feed(bytes), RequestParser::State::Complete);
    EXPECT_EQ(p.request().header("authorization"), "Bearer a:b");
    EXPECT_EQ(p.request().body, "{\"since\": 0}");
}

TEST(HttpWriting, DateInImfFixdate) {
    using namespace std::chrono;
    // Seconds since the epoch are formatted in GMT with day and month names and two-digit fields;
    // 0 gives the epoch itself.
    EXPECT_EQ(qb::http::http_date(system_clock::time_point(seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(qb::http::http_date(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(qb::http::http_date(system_clock::time_point(seconds(4102444799))), "Thu, 31 Dec 2099 23:59:59 GMT");
}

}  // namespace
