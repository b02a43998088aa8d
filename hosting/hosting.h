#pragma once
// Running the sync server on this computer: its data folder beside the notes database,
// launching the server program as a detached background process that outlives the desktop
// program, waiting until it answers, stopping it, and making pairing codes for it straight
// in its database. Nothing here keeps state: the server's state lies in its folder.
//
// Every operation runs on the caller's thread and blocks it. Failures of the operating
// system arrive as OsError (its text ends with the system's own message); the server
// database's as sql::DatabaseError; a server that did not answer in time as StartError.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "protocol.h"

namespace qb::hosting {

// The port a server started here always listens on.
using server::PORT;

// The name of the server data folder beside notes.sqlite3, and of the log in it.
inline constexpr const char* SERVER_FOLDER = "sync-server";
inline constexpr const char* LOG_FILE = "server.log";
// How long `start` waits for the new server to answer, and how often it asks.
inline constexpr std::chrono::milliseconds START_WAIT{15000};
inline constexpr std::chrono::milliseconds START_POLL{250};
// The reason `start` gives when server.log names none.
inline constexpr const char* NO_REASON = "it did not start";
inline constexpr const char* START_FAILED = "The sync server could not start on this computer: ";

// A failure of the operating system: what() is "<what was being done>: <the system's text>",
// code() the system's error number.
class OsError : public std::system_error {
public:
    OsError(std::error_code code, const std::string& what) : std::system_error(code, what) {}
    // With an errno value (POSIX) or a GetLastError value (Windows).
    static OsError from_errno(int err, const std::string& what);
    static OsError from_system(int err, const std::string& what);
};

// The server did not answer within START_WAIT; what() is START_FAILED and the reason.
class StartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The parent folder of the notes database, joined with "sync-server".
std::filesystem::path data_folder(const std::filesystem::path& notes_path);

// The server program: in the folder of this program's own executable (links resolved),
// "server/QuillboxServer" ("server\QuillboxServer.exe" on Windows).
std::filesystem::path server_program();

// Starts the server on folder unless one already runs there (then nothing is started and
// server.log is not touched): creates the folder, appends the child's output to server.log
// and returns once the child runs, without waiting for it to answer. The child gets a
// session of its own, /dev/null as input and no other descriptor of this process.
// Returns the new server's process id, or nothing when one already ran.
std::optional<long> launch(const std::filesystem::path& folder);
// The same with another server program (tests, or a program found elsewhere).
std::optional<long> launch(const std::filesystem::path& folder, const std::filesystem::path& program);

// The monotonic clock and the sleep that `start` waits with; tests pass their own.
struct Pace {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    static Pace real();
};

// launch, then asks every START_POLL until the server of the folder answers and returns its
// port. After START_WAIT without an answer, throws StartError with the last non-blank line
// that this launch wrote to server.log as the reason (NO_REASON when there is none; lines of
// earlier runs are not read). A started server keeps running; launched, when given, tells
// the process id of a server this call started (also when it then throws), nothing otherwise.
std::uint16_t start(const std::filesystem::path& folder, std::optional<long>* launched = nullptr);
std::uint16_t start(const std::filesystem::path& folder, const std::filesystem::path& program, const Pace& pace,
                    std::optional<long>* launched = nullptr);

// Asks the server of the folder to stop and waits up to 10 s for it to end. True when a
// running server accepted; false otherwise. Never throws.
bool stop(const std::filesystem::path& folder);

// What asking a server to stop came to.
enum class Stopped {
    none_ran,  // no server answered on the folder, and the one its control file names has ended
    stopped,   // it accepted and has ended
    refused,   // a server runs and refused the stop, or did not answer it
    outlived,  // it accepted but still runs after the wait
};
// stop, telling what came of it by looking again afterwards. Never throws.
Stopped stop_server(const std::filesystem::path& folder);

// Ends a server that start launched (its process id) and that is no longer wanted: asks it to
// stop through its folder when it got that far, and otherwise ends the process itself. Waits
// up to 10 s; true when it has ended. Never throws.
bool end_launched(const std::filesystem::path& folder, long pid);

// A new six-digit pairing code, valid for ten minutes, written straight into the folder's
// server database (made when missing). Works whether or not a server runs on the folder;
// the database is closed again in every case.
std::string new_code(const std::filesystem::path& folder);

// The reason `start` reports, from the bytes of server.log: decoded as UTF-8 with every
// undecodable byte replaced, trimmed of white space at both ends, its last line; NO_REASON
// for a log without any line.
std::string failure_reason(const std::string& log_bytes);

}  // namespace qb::hosting
