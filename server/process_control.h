#pragma once
// The server's own dealings with processes and with the user it runs as: its process id,
// whether another process lives, dropping root's rights to a folder's owner, and requests to
// stop from the system (SIGTERM and an interrupt from the terminal on POSIX; the console's
// Ctrl+C, Ctrl+Break, close and shut-down events on Windows). The one boundary for these:
// process_control_posix.cpp and process_control_win.cpp.

#include <filesystem>
#include <functional>
#include <memory>

namespace qb::server::os {

long own_pid();
// The largest number the system uses as a process id.
long max_pid();

// Whether the process exists. On POSIX an ended child of the caller is collected (and is not
// alive) and a process of another user counts as alive; on Windows a process that cannot be
// opened for waiting counts as gone.
bool process_alive(long pid);

// Whether the system has a root user whose commands (sudo) act for an installed service's
// own user: POSIX. Windows has none, and nothing is dropped there.
bool has_root_user();

// On POSIX, run as root on a folder that exists and belongs to another user: takes on that
// user's group and user ids for good, supplementary groups dropped first. Does nothing
// otherwise, and nothing on Windows. A refused change raises std::system_error.
void drop_to_owner(const std::filesystem::path& folder);

// While it lives, the system's requests to end the program call stop, on a thread of their
// own, so that stop may wait (for the accept loop to end). On POSIX only when made on the
// process's main thread: handlers belong to the main program. Raises std::system_error when
// the system refuses.
class StopRequests {
public:
    explicit StopRequests(std::function<void()> stop);
    // After it returns, stop is not called any more and no call of it is still running.
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace qb::server::os
