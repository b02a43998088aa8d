#include "listener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "connection.h"
#include "handler.h"
#include "identity.h"
#include "readiness.h"
#include "socket.h"
#include "ssl_handles.h"
#include "tls.h"

namespace qb::server {

using namespace std::chrono_literals;

namespace {
class Pool;
// Set on the event loops' threads: a stop asked for there must not wait for the loops.
thread_local bool on_event_loop = false;
}  // namespace

struct Server::Shared {
    ssl::Context ssl;
    ServerContext ctx;
    Serve serve;
    std::function<bool(const http::Request&)> quick;
    ConnectionRules rules;
    std::unique_ptr<Pool> pool;

    std::mutex mutex;
    std::condition_variable changed;  // a stop was asked for, or the accept loop ended
    bool stop_requested = false;
    bool running = false;
    std::thread::id loop_thread;

    ~Shared();

    void stop() {
        std::unique_lock lock(mutex);
        stop_requested = true;
        changed.notify_all();
        // The accept loop waits for the event loops before it ends, so they must not wait for it.
        if (std::this_thread::get_id() == loop_thread || on_event_loop) return;
        changed.wait(lock, [&] { return !running; });
    }
};

namespace {

using Clock = SteadyClock;

// After this many bytes of bodies and answers, the heap is trimmed when the server falls idle.
constexpr std::size_t TRIM_AFTER = 8u << 20;
// A loop that holds this many connections at once (its own and those with a worker) asks the
// next loop to take new connections too. Below it one loop serves them all: with two clients
// it often finds one's step ready when the other's is done, where two loops would each sleep
// and wake for every step of their one client. A client holds one connection at a time.
constexpr std::size_t BUSY_AT = 3;

// Gives the pages of freed memory back to the system: after a burst of large syncs the
// allocator would otherwise keep them for good.
void give_memory_back() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

class Loop;

// A connection on its way between a loop and a worker.
struct Job {
    Loop* loop;
    std::unique_ptr<Connection> connection;
};

// Runs handlers on a fixed set of threads and owns the event loops.
class Pool {
public:
    Pool(Server::Shared& shared, int loops, int workers);
    ~Pool();
    // Makes the event loops accept connections on fd, or stop accepting (fd -1). Returns
    // once every loop has taken the change; never from a loop's own thread.
    void listen(net::Socket fd);
    // A whole request, to be served by a worker and handed back to its loop.
    void submit(Job job);
    // A connection was accepted, or ends; size is what it read and wrote.
    void opened() { ++open_; }
    void closed(std::size_t size);

private:
    void work();
    void shutdown();

    Server::Shared& shared_;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::mutex mutex_;
    std::condition_variable wanted_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::atomic<long> open_{0};
    std::atomic<std::size_t> since_trim_{0};
};

// One event loop: the connections it owns, and a thread that drives them as their sockets
// become ready, or ends them when they run out of time.
class Loop {
public:
    // The first loop takes new connections whenever the listener accepts; every later one only
    // while the loop before it is busy, and until it has served what it took. Loops are linked
    // before any of them starts.
    Loop(Server::Shared& shared, Pool& pool, Loop* before) : shared_(shared), pool_(pool), before_(before) {
        joined_ = before == nullptr;
        if (before) before->next_ = this;
    }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    ~Loop() { stop(); }

    // Ends the loop's thread. Every loop is stopped before any is destroyed: a loop looks at
    // its neighbours.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        taken_.notify_all();
        readiness_.wake();
        if (thread_.joinable()) thread_.join();
    }

    // Hands a connection whose handler has run back to this loop.
    void post(std::unique_ptr<Connection> c) {
        {
            std::lock_guard lock(mutex_);
            inbox_.push_back(std::move(c));
        }
        readiness_.wake();
    }

    // Accepts on fd from now on (-1: no longer); returns once the loop has taken the change,
    // so that after a stop no connection is accepted any more.
    void listen(net::Socket fd) {
        std::unique_lock lock(mutex_);
        want_listen_ = fd;
        const auto asked = ++asked_;
        readiness_.wake();
        taken_.wait(lock, [&] { return applied_ >= asked || stop_; });
    }

    // The loop before this one is busy: take new connections too. From that loop's thread.
    void join() {
        if (joined_.load(std::memory_order_relaxed)) return;
        if (!join_asked_.exchange(true, std::memory_order_acq_rel)) readiness_.wake();
    }

    bool busy() const { return holding_.load(std::memory_order_relaxed) >= BUSY_AT; }

private:
    void run() {
        on_event_loop = true;
        std::vector<std::unique_ptr<Connection>> taken;
        for (;;) {
            auto events = readiness_.wait(wait_time());
            if (!events) return;
            for (const Readiness::Event& event : *events) {
                if (std::holds_alternative<Readiness::Acceptable>(event)) {
                    accept_one();
                } else if (const auto* ready = std::get_if<Readiness::Ready>(&event)) {
                    auto it = owned_.find(ready->fd);
                    if (it != owned_.end()) drive(*it->second.connection);
                }
            }
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
                taken.swap(inbox_);
                if (applied_ != asked_) {
                    listen_fd_ = want_listen_;
                    set_listening();
                    applied_ = asked_;
                    taken_.notify_all();
                }
            }
            for (auto& c : taken) arrive(std::move(c));
            taken.clear();
            if (paused_until_ && Clock::now() >= *paused_until_) {
                paused_until_.reset();
                set_listening();
            }
            share_load();
            if (next_check_ && Clock::now() >= *next_check_) check_deadlines();
        }
    }

    // How long the next wait may be: until a deadline is due or accepting resumes.
    std::optional<std::chrono::milliseconds> wait_time() const {
        std::optional<Clock::time_point> until = next_check_;
        if (paused_until_) until = until ? std::min(*until, *paused_until_) : *paused_until_;
        if (!until) return std::nullopt;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        return std::chrono::milliseconds(std::clamp<long long>(left, 0, 60000));
    }

    // Waits for connections on the listening socket, unless there is none, accepting waits or
    // the loops before this one serve them.
    void set_listening() {
        const net::Socket fd =
            listen_fd_ != net::NO_SOCKET && !paused_until_ && joined_.load(std::memory_order_relaxed)
                ? listen_fd_
                : net::NO_SOCKET;
        if (readiness_.listening() != fd) readiness_.listen(fd);
    }

    // Tells the others how much this loop holds, asks the next loop for help while this one is
    // busy, and stops taking connections once the loop before no longer needs the help.
    void share_load() {
        const std::size_t holding = owned_.size() + away_;
        holding_.store(holding, std::memory_order_relaxed);
        if (next_ && holding >= BUSY_AT) next_->join();
        if (!before_) return;
        const bool joined = joined_.load(std::memory_order_relaxed);
        if (join_asked_.exchange(false, std::memory_order_acq_rel)) {
            if (!joined) {
                joined_.store(true, std::memory_order_relaxed);
                set_listening();
            }
        } else if (joined && holding == 0 && !before_->busy()) {
            joined_.store(false, std::memory_order_relaxed);
            set_listening();
        }
    }

    void accept_one() {
        auto taken = accept_connection(listen_fd_);
        if (auto* refused = std::get_if<NotAccepted>(&taken)) {
            if (refused->exhausted) {
                // Out of descriptors or memory: let running connections finish first.
                if (shared_.ctx.verbose)
                    report("Cannot accept a connection: " + net::error_text(refused->error));
                paused_until_ = Clock::now() + 50ms;
                set_listening();
            }
            return;
        }
        auto& accepted = std::get<Accepted>(taken);
        std::unique_ptr<Connection> c;
        try {
            c = std::make_unique<Connection>(std::move(accepted.fd), std::move(accepted.peer), shared_.rules);
        } catch (const std::exception& e) {
            if (shared_.ctx.verbose) report(std::string("Cannot take a connection: ") + e.what());
            return;
        }
        pool_.opened();
        if (!c->start(shared_.ssl.get())) {
            pool_.closed(0);
            return;
        }
        Connection& kept = own(std::move(c));
        drive(kept);
    }

    // Back from a worker: the answer goes out.
    void arrive(std::unique_ptr<Connection> c) {
        --away_;
        Connection& kept = own(std::move(c));
        if (!kept.answer()) {
            finish(kept);
            return;
        }
        drive(kept);
    }

    Connection& own(std::unique_ptr<Connection> c) {
        Connection& kept = *c;
        owned_.emplace(kept.fd(), Owned{std::move(c), std::nullopt});
        return kept;
    }

    // Advances the connection as far as its socket allows, and does what it asks for.
    void drive(Connection& c) {
        for (;;) {
            const Connection::Step step = c.step();
            if (const auto* wait = std::get_if<Connection::Wait>(&step)) {
                watch(c, wait->want);
                schedule(c);
                return;
            }
            if (std::holds_alternative<Connection::Close>(step)) {
                finish(c);
                return;
            }
            // The request is read: served here when that waits for nothing, by a worker otherwise.
            if (shared_.quick && shared_.quick(c.request())) {
                c.serve(shared_.serve, shared_.ctx);
                if (!c.answer()) {
                    finish(c);
                    return;
                }
                continue;
            }
            hand_over(c);
            return;
        }
    }

    void hand_over(Connection& c) {
        unwatch(c);
        auto it = owned_.find(c.fd());
        std::unique_ptr<Connection> job = std::move(it->second.connection);
        owned_.erase(it);
        ++away_;
        pool_.submit(Job{this, std::move(job)});
    }

    void watch(Connection& c, Readiness::Want want) {
        auto& watched = owned_.at(c.fd()).watched;
        if (watched == want) return;
        if (!readiness_.watch(c.fd(), want, watched.has_value())) {
            // Cannot wait for it (out of memory): it ends at the next look.
            c.end_now();
            return;
        }
        watched = want;
    }

    void unwatch(Connection& c) {
        auto& watched = owned_.at(c.fd()).watched;
        if (watched) readiness_.unwatch(c.fd());
        watched.reset();
    }

    // Looks again no later than when the connection runs out of time.
    void schedule(const Connection& c) {
        const Deadline until = c.until();
        const Clock::time_point when =
            std::holds_alternative<EndNow>(until) ? Clock::now() : std::get<Clock::time_point>(until);
        if (!next_check_ || when < *next_check_) next_check_ = when;
    }

    void finish(Connection& c) {
        unwatch(c);
        const std::size_t size = c.size();
        owned_.erase(c.fd());
        ERR_clear_error();
        pool_.closed(size);
    }

    // Ends the connections that ran out of time, and finds when to look again.
    void check_deadlines() {
        const auto now = Clock::now();
        next_check_.reset();
        std::vector<Connection*> expired;
        for (auto& [fd, owned] : owned_) {
            const Deadline until = owned.connection->until();
            const auto* when = std::get_if<Clock::time_point>(&until);
            if (!when || *when <= now) {
                expired.push_back(owned.connection.get());
            } else if (!next_check_ || *when < *next_check_) {
                next_check_ = *when;
            }
        }
        for (Connection* c : expired) {
            const Connection::Step step = c->expire();
            if (std::holds_alternative<Connection::Close>(step)) finish(*c);
        }
    }

    struct Owned {
        std::unique_ptr<Connection> connection;
        std::optional<Readiness::Want> watched;  // what the loop waits for; nothing: not registered
    };

    Server::Shared& shared_;
    Pool& pool_;
    const Loop* const before_;
    Loop* next_ = nullptr;
    std::atomic<bool> joined_;              // takes new connections; changed on the loop's thread only
    std::atomic<bool> join_asked_{false};   // the loop before asked for help
    std::atomic<std::size_t> holding_{0};   // connections owned or with a worker, for the loop after
    Readiness readiness_;
    std::mutex mutex_;
    std::condition_variable taken_;
    std::vector<std::unique_ptr<Connection>> inbox_;
    bool stop_ = false;
    net::Socket want_listen_ = net::NO_SOCKET;  // what listen() last asked for
    std::uint64_t asked_ = 0, applied_ = 0;
    // The loop thread's own.
    net::Socket listen_fd_ = net::NO_SOCKET;
    std::optional<Clock::time_point> paused_until_;  // accepting waits until then
    std::unordered_map<net::Socket, Owned> owned_;   // by socket
    std::size_t away_ = 0;                           // connections of this loop with a worker
    std::optional<Clock::time_point> next_check_;    // nothing: no connection to time
    std::thread thread_;
};

Pool::Pool(Server::Shared& shared, int loops, int workers) : shared_(shared) {
    try {
        for (int i = 0; i < loops; ++i)
            loops_.push_back(std::make_unique<Loop>(shared, *this, loops_.empty() ? nullptr : loops_.back().get()));
        for (auto& loop : loops_) loop->start();
        for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

Pool::~Pool() { shutdown(); }

void Pool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wanted_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
    // Workers hand their last connections back to the loops, which end them all.
    jobs_.clear();
    for (auto& loop : loops_) loop->stop();
    loops_.clear();
}

void Pool::listen(net::Socket fd) {
    for (auto& loop : loops_) loop->listen(fd);
}

void Pool::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wanted_.notify_one();
}

void Pool::closed(std::size_t size) {
    if (size) since_trim_ += size;
    if (--open_ == 0 && since_trim_ >= TRIM_AFTER) {
        since_trim_ = 0;
        give_memory_back();
    }
}

void Pool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wanted_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job.connection->serve(shared_.serve, shared_.ctx);
        job.loop->post(std::move(job.connection));
    }
}

}  // namespace

Server::Shared::~Shared() { pool.reset(); }

Server::Server(const std::string& host, std::uint16_t port, ServerStore* store, const std::filesystem::path& folder,
               bool verbose, ListenerOptions options)
    : shared_(std::make_shared<Shared>()) {
    net::start();
    // A bind failure is reported before any certificate work.
    listen_fd_ = listen_on(host, port, address_);

    Shared& s = *shared_;
    const Identity id = ensure_certificate(folder);
    s.ctx.store = store;
    s.ctx.verbose = verbose;
    s.ctx.fingerprint = id.fingerprint;
    std::weak_ptr<Shared> weak = shared_;
    s.ctx.request_stop = [weak] {
        if (auto p = weak.lock()) p->stop();
    };
    s.serve = std::move(options.serve);
    s.quick = std::move(options.quick);
    if (!s.serve) {
        s.serve = [](ServerContext& ctx, const http::Request& req, const std::string& peer) {
            return Handler(ctx).handle(req, peer);
        };
        if (!s.quick) s.quick = Handler::answers_without_store;
    }
    s.ssl = server_context(id);
    s.rules = ConnectionRules{options.timeout, options.min_rate, LINGER_TIME, verbose};
    int loops = options.loops;
    if (loops <= 0) loops = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    s.pool = std::make_unique<Pool>(s, loops, std::max(options.workers, 1));
}

Server::~Server() {
    close();
    shared_->pool.reset();
}

ServerContext& Server::context() { return shared_->ctx; }
const std::string& Server::fingerprint() const { return shared_->ctx.fingerprint; }
SSL_CTX* Server::tls_context() const { return shared_->ssl.get(); }

void Server::request_stop() { shared_->stop(); }

void Server::close() {
    if (listen_fd_) {
        if (shared_->pool) shared_->pool->listen(net::NO_SOCKET);
        listen_fd_.reset();
    }
}

void Server::serve_forever() {
    Shared& s = *shared_;
    {
        std::lock_guard lock(s.mutex);
        if (s.stop_requested || !listen_fd_) return;
        s.running = true;
        s.loop_thread = std::this_thread::get_id();
    }
    // The event loops accept; this thread only waits for the stop.
    s.pool->listen(listen_fd_.get());
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.stop_requested; });
    }
    s.pool->listen(net::NO_SOCKET);
    {
        std::lock_guard lock(s.mutex);
        s.running = false;
        s.loop_thread = {};
    }
    s.changed.notify_all();
}

}  // namespace qb::server
