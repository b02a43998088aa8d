#include "cli.h"

#include "announce.h"
#include "datafolder.h"
#include "identity.h"
#include "listener.h"
#include "printable.h"
#include "process_control.h"
#include "protocol.h"
#include "server_store.h"
#include "socket.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qb::server {
namespace fs = std::filesystem;

namespace {

// Every line goes out at once: a hosted server's output is a log read while it runs.
void say(const std::string& line) { std::cout << line << std::endl; }
void complain(const std::string& line) { std::cerr << line << std::endl; }

bool permission_error(const std::system_error& e) {
    return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
}

// The port is taken; on Windows also when another program holds it for exclusive use.
bool address_in_use(const std::system_error& e) {
    return e.code() == std::errc::address_in_use ||
           (e.code().category() == std::system_category() && net::address_in_use(e.code().value()));
}

}  // namespace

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

// --- sub-commands ---------------------------------------------------------------------

int run_server(const std::string& data, const fs::path& folder, ServerStore& store, const RunOptions& options) {
    std::unique_ptr<Server> server;
    try {
        server = std::make_unique<Server>(options.bind, options.port, &store, folder, options.verbose);
    } catch (const std::system_error& e) {
        if (address_in_use(e)) {
            complain("Port " + std::to_string(options.port) +
                     " is already in use: another sync server, or another program, is using it.");
            return EXIT_USAGE;
        }
        // A port the user may not bind (below 1024) is no fault of the data folder.
        if (permission_error(e) && std::string_view(e.what()).starts_with("cannot listen on"))
            throw std::runtime_error(e.what());
        throw;
    }
    const std::uint16_t port = server->address().port;
    const std::string token = new_control_token();
    server->context().control_token = token;
    write_control(folder, {port, token, os::own_pid()});

    // SIGTERM and Ctrl+C (or the console's events) end the accept loop in order.
    Server& serving = *server;
    os::StopRequests stops([&serving] { serving.request_stop(); });

    // Without an mDNS facility announce() prints why and gives nothing; the run goes on.
    std::unique_ptr<Announcement> announcement;
    if (options.announce) announcement = announce(port, server->fingerprint());

    say("Quillbox sync server " + std::string(VERSION) + " on port " + std::to_string(port));
    say("Server ID: " + short_id(server->fingerprint()) + "   Data: " + data);

    server->serve_forever();

    if (announcement) announcement->withdraw();
    server->close();
    remove_control(folder, port, token);
    return EXIT_OK;
}

int pair_command(const fs::path& folder, ServerStore& store) {
    Identity id = ensure_certificate(folder);
    std::string code = store.new_code();
    say("Pairing code: " + code);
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
        if (chars < 24) name.append(24 - chars, ' ');
        say(name + " last sync " + d.last_seen.value_or("never") + " UTC  id " + d.id);
    }
    return EXIT_OK;
}

int revoke_command(ServerStore& store, const std::string& which) {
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
    int status = EXIT_FAILED;
    std::optional<std::string> failure;
    try {
        status = carry_out(inv);
    } catch (const std::system_error& e) {
        if (permission_error(e)) {
            complain("Cannot use the data folder " + inv.data + " (" + e.code().message() + ").");
            if (os::has_root_user()) complain("The installed service keeps its data there; try again with sudo.");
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
