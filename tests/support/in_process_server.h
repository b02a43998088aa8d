#pragma once
// The sync server's listener inside the test's own process: on 127.0.0.1 (port of the
// system's choice unless given), serving on a thread of its own until it is stopped or
// goes. A ScriptedListener answers through a scripted behaviour and records what it got.
//
// A harness that keeps what its requests use (a store, a behaviour's state) in members of its
// own ends the server in its destructor, before those members go.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http.h"
#include "listener.h"
#include "support/temp_dir.h"

namespace qb::test {

// A whole HTTP answer with a JSON body.
inline std::string json_answer(int status, const std::string& body) {
    return qb::http::write_response(status, {{"Content-Type", "application/json"}}, body);
}

struct InProcessServer {
    std::unique_ptr<qb::server::Server> server;
    std::thread loop;  // runs serve_forever

    InProcessServer() = default;
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;
    ~InProcessServer() { end(); }

    // Makes the listener, with its identity in folder, without serving yet.
    void open(const std::filesystem::path& folder, qb::server::ListenerOptions options = {},
              qb::server::ServerStore* store = nullptr, bool verbose = false, std::uint16_t port = 0) {
        server = std::make_unique<qb::server::Server>("127.0.0.1", port, store, folder, verbose, std::move(options));
    }
    // Serves on a thread of its own.
    void serve() {
        loop = std::thread([this] { server->serve_forever(); });
    }
    void start(const std::filesystem::path& folder, qb::server::ListenerOptions options = {},
               qb::server::ServerStore* store = nullptr, bool verbose = false, std::uint16_t port = 0) {
        open(folder, std::move(options), store, verbose, port);
        serve();
    }
    // Ends serving and waits for the accept loop; the listener stays for a look at it.
    void stop() {
        if (!server) return;
        server->request_stop();
        if (loop.joinable()) loop.join();
    }

    // Stops, and waits for every connection and handler before the listener goes.
    void end() {
        stop();
        server.reset();
    }

    std::uint16_t port() const { return server->address().port; }
};

// Answers every request through behaviour, which a test may replace at any time, and keeps
// each request with its peer's address, so a test can tell what reached the server.
struct ScriptedListener : InProcessServer {
    using Behaviour = std::function<qb::http::Response(qb::server::ServerContext&, const qb::http::Request&)>;

    qb::test::TempDir dir;  // the listener's identity
    std::mutex mutex;
    std::vector<qb::http::Request> seen;
    std::vector<std::string> peers;
    Behaviour behaviour = [](qb::server::ServerContext&, const qb::http::Request&) {
        return qb::http::Response{json_answer(200, "{}"), {}};
    };

    ~ScriptedListener() { end(); }

    // Starts serving with options, whose serve is the scripted behaviour.
    void start(qb::server::ListenerOptions options = {}, bool verbose = false, std::uint16_t port = 0) {
        options.serve = [this](qb::server::ServerContext& ctx, const qb::http::Request& req, const std::string& peer) {
            Behaviour current;
            {
                std::lock_guard lock(mutex);
                seen.push_back(req);
                peers.push_back(peer);
                current = behaviour;
            }
            return current(ctx, req);
        };
        InProcessServer::start(dir.path(), std::move(options), nullptr, verbose, port);
    }

    void set_behaviour(Behaviour b) {
        std::lock_guard lock(mutex);
        behaviour = std::move(b);
    }
    std::vector<qb::http::Request> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::size_t calls() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

}  // namespace qb::test
