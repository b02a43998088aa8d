/*
 * Launches the sync server, waits for it, stops or ends it, and makes pairing codes in its
 * database, always through its data folder. launch creates the folder and spawns the server
 * detached unless server::running finds one there. start records the log's size, launches, polls
 * through Pace until the server answers, and on timeout hands only the log's newer bytes to
 * failure_reason. stop, stop_server and end_launched catch every exception and report results as
 * values. Calls into the server library go through system_errors_as_os_errors.
 */
#include "hosting.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "datafolder.h"
#include "private_files.h"
#include "server_store.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace qb::hosting {

namespace {

// The server library reports the system's failures as std::system_error (filesystem errors
// among them); callers of hosting see one kind with one form of text.
template <class F>
auto system_errors_as_os_errors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const OsError&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        // The text becomes the first path, or "File system" when there is none; OsError then
        // appends the system text once.
        throw OsError(e.code(), e.path1().empty() ? std::string("File system") : e.path1().string());
    } catch (const std::system_error& e) {
        // what() is "<context>: <system text>"; keep the context once.
        std::string what = e.what();
        // Example: what() "open db: Access is denied" with that code message is cut to "open db",
        // and OsError adds the system text back once.
        std::string tail = ": " + e.code().message();
        if (what.size() >= tail.size() && what.compare(what.size() - tail.size(), tail.size(), tail) == 0)
            what.resize(what.size() - tail.size());
        throw OsError(e.code(), what);
    }
}

std::string read_bytes(const fs::path& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    // ok is false when the file cannot be opened.
    ok = static_cast<bool>(in);
    if (!ok) return {};
    std::stringstream s;
    s << in.rdbuf();
    // Only a hard read error counts as failure; an empty log gives ok and an empty string.
    ok = !in.bad();
    return s.str();
}

// A path as UTF-8 text on every system (on Windows string() would use the code page).
std::string utf8(const fs::path& path) {
    auto u = path.u8string();
    return std::string(u.begin(), u.end());
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string failure_reason(const std::string& log_bytes) {
    // Invalid bytes are replaced first, so the reason is valid UTF-8.
    std::string text = utf8::replace_invalid(log_bytes);
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    if (begin == end) return NO_REASON;
    // The last line: after the last line break (LF, CR or CR LF) within the trimmed text.
    std::size_t start = begin;
    // Example: "a\r\nb\n  " trims to "a\r\nb", whose last break is the LF, so "b" is returned.
    for (std::size_t i = begin; i < end; ++i)
        if (text[i] == '\n' || text[i] == '\r') start = i + 1;
    return text.substr(start, end - start);
}

namespace detail {

// Example: {"LD_LIBRARY_PATH=/app/lib", "LD_LIBRARY_PATH_ORIG=/usr/x"} gives
// {"LD_LIBRARY_PATH_ORIG=/usr/x", "LD_LIBRARY_PATH=/usr/x"}. When several ORIG entries appear, the
// last one wins.
std::vector<std::string> child_environment(const std::vector<std::string>& environment) {
    static const std::string LD = "LD_LIBRARY_PATH=";
    static const std::string ORIG = "LD_LIBRARY_PATH_ORIG=";
    std::vector<std::string> out;
    std::string kept;
    for (const auto& entry : environment) {
        // rfind at position 0 tests for a prefix. The ORIG entry does not begin with
        // "LD_LIBRARY_PATH=", so it is kept.
        if (entry.rfind(ORIG, 0) == 0) kept = entry.substr(ORIG.size());
        if (entry.rfind(LD, 0) == 0) continue;
        out.push_back(entry);
    }
    if (!kept.empty()) out.push_back(LD + kept);
    return out;
}

}  // namespace detail

fs::path data_folder(const fs::path& notes_path) { return notes_path.parent_path() / SERVER_FOLDER; }

fs::path server_program() {
    return detail::own_executable().parent_path() / "server" / detail::executable_name("QuillboxServer");
}

std::optional<long> launch(const fs::path& folder) { return launch(folder, server_program()); }

std::optional<long> launch(const fs::path& folder, const fs::path& program) {
    return system_errors_as_os_errors([&]() -> std::optional<long> {
        // Returns before the folder or log is touched when a server already answers.
        if (server::running(folder)) return std::nullopt;
        std::error_code ec;
        try {
            make_private_folders(folder);  // the server's database holds every synced note
        } catch (const fs::filesystem_error& e) {
            ec = e.code();
        }
        if (ec) throw OsError(ec, "Cannot create the folder " + utf8(folder));
        // The child works from another folder; a relative path would no longer point here.
        fs::path where = fs::absolute(folder, ec);
        if (ec) throw OsError(ec, "Cannot find the folder " + utf8(folder));
        // The server gets the absolute folder as UTF-8 and PORT, with its output going to the log
        // in that folder.
        return detail::spawn_detached(program, {"--data", utf8(where), "run", "--port", std::to_string(PORT)},
                                      where / LOG_FILE);
    });
}

Pace Pace::real() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::uint16_t start(const fs::path& folder, std::optional<long>* launched) {
    return start(folder, server_program(), Pace::real(), launched);
}

std::uint16_t start(const fs::path& folder, const fs::path& program, const Pace& pace, std::optional<long>* launched) {
    // What the log holds already belongs to earlier runs: only what follows is this launch's.
    std::error_code ec;
    // When there is no log yet, ec is set and reading starts from byte 0.
    const auto earlier = fs::file_size(folder / LOG_FILE, ec);
    const std::uintmax_t from = ec ? 0 : earlier;
    const std::optional<long> pid = launch(folder, program);
    // The id is handed over before waiting, so the caller has it even when StartError follows.
    if (launched) *launched = pid;
    const auto deadline = pace.now() + START_WAIT;
    while (pace.now() < deadline) {
        // A system failure while polling is thrown at once, without further polls.
        auto port = system_errors_as_os_errors([&] { return server::running(folder); });
        if (port) return *port;
        pace.sleep(START_POLL);
    }
    bool ok = false;
    std::string log = read_bytes(folder / LOG_FILE, ok);
    // Example: from = 1200 and a log of 1500 bytes leaves the last 300. A log now shorter than
    // from is read whole.
    if (ok && from <= log.size()) log.erase(0, static_cast<std::size_t>(from));
    throw StartError(START_FAILED + (ok ? failure_reason(log) : std::string(NO_REASON)));
}

bool stop(const fs::path& folder) {
    try {
        return server::stop(folder, 10.0);
    } catch (...) {
        return false;
    }
}

Stopped stop_server(const fs::path& folder) {
    try {
        // The control file's pid is read before asking the server to stop, since it may be gone
        // afterwards.
        const std::optional<long> pid = [&]() -> std::optional<long> {
            try {
                return server::control_pid(folder);
            } catch (...) {
                return std::nullopt;
            }
        }();
        auto still_there = [&] {
            try {
                if (server::running(folder)) return true;
            } catch (...) {
                // No identity to check an answer against: judged by the process alone.
            }
            // This process's own id is excluded, so a control file naming it does not count as a
            // running server.
            return pid && *pid != detail::own_process_id() && server::process_alive(*pid);
        };
        // A refusal with nothing left running means none ran; an acceptance that leaves a server
        // or process behind is outlived.
        if (!server::stop(folder, 10.0)) return still_there() ? Stopped::refused : Stopped::none_ran;
        return still_there() ? Stopped::outlived : Stopped::stopped;
    } catch (...) {
        return Stopped::refused;
    }
}

bool end_launched(const fs::path& folder, long pid) {
    try {
        std::optional<long> named;
        try {
            named = server::control_pid(folder);
        } catch (...) {
        }
        // Stops through the folder only when the control file names this pid, so another server on
        // the folder is left alone. The process check below, not stop's result, decides.
        if (named == pid) server::stop(folder, 10.0);
        if (!server::process_alive(pid)) return true;
        // After asking the process to end, it is checked every 50 ms for up to 10 s.
        detail::request_end(pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!server::process_alive(pid)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return !server::process_alive(pid);
    } catch (...) {
        return false;
    }
}

std::string new_code(const fs::path& folder) {
    return system_errors_as_os_errors([&] {
        server::ServerStore store(folder);
        // Closes the store also when new_code throws.
        struct Closer {
            server::ServerStore& s;
            ~Closer() { s.close(); }
        } closer{store};
        return store.new_code();
    });
}

}  // namespace qb::hosting
