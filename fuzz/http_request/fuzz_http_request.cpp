// Feeds arbitrary bytes to the request reader, whole and in pieces, and checks that both
// ways agree and that what it hands over keeps its limits. The answer reader gets the
// same bytes.
#include "http.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using qb::http::AnswerParser;
using qb::http::RequestParser;

namespace {

constexpr std::size_t MAX_BODY = 4096;

void check(bool ok) {
    if (!ok) std::abort();
}

void same(RequestParser& a, RequestParser& b) {
    check(a.state() == b.state());
    if (a.state() == RequestParser::State::Error) check(a.error_status() == b.error_status());
    if (a.state() == RequestParser::State::Complete) {
        const auto& x = a.request();
        const auto& y = b.request();
        check(x.method == y.method && x.target == y.target && x.version == y.version);
        check(x.headers == y.headers && x.body == y.body);
        check(a.left_unread() == b.left_unread());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size for the split feeding.
    std::size_t piece = data[0] % 17 + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    RequestParser whole(MAX_BODY);
    whole.feed(bytes);
    RequestParser split(MAX_BODY);
    for (std::size_t i = 0; i < bytes.size(); i += piece) split.feed(bytes.substr(i, piece));
    same(whole, split);

    if (whole.state() == RequestParser::State::Complete) {
        const auto& r = whole.request();
        check(r.method == "GET" || r.method == "POST");
        check(r.headers.size() <= qb::http::MAX_HEADERS);
        if (r.body) check(r.method == "POST" && !r.body->empty() && r.body->size() <= MAX_BODY);
        // The request line is made of what was parsed.
        check(whole.request_line() == r.method + " " + r.target + " " + r.version);
    }
    if (whole.state() == RequestParser::State::Error) {
        int s = whole.error_status();
        check(s == 400 || s == 501 || s == 505);
    }

    AnswerParser a;
    a.feed(bytes);
    a.finish();
    AnswerParser b;
    for (std::size_t i = 0; i < bytes.size(); i += piece) b.feed(bytes.substr(i, piece));
    b.finish();
    check(a.state() == b.state());
    if (a.state() == AnswerParser::State::Complete) {
        check(a.answer().status == b.answer().status && a.answer().body == b.answer().body);
        check(a.answer().headers == b.answer().headers);
    }
    return 0;
}
