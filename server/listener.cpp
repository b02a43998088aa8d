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

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace qb::server {

using namespace std::chrono_literals;

struct Server::Shared {
    SSL_CTX* ssl = nullptr;
    ServerContext ctx;
    Serve serve;
    std::chrono::milliseconds timeout{};
    int wake[2] = {-1, -1};  // the accept loop's wake-up pipe

    std::mutex mutex;
    std::condition_variable ended;
    bool stop_requested = false;
    bool running = false;
    std::thread::id loop_thread;

    ~Shared() {
        if (ssl) SSL_CTX_free(ssl);
        for (int fd : wake) {
            if (fd >= 0) ::close(fd);
        }
    }

    void stop() {
        std::unique_lock lock(mutex);
        stop_requested = true;
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
        if (std::this_thread::get_id() == loop_thread) return;
        ended.wait(lock, [&] { return !running; });
    }
};

namespace {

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

// The status of a whole answer, read from its status line ("HTTP/1.0 200 OK").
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

bool write_all(SSL* ssl, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t n = 0;
        ERR_clear_error();
        int rc = SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &n);
        if (rc != 1) {
            tls::examine(ssl, rc);
            return false;
        }
        done += n;
    }
    return true;
}

// Takes in and drops what the client still sends, for a short while, so that closing
// does not reset the connection under an answer the client has not read yet.
void linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + LINGER_TIME;
    char buf[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return;
    }
}

struct Connection {
    int fd;
    SSL* ssl = nullptr;
    ~Connection() {
        if (ssl) SSL_free(ssl);
        ::close(fd);
        ERR_clear_error();  // the thread's error queue dies with it, but keep it clean
    }
};

void serve_connection(const std::shared_ptr<Server::Shared>& shared, int fd, const std::string& peer) {
    Connection c{fd};
    const bool verbose = shared->ctx.verbose;
    // The time-out comes first: a silent client must not hold the handshake forever.
    tls::set_socket_timeouts(fd, shared->timeout);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    ERR_clear_error();
    c.ssl = SSL_new(shared->ssl);
    if (!c.ssl || SSL_set_fd(c.ssl, fd) != 1) return;
    int rc = SSL_accept(c.ssl);
    if (rc != 1) {
        tls::examine(c.ssl, rc);  // a failed handshake is silent
        return;
    }

    http::RequestParser parser(MAX_BODY);
    char buf[16384];
    bool received = false;
    while (parser.state() == http::RequestParser::State::NeedMore) {
        std::size_t n = 0;
        ERR_clear_error();
        rc = SSL_read_ex(c.ssl, buf, sizeof buf, &n);
        if (rc != 1) {
            tls::Outcome o = tls::examine(c.ssl, rc);
            if (verbose && o.timed_out) report(peer + " - timed out waiting for the request");
            else if (verbose && received) report(peer + " - connection ended inside the request (" + o.text + ")");
            return;
        }
        received = true;
        parser.feed(std::string_view(buf, n));
    }

    http::Response response;
    const std::string request_line = printable(parser.request_line());
    if (parser.state() == http::RequestParser::State::Error) {
        if (verbose) report(peer + " - cannot read the request: " + parser.error_reason());
        response.bytes = own_answer(parser.error_status());
    } else {
        try {
            response = shared->serve(shared->ctx, parser.request(), peer);
        } catch (const std::exception& e) {
            report("Request from " + peer + " failed (" + request_line + "): " + e.what());
            return;
        } catch (...) {
            report("Request from " + peer + " failed (" + request_line + "): unknown error");
            return;
        }
    }

    bool sent = write_all(c.ssl, response.bytes);
    if (sent) {
        if (verbose)
            report(peer + " - [" + log_time() + "] \"" + request_line + "\" " + std::to_string(status_of(response.bytes)));
        ERR_clear_error();
        SSL_shutdown(c.ssl);
        ERR_clear_error();
    }
    // Also after a failed write: the handler decided, and a client that went away must not
    // keep a stop it asked for from happening.
    if (response.after_send) {
        try {
            response.after_send();
        } catch (const std::exception& e) {
            report("Request from " + peer + " failed after its answer: " + e.what());
        }
    }
    if (sent && parser.left_unread()) linger(fd);
}

void connection_thread(std::shared_ptr<Server::Shared> shared, int fd, std::string peer) {
    try {
        serve_connection(shared, fd, peer);
    } catch (const std::exception& e) {
        report("Connection from " + peer + " failed: " + e.what());
    } catch (...) {
        report("Connection from " + peer + " failed");
    }
}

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
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail_system(errno, "cannot make a socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
        if (!s.serve) {
            s.serve = [](ServerContext& ctx, const http::Request& req, const std::string& peer) {
                return Handler(ctx).handle(req, peer);
            };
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
    } catch (...) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw;
    }
}

Server::~Server() { close(); }

ServerContext& Server::context() { return shared_->ctx; }
const std::string& Server::fingerprint() const { return shared_->ctx.fingerprint; }
SSL_CTX* Server::tls_context() const { return shared_->ssl; }

void Server::request_stop() { shared_->stop(); }

void Server::close() {
    if (listen_fd_ >= 0) {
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
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents & (POLLERR | POLLNVAL)) break;
            continue;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory: let running connections finish first.
                if (s.ctx.verbose) report("Cannot accept a connection: " + std::system_category().message(err));
                std::this_thread::sleep_for(50ms);
            }
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        try {
            std::thread(connection_thread, shared_, fd, std::string(text)).detach();
        } catch (const std::system_error& e) {
            ::close(fd);
            if (s.ctx.verbose) report(std::string("Cannot start a connection thread: ") + e.what());
        }
    }
    {
        std::lock_guard lock(s.mutex);
        s.running = false;
        s.loop_thread = {};
    }
    s.ended.notify_all();
}

}  // namespace qb::server
