// links: common/private_files_win.cpp common/files_win.cpp server/user_folders_win.cpp server/process_control_win.cpp
// The server's data folder on Windows: the per-user folder under LOCALAPPDATA (the profile
// when it is not set), read from the wide environment so that a folder name in any script
// arrives whole; owner-only folders and files with a protected access list of the user's own;
// files written whole, replaced keeping their access list; and process liveness.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "files.h"
#include "private_files.h"
#include "process_control.h"
#include "user_folders.h"

namespace fs = std::filesystem;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

std::string text(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

qb::server::EnvLookup table(std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

void user_data_folder() {
    using qb::server::folders::user_data_dir;
    struct Row {
        const char* label;
        std::map<std::string, std::string> env;
        fs::path expected;
    } rows[] = {
        {"LOCALAPPDATA set", {{"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"}, {"USERPROFILE", "C:\\Users\\ann"}},
         fs::path(L"C:\\Users\\ann\\AppData\\Local\\QuillboxServer")},
        {"LOCALAPPDATA empty: the profile", {{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:\\Users\\ann"}},
         fs::path(L"C:\\Users\\ann\\QuillboxServer")},
        {"LOCALAPPDATA unset: the profile", {{"USERPROFILE", "D:\\home\\bob"}}, fs::path(L"D:\\home\\bob\\QuillboxServer")},
        {"UTF-8 value", {{"LOCALAPPDATA", "C:\\Users\\Zo\xC3\xAB\\\xE6\x97\xA5\xE8\xA8\x98"}},
         fs::path(L"C:\\Users\\Zo\u00EB\\\u65E5\u8A18\\QuillboxServer")},
    };
    for (const Row& row : rows) {
        const fs::path got = user_data_dir(table(row.env));
        check(got == row.expected, std::string(row.label) + ": got " + text(got));
    }
    // Neither variable: the system's profile folder, whatever it is here.
    const fs::path fallback = user_data_dir(table({}));
    check(fallback.filename() == "QuillboxServer" && fallback.has_root_path(),
          "without LOCALAPPDATA and USERPROFILE the profile folder comes from the system: " + text(fallback));
    check(!qb::server::folders::has_system_data(), "no system-wide folder rule on Windows");
}

void environment_is_wide(const fs::path& base) {
    const fs::path local = base / L"Zo\u00EB \u65E5\u8A18";
    // The C runtime's copy of the environment, and the system's with it.
    const std::wstring assignment = L"LOCALAPPDATA=" + local.wstring();
    ::_wputenv(assignment.c_str());
    const auto env = qb::server::folders::process_environment();
    const auto value = env("LOCALAPPDATA");
    check(value.has_value(), "LOCALAPPDATA is read from the process");
    if (!value) return;
    check(qb::server::folders::from_env(*value) == local, "a non-ASCII LOCALAPPDATA arrives whole: " + *value);
    check(qb::server::folders::user_data_dir(env) == local / "QuillboxServer", "the data folder lies under it");
    check(!env("QUILLBOX_SURELY_UNSET_VARIABLE").has_value(), "an unset variable is nothing");
}

// The entries of a file's access list: who (as SID text) is granted what, and how many
// entries came from its folder.
struct Access {
    bool read = false;
    std::map<std::string, ACCESS_MASK> allowed;
    int inherited = 0;
    int other_entries = 0;  // entries that deny, or are of another kind
};

Access access_of(const fs::path& p) {
    Access out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring name = p.wstring();
    if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &sd) != ERROR_SUCCESS)
        return out;
    out.read = dacl != nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceFlags & INHERITED_ACE) ++out.inherited;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            ++out.other_entries;
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        char* sid = nullptr;
        ::ConvertSidToStringSidA(&allowed->SidStart, &sid);
        out.allowed[sid ? sid : "?"] |= allowed->Mask;
        ::LocalFree(sid);
    }
    ::LocalFree(sd);
    return out;
}

std::string current_user_sid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    unsigned char buffer[512];
    DWORD size = sizeof buffer;
    ::GetTokenInformation(token, TokenUser, buffer, size, &size);
    ::CloseHandle(token);
    char* sid = nullptr;
    ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid);
    std::string out = sid ? sid : "";
    ::LocalFree(sid);
    return out;
}

// Full control for the user; besides the user only the system (S-1-5-18) and the
// administrators (S-1-5-32-544) are let in; nothing is passed on from the folders above.
// (Wine keeps an access list as the file's POSIX mode: it shows the user and the system, and
// Everyone for a file others may read, but neither the administrators nor the protection.)
void check_private(const fs::path& p, const std::string& what) {
    const Access a = access_of(p);
    check(a.read, what + ": its access list can be read");
    const std::string user = current_user_sid();
    auto it = a.allowed.find(user);
    check(it != a.allowed.end() && it->second == FILE_ALL_ACCESS, what + ": the user has full control");
    for (const auto& [sid, mask] : a.allowed)
        check(sid == user || sid == "S-1-5-18" || sid == "S-1-5-32-544",
              what + ": nobody else is let in, but " + sid + " is");
    check(a.inherited == 0 && a.other_entries == 0, what + ": no entry comes from its folder");
}

std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void private_files(const fs::path& base) {
    const fs::path folder = base / L"Donn\u00E9es" / "QuillboxServer";
    qb::make_private_folders(folder);
    check(fs::is_directory(folder), "the data folder and its missing parent are made");
    check_private(folder, "the new folder");
    qb::make_private_folders(folder);  // exists already: no error

    const fs::path control = folder / "control.json";
    check(!qb::file_exists(control), "a missing file does not exist");
    qb::write_private_file(control, "{\"port\":8765}");
    check(qb::file_exists(control), "the written file exists");
    check(qb::read_file(control) == "{\"port\":8765}", "the written file holds what was written");
    check_private(control, "a new control file");
    qb::write_private_file(control, "{}");
    check(contents(control) == "{}", "writing again replaces the whole content");

    const fs::path key = folder / "key.pem";
    qb::replace_file(key, "KEY 1", true);
    check(contents(key) == "KEY 1", "a new key file holds its content");
    check_private(key, "a new key file");
    qb::replace_file(key, "KEY 2", true);
    check(contents(key) == "KEY 2", "a replaced key file holds the new content");
    check_private(key, "a replaced key file");
    check(!fs::exists(folder / "key.pem.tmp"), "no temporary file is left behind");

    // A file that is not owner-only keeps the rules it has when it is replaced.
    const fs::path open_folder = base / "plain";
    fs::create_directories(open_folder);
    const fs::path cert = open_folder / "cert.pem";
    qb::replace_file(cert, "CERT 1", false);
    check(contents(cert) == "CERT 1", "a new ordinary file holds its content");
    qb::create_private_file(open_folder / "secret");
    check_private(open_folder / "secret", "an owner-only file in an ordinary folder");
    qb::replace_file(open_folder / "secret", "S", false);
    check_private(open_folder / "secret", "an owner-only file replaced as an ordinary one keeps its rules");
    check(contents(open_folder / "secret") == "S", "and holds the new content");

    qb::make_folder_private(open_folder);
    check_private(open_folder, "an existing folder made private");

    bool refused = false;
    try {
        qb::read_file(folder / "missing.pem");
    } catch (const std::system_error& e) {
        refused = e.code().value() == ERROR_FILE_NOT_FOUND;
    }
    check(refused, "reading a missing file raises the system's error");
}

void process_liveness() {
    using namespace qb::server::os;
    check(own_pid() == static_cast<long>(::GetCurrentProcessId()), "the own process id");
    check(process_alive(own_pid()), "this process is alive");
    check(!process_alive(0) && !process_alive(-4), "no process has an id of 0 or below");
    check(!has_root_user(), "no root user on Windows");

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    wchar_t command[] = L"cmd.exe /c exit 0";
    if (!::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        check(false, "a child process starts");
        return;
    }
    const long child = static_cast<long>(pi.dwProcessId);
    ::WaitForSingleObject(pi.hProcess, 10000);
    // Its handle is still open here, so the id is not reused: the process has ended.
    check(!process_alive(child), "an ended child is not alive");
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
}

}  // namespace

int main() {
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const fs::path base = fs::path(temp) / ("quillbox-data-test-" + std::to_string(::GetCurrentProcessId()));
    try {
        fs::create_directories(base);
        user_data_folder();
        environment_is_wide(base);
        private_files(base);
        process_liveness();
    } catch (const std::exception& e) {
        std::printf("FAILED: unexpected error: %s\n", e.what());
        ++failures;
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    if (failures == 0) std::printf("data_folder_test: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
