#include "listener.h"

#include "handler.h"
#include "identity.h"
#include "protocol.h"
#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace qb::server {

using namespace std::chrono_literals;

namespace {
class Pool;
// Set on the event loops' threads: a stop asked for there must not wait for the loops.
thread_local bool on_event_loop = false;
}  // namespace

struct Server::Shared {
    SSL_CTX* ssl = nullptr;
    ServerContext ctx;
    Serve serve;
    std::function<bool(const http::Request&)> quick;
    std::chrono::milliseconds timeout{};
    std::size_t min_rate = MIN_TRANSFER_RATE;
    int wake[2] = {-1, -1};  // the accept loop's wake-up pipe
    std::unique_ptr<Pool> pool;

    std::mutex mutex;
    std::condition_variable ended;
    bool stop_requested = false;
    bool running = false;
    std::thread::id loop_thread;

    ~Shared();

    void stop() {
        std::unique_lock lock(mutex);
        stop_requested = true;
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
        // The accept loop waits for the event loops before it ends, so they must not wait for it.
        if (std::this_thread::get_id() == loop_thread || on_event_loop) return;
        ended.wait(lock, [&] { return !running; });
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// One line on standard error, written in one piece so that lines of concurrent
// connections do not mix.
void report(std::string line) {
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Text from the client as it may appear in the log: one line, no terminal controls.
std::string printable(std::string_view text, std::size_t limit = 300) {
    std::string out;
    for (char ch : text.substr(0, limit)) {
        unsigned char c = static_cast<unsigned char>(ch);
        out += (c < 0x20 || c >= 0x7f) ? '?' : ch;
    }
    if (text.size() > limit) out += "…";
    return out;
}

std::string log_time() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The status of an answer, read from its status line ("HTTP/1.0 200 OK").
int status_of(const std::string& bytes) {
    if (bytes.size() < 12) return 0;
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        char c = bytes[i];
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

// The listener's own answer to a request it cannot serve.
std::string own_answer(int status) {
    std::string body(http::reason_phrase(status));
    body += '\n';
    return http::write_response(status,
                                {{"Server", "QuillboxServer/" + std::string(VERSION)},
                                 {"Date", http::http_date(std::chrono::system_clock::now())},
                                 {"Content-Type", "text/plain; charset=utf-8"},
                                 {"Connection", "close"}},
                                body);
}

// How much of a long answer is produced at a time: enough to keep the connection busy,
// little enough that many downloads at once cost little.
constexpr std::size_t PIECE = 128 * 1024;
// After this many bytes of bodies and answers, the heap is trimmed when the server falls idle.
constexpr std::size_t TRIM_AFTER = 8u << 20;

// Gives the pages of freed memory back to the system: after a burst of large syncs the
// allocator would otherwise keep them for good.
void give_memory_back() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

class Loop;

struct Connection {
    enum class Phase { Handshake, Request, Serving, Sending, Draining };

    int fd;
    std::string peer;
    Loop* loop = nullptr;
    SSL* ssl = nullptr;
    Phase phase = Phase::Handshake;
    http::RequestParser parser{MAX_BODY, body_limit};  // small bodies stay small while read
    bool received = false;     // a byte of the request has arrived
    bool in_body = false;
    Clock::time_point deadline;   // the end of the present step as a whole
    Clock::time_point progress;   // when a byte last moved
    std::uint64_t moved = 0;      // bytes through the socket so far
    std::uint32_t events = 0;     // what the loop waits for (0: not registered)

    // Set by the worker.
    http::Response response;
    bool failed = false;          // the handler failed: no answer
    bool own = false;             // the listener's own answer to an unreadable request
    std::string request_line;
    int status = 0;
    std::string out;              // the piece being written
    std::size_t out_at = 0;
    std::size_t size = 0;         // bytes of the request body and the answer, for trimming

    Connection(int f, std::string p) : fd(f), peer(std::move(p)) {}
    ~Connection() {
        if (ssl) SSL_free(ssl);
        ::close(fd);
    }
};

// Runs the handler on the connection's request and keeps its answer (or its failure) there.
void run_handler(Server::Shared& shared, Connection* c);

// Runs handlers on a fixed set of threads and owns the event loops.
class Pool {
public:
    Pool(Server::Shared& shared, int loops, int workers);
    ~Pool();
    // Makes the event loops accept connections on fd, or stop accepting (fd -1). Returns
    // once every loop has taken the change; never from a loop's own thread.
    void listen(int fd);
    // A whole request, to be served by a worker.
    void submit(Connection* c);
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
    std::deque<Connection*> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::atomic<long> open_{0};
    std::atomic<std::size_t> since_trim_{0};
};

// One event loop: the connections it owns, and a thread that drives them as their sockets
// become ready, or ends them when they run out of time.
class Loop {
public:
    Loop(Server::Shared& shared, Pool& pool) : shared_(shared), pool_(pool) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) throw std::system_error(errno, std::system_category(), "cannot make an event loop");
        ev_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ev_ < 0) {
            int err = errno;
            ::close(ep_);
            throw std::system_error(err, std::system_category(), "cannot make an event loop");
        }
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = nullptr;  // the wake-up
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, ev_, &e);
        thread_ = std::thread([this] { run(); });
    }
    ~Loop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        taken_.notify_all();
        wake();
        thread_.join();
        for (Connection* c : owned_) delete c;
        for (Connection* c : inbox_) delete c;
        ::close(ev_);
        ::close(ep_);
    }

    // Hands a connection whose handler has run back to this loop.
    void post(Connection* c) {
        {
            std::lock_guard lock(mutex_);
            inbox_.push_back(c);
        }
        wake();
    }

    // Accepts on fd from now on (-1: no longer); returns once the loop has taken the change,
    // so that after a stop no connection is accepted any more.
    void listen(int fd) {
        std::unique_lock lock(mutex_);
        want_listen_ = fd;
        const auto asked = ++asked_;
        wake();
        taken_.wait(lock, [&] { return applied_ >= asked || stop_; });
    }

private:
    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(ev_, &one, sizeof one);
    }

    void run() {
        on_event_loop = true;
        std::vector<epoll_event> events(64);
        std::vector<Connection*> taken;
        for (;;) {
            int wait_ms = -1;
            if (!owned_.empty() || paused_) {
                auto until = paused_ ? std::min(next_check_, resume_) : next_check_;
                auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
                wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
            }
            int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), wait_ms);
            if (n < 0 && errno != EINTR) return;
            for (int i = 0; i < n; ++i) {
                void* tag = events[i].data.ptr;
                if (tag == &listening_) {
                    accept_one();
                } else if (!tag) {
                    std::uint64_t count;
                    [[maybe_unused]] ssize_t r = ::read(ev_, &count, sizeof count);
                } else {
                    drive(static_cast<Connection*>(tag));
                }
            }
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
                taken.swap(inbox_);
                if (applied_ != asked_) {
                    set_listening(want_listen_);
                    applied_ = asked_;
                    taken_.notify_all();
                }
            }
            for (Connection* c : taken) arrive(c);
            taken.clear();
            if (paused_ && Clock::now() >= resume_) {
                paused_ = false;
                set_listening(listen_fd_);
            }
            if (Clock::now() >= next_check_) check_deadlines();
        }
    }

    // Starts or stops waiting for connections on fd (-1: on none).
    void set_listening(int fd) {
        if (listening_ && (fd != listen_fd_ || paused_)) {
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, listen_fd_, nullptr);
            listening_ = false;
        }
        listen_fd_ = fd;
        if (fd < 0 || listening_ || paused_) return;
        epoll_event e{};
        // Only one of the loops is woken for a new connection.
        e.events = EPOLLIN | EPOLLEXCLUSIVE;
        e.data.ptr = &listening_;
        listening_ = ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) == 0;
    }

    // Takes one connection waiting to be accepted: the socket stays ready while more wait,
    // and trying for another would mostly cost a call that finds none.
    void accept_one() {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory: let running connections finish first.
                if (shared_.ctx.verbose)
                    report("Cannot accept a connection: " + std::system_category().message(err));
                paused_ = true;
                resume_ = Clock::now() + 50ms;
                set_listening(listen_fd_);
            }
            return;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        Connection* c = nullptr;
        try {
            c = new Connection(fd, text);
        } catch (const std::exception& e) {
            ::close(fd);
            if (shared_.ctx.verbose) report(std::string("Cannot take a connection: ") + e.what());
            return;
        }
        pool_.opened();
        arrive(c);
    }

    void arrive(Connection* c) {
        owned_.insert(c);
        const auto now = Clock::now();
        c->progress = now;
        if (c->phase == Connection::Phase::Handshake) {
            c->loop = this;
            ERR_clear_error();
            c->ssl = SSL_new(shared_.ssl);
            if (!c->ssl || SSL_set_fd(c->ssl, c->fd) != 1) {
                ERR_clear_error();
                finish(c);
                return;
            }
            // A silent or trickling client must not hold the connection beyond this.
            set_deadline(c, now + shared_.timeout);
            drive(c);
        } else {
            send_answer(c);
        }
    }

    // Back from the handler: the answer goes out.
    void send_answer(Connection* c) {
        if (c->failed) {
            finish(c);
            return;
        }
        c->phase = Connection::Phase::Sending;
        c->status = status_of(c->response.bytes);
        c->out = std::move(c->response.bytes);
        c->out_at = 0;
        std::size_t total = c->out.size() + (c->response.rest ? c->response.rest->left() : 0);
        c->size += total;
        c->progress = Clock::now();
        set_deadline(c, c->progress + allowance(total));
        drive(c);
    }

    // The time a transfer of size bytes may take as a whole.
    Clock::duration allowance(std::size_t size) const {
        const std::size_t rate = std::max<std::size_t>(shared_.min_rate, 1);
        return shared_.timeout + std::chrono::milliseconds(size / rate * 1000 + size % rate * 1000 / rate);
    }

    void set_deadline(Connection* c, Clock::time_point when) {
        c->deadline = when;
        // A byte has just moved, so the time-out without progress runs from about now.
        next_check_ = std::min({next_check_, when, Clock::now() + shared_.timeout});
    }

    // Notes whether the last TLS call moved bytes through the socket.
    void note_progress(Connection* c) {
        std::uint64_t moved = BIO_number_read(SSL_get_rbio(c->ssl)) + BIO_number_written(SSL_get_wbio(c->ssl));
        if (moved != c->moved) {
            c->moved = moved;
            c->progress = Clock::now();
        }
    }

    void watch(Connection* c, std::uint32_t events) {
        if (c->events == events) return;
        epoll_event e{};
        e.events = events;
        e.data.ptr = c;
        if (::epoll_ctl(ep_, c->events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, &e) != 0) {
            // Cannot wait for it (out of memory): it ends at the next look.
            set_deadline(c, Clock::time_point::min());
            return;
        }
        c->events = events;
    }

    void unwatch(Connection* c) {
        if (c->events) ::epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
        c->events = 0;
    }

    void finish(Connection* c) {
        unwatch(c);
        owned_.erase(c);
        std::size_t size = c->size;
        delete c;
        ERR_clear_error();
        pool_.closed(size);
    }

    // Waits for what a TLS call asked for; false when the connection failed instead.
    bool wait_for(Connection* c, int rc) {
        int saved = errno;
        int err = SSL_get_error(c->ssl, rc);
        errno = saved;
        if (err == SSL_ERROR_WANT_READ) {
            watch(c, EPOLLIN);
            return true;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            watch(c, EPOLLOUT);
            return true;
        }
        return false;
    }

    // Advances the connection as far as its socket allows.
    void drive(Connection* c) {
        const bool verbose = shared_.ctx.verbose;
        for (;;) {
            switch (c->phase) {
            case Connection::Phase::Handshake: {
                ERR_clear_error();
                int rc = SSL_accept(c->ssl);
                note_progress(c);
                if (rc == 1) {
                    c->phase = Connection::Phase::Request;
                    // The whole head must arrive within the time-out: a client that
                    // trickles it byte by byte is cut off all the same.
                    set_deadline(c, Clock::now() + shared_.timeout);
                    continue;
                }
                if (!wait_for(c, rc)) {
                    tls::examine(c->ssl, rc);  // a failed handshake is silent
                    finish(c);
                }
                return;
            }
            case Connection::Phase::Request: {
                char buf[16384];
                std::size_t n = 0;
                ERR_clear_error();
                int rc = SSL_read_ex(c->ssl, buf, sizeof buf, &n);
                note_progress(c);
                if (rc != 1) {
                    if (wait_for(c, rc)) return;
                    tls::Outcome o = tls::examine(c->ssl, rc);
                    if (verbose && c->received)
                        report(c->peer + " - connection ended inside the request (" + o.text + ")");
                    finish(c);
                    return;
                }
                c->received = true;
                auto state = c->parser.feed(std::string_view(buf, n));
                if (state == http::RequestParser::State::NeedMore) {
                    if (!c->in_body && !c->parser.request_line().empty()) {
                        // The head is in; the body gets time by its size.
                        c->in_body = true;
                        auto length = c->parser.request().header("Content-Length").value_or("0");
                        std::size_t size = std::strtoull(length.c_str(), nullptr, 10);
                        c->size += size;
                        set_deadline(c, Clock::now() + allowance(size));
                    }
                    continue;
                }
                hand_over(c);
                return;
            }
            case Connection::Phase::Sending: {
                if (c->out_at == c->out.size()) {
                    c->out.clear();
                    c->out_at = 0;
                    http::BodySource* rest = c->response.rest.get();
                    if (rest && rest->left() > 0) {
                        try {
                            rest->next(c->out, PIECE);
                        } catch (const std::exception& e) {
                            report("Request from " + c->peer + " failed (" + c->request_line + "): " + e.what());
                            end_answer(c, false);
                            return;
                        }
                        continue;
                    }
                    end_answer(c, true);
                    return;
                }
                std::size_t n = 0;
                ERR_clear_error();
                int rc = SSL_write_ex(c->ssl, c->out.data() + c->out_at, c->out.size() - c->out_at, &n);
                note_progress(c);
                if (rc == 1) {
                    c->out_at += n;
                    continue;
                }
                if (wait_for(c, rc)) return;
                tls::examine(c->ssl, rc);  // the client went away: no report
                end_answer(c, false);
                return;
            }
            case Connection::Phase::Draining: {
                char buf[16384];
                ssize_t got = ::recv(c->fd, buf, sizeof buf, 0);
                if (got > 0) continue;
                if (got < 0 && errno == EINTR) continue;
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    watch(c, EPOLLIN);
                    return;
                }
                finish(c);
                return;
            }
            case Connection::Phase::Serving:
                return;
            }
        }
    }

    // The request is read (or found unreadable): to a worker, or the listener's own answer.
    void hand_over(Connection* c) {
        c->request_line = printable(c->parser.request_line());
        if (c->parser.state() == http::RequestParser::State::Error) {
            if (shared_.ctx.verbose) report(c->peer + " - cannot read the request: " + c->parser.error_reason());
            c->response.bytes = own_answer(c->parser.error_status());
            c->own = true;
            c->phase = Connection::Phase::Serving;
            send_answer(c);
            return;
        }
        c->phase = Connection::Phase::Serving;
        if (shared_.quick && shared_.quick(c->parser.request())) {
            // Answered without waiting for anything: a hand-over would cost more than it.
            run_handler(shared_, c);
            send_answer(c);
            return;
        }
        unwatch(c);
        owned_.erase(c);
        pool_.submit(c);
    }

    // The answer is written (sent) or given up.
    void end_answer(Connection* c, bool sent) {
        if (sent) {
            if (shared_.ctx.verbose)
                report(c->peer + " - [" + log_time() + "] \"" + c->request_line + "\" " + std::to_string(c->status));
            ERR_clear_error();
            SSL_shutdown(c->ssl);
            ERR_clear_error();
        }
        // Also after a failed write: the handler decided, and a client that went away must
        // not keep a stop it asked for from happening.
        if (c->response.after_send) {
            try {
                c->response.after_send();
            } catch (const std::exception& e) {
                report("Request from " + c->peer + " failed after its answer: " + e.what());
            }
        }
        c->response = http::Response{};
        c->out = std::string();
        // Unread bytes at the close would make the system reset the connection, which can
        // destroy the answer before the client has read it: take them in and drop them for a
        // short while first. An unreadable request may have left any amount unread.
        if (sent && (c->parser.left_unread() || c->own)) {
            ::shutdown(c->fd, SHUT_WR);
            c->phase = Connection::Phase::Draining;
            set_deadline(c, Clock::now() + LINGER_TIME);
            drive(c);
            return;
        }
        finish(c);
    }

    // Ends the connections that ran out of time, and finds when to look again.
    void check_deadlines() {
        const auto now = Clock::now();
        next_check_ = Clock::time_point::max();
        std::vector<Connection*> expired;
        for (Connection* c : owned_) {
            auto until = c->deadline;
            if (c->phase != Connection::Phase::Draining) until = std::min(until, c->progress + shared_.timeout);
            if (until <= now) {
                expired.push_back(c);
            } else if (until < next_check_) {
                next_check_ = until;
            }
        }
        for (Connection* c : expired) {
            switch (c->phase) {
            case Connection::Phase::Request:
                if (shared_.ctx.verbose) report(c->peer + " - timed out waiting for the request");
                finish(c);
                break;
            case Connection::Phase::Sending:
                if (shared_.ctx.verbose) report(c->peer + " - timed out sending the answer");
                end_answer(c, false);
                break;
            default:
                finish(c);
                break;
            }
        }
    }

    Server::Shared& shared_;
    Pool& pool_;
    int ep_ = -1;
    int ev_ = -1;
    std::mutex mutex_;
    std::condition_variable taken_;
    std::vector<Connection*> inbox_;
    bool stop_ = false;
    int want_listen_ = -1;           // what listen() last asked for
    std::uint64_t asked_ = 0, applied_ = 0;
    // The loop thread's own.
    int listen_fd_ = -1;
    bool listening_ = false;         // the listening socket is in the epoll set
    bool paused_ = false;            // accepting waits until resume_
    Clock::time_point resume_;
    std::unordered_set<Connection*> owned_;
    Clock::time_point next_check_ = Clock::time_point::max();
    std::thread thread_;
};

Pool::Pool(Server::Shared& shared, int loops, int workers) : shared_(shared) {
    try {
        for (int i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>(shared, *this));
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
    for (Connection* c : jobs_) delete c;
    jobs_.clear();
    loops_.clear();
}

void Pool::listen(int fd) {
    for (auto& loop : loops_) loop->listen(fd);
}

void Pool::submit(Connection* c) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(c);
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
        Connection* c = nullptr;
        {
            std::unique_lock lock(mutex_);
            wanted_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            c = jobs_.front();
            jobs_.pop_front();
        }
        run_handler(shared_, c);
        c->loop->post(c);
    }
}

void run_handler(Server::Shared& shared, Connection* c) {
    try {
        c->response = shared.serve(shared.ctx, c->parser.request(), c->peer);
    } catch (const std::exception& e) {
        report("Request from " + c->peer + " failed (" + c->request_line + "): " + e.what());
        c->failed = true;
    } catch (...) {
        report("Request from " + c->peer + " failed (" + c->request_line + "): unknown error");
        c->failed = true;
    }
    // The request is done with; its body can be large.
    c->parser.request() = http::Request{};
    ERR_clear_error();
}

}  // namespace

Server::Shared::~Shared() {
    pool.reset();
    if (ssl) SSL_CTX_free(ssl);
    for (int fd : wake) {
        if (fd >= 0) ::close(fd);
    }
}

namespace {

[[noreturn]] void fail_system(int err, const std::string& what) {
    throw std::system_error(err, std::system_category(), what);
}

sockaddr_in resolve_ipv4(const std::string& host, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (host.empty()) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return sa;
    }
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) return sa;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || !list) {
        if (rc == EAI_SYSTEM) fail_system(errno, "cannot resolve " + host);
        throw std::system_error(EADDRNOTAVAIL, std::system_category(),
                                "cannot resolve " + host + ": " + ::gai_strerror(rc));
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    ::freeaddrinfo(list);
    return sa;
}

std::string openssl_reason() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    return r ? r : "unknown TLS error";
}

}  // namespace

Server::Server(const std::string& host, std::uint16_t port, ServerStore* store, const std::filesystem::path& folder,
               bool verbose, ListenerOptions options)
    : shared_(std::make_shared<Shared>()) {
    tls::ignore_sigpipe();

    sockaddr_in sa = resolve_ipv4(host, port);
    // Non-blocking: the event loops accept, and another loop may have taken the connection.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) fail_system(errno, "cannot make a socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Answers go out at once, not held back for acknowledgements. Accepted sockets inherit
    // this on Linux, which saves a call per connection.
    ::setsockopt(listen_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string where = host + ":" + std::to_string(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        ::close(listen_fd_);
        fail_system(err, "cannot listen on " + where);
    }
    if (::listen(listen_fd_, SOMAXCONN) != 0) {
        int err = errno;
        ::close(listen_fd_);
        fail_system(err, "cannot listen on " + where);
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
    address_ = {text, ntohs(bound.sin_port)};

    try {
        Identity id = ensure_certificate(folder);

        Shared& s = *shared_;
        s.ctx.store = store;
        s.ctx.verbose = verbose;
        s.ctx.fingerprint = id.fingerprint;
        std::weak_ptr<Shared> weak = shared_;
        s.ctx.request_stop = [weak] {
            if (auto p = weak.lock()) p->stop();
        };
        s.timeout = options.timeout;
        s.serve = std::move(options.serve);
        s.quick = std::move(options.quick);
        if (!s.serve) {
            s.serve = [](ServerContext& ctx, const http::Request& req, const std::string& peer) {
                return Handler(ctx).handle(req, peer);
            };
            if (!s.quick) s.quick = Handler::answers_without_store;
        }
        if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) fail_system(errno, "cannot make a pipe");

        ERR_clear_error();
        s.ssl = SSL_CTX_new(TLS_server_method());
        if (!s.ssl) throw IdentityError("cannot make the TLS context: " + openssl_reason());
        SSL_CTX_set_min_proto_version(s.ssl, TLS1_2_VERSION);
        // No client certificates, so no certificate store is needed (loading one costs
        // every handshake), and no client ever resumes a session: no tickets, no cache.
        SSL_CTX_set_verify(s.ssl, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_num_tickets(s.ssl, 0);
        SSL_CTX_set_options(s.ssl, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(s.ssl, SSL_SESS_CACHE_OFF);
        if (SSL_CTX_use_certificate_chain_file(s.ssl, id.cert.c_str()) != 1)
            throw IdentityError("cannot use " + id.cert.string() + ": " + openssl_reason());
        if (SSL_CTX_use_PrivateKey_file(s.ssl, id.key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw IdentityError("cannot use " + id.key.string() + ": " + openssl_reason());
        if (SSL_CTX_check_private_key(s.ssl) != 1)
            throw IdentityError(id.key.string() + " does not belong to " + id.cert.string());
        // Answers are written in pieces from a buffer that is refilled in place. The
        // certificate is self-signed and pinned: no chain is looked for at each handshake.
        SSL_CTX_set_mode(s.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                    SSL_MODE_NO_AUTO_CHAIN);
        // Whole records, and more, with one read from the socket instead of a header and a rest.
        SSL_CTX_set_read_ahead(s.ssl, 1);

        s.min_rate = options.min_rate;
#ifdef __GLIBC__
        // Request bodies and pieces of answers above this come straight from the system and
        // go straight back, instead of raising the heap's high-water mark for good.
        ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
        int loops = options.loops;
        if (loops <= 0) loops = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
        s.pool = std::make_unique<Pool>(s, loops, std::max(options.workers, 1));
    } catch (...) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw;
    }
}

Server::~Server() {
    close();
    shared_->pool.reset();
}

ServerContext& Server::context() { return shared_->ctx; }
const std::string& Server::fingerprint() const { return shared_->ctx.fingerprint; }
SSL_CTX* Server::tls_context() const { return shared_->ssl; }

void Server::request_stop() { shared_->stop(); }

void Server::close() {
    if (listen_fd_ >= 0) {
        if (shared_->pool) shared_->pool->listen(-1);
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

void Server::serve_forever() {
    Shared& s = *shared_;
    {
        std::lock_guard lock(s.mutex);
        if (s.stop_requested || listen_fd_ < 0) return;
        s.running = true;
        s.loop_thread = std::this_thread::get_id();
    }
    // The event loops accept; this thread only waits for the stop.
    s.pool->listen(listen_fd_);
    for (;;) {
        pollfd fd = {s.wake[0], POLLIN, 0};
        int n = ::poll(&fd, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    s.pool->listen(-1);
    {
        std::lock_guard lock(s.mutex);
        s.running = false;
        s.loop_thread = {};
    }
    s.ended.notify_all();
}

}  // namespace qb::server
