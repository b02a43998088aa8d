#pragma once
// The server data folder and the control of a running server from other processes.
//
// A running server writes control.json into its folder: the port it listens on, the
// control token that /shutdown asks for, and its process id. Another process (the stop
// command, the desktop program) reads it, asks /info on the loopback address whether the
// server answering there is the one of this folder, and posts /shutdown with the token to
// stop it. Nothing here locks the file: one server writes it whole and others only read,
// so every reader treats a missing, half-written or foreign file as "no server".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "user_folders.h"

namespace qb::server {

inline constexpr std::string_view CONTROL = "control.json";
inline constexpr std::string_view SYSTEM_DATA = "/var/lib/quillbox-server";

// The folder a server uses when the command line names none: QUILLBOX_SERVER_DATA when set
// and not empty; else system_data when it is a folder (Linux); else the user's server data
// folder (folders::user_data_dir: under XDG_DATA_HOME or ~/.local/share, or on Windows under
// LOCALAPPDATA). Creates nothing.
std::filesystem::path default_data_dir(const EnvLookup& env, const std::filesystem::path& system_data);
// The same with the process's environment and SYSTEM_DATA where the system has one.
std::filesystem::path default_data_dir();

// Run as root on a folder that exists and belongs to another user: takes on that user's
// group and user ids for good, supplementary groups dropped first, so that every file made
// afterwards belongs to the folder's owner. Does nothing otherwise, and nothing on Windows. A
// refused change raises std::system_error with the system's error.
void drop_to_owner(const std::filesystem::path& folder);

// What control.json of a running server holds.
struct Control {
    std::uint16_t port = 0;
    std::string token;
    long pid = 0;
};

// A new control token: 24 secure random bytes in URL-safe base64 without padding.
std::string new_control_token();

// Writes control.json (created with mode 0600 when missing; an existing file keeps its mode)
// as one JSON line: port, token, pid. Raises std::system_error on failure.
void write_control(const std::filesystem::path& folder, const Control& control);

// Removes control.json only when it still holds this port and token, so that a run never
// removes the file of a later server on the same folder. A file already gone is no error.
void remove_control(const std::filesystem::path& folder, std::uint16_t port, const std::string& token);

// Port and token of control.json; nothing when the file is missing, unreadable, not a JSON
// object, or lacks a whole-number port (0 to 65535) or a text token.
std::optional<std::pair<std::uint16_t, std::string>> read_control(const std::filesystem::path& folder);

// The pid of control.json; nothing under the same conditions, or when it is not a positive
// whole number (a pid of 0 or below would name a process group to the signal calls).
std::optional<long> control_pid(const std::filesystem::path& folder);

// The largest answer local_request takes (the server's own are under a hundred bytes), and
// how many of its time-outs the whole exchange may take.
inline constexpr std::size_t LOCAL_ANSWER_LIMIT = 64 * 1024;
inline constexpr int LOCAL_WHOLE_STEPS = 4;

// One HTTPS request to 127.0.0.1:port checking no certificate: GET without payload, POST with
// the payload as JSON. The status and the parsed body whatever the status; nothing when
// connecting, the handshake or the transfer fails or times out (each wait after
// timeout_seconds, the whole after LOCAL_WHOLE_STEPS times that), the answer is larger than
// LOCAL_ANSWER_LIMIT, or it is not HTTP with a JSON body. Never throws.
std::optional<std::pair<int, nlohmann::json>> local_request(std::uint16_t port, const std::string& path,
                                                            const std::optional<nlohmann::json>& payload = {},
                                                            double timeout_seconds = 3.0);

// The port of the server that runs on this folder: the one of control.json when /info there
// answers with the Server ID of the folder's certificate. Nothing for a missing or bad control
// file, a folder without cert.pem (then no request is sent), a dead port, or another server on
// the port. A failure to make or read the certificate goes to the caller.
std::optional<std::uint16_t> running(const std::filesystem::path& folder);

// Whether the process exists. An ended child of the caller is collected (and is not alive);
// a process of another user counts as alive.
bool process_alive(long pid);

// Asks the server of this folder to stop (POST /shutdown with the control token) and, when it
// agreed, waits up to max_wait seconds until control.json is gone and its process has ended.
// True when the server accepted, also when the wait ran out; false when there is no control
// file, nothing answers, or the server refuses.
bool stop(const std::filesystem::path& folder, double max_wait = 10.0);

}  // namespace qb::server
