// links: hosting/autostart.cpp hosting/autostart_win.cpp hosting/process_win.cpp hosting/os_error.cpp
// The sign-in entry on Windows: the Run value written for this program's own path and
// removed again, neighbours under the key left alone. The program first copies itself to a
// folder whose name holds blanks and a letter outside ASCII, as under Program Files, and runs
// the checks from there.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "autostart.h"
#include "hosting.h"
#include "win_check.h"

using namespace qb::wintest;
namespace fs = std::filesystem;

namespace {

// The per-user Run key under HKEY_CURRENT_USER; every check here reads and writes only there.
constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// A value written for another program before the checks and compared after them, to show that only
// this program's own value is touched.
constexpr const wchar_t* NEIGHBOUR = L"Quillbox test neighbour";

// The value's text and type; nothing when it is not there.
struct Value {
    bool present = false;
    DWORD type = 0;
    std::wstring text;
};

// Asks first for the size in bytes with no buffer, then reads into a buffer of that many wide
// characters plus one spare, and the text is cut at its first NUL; if either call fails, present
// stays false.
Value read_value(const std::wstring& name) {
    Value v;
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, name.c_str(), RRF_RT_ANY, &v.type, nullptr, &size) != ERROR_SUCCESS)
        return v;
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, name.c_str(), RRF_RT_ANY, &v.type, buffer.data(), &size) !=
        ERROR_SUCCESS)
        return v;
    v.present = true;
    v.text = buffer.c_str();
    return v;
}

// Uses the system's own command-line rules, so quotes are handled as Windows handles them: a
// quoted C:\A B\x.exe followed by --start-server gives two parts.
std::vector<std::wstring> split(const std::wstring& command_line) {
    int n = 0;
    LPWSTR* list = ::CommandLineToArgvW(command_line.c_str(), &n);
    std::vector<std::wstring> out(list, list + n);
    ::LocalFree(list);
    return out;
}

// 32768 wide characters covers the longest path Windows allows; the buffer is then cut to the
// length returned.
std::wstring own_path() {
    std::wstring buffer(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return buffer;
}

// Turns an exception from f into a failed check carrying its text; an exception whose text is
// empty is given one, so that it still counts as a failure.
void throws_nothing(void (*f)(bool), bool enabled, Checks& checks, const std::string& label) {
    std::string error;
    try {
        f(enabled);
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "an exception without text";
    }
    checks.check(error.empty(), label, error);
}

// An inheritable copy of one of this process's standard handles, so the copy writes where
// this program writes.
HANDLE inheritable(DWORD which) {
    HANDLE copy = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(which), ::GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
    return copy;
}

// Runs in the copied program, in this order: the neighbour is written, a missing value is
// disabled, the value is enabled twice and disabled twice, then the neighbour is compared and
// deleted.
int checks_in_place() {
    Checks checks;
    const std::wstring name = widen(std::string(qb::hosting::AUTOSTART_NAME));
    const std::wstring exe = own_path();
    // Without a blank in the path, the quoting checks below would pass even if the path were left
    // unquoted.
    checks.check(exe.find(L' ') != std::wstring::npos, "this copy's path holds a blank", narrow(exe));

    HKEY key = nullptr;
    ::RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key);
    const std::wstring other = L"C:\\Other\\other.exe";
    ::RegSetValueExW(key, NEIGHBOUR, 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                     static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t)));

    throws_nothing(qb::hosting::set_autostart, false, checks, "removing a missing value is no error");
    checks.check(!read_value(name).present, "no value before enabling");

    // Enabling twice must leave the same single REG_SZ value, neither failing nor changing it.
    for (const char* round : {"enabled", "enabled again"}) {
        throws_nothing(qb::hosting::set_autostart, true, checks, std::string("set_autostart(true) succeeds: ") + round);
        const Value v = read_value(name);
        checks.check(v.present && v.type == REG_SZ, std::string("the Run value is a REG_SZ: ") + round);
        const auto parts = split(v.text);
        checks.check(parts.size() == 2 && parts[0] == exe && parts[1] == L"--start-server",
                     std::string("the value splits into this program's path and --start-server: ") + round,
                     narrow(v.text));
        // Beyond splitting correctly, the text must be exactly the quoted path, a blank and the
        // bare option.
        checks.check(v.text == L"\"" + exe + L"\" --start-server",
                     std::string("the path stands in double quotes, the option bare: ") + round, narrow(v.text));
    }

    throws_nothing(qb::hosting::set_autostart, false, checks, "set_autostart(false) succeeds");
    checks.check(!read_value(name).present, "the Run value is gone after disabling");
    throws_nothing(qb::hosting::set_autostart, false, checks, "disabling twice is no error");
    const Value neighbour = read_value(NEIGHBOUR);
    checks.check(neighbour.present && neighbour.text == other, "another program's Run value is untouched");

    ::RegDeleteValueW(key, NEIGHBOUR);
    ::RegCloseKey(key);
    return checks.finish("autostart_test");
}

// Copies this program into a folder named like an installation folder and runs it there.
int from_installation_folder() {
    TempFolder temp(L"qb autostart");
    // A path under Program Files, with blanks in two names and an a-umlaut, the kind of place an
    // installed program runs from.
    const fs::path folder = temp.path() / L"Program Files" / L"Quillbox \u00e4";
    fs::create_directories(folder);
    const fs::path copy = folder / L"Quillbox Test.exe";
    if (!::CopyFileW(own_path().c_str(), copy.c_str(), FALSE)) {
        std::printf("FAILED: cannot copy this program to %s\n", utf8(copy).c_str());
        return 1;
    }
    // The copy gets --in-place, which main sends to checks_in_place.
    std::wstring command = L"\"" + copy.wstring() + L"\" --in-place";
    STARTUPINFOW info{};
    info.cb = sizeof info;
    // With STARTF_USESTDHANDLES the child uses the three handles set here: NUL for input, and
    // inheritable copies of this program's output and error streams.
    info.dwFlags = STARTF_USESTDHANDLES;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    info.hStdInput = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    info.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    info.hStdError = inheritable(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // Handle inheritance is switched on, which the three standard handles need; the parent closes
    // its own copies right after.
    const BOOL started = ::CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                          &info, &process);
    if (info.hStdInput != INVALID_HANDLE_VALUE) ::CloseHandle(info.hStdInput);
    if (info.hStdOutput) ::CloseHandle(info.hStdOutput);
    if (info.hStdError) ::CloseHandle(info.hStdError);
    if (!started) {
        std::printf("FAILED: cannot start the copy (%s)\n", system_text(::GetLastError()).c_str());
        return 1;
    }
    ::CloseHandle(process.hThread);
    DWORD code = 1;
    // Waits up to 60 s; a copy still running is killed and the exit code stays 1, a failure.
    if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        std::printf("FAILED: the copy did not end within 60 s\n");
        ::TerminateProcess(process.hProcess, 1);
        ::WaitForSingleObject(process.hProcess, 5000);
    } else {
        ::GetExitCodeProcess(process.hProcess, &code);
    }
    ::CloseHandle(process.hProcess);
    // The copy's exit code, which is the result of its checks, becomes this program's result.
    return static_cast<int>(code);
}

}  // namespace

// With --in-place as the first argument the checks run here; otherwise the program copies itself
// and runs the copy.
int main() {
    const auto args = split(::GetCommandLineW());
    if (args.size() >= 2 && args[1] == L"--in-place") return checks_in_place();
    return from_installation_folder();
}
