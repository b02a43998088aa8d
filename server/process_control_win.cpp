#include "process_control.h"

#include <windows.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace qb::server::os {

long own_pid() { return static_cast<long>(::GetCurrentProcessId()); }

// A process id is a DWORD; those in use stay far below what a long holds here.
long max_pid() { return LONG_MAX; }

bool process_alive(long pid) {
    if (pid <= 0) return false;
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return false;
    const DWORD waited = ::WaitForSingleObject(process, 0);
    ::CloseHandle(process);
    return waited == WAIT_TIMEOUT;
}

bool has_root_user() { return false; }

void drop_to_owner(const std::filesystem::path&) {}

// The console's control events arrive on a thread the system makes for each: the handler
// calls the stop there. After a close or shut-down event the system ends the process
// as soon as the handler returns, so the handler then waits (within the few seconds the
// system grants) until the run has ended in order and let this object go.
struct StopRequests::State {
    std::function<void()> stop;
};

namespace {

std::mutex mutex;
std::condition_variable changed;
StopRequests::State* current = nullptr;  // the living object's state
int in_handler = 0;                      // handler calls that hold a copy of the stop

constexpr auto CLOSE_GRACE = std::chrono::milliseconds(4500);  // the system waits about 5 s

BOOL WINAPI on_console_event(DWORD event) {
    // Sent to services only, for any user's log-off: not this server's end.
    if (event == CTRL_LOGOFF_EVENT) return TRUE;
    std::function<void()> stop;
    {
        std::lock_guard lock(mutex);
        if (!current) return FALSE;  // the system's default: end the process
        stop = current->stop;
        ++in_handler;
    }
    stop();
    std::unique_lock lock(mutex);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT)
        changed.wait_for(lock, CLOSE_GRACE, [] { return current == nullptr; });
    --in_handler;
    changed.notify_all();
    return TRUE;
}

}  // namespace

StopRequests::StopRequests(std::function<void()> stop) : state_(std::make_unique<State>()) {
    state_->stop = std::move(stop);
    {
        std::lock_guard lock(mutex);
        current = state_.get();
    }
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
        const DWORD err = ::GetLastError();
        std::lock_guard lock(mutex);
        current = nullptr;
        throw std::system_error(static_cast<int>(err), std::system_category(), "cannot watch the console");
    }
}

StopRequests::~StopRequests() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    std::unique_lock lock(mutex);
    current = nullptr;
    changed.notify_all();
    changed.wait(lock, [] { return in_handler == 0; });
}

}  // namespace qb::server::os
