#pragma once
// Where a server's data goes when the command line names no folder: the system's part of that
// rule, which is all this boundary holds (user_folders_posix.cpp, user_folders_win.cpp).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qb::server {

// Reads one environment variable, its value in UTF-8; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// A variable's value, or nothing when it is unset or empty (an empty one names no folder).
inline std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

namespace folders {

// The process's own environment.
EnvLookup process_environment();

// A path named by an environment variable's value.
std::filesystem::path from_env(const std::string& value);

// Whether an installed service may keep a system-wide folder here (Linux: SYSTEM_DATA).
bool has_system_data();

// The user's own server data folder: on Windows LOCALAPPDATA (the home folder when it is not
// set or empty) joined with "QuillboxServer"; elsewhere XDG_DATA_HOME (an empty value counting
// as unset, else the home folder joined with ".local" and "share") joined with
// "quillbox-server". The home folder comes from HOME or USERPROFILE, else from the system's
// account records.
std::filesystem::path user_data_dir(const EnvLookup& env);

}  // namespace folders
}  // namespace qb::server
