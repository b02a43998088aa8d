#pragma once
// The HTTP/1.x pieces both sides share: the request as the server reads it, and the
// answer as a handler produces it. Reading and writing live in http.cpp.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::http {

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

// What a handler hands back to the transport.
struct Response {
    std::string bytes;              // the whole answer: status line, headers, body
    std::function<void()> after_send;  // run once the bytes are written (may be empty)
};

}  // namespace qb::http
