#pragma once
// The sign-in entry that starts this computer's sync server when the user signs in: an XDG
// autostart file on Linux (and every system but Windows), a value under the user's Run key
// on Windows. The entry starts the desktop program in its sign-in mode, which launches the
// server when this computer hosts one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::hosting {

// The Windows Run value's name and the autostart file's Name.
inline constexpr std::string_view AUTOSTART_NAME = "Quillbox sync server";
inline constexpr std::string_view AUTOSTART_FILE = "quillbox-server.desktop";
inline constexpr std::string_view START_SERVER_OPTION = "--start-server";

// Reads one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// This program's own executable (absolute, links resolved) and "--start-server".
std::vector<std::string> app_command();

// "autostart/quillbox-server.desktop" in XDG_CONFIG_HOME when set and not empty (used
// unchanged), else in ".config" of the home folder.
std::filesystem::path autostart_file();
std::filesystem::path autostart_file(const EnvLookup& env);

// One argument quoted for an Exec line: backslash, double quote, backquote and dollar escaped
// by a backslash, percent doubled, the whole in double quotes.
std::string desktop_quote(std::string_view argument);

// One argument written so that the usual Windows command-line splitting gives it back.
std::string windows_quote(std::string_view argument);
// The arguments quoted so and joined by one blank.
std::string windows_command_line(const std::vector<std::string>& arguments);

// The nine lines of the autostart file for the sign-in command, each ending in a line feed.
std::string autostart_entry(const std::vector<std::string>& command);

// Writes (enabled) or removes (not enabled) the sign-in entry for app_command(). Removing an
// entry that is not there is no error. Throws OsError.
void set_autostart(bool enabled);

}  // namespace qb::hosting
