/*
 * Builds the sign-in entry that runs this program with START_SERVER_OPTION when the user signs in,
 * and writes or removes it. app_command gives the command. On Windows, windows_command_line quotes
 * it into a REG_SZ value under the current user's Run key. Elsewhere, autostart_entry turns it
 * into a desktop file stored at the path from autostart_file. The EnvLookup overload lets that
 * path be computed from a given environment, while the plain overload reads the process's own, and
 * set_autostart is the one function here that changes the system.
 */
#include "autostart.h"

#include <cerrno>
#include <cstdlib>

#include "hosting.h"
#include "process.h"

#ifdef _WIN32
#include <windows.h>

#include "win_text.h"
#else
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace qb::hosting {

namespace {

// An empty variable counts as unset, so an empty XDG_CONFIG_HOME or HOME falls through to the next
// choice.
std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

fs::path home_folder(const EnvLookup& env) {
#ifdef _WIN32
    // The bytes are taken as UTF-8; building the path from a u8string makes it decode them as
    // UTF-8 rather than in the code page.
    if (auto home = non_empty(env, "USERPROFILE")) return fs::path(std::u8string(home->begin(), home->end()));
#else
    if (auto home = non_empty(env, "HOME")) return *home;
    // Without HOME, the password database entry of the real user id names the home folder; when
    // neither tells, the result is an empty path.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
    return fs::path();
}

// Reads the process environment in EnvLookup's form: an unset variable gives nothing, an empty one
// an empty string, which non_empty then discards.
std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::vector<std::string> app_command() {
    // The path goes out as UTF-8 bytes on every system, the form windows_command_line and
    // autostart_entry quote.
    auto u = detail::own_executable().u8string();
    return {std::string(u.begin(), u.end()), std::string(START_SERVER_OPTION)};
}

fs::path autostart_file() { return autostart_file(process_env); }

fs::path autostart_file(const EnvLookup& env) {
    // XDG_CONFIG_HOME is used unchanged, even when relative. Example: with it unset and
    // HOME=/home/u, the result is /home/u/.config/autostart/quillbox-server.desktop. With no home
    // folder known, it is the relative .config/autostart/quillbox-server.desktop.
    fs::path config = non_empty(env, "XDG_CONFIG_HOME") ? fs::path(*env("XDG_CONFIG_HOME"))
                                                        : home_folder(env) / ".config";
    return config / "autostart" / AUTOSTART_FILE;
}

// Every argument is quoted, even a plain one. Example: a b$c gives "a b\$c", and 50% gives "50%%".
std::string desktop_quote(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '`': out += "\\`"; break;
            case '$': out += "\\$"; break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

std::string windows_quote(std::string_view argument) {
    const bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
    std::string out = quoted ? "\"" : "";
    std::size_t i = 0;
    while (i < argument.size()) {
        std::size_t slashes = 0;
        while (i < argument.size() && argument[i] == '\\') ++slashes, ++i;
        if (i == argument.size()) {
            // Before the closing quote they would escape it; bare ones stay as they are.
            out.append(quoted ? 2 * slashes : slashes, '\\');
        } else if (argument[i] == '"') {
            // The n backslashes are doubled so each reads back as one, and one more escapes the
            // quote. Example: a\"b gives a\\\"b.
            out.append(2 * slashes + 1, '\\');
            out += '"';
            ++i;
        } else {
            out.append(slashes, '\\');
            out += argument[i++];
        }
    }
    return quoted ? out + "\"" : out;
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& a : arguments) {
        if (!out.empty()) out += ' ';
        out += windows_quote(a);
    }
    return out;
}

// Arguments are joined by one blank. Example: {"/opt/q", "--start-server"} gives the line
// Exec="/opt/q" "--start-server".
std::string autostart_entry(const std::vector<std::string>& command) {
    std::string exec;
    for (const auto& a : command) {
        if (!exec.empty()) exec += ' ';
        exec += desktop_quote(a);
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + std::string(AUTOSTART_NAME) + "\n"
           "Comment=Keeps Quillbox in step on your other computers\n"
           "Exec=" + exec + "\n"
           "Icon=quillbox\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

#ifdef _WIN32

using detail::widen;

void set_autostart(bool enabled) {
    constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    HKEY key = nullptr;
    // Opened, not created: the key belongs to the system.
    LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) throw OsError::from_system(rc, "Cannot open the Run key of the registry");
    // Closes the key on every way out, including the throws below, once the open has succeeded.
    struct Closer {
        HKEY k;
        ~Closer() { ::RegCloseKey(k); }
    } closer{key};
    std::wstring name = widen(std::string(AUTOSTART_NAME));
    if (enabled) {
        std::wstring value = widen(windows_command_line(app_command()));
        // The byte count includes the terminating null wchar_t.
        rc = ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) throw OsError::from_system(rc, "Cannot set the sign-in entry in the registry");
    } else {
        rc = ::RegDeleteValueW(key, name.c_str());
        // ERROR_FILE_NOT_FOUND means there was no value, so disabling an absent entry succeeds.
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            throw OsError::from_system(rc, "Cannot remove the sign-in entry from the registry");
    }
}

#else

void set_autostart(bool enabled) {
    const fs::path file = autostart_file();
    if (!enabled) {
        std::error_code ec;
        fs::remove(file, ec);
        // A file that is not there, or cannot be there (a plain file on its path), is gone.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) throw OsError(ec, "Cannot remove " + file.string());
        return;
    }
    std::error_code ec;
    // create_directories succeeds when the folders already exist.
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw OsError(ec, "Cannot create the folder " + file.parent_path().string());
    const std::string text = autostart_entry(app_command());
    // O_TRUNC replaces an earlier entry in place. O_CLOEXEC keeps the descriptor from passing into
    // programs this process starts.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw OsError::from_errno(errno, "Cannot write " + file.string());
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal before writing anything is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may change it.
            int err = errno;
            ::close(fd);
            throw OsError::from_errno(err, "Cannot write " + file.string());
        }
        // A short write advances past what was written, and the loop writes the rest.
        done += static_cast<std::size_t>(n);
    }
    // A failed close is reported, since a write error can surface only there.
    if (::close(fd) != 0) throw OsError::from_errno(errno, "Cannot write " + file.string());
}

#endif

}  // namespace qb::hosting
