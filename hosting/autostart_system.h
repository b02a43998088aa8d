#pragma once
// The one boundary between the sign-in entry and the operating system: the user's home folder
// and where the entry is kept. autostart_posix.cpp keeps it as the XDG autostart file,
// autostart_win.cpp as the value under the user's Run key. Failures are thrown as OsError.

#include <filesystem>
#include <string>
#include <vector>

#include "autostart.h"

namespace qb::hosting::detail {

// The user's home folder: from the environment (HOME; USERPROFILE on Windows) when set and not
// empty, else the system's record of the user where there is one; empty when nothing tells.
std::filesystem::path home_folder(const EnvLookup& env);

// Writes the sign-in entry for command, replacing an earlier one.
void write_sign_in_entry(const std::vector<std::string>& command);

// Removes the sign-in entry; one that is not there is no error.
void remove_sign_in_entry();

}  // namespace qb::hosting::detail
