#include "autostart.h"

#include <cstdlib>

#include "autostart_system.h"
#include "child_process.h"

namespace fs = std::filesystem;

namespace qb::hosting {

namespace {

std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::vector<std::string> app_command() {
    auto u = detail::own_executable().u8string();
    return {std::string(u.begin(), u.end()), std::string(START_SERVER_OPTION)};
}

fs::path autostart_file() { return autostart_file(process_env); }

fs::path autostart_file(const EnvLookup& env) {
    fs::path config = non_empty(env, "XDG_CONFIG_HOME") ? fs::path(*env("XDG_CONFIG_HOME"))
                                                        : detail::home_folder(env) / ".config";
    return config / "autostart" / AUTOSTART_FILE;
}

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

void set_autostart(bool enabled) {
    if (enabled)
        detail::write_sign_in_entry(app_command());
    else
        detail::remove_sign_in_entry();
}

}  // namespace qb::hosting
