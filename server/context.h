#pragma once
// What the listener holds and every request's handler reads.

#include <functional>
#include <optional>
#include <string>

#include "http.h"

namespace qb::server {

class ServerStore;

struct ServerContext {
    ServerStore* store = nullptr;
    bool verbose = false;
    std::optional<std::string> control_token;  // set by the run command before serving
    std::string fingerprint;                   // lower-case hex SHA-256 of the certificate
    std::function<void()> request_stop;        // asks the accept loop to end; callable from any thread
};

// Serves one request: the request read from the connection and the peer's address.
using Serve = std::function<http::Response(ServerContext& ctx, const http::Request& req, const std::string& peer)>;

}  // namespace qb::server
