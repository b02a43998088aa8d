// QuillboxServer: the sync server's command line. Parsing only; the work is execute() of cli.h.

#include <CLI/CLI.hpp>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "datafolder.h"
#include "protocol.h"

int main(int argc, char** argv) {
    using namespace qb::server;

#ifdef __GLIBC__
    // Request bodies and pieces of answers above this come straight from the system and go
    // straight back, instead of raising the heap's high-water mark for good.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif

    Invocation inv;
    inv.data = default_data_dir().string();

    CLI::App app{"Quillbox sync server: keeps notes in step between paired computers on a home network.",
                 "quillbox-server"};
    app.failure_message(CLI::FailureMessage::help);
    app.set_version_flag("--version", std::string(VERSION));
    app.add_option("--data", inv.data, "data folder (default: " + inv.data + ")");
    app.add_flag("--pause", inv.pause, "wait for Enter before exiting (Windows shortcuts)");
    app.require_subcommand(0, 1);

    CLI::App* run = app.add_subcommand("run", "run the server (the default)");
    // Taken as text: the parser's own conversion reads "0x1F90", "+0" and " 0" as numbers and a
    // leading zero as octal.
    std::string port;
    CLI::Option* port_option =
        run->add_option("--port", port)
            ->type_name("UINT")
            ->check(CLI::Validator(
                [](std::string& text) {
                    return parse_port(text) ? std::string() : "a port is a whole number from 0 to 65535: " + text;
                },
                "", "PORT"));
    run->add_option("--bind", inv.run.bind, "address to listen on");
    bool no_announce = false;
    run->add_flag("--no-announce", no_announce, "do not advertise on the local network");
    run->add_flag("--verbose", inv.run.verbose, "log every request");

    CLI::App* stop = app.add_subcommand("stop", "stop the server running with this data folder");
    CLI::App* pair = app.add_subcommand("pair", "show a pairing code for a new computer");
    CLI::App* devices = app.add_subcommand("devices", "list paired computers");
    CLI::App* revoke = app.add_subcommand("revoke", "unpair a computer");
    revoke->add_option("device", inv.device, "name or id from \"devices\"")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version exit with 0; the parser's own codes for usage errors become 2.
        return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
    }

    if (port_option->count() > 0) inv.run.port = *parse_port(port);
    inv.run.announce = !no_announce;
    if (*stop) inv.command = Command::Stop;
    else if (*pair) inv.command = Command::Pair;
    else if (*devices) inv.command = Command::Devices;
    else if (*revoke) inv.command = Command::Revoke;
    else inv.command = Command::Run;
    int status = execute(inv);
    if (inv.command == Command::Run) {
        // Connection threads still serving are abandoned, not raced by static destructors.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
