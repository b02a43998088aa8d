#pragma once
// A sync server inside the benchmark's own process, and computers paired with it.
#include <QString>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client.h"
#include "handler.h"
#include "listener.h"
#include "server_store.h"
#include "store.h"

namespace qb::bench {

// The sync server with its real handler on a free loopback port, its data in folder; it
// serves on a thread of its own until the object goes.
class LocalSyncServer {
public:
    explicit LocalSyncServer(const std::filesystem::path& folder)
        : store_(folder), server_("127.0.0.1", 0, &store_, folder, false, options()) {
        loop_ = std::thread([this] { server_.serve_forever(); });
    }
    ~LocalSyncServer() {
        server_.request_stop();
        loop_.join();
    }
    LocalSyncServer(const LocalSyncServer&) = delete;
    LocalSyncServer& operator=(const LocalSyncServer&) = delete;

    qb::server::ServerStore& store() { return store_; }
    const qb::server::Address& address() const { return server_.address(); }

    // Pairs the computer of store under name and keeps the pairing in it, as the Sync dialog
    // does; the client that paired.
    qb::sync::Client pair(qb::Store& store, const char* name) {
        const qb::server::Address& at = address();
        qb::sync::Client client(at.host, at.port, std::nullopt, std::nullopt, std::nullopt, std::chrono::seconds(60));
        client.pair(store_.new_code(), name);
        store.start_sync(QString::fromStdString(at.host), at.port, QString::fromStdString(*client.fingerprint()),
                         QString::fromStdString(*client.device()), QString::fromStdString(*client.key()));
        return client;
    }

private:
    static qb::server::ListenerOptions options() {
        qb::server::ListenerOptions o;
        o.serve = [](qb::server::ServerContext& ctx, const qb::http::Request& req, const std::string& peer) {
            return qb::server::Handler(ctx).handle(req, peer);
        };
        return o;
    }

    qb::server::ServerStore store_;
    qb::server::Server server_;
    std::thread loop_;
};

}  // namespace qb::bench
