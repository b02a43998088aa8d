#pragma once
// The one boundary between hosting and the operating system's processes: starting a
// detached child, this program's own executable, and the environment a child gets.
// process_posix.cpp implements it with fork and exec, process_win.cpp with CreateProcess.
// Every failure of the system is thrown as OsError.

#include <filesystem>
#include <string>
#include <vector>

namespace qb::hosting::detail {

// Starts program with arguments (after the program's own name) as a process this one keeps
// no hold on: standard input from the null device, standard output and error appended to
// log (created when missing, readable by this user alone), no other descriptor or handle of
// this process, a session (on Windows a process group) of its own, the environment of
// child_environment. The log is opened first, so a program that cannot be started still
// leaves it in place. Returns once the program runs, with its process id; throws OsError when
// the log cannot be opened or the program not started.
long spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& log);

// This process's id.
long own_process_id();

// Asks a process started by spawn_detached to end, as an interrupt from its terminal would
// (SIGTERM; on Windows the break event of its process group). A process that is gone is no error.
void request_end(long pid);

// The absolute path of this program's executable file, links resolved; empty when the
// system cannot tell.
std::filesystem::path own_executable();

// The environment a child gets from this one ("NAME=value" entries): unchanged, except that
// LD_LIBRARY_PATH, which a packaging may set for this program only, is dropped, and set again
// to LD_LIBRARY_PATH_ORIG when the packaging kept the earlier value there (not empty).
std::vector<std::string> child_environment(const std::vector<std::string>& environment);

}  // namespace qb::hosting::detail
