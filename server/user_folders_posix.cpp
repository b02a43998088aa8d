/*
 * Finds the user's server data folder on POSIX systems from XDG_DATA_HOME or the home folder,
 * reading the environment with getenv.
 */
#include "user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qb::server::folders {

namespace fs = std::filesystem;

namespace {

fs::path home_folder(const EnvLookup& env) {
    if (auto home = non_empty(env, "HOME")) return *home;
    // With HOME unset or empty, the current user's account record is asked; with neither, the
    // empty path makes the data folder the relative .local/share/quillbox-server.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::path();
}

}  // namespace

EnvLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

fs::path from_env(const std::string& value) { return fs::path(value); }

bool has_system_data() { return true; }

fs::path user_data_dir(const EnvLookup& env) {
    if (auto xdg = non_empty(env, "XDG_DATA_HOME")) return fs::path(*xdg) / "quillbox-server";
    return home_folder(env) / ".local" / "share" / "quillbox-server";
}

}  // namespace qb::server::folders
