// The sign-in entry: Exec-line and Windows quoting, where the autostart file lies, and the
// file itself as written and removed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "support/scoped_env.h"
#include "autostart.h"
#include "hosting.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace qb::hosting;
namespace fs = std::filesystem;

using qb::test::ScopedEnv;
using qb::test::slurp;

namespace {

// The usual Windows rules for splitting a command line into arguments, written from their
// description: 2n backslashes before a quote give n and the quote toggles quoting, 2n+1 give
// n and a literal quote, other backslashes are literal, blanks and tabs outside quotes split.
std::vector<std::string> split_windows(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        std::string arg;
        bool quoted = false;
        // An argument runs until a blank or tab met outside quotes; inside quotes, blanks belong
        // to it.
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // Backslashes are counted first because their meaning depends on whether a quote
            // follows them.
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') ++slashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(slashes / 2, '\\');
                // For example, three backslashes and a quote give one backslash and a literal
                // quote, while two give one backslash and open or close quoting.
                if (slashes % 2) {
                    arg += '"';
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // When no quote follows, every backslash is kept, and the next character is taken
                // only if it does not end the argument.
                arg.append(slashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        // A pair of quotes with nothing between them still pushes an empty argument, which the
        // empty-string rows need.
        out.push_back(arg);
    }
    return out;
}

}  // namespace

// desktop_quote always wraps in double quotes, doubles each percent sign and puts one backslash
// before each double quote, backquote, dollar and backslash; UTF-8 bytes pass as they are.
TEST(Autostart, DesktopQuote) {
    struct Row {
        const char* label;
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"plain text is quoted too", "--start-server", "\"--start-server\""},
        {"blank", "/opt/My Notes/Quillbox", "\"/opt/My Notes/Quillbox\""},
        {"percent doubled", "/opt/100%/Quillbox", "\"/opt/100%%/Quillbox\""},
        {"double quote", "/opt/a\"b", "\"/opt/a\\\"b\""},
        {"backquote", "/opt/a`b", "\"/opt/a\\`b\""},
        {"dollar", "/opt/$HOME", "\"/opt/\\$HOME\""},
        {"backslash becomes two, not four", "/opt/a\\b", "\"/opt/a\\\\b\""},
        {"trailing backslashes", "/opt/a\\\\", "\"/opt/a\\\\\\\\\""},
        {"backslash before a quote: each escaped once", "\\\"", "\"\\\\\\\"\""},
        {"empty", "", "\"\""},
        {"UTF-8 unchanged", "/home/j\xc3\xb6rg/Quillbox", "\"/home/j\xc3\xb6rg/Quillbox\""},
    };
    for (const auto& r : rows) EXPECT_EQ(desktop_quote(r.in), r.out) << r.label;
}

// windows_quote leaves an argument bare unless it holds a blank or tab or is empty, escapes double
// quotes, and doubles only the backslashes that come before a quote, including the closing quote
// it adds.
TEST(Autostart, WindowsQuote) {
    struct Row {
        const char* label;
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"plain stays bare", "--start-server", "--start-server"},
        {"blank quotes", "C:\\Program Files\\Quillbox\\Quillbox.exe", "\"C:\\Program Files\\Quillbox\\Quillbox.exe\""},
        {"tab quotes", "a\tb", "\"a\tb\""},
        {"percent unchanged", "C:\\100%\\Q.exe", "C:\\100%\\Q.exe"},
        {"double quote escaped", "a\"b", "a\\\"b"},
        {"backslashes before a quote doubled", "a\\\\\"b", "a\\\\\\\\\\\"b"},
        {"backquote and dollar unchanged", "a`$b", "a`$b"},
        {"inner backslashes unchanged", "C:\\a\\b", "C:\\a\\b"},
        {"trailing backslashes of a bare argument unchanged", "C:\\a\\\\", "C:\\a\\\\"},
        {"trailing backslashes of a quoted argument doubled", "C:\\a b\\\\", "\"C:\\a b\\\\\\\\\""},
        {"empty", "", "\"\""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(windows_quote(r.in), r.out) << r.label;
        // Splitting the quoted text by the rules above must give back exactly the one argument
        // that went in.
        EXPECT_EQ(split_windows(windows_quote(r.in)), std::vector<std::string>{r.in}) << r.label << " (round trip)";
    }
    // windows_command_line joins the quoted arguments with single blanks.
    const std::vector<std::string> sign_in{"C:\\Program Files\\Quillbox\\Quillbox.exe", "--start-server"};
    EXPECT_EQ(windows_command_line(sign_in), "\"C:\\Program Files\\Quillbox\\Quillbox.exe\" --start-server");
    // Empty, blank-only, backslash-heavy and quote-holding arguments must all survive joining and
    // splitting; percent signs are left as they are.
    const std::vector<std::string> tricky{"", " ", "\\", "\\\\ \\", "\"", "a \"b\" c\\", "x\ty\\\"", "%PATH%"};
    EXPECT_EQ(split_windows(windows_command_line(tricky)), tricky);
}

// autostart_file takes the variable lookup as a function, so each row supplies its own environment
// without touching the process's.
TEST(Autostart, FileFollowsXdgConfigHome) {
    using Env = std::map<std::string, std::string>;
    struct Row {
        const char* label;
        Env env;
        fs::path expected;
    };
    const Row rows[] = {
        {"set: used unchanged", {{"XDG_CONFIG_HOME", "/cfg/x"}, {"HOME", "/home/u"}},
         "/cfg/x/autostart/quillbox-server.desktop"},
        {"relative: unchanged", {{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}}, "rel/autostart/quillbox-server.desktop"},
        {"unset: .config in the home folder", {{"HOME", "/home/u"}}, "/home/u/.config/autostart/quillbox-server.desktop"},
        {"empty counts as unset", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
         "/home/u/.config/autostart/quillbox-server.desktop"},
    };
    for (const auto& r : rows) {
        // A name absent from the row gives nothing, the same as an unset variable.
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = r.env.find(name);
            if (it == r.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(autostart_file(lookup), r.expected) << r.label;
    }
}

// The Exec line quotes each argument the desktop way, so the blank stays inside quotes and the
// percent sign is doubled.
TEST(Autostart, EntryIsNineLines) {
    EXPECT_EQ(autostart_entry({"/opt/My Notes/100%/Quillbox", "--start-server"}),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quillbox sync server\n"
              "Comment=Keeps Quillbox in step on your other computers\n"
              "Exec=\"/opt/My Notes/100%%/Quillbox\" \"--start-server\"\n"
              "Icon=quillbox\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "X-GNOME-Autostart-enabled=true\n");
}

// The command is this test binary's resolved path followed by the flag that starts the server.
TEST(Autostart, AppCommandIsThisExecutable) {
    auto command = app_command();
    ASSERT_EQ(command.size(), 2u);
    EXPECT_TRUE(fs::path(command[0]).is_absolute());
    EXPECT_EQ(fs::path(command[0]), fs::canonical("/proc/self/exe"));
    EXPECT_EQ(command[1], "--start-server");
}

// Enabling writes the file byte for byte wherever the configuration folder is; enabling
// again gives the same file; disabling removes it, and disabling without a file is no error.
TEST(Autostart, SetAutostartWritesAndRemovesTheFile) {
    qb::test::TempDir dir;
    // The expected entry is built from the resolved test binary, since app_command names it.
    const std::string exe = fs::canonical("/proc/self/exe").string();
    const std::string expected = "[Desktop Entry]\nType=Application\nName=Quillbox sync server\n"
                                 "Comment=Keeps Quillbox in step on your other computers\n"
                                 "Exec=\"" + exe + "\" \"--start-server\"\n"
                                 "Icon=quillbox\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    struct Row {
        const char* label;
        std::optional<std::string> xdg;
        fs::path file;
    };
    const fs::path home = dir.path() / "home";
    // The first row's folder does not exist, so enabling must create the whole path down to the
    // autostart folder.
    const Row rows[] = {
        {"XDG_CONFIG_HOME set to a folder that does not exist yet", (dir.path() / "a" / "b").string(),
         dir.path() / "a" / "b" / "autostart" / "quillbox-server.desktop"},
        {"XDG_CONFIG_HOME unset", std::nullopt, home / ".config" / "autostart" / "quillbox-server.desktop"},
        {"XDG_CONFIG_HOME empty", std::string(), home / ".config" / "autostart" / "quillbox-server.desktop"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // HOME points into the temporary folder for every row, so the unset and empty rows land
        // there too.
        ScopedEnv home_env("HOME", home.string());
        ScopedEnv xdg("XDG_CONFIG_HOME", r.xdg);
        // The path must match before anything is written, so the checks below look at the right
        // file.
        ASSERT_EQ(autostart_file(), r.file);

        EXPECT_NO_THROW(set_autostart(false)) << "disabling without a file";
        EXPECT_FALSE(fs::exists(r.file));

        set_autostart(true);
        EXPECT_EQ(slurp(r.file), expected);
        // An older, longer entry is replaced entirely.
        std::ofstream(r.file, std::ios::binary) << expected << expected << "Exec=/somewhere/else\n";
        set_autostart(true);
        EXPECT_EQ(slurp(r.file), expected);

        set_autostart(false);
        EXPECT_FALSE(fs::exists(r.file));
        // Disabling removes only the file; the autostart folder it may have created stays.
        EXPECT_TRUE(fs::is_directory(r.file.parent_path())) << "the folder stays";
    }
}

// A configuration path under a plain file fails with ENOTDIR, and the OsError's message holds both
// the system's text for that error and the plain file in the way.
TEST(Autostart, FailureIsTheSystemsError) {
    qb::test::TempDir dir;
    std::ofstream(dir.path() / "plain") << "a file, not a folder";
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "plain" / "cfg").string());
    try {
        set_autostart(true);
        FAIL() << "enabling under a plain file succeeded";
    } catch (const OsError& e) {
        EXPECT_EQ(e.code().value(), ENOTDIR);
        std::string what = e.what();
        EXPECT_NE(what.find(std::strerror(ENOTDIR)), std::string::npos) << what;
        EXPECT_NE(what.find((dir.path() / "plain").string()), std::string::npos) << what;
    }
    // Removal under a plain file cannot find the file either, which is no error.
    EXPECT_NO_THROW(set_autostart(false));
}
