#include "datafolder.h"

#include "identity.h"
#include "random.h"
#include "tls.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

[[noreturn]] void fail_system(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

fs::path home_folder(const EnvLookup& env) {
    if (auto home = non_empty(env, "HOME")) return *home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::path();
}

// The control file as a JSON object; nothing for every fault of the file.
std::optional<nlohmann::json> read_control_object(const fs::path& folder) {
    std::ifstream in(folder / CONTROL, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

// A JSON whole number within [low, high]; nothing for floats, text and everything else.
std::optional<std::int64_t> whole_number(const nlohmann::json& value, std::int64_t low, std::int64_t high) {
    std::int64_t n;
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

void write_all(int fd, const std::string& bytes, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_system(errno, "cannot write " + path.string());
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

fs::path default_data_dir(const EnvLookup& env, const fs::path& system_data) {
    if (auto dir = non_empty(env, "QUILLBOX_SERVER_DATA")) return fs::path(*dir);
    std::error_code ec;
    if (!system_data.empty() && fs::is_directory(system_data, ec)) return system_data;
    if (auto xdg = non_empty(env, "XDG_DATA_HOME")) return fs::path(*xdg) / "quillbox-server";
    return home_folder(env) / ".local" / "share" / "quillbox-server";
}

fs::path default_data_dir() {
    return default_data_dir(
        [](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            if (!v) return std::nullopt;
            return std::string(v);
        },
        fs::path(SYSTEM_DATA));
}

void drop_to_owner(const fs::path& folder) {
    if (::geteuid() != 0) return;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_uid == 0) return;
    // Groups before the user id: once the user id is gone, the groups can no longer change.
    if (::setgroups(0, nullptr) != 0) fail_system(errno, "cannot drop the supplementary groups");
    if (::setgid(st.st_gid) != 0) fail_system(errno, "cannot change the group id");
    if (::setuid(st.st_uid) != 0) fail_system(errno, "cannot change the user id");
}

std::string new_control_token() { return base64url(random_bytes(24)); }

void write_control(const fs::path& folder, const Control& control) {
    nlohmann::ordered_json doc;
    doc["port"] = control.port;
    doc["token"] = control.token;
    doc["pid"] = control.pid;
    std::string text = doc.dump();
    fs::path path = folder / CONTROL;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail_system(errno, "cannot write " + path.string());
    try {
        write_all(fd, text, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) fail_system(errno, "cannot write " + path.string());
}

void remove_control(const fs::path& folder, std::uint16_t port, const std::string& token) {
    auto current = read_control(folder);
    if (!current || current->first != port || current->second != token) return;
    fs::path path = folder / CONTROL;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_system(errno, "cannot remove " + path.string());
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
    auto number = whole_number(*pid, 1, std::numeric_limits<pid_t>::max());
    if (!number) return std::nullopt;
    return static_cast<long>(*number);
}

std::optional<std::pair<int, nlohmann::json>> local_request(std::uint16_t port, const std::string& path,
                                                            const std::optional<nlohmann::json>& payload,
                                                            double timeout_seconds) {
    try {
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
    if (!control || !fs::exists(folder / "cert.pem", ec)) return std::nullopt;
    auto answer = local_request(control->first, "/info", std::nullopt, 2.0);
    // Also without an answer: a missing key.pem is made anew here, as for every user of the folder.
    Identity id = ensure_certificate(folder);
    if (!answer || answer->first != 200 || !answer->second.is_object()) return std::nullopt;
    auto server_id = answer->second.find("server_id");
    if (server_id == answer->second.end() || !server_id->is_string()) return std::nullopt;
    if (server_id->get<std::string>() != short_id(id.fingerprint)) return std::nullopt;
    return control->first;
}

bool process_alive(long pid) {
    if (pid <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid)) return false;  // an ended child, now collected
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

bool stop(const fs::path& folder, double max_wait) {
    auto control = read_control(folder);
    auto pid = control_pid(folder);
    if (!control) return false;
    nlohmann::json payload = {{"token", control->second}};
    auto answer = local_request(control->first, "/shutdown", payload, 3.0);
    if (!answer || answer->first != 200) return false;

    const bool wait_for_pid = pid && *pid != static_cast<long>(::getpid());
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(max_wait));
    while (std::chrono::steady_clock::now() < deadline) {
        if (!read_control(folder) && !(wait_for_pid && process_alive(*pid))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

}  // namespace qb::server
