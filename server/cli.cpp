/*
 * Carries out one parsed sub-command on a server data folder: run serves until a signal or a stop
 * request, stop asks a server on the loopback address to end, pair prints a one-time code, devices
 * lists paired computers and revoke unpairs them. execute wraps carry_out and turns exceptions
 * into messages and an exit status. run_server writes the control file with port, token and pid
 * before serving and removes it after serve_forever returns. While the server runs, StopOnSignals
 * passes SIGTERM and SIGINT to Server::request_stop through a pipe and a watcher thread.
 */
#include "cli.h"

#include "announce.h"
#include "datafolder.h"
#include "identity.h"
#include "listener.h"
#include "printable.h"
#include "protocol.h"
#include "server_store.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace qb::server {
namespace fs = std::filesystem;

namespace {

// Every line goes out at once: a hosted server's output is a log read while it runs.
void say(const std::string& line) { std::cout << line << std::endl; }
void complain(const std::string& line) { std::cerr << line << std::endl; }

// Both codes count as a lack of permission; execute and run_server use this to pick their message.
bool permission_error(const std::system_error& e) {
    return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
}

}  // namespace

// The bound is checked after each digit, so a long text cannot overflow value: "65536" fails at
// its last digit, and "0065535" gives 65535 because leading zeros add nothing.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

namespace {

// --- stopping on SIGTERM and Ctrl+C ----------------------------------------------------

int signal_pipe_write = -1;  // read by the handler only

// Only write is called here, on a nonblocking pipe. errno is restored so the interrupted code sees
// its own value. A failed write on a full pipe is ignored, because the bytes already waiting will
// stop the server anyway.
extern "C" void on_stop_signal(int) {
    int saved = errno;
    char wake = 1;
    if (signal_pipe_write >= 0) {
        [[maybe_unused]] ssize_t n = ::write(signal_pipe_write, &wake, 1);
    }
    errno = saved;
}

// While it lives, SIGTERM and SIGINT end the accept loop in order. The handler only writes a
// byte to a pipe; a watcher thread turns it into the stop request, which waits for the loop
// to end and so cannot run inside the handler.
class StopOnSignals {
public:
    explicit StopOnSignals(Server& server) {
        // Off the main thread nothing is installed and installed_ stays false, so the destructor
        // does nothing.
        if (::getpid() != ::gettid()) return;  // handlers belong to the main thread's program
        if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
        ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);  // a flood of signals must never block the handler
        // The write end is published and the watcher started before sigaction, so any signal
        // caught after installation already has a pipe and a reader.
        signal_pipe_write = pipe_[1];
        watcher_ = std::thread([this, &server] {
            char byte = 0;
            for (;;) {
                ssize_t n = ::read(pipe_[0], &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                // A zero byte is the destructor's end marker, and end of file or a read error also
                // ends the watcher; each other byte calls request_stop once.
                if (n <= 0 || byte == 0) return;
                server.request_stop();
            }
        });
        struct sigaction sa{};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART makes system calls that a signal interrupts resume instead of failing with
        // EINTR.
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, &old_term_);
        ::sigaction(SIGINT, &sa, &old_int_);
        installed_ = true;
    }
    // Old handlers are restored and the write end unpublished before the zero byte is sent, so no
    // signal writes after it. The watcher is joined before both ends are closed, because it still
    // reads pipe_[0].
    ~StopOnSignals() {
        if (!installed_) return;
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::sigaction(SIGINT, &old_int_, nullptr);
        signal_pipe_write = -1;
        char end = 0;
        while (::write(pipe_[1], &end, 1) < 0 && errno == EINTR) {
        }
        watcher_.join();
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    int pipe_[2] = {-1, -1};
    std::thread watcher_;
    struct sigaction old_term_{};
    struct sigaction old_int_{};
    bool installed_ = false;
};

// --- sub-commands ---------------------------------------------------------------------

int run_server(const std::string& data, const fs::path& folder, ServerStore& store, const RunOptions& options) {
    std::unique_ptr<Server> server;
    try {
        server = std::make_unique<Server>(options.bind, options.port, &store, folder, options.verbose);
    } catch (const std::system_error& e) {
        // A busy port is reported here with EXIT_USAGE (2) rather than passed on as an exception.
        if (e.code() == std::errc::address_in_use) {
            complain("Port " + std::to_string(options.port) +
                     " is already in use: another sync server, or another program, is using it.");
            return EXIT_USAGE;
        }
        // A port the user may not bind (below 1024) is no fault of the data folder.
        if (permission_error(e) && std::string_view(e.what()).starts_with("cannot listen on"))
            throw std::runtime_error(e.what());
        // Other failures go on unchanged. The runtime_error above keeps a refused port out of
        // execute's data-folder hint, which answers only a system_error with a permission code.
        throw;
    }
    // The port is read back from the server, so the control file and the messages carry the port
    // actually bound.
    const std::uint16_t port = server->address().port;
    const std::string token = new_control_token();
    // The same token goes to the server's context and to the control file; stop() reads it from
    // the file and posts it to /shutdown.
    server->context().control_token = token;
    write_control(folder, {port, token, static_cast<long>(::getpid())});

    StopOnSignals signals(*server);

    // Without an mDNS facility announce() prints why and gives nothing; the run goes on.
    std::unique_ptr<Announcement> announcement;
    if (options.announce) announcement = announce(port, server->fingerprint());

    say("Quillbox sync server " + std::string(VERSION) + " on port " + std::to_string(port));
    say("Server ID: " + short_id(server->fingerprint()) + "   Data: " + data);

    // Blocks until the accept loop ends. remove_control then deletes the file only if it still
    // holds this run's port and token.
    server->serve_forever();

    if (announcement) announcement->withdraw();
    server->close();
    remove_control(folder, port, token);
    return EXIT_OK;
}

int pair_command(const fs::path& folder, ServerStore& store) {
    // The identity is made when missing, so a code and a Server ID can be handed out before the
    // first run.
    Identity id = ensure_certificate(folder);
    std::string code = store.new_code();
    say("Pairing code: " + code);
    // Whole minutes, rounded down: a lifetime of 600 seconds shows "10 minutes".
    say("It works once, for " + std::to_string(CODE_LIFETIME / 60) + " minutes.");
    say("Server ID: " + short_id(id.fingerprint) + " (Quillbox shows this too)");
    return EXIT_OK;
}

int devices_command(ServerStore& store) {
    auto devices = store.devices();
    if (devices.empty()) {
        say("No computers are paired yet. Run \"quillbox-server pair\" to add one.");
        return EXIT_OK;
    }
    for (const DeviceRecord& d : devices) {
        std::string name = printable(d.name);
        // Padded by characters, not bytes, so that columns line up for any name.
        std::size_t chars = count_chars(name);
        // A 9-character name gets 15 spaces; a name of 24 characters or more gets none, and its
        // row runs longer.
        if (chars < 24) name.append(24 - chars, ' ');
        say(name + " last sync " + d.last_seen.value_or("never") + " UTC  id " + d.id);
    }
    return EXIT_OK;
}

int revoke_command(ServerStore& store, const std::string& which) {
    // revoke returns how many records it removed, and a name may match several, hence
    // "computer(s)".
    int removed = store.revoke(which);
    if (removed == 0) {
        say("No paired computer has that name or id.");
        return EXIT_FAILED;
    }
    say("Unpaired " + std::to_string(removed) + " computer(s).");
    return EXIT_OK;
}

int carry_out(const Invocation& inv) {
    const fs::path folder(inv.data);
    // Privileges are dropped before any file in the folder is opened or made. stop needs no store,
    // so it returns before the store is opened.
    drop_to_owner(folder);
    if (inv.command == Command::Stop) {
        if (stop(folder)) {
            say("The sync server is stopping.");
            return EXIT_OK;
        }
        say("No sync server is running with this data folder.");
        return EXIT_FAILED;
    }
    ServerStore store(folder);
    int status;
    if (inv.command == Command::Pair) status = pair_command(folder, store);
    else if (inv.command == Command::Devices) status = devices_command(store);
    else if (inv.command == Command::Revoke) status = revoke_command(store, inv.device);
    else status = run_server(inv.data, folder, store, inv.run);
    store.close();
    return status;
}

}  // namespace

int execute(const Invocation& inv) {
    // status starts as EXIT_FAILED, so a permission failure, which sets no failure text, still
    // returns 1 after printing its two lines at once.
    int status = EXIT_FAILED;
    std::optional<std::string> failure;
    try {
        status = carry_out(inv);
    } catch (const std::system_error& e) {
        if (permission_error(e)) {
            complain("Cannot use the data folder " + inv.data + " (" + e.code().message() + ").");
            complain("The installed service keeps its data there; try again with sudo.");
        } else {
            failure = e.what();
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (inv.pause) {
        std::cout << "\nPress Enter to close." << std::flush;
        std::string line;
        std::getline(std::cin, line);
    }
    if (failure) complain("Error: " + *failure);
    return failure ? EXIT_FAILED : status;
}

}  // namespace qb::server
