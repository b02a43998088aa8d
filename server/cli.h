#pragma once
// What the server program does once its command line is parsed: one sub-command on a
// server data folder, with the program's own lines, exit statuses and the optional pause.
// The parsing itself lives in main.cpp.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace qb::server {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;  // also: the port is in use

enum class Command { Run, Stop, Pair, Devices, Revoke };

struct RunOptions {
    std::string bind = "0.0.0.0";
    std::uint16_t port = 8765;
    bool announce = true;
    bool verbose = false;
};

struct Invocation {
    std::string data;  // the data folder as named on the command line or by default
    bool pause = false;
    Command command = Command::Run;
    RunOptions run;
    std::string device;  // revoke's argument
};

// A port as the command line takes it: a plain run of the decimal digits 0-9 worth at most 65535.
// Signs, blanks, hexadecimal, exponents and an empty text are none.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Drops root to the folder's owner, carries out the sub-command, reports a lack of
// permission with its two lines, pauses when asked (waiting for a line on standard input),
// and reports any other failure after that. Returns the exit status.
int execute(const Invocation& invocation);

}  // namespace qb::server
