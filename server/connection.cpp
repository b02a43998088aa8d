#include "connection.h"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "handler.h"
#include "printable.h"
#include "protocol.h"
#include "sockets.h"
#include "tls.h"

namespace qb::server {

namespace {

// How much of a long answer is produced at a time: enough to keep the connection busy,
// little enough that many downloads at once cost little.
constexpr std::size_t PIECE = 128 * 1024;
// Text from the client as it may appear in the log: ASCII, cut to a length.
constexpr PrintableRules REQUEST_LINE{"?", true, 300};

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

}  // namespace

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

Connection::Connection(UniqueFd fd, std::string peer, const ConnectionRules& rules)
    : fd_(std::move(fd)),
      peer_(std::move(peer)),
      rules_(rules),
      parser_(MAX_BODY, body_limit),  // small bodies stay small while read
      progress_(SteadyClock::now()) {
    // A silent or trickling client must not hold the connection beyond this.
    deadline_ = progress_ + rules_.timeout;
}

bool Connection::start(SSL_CTX* context) {
    ERR_clear_error();
    ssl_.reset(SSL_new(context));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

Connection::Step Connection::step() {
    for (;;) {
        Phased next;
        switch (phase_) {
            case Phase::Handshake: next = handshake(); break;
            case Phase::Head: next = head(); break;
            case Phase::Body: next = body(); break;
            case Phase::Serving: return Serve{};
            case Phase::Answer: next = write_answer(); break;
            case Phase::Drain: next = drain(); break;
        }
        if (next) return *next;
    }
}

Connection::Phased Connection::handshake() {
    ERR_clear_error();
    int rc = SSL_accept(ssl_.get());
    note_progress();
    if (rc == 1) {
        phase_ = Phase::Head;
        // The whole head must arrive within the time-out: a client that trickles it byte by
        // byte is cut off all the same.
        deadline_ = SteadyClock::now() + rules_.timeout;
        return std::nullopt;
    }
    if (auto wait = wait_for(rc)) return wait;
    tls::examine(ssl_.get(), rc);  // a failed handshake is silent
    return Close{};
}

Connection::Phased Connection::head() {
    for (;;) {
        if (auto stop = read_request()) return stop;
        if (parser_.state() != http::RequestParser::State::NeedMore) return request_read();
        if (!parser_.request_line().empty()) {
            // The head is in; the body gets time by its size.
            phase_ = Phase::Body;
            auto length = parser_.request().header("Content-Length").value_or("0");
            std::size_t size = std::strtoull(length.c_str(), nullptr, 10);
            size_ += size;
            deadline_ = SteadyClock::now() + allowance(size);
            return std::nullopt;
        }
    }
}

Connection::Phased Connection::body() {
    for (;;) {
        if (auto stop = read_request()) return stop;
        if (parser_.state() != http::RequestParser::State::NeedMore) return request_read();
    }
}

Connection::Phased Connection::read_request() {
    char buf[16384];
    std::size_t n = 0;
    ERR_clear_error();
    int rc = SSL_read_ex(ssl_.get(), buf, sizeof buf, &n);
    note_progress();
    if (rc != 1) {
        if (auto wait = wait_for(rc)) return wait;
        tls::Outcome o = tls::examine(ssl_.get(), rc);
        if (rules_.verbose && received_) report(peer_ + " - connection ended inside the request (" + o.text + ")");
        return Close{};
    }
    received_ = true;
    parser_.feed(std::string_view(buf, n));
    return std::nullopt;
}

Connection::Phased Connection::request_read() {
    request_line_ = printable(parser_.request_line(), REQUEST_LINE);
    phase_ = Phase::Serving;
    if (parser_.state() == http::RequestParser::State::Error) {
        if (rules_.verbose) report(peer_ + " - cannot read the request: " + parser_.error_reason());
        response_.bytes = own_answer(parser_.error_status());
        own_ = true;
        answer();
        return std::nullopt;
    }
    return Serve{};
}

void Connection::serve(const server::Serve& serve, ServerContext& ctx) {
    try {
        response_ = serve(ctx, parser_.request(), peer_);
    } catch (const std::exception& e) {
        report("Request from " + peer_ + " failed (" + request_line_ + "): " + e.what());
        failed_ = true;
    } catch (...) {
        report("Request from " + peer_ + " failed (" + request_line_ + "): unknown error");
        failed_ = true;
    }
    // The request is done with; its body can be large.
    parser_.request() = http::Request{};
    ERR_clear_error();
}

bool Connection::answer() {
    if (failed_) return false;
    phase_ = Phase::Answer;
    status_ = status_of(response_.bytes);
    out_ = std::move(response_.bytes);
    out_at_ = 0;
    const std::size_t total = out_.size() + (response_.rest ? response_.rest->left() : 0);
    size_ += total;
    progress_ = SteadyClock::now();
    deadline_ = progress_ + allowance(total);
    return true;
}

Connection::Phased Connection::write_answer() {
    for (;;) {
        if (out_at_ == out_.size()) {
            out_.clear();
            out_at_ = 0;
            http::BodySource* rest = response_.rest.get();
            if (rest && rest->left() > 0) {
                try {
                    rest->next(out_, PIECE);
                } catch (const std::exception& e) {
                    report("Request from " + peer_ + " failed (" + request_line_ + "): " + e.what());
                    return end_answer(false);
                }
                continue;
            }
            return end_answer(true);
        }
        std::size_t n = 0;
        ERR_clear_error();
        int rc = SSL_write_ex(ssl_.get(), out_.data() + out_at_, out_.size() - out_at_, &n);
        note_progress();
        if (rc == 1) {
            out_at_ += n;
            continue;
        }
        if (auto wait = wait_for(rc)) return wait;
        tls::examine(ssl_.get(), rc);  // the client went away: no report
        return end_answer(false);
    }
}

Connection::Phased Connection::end_answer(bool sent) {
    if (sent) {
        if (rules_.verbose)
            report(peer_ + " - [" + log_time() + "] \"" + request_line_ + "\" " + std::to_string(status_));
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    // Also after a failed write: the handler decided, and a client that went away must not
    // keep a stop it asked for from happening.
    if (response_.after_send) {
        try {
            response_.after_send();
        } catch (const std::exception& e) {
            report("Request from " + peer_ + " failed after its answer: " + e.what());
        }
    }
    response_ = http::Response{};
    out_ = std::string();
    // Unread bytes at the close would make the system reset the connection, which can
    // destroy the answer before the client has read it: take them in and drop them for a
    // short while first. An unreadable request may have left any amount unread.
    if (sent && (parser_.left_unread() || own_)) {
        shut_write(fd_.get());
        phase_ = Phase::Drain;
        deadline_ = SteadyClock::now() + rules_.linger;
        return std::nullopt;
    }
    return Close{};
}

Connection::Phased Connection::drain() {
    for (;;) {
        switch (drain_socket(fd_.get())) {
            case Drained::Some: continue;
            case Drained::Wait: return Wait{Readiness::Want::Read};
            case Drained::Over: return Close{};
        }
    }
}

Connection::Phased Connection::wait_for(int rc) {
    int saved = errno;
    int err = SSL_get_error(ssl_.get(), rc);
    errno = saved;
    if (err == SSL_ERROR_WANT_READ) return Wait{Readiness::Want::Read};
    if (err == SSL_ERROR_WANT_WRITE) return Wait{Readiness::Want::Write};
    return std::nullopt;
}

void Connection::note_progress() {
    std::uint64_t moved = BIO_number_read(SSL_get_rbio(ssl_.get())) + BIO_number_written(SSL_get_wbio(ssl_.get()));
    if (moved != moved_) {
        moved_ = moved;
        progress_ = SteadyClock::now();
    }
}

SteadyClock::duration Connection::allowance(std::size_t size) const {
    const std::size_t rate = std::max<std::size_t>(rules_.min_rate, 1);
    return rules_.timeout + std::chrono::milliseconds(size / rate * 1000 + size % rate * 1000 / rate);
}

Deadline Connection::until() const {
    if (std::holds_alternative<EndNow>(deadline_)) return EndNow{};
    const auto end = std::get<SteadyClock::time_point>(deadline_);
    // Draining has only its linger time; every other step also ends without progress.
    if (phase_ == Phase::Drain) return end;
    return std::min(end, progress_ + rules_.timeout);
}

Connection::Step Connection::expire() {
    switch (phase_) {
        case Phase::Head:
        case Phase::Body:
            if (rules_.verbose) report(peer_ + " - timed out waiting for the request");
            return Close{};
        case Phase::Answer:
            if (rules_.verbose) report(peer_ + " - timed out sending the answer");
            return end_answer(false).value_or(Close{});
        default: return Close{};
    }
}

}  // namespace qb::server
