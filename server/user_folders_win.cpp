/*
 * Finds the user's server data folder on Windows from LOCALAPPDATA, else the user profile, reading
 * the environment as wide text and handing values on as UTF-8.
 */
#include "user_folders.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

#include "win_text.h"

namespace qb::server::folders {

namespace fs = std::filesystem;

namespace {

fs::path home_folder(const EnvLookup& env) {
    if (auto home = non_empty(env, "USERPROFILE")) return from_env(*home);
    wchar_t profile[MAX_PATH] = {};
    // With USERPROFILE unset or empty the shell is asked for the profile folder; if that fails the
    // empty path leaves the data folder as a relative QuillboxServer.
    if (::SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile) == S_OK) return fs::path(profile);
    return fs::path();
}

}  // namespace

EnvLookup process_environment() {
    // The wide environment: a folder name in any script arrives whole, which the narrow one
    // (the system's code page) cannot promise.
    return [](const char* name) -> std::optional<std::string> {
        // Each char is widened on its own, which keeps ASCII names such as USERPROFILE intact.
        const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
        const wchar_t* v = ::_wgetenv(wide_name.c_str());
        if (!v) return std::nullopt;
        return win::narrow(v);
    };
}

fs::path from_env(const std::string& value) {
    // The value is UTF-8 from win::narrow; handing it over as char8_t makes path decode it as
    // UTF-8 rather than in the system's code page.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(value.data()), value.size()));
}

bool has_system_data() { return false; }

fs::path user_data_dir(const EnvLookup& env) {
    if (auto local = non_empty(env, "LOCALAPPDATA")) return from_env(*local) / "QuillboxServer";
    return home_folder(env) / "QuillboxServer";
}

}  // namespace qb::server::folders
