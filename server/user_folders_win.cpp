#include "user_folders.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

namespace qb::server::folders {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::string utf8_of(const wchar_t* text) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.pop_back();  // the terminating zero
    return out;
}

fs::path home_folder(const EnvLookup& env) {
    if (auto home = non_empty(env, "USERPROFILE")) return from_env(*home);
    wchar_t profile[MAX_PATH] = {};
    if (::SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile) == S_OK) return fs::path(profile);
    return fs::path();
}

}  // namespace

EnvLookup process_environment() {
    // The wide environment: a folder name in any script arrives whole, which the narrow one
    // (the system's code page) cannot promise.
    return [](const char* name) -> std::optional<std::string> {
        const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
        const wchar_t* v = ::_wgetenv(wide_name.c_str());
        if (!v) return std::nullopt;
        return utf8_of(v);
    };
}

fs::path from_env(const std::string& value) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(value.data()), value.size()));
}

bool has_system_data() { return false; }

fs::path user_data_dir(const EnvLookup& env) {
    if (auto local = non_empty(env, "LOCALAPPDATA")) return from_env(*local) / "QuillboxServer";
    return home_folder(env) / "QuillboxServer";
}

}  // namespace qb::server::folders
