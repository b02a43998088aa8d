/*
 * Locates a server data folder and keeps its control file: a small JSON record of port, token and
 * pid by which one process finds and stops another's server. The running server writes and removes
 * the file. read_control and control_pid parse it and reject any field that is missing, of the
 * wrong type or out of range. running and stop pair what the file says with a loopback HTTPS
 * request. running checks /info's server_id against the folder's certificate; stop posts the token
 * to /shutdown and then waits for the file or the process to go.
 */
#include "datafolder.h"

#include "files.h"
#include "identity.h"
#include "process_control.h"
#include "random.h"
#include "tls.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace qb::server {
namespace fs = std::filesystem;

namespace {

// The control file as a JSON object; nothing for every fault of the file.
std::optional<nlohmann::json> read_control_object(const fs::path& folder) {
    std::ifstream in(folder / CONTROL, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    // Parsing without exceptions gives a discarded value for bad JSON, so a missing file, a read
    // error, bad JSON and a non-object all give nothing.
    nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

// A JSON whole number within [low, high]; nothing for floats, text and everything else.
std::optional<std::int64_t> whole_number(const nlohmann::json& value, std::int64_t low, std::int64_t high) {
    std::int64_t n;
    // The library keeps non-negative integers as unsigned, so they come first. An unsigned value
    // above the int64 maximum is refused before conversion. Floats such as 8765.0 and texts fall
    // to the last branch; a port of 70000 fails the range check.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        n = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        n = value.get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (n < low || n > high) return std::nullopt;
    return n;
}

}  // namespace

fs::path default_data_dir(const EnvLookup& env, const fs::path& system_data) {
    // The environment variable wins. Next comes the system folder if it exists as a directory,
    // where an error reading it counts as absent. Otherwise the per-user folder is used.
    if (auto dir = non_empty(env, "QUILLBOX_SERVER_DATA")) return folders::from_env(*dir);
    std::error_code ec;
    if (!system_data.empty() && fs::is_directory(system_data, ec)) return system_data;
    return folders::user_data_dir(env);
}

fs::path default_data_dir() {
    return default_data_dir(folders::process_environment(),
                            folders::has_system_data() ? fs::path(SYSTEM_DATA) : fs::path());
}

void drop_to_owner(const fs::path& folder) { os::drop_to_owner(folder); }

// 24 bytes are a multiple of three, so the token is exactly 32 base64url characters with no
// padding.
std::string new_control_token() { return base64url(random_bytes(24)); }

void write_control(const fs::path& folder, const Control& control) {
    // ordered_json keeps the keys in the file in the order port, token, pid.
    nlohmann::ordered_json doc;
    doc["port"] = control.port;
    doc["token"] = control.token;
    doc["pid"] = control.pid;
    std::string text = doc.dump();
    write_private_file(folder / CONTROL, text);
}

void remove_control(const fs::path& folder, std::uint16_t port, const std::string& token) {
    auto current = read_control(folder);
    // A file rewritten by a newer server is left alone. remove returning false without an error
    // means the file is already gone, which is fine.
    if (!current || current->first != port || current->second != token) return;
    fs::path path = folder / CONTROL;
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) throw std::system_error(ec, "cannot remove " + path.string());
}

std::optional<std::pair<std::uint16_t, std::string>> read_control(const fs::path& folder) {
    auto doc = read_control_object(folder);
    if (!doc) return std::nullopt;
    auto port = doc->find("port");
    auto token = doc->find("token");
    if (port == doc->end() || token == doc->end() || !token->is_string()) return std::nullopt;
    auto number = whole_number(*port, 0, 65535);
    if (!number) return std::nullopt;
    return std::pair{static_cast<std::uint16_t>(*number), token->get<std::string>()};
}

std::optional<long> control_pid(const fs::path& folder) {
    auto doc = read_control_object(folder);
    if (!doc) return std::nullopt;
    auto pid = doc->find("pid");
    if (pid == doc->end()) return std::nullopt;
    auto number = whole_number(*pid, 1, os::max_pid());
    if (!number) return std::nullopt;
    return static_cast<long>(*number);
}

std::optional<std::pair<int, nlohmann::json>> local_request(std::uint16_t port, const std::string& path,
                                                            const std::optional<nlohmann::json>& payload,
                                                            double timeout_seconds) {
    try {
        // The timeout is cut to whole milliseconds (2.0 becomes 2000 ms) and bounds each wait; the
        // limits also cap the whole exchange at LOCAL_WHOLE_STEPS times that.
        auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_seconds * 1000));
        // Whatever listens on the port may trickle or send without end: the whole exchange is
        // bounded too, so that asking whether a server runs never hangs.
        const tls::Limits limits{LOCAL_ANSWER_LIMIT, timeout * LOCAL_WHOLE_STEPS};
        http::Answer answer;
        // The loopback server is judged by its /info answer, not by its certificate.
        auto any = [](const std::string&) { return true; };
        if (payload) {
            answer = tls::https_request("127.0.0.1", port, "POST", path, {{"Content-Type", "application/json"}},
                                        payload->dump(), timeout, any, limits);
        } else {
            answer = tls::https_request("127.0.0.1", port, "GET", path, {}, {}, timeout, any, limits);
        }
        // An answer whose body is not JSON counts as none, whatever its status. Every exception
        // also gives nothing, so callers read any failure as no server.
        nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
        if (body.is_discarded()) return std::nullopt;
        return std::pair{answer.status, std::move(body)};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::uint16_t> running(const fs::path& folder) {
    auto control = read_control(folder);
    std::error_code ec;
    // Without a control file or a certificate, no server of this folder can be running.
    if (!control || !fs::exists(folder / "cert.pem", ec)) return std::nullopt;
    auto answer = local_request(control->first, "/info", std::nullopt, 2.0);
    // Also without an answer: a missing key.pem is made anew here, as for every user of the folder.
    Identity id = ensure_certificate(folder);
    if (!answer || answer->first != 200 || !answer->second.is_object()) return std::nullopt;
    auto server_id = answer->second.find("server_id");
    if (server_id == answer->second.end() || !server_id->is_string()) return std::nullopt;
    // Only a server showing this folder's own ID counts; any other program or server on the
    // recorded port does not.
    if (server_id->get<std::string>() != short_id(id.fingerprint)) return std::nullopt;
    return control->first;
}

bool process_alive(long pid) { return os::process_alive(pid); }

bool stop(const fs::path& folder, double max_wait) {
    auto control = read_control(folder);
    // The pid is read before /shutdown, because a stopping server removes the control file.
    auto pid = control_pid(folder);
    if (!control) return false;
    nlohmann::json payload = {{"token", control->second}};
    auto answer = local_request(control->first, "/shutdown", payload, 3.0);
    if (!answer || answer->first != 200) return false;

    // When the file names this very process, only the file's removal is awaited.
    const bool wait_for_pid = pid && *pid != os::own_pid();
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(max_wait));
    // Polls every 200 ms until the file is gone and no watched process lives, or until max_wait
    // runs out. true is returned either way, since the shutdown request was accepted.
    while (std::chrono::steady_clock::now() < deadline) {
        if (!read_control(folder) && !(wait_for_pid && process_alive(*pid))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

}  // namespace qb::server
