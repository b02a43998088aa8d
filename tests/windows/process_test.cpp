// links: hosting/process_win.cpp hosting/os_error.cpp hosting/autostart.cpp hosting/autostart_win.cpp
// Detached launch on Windows with a real child (this program again, in its child role): the
// arguments arrive intact, the child runs on its own with NUL as input and the log as output,
// inherits no other handle, and ends in order on the stop request (on Windows; wine cannot
// send that request).
#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "hosting.h"
#include "win_check.h"

using namespace qb::wintest;
namespace fs = std::filesystem;
namespace detail = qb::hosting::detail;

namespace {

constexpr int CHILD_STOPPED = 0;     // the break handler ran
constexpr int CHILD_NOT_STOPPED = 3;  // no stop request within its wait

HANDLE break_event = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
    if (type != CTRL_BREAK_EVENT) return FALSE;
    ::SetEvent(break_event);
    return TRUE;
}

bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<std::wstring> own_arguments() {
    int n = 0;
    LPWSTR* list = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::vector<std::wstring> out(list, list + n);
    ::LocalFree(list);
    return out;
}

void write_all(HANDLE h, const std::string& text) {
    DWORD done = 0;
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

// The child: arguments are --child, the report file, the name of the event that tells the
// parent the report is written, then the arguments under test. The report holds what it
// learnt, one length-prefixed item each.
int child(const std::vector<std::wstring>& args) {
    break_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    write_all(::GetStdHandle(STD_OUTPUT_HANDLE), "child output\n");
    write_all(::GetStdHandle(STD_ERROR_HANDLE), "child error output\n");

    char byte = 0;
    DWORD got = 1;
    const bool input_ends = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got == 0;

    std::ostringstream report;
    auto item = [&](const std::string& text) { report << text.size() << ':' << text << '\n'; };
    item(input_ends ? "input ends at once" : "input does not end");
    for (std::size_t i = 4; i < args.size(); ++i) item(narrow(args[i]));
    const fs::path file(args[2]);
    {
        std::ofstream out(fs::path(file).concat(L".part"), std::ios::binary);
        out << report.str();
    }
    fs::rename(fs::path(file).concat(L".part"), file);
    HANDLE written = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, args[3].c_str());
    if (written) ::SetEvent(written);
    return ::WaitForSingleObject(break_event, 30000) == WAIT_OBJECT_0 ? CHILD_STOPPED : CHILD_NOT_STOPPED;
}

std::vector<std::string> read_report(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> items;
    std::size_t length = 0;
    char colon = 0;
    while (in >> length && in.get(colon) && colon == ':') {
        std::string text(length, '\0');
        in.read(text.data(), static_cast<std::streamsize>(length));
        in.get();
        items.push_back(text);
    }
    return items;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Argument {
    const char* label;
    std::string text;
};

int parent() {
    Checks checks;
    TempFolder temp(L"qb process");
    const fs::path report = temp.path() / L"report \u00e9.txt";
    const fs::path log = temp.path() / "server.log";
    const std::wstring event_name = L"qb-process-test-" + std::to_wstring(::GetCurrentProcessId());
    HANDLE written = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());

    // An inheritable handle of this process that the child must not get: if it held the
    // pipe's write end, the read end would not see the pipe broken once this side closes it.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE pipe_read = nullptr, pipe_write = nullptr;
    ::CreatePipe(&pipe_read, &pipe_write, &inheritable, 0);

    const std::vector<Argument> table = {
        {"plain word", "run"},
        {"blanks", "two words here"},
        {"double quotes", "say \"hi\" now"},
        {"quote after backslashes", "a\\\\\"b"},
        {"trailing backslash", "C:\\data\\"},
        {"trailing backslashes with a blank", "C:\\my data\\\\"},
        {"backslashes inside", "C:\\a\\\\b\\c"},
        {"letters outside ASCII", "Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xd0\x96"},
        {"empty", ""},
        {"tab", "a\tb"},
    };
    std::vector<std::string> arguments = {"--child", utf8(report), narrow(event_name)};
    for (const auto& a : table) arguments.push_back(a.text);

    long pid = 0;
    try {
        pid = detail::spawn_detached(detail::own_executable(), arguments, log);
    } catch (const std::exception& e) {
        checks.check(false, "spawn_detached starts the child", e.what());
        return checks.finish("process_test");
    }
    ::CloseHandle(pipe_write);
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    checks.check(process != nullptr, "the child's process id opens", system_text(::GetLastError()));
    if (!process) return checks.finish("process_test");

    HANDLE both[] = {written, process};
    const DWORD first = ::WaitForMultipleObjects(2, both, FALSE, 30000);
    checks.check(first == WAIT_OBJECT_0, "the child reports before it ends", "wait result " + std::to_string(first));
    checks.check(::WaitForSingleObject(process, 0) == WAIT_TIMEOUT, "the child is alive after reporting");

    const auto items = read_report(report);
    checks.check(items.size() == table.size() + 1, "the report holds every argument",
                 std::to_string(items.size()) + " items");
    if (!items.empty()) checks.check(items[0] == "input ends at once", "standard input is the null device", items[0]);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string got = i + 1 < items.size() ? items[i + 1] : "(missing)";
        checks.check(got == table[i].text, std::string("argument arrives intact: ") + table[i].label,
                     "got [" + got + "]");
    }

    DWORD available = 0;
    const BOOL peeked = ::PeekNamedPipe(pipe_read, nullptr, 0, nullptr, &available, nullptr);
    checks.check(!peeked && ::GetLastError() == ERROR_BROKEN_PIPE, "no other inheritable handle reaches the child",
                 "the pipe's write end is still open");

    if (under_wine()) {
        // Wine binds this process to the child's console (AttachConsole succeeds) but then fails
        // GenerateConsoleCtrlEvent with ERROR_INVALID_HANDLE: the break cannot be sent there.
        std::printf("NOTE: wine cannot send a break event to a process on another console: the stop "
                    "request is not checked here; the child is ended\n");
        ::TerminateProcess(process, 9);
        ::WaitForSingleObject(process, 5000);
    } else {
        detail::request_end(pid);
        const DWORD ended = ::WaitForSingleObject(process, 15000);
        checks.check(ended == WAIT_OBJECT_0, "the child ends on the stop request");
        DWORD code = 0;
        if (ended != WAIT_OBJECT_0) {
            ::TerminateProcess(process, 9);
            ::WaitForSingleObject(process, 5000);
        }
        ::GetExitCodeProcess(process, &code);
        checks.check(code == CHILD_STOPPED, "the child's break handler ended it", "exit code " + std::to_string(code));
    }
    ::CloseHandle(process);

    const std::string output = read_file(log);
    checks.check(output.find("child output\n") != std::string::npos &&
                     output.find("child error output\n") != std::string::npos,
                 "standard output and error go to the log", output);

    // A program that cannot be started: the error is the system's, the log exists all the same.
    const fs::path other_log = temp.path() / "other.log";
    std::string error = "nothing was thrown";
    try {
        detail::spawn_detached(temp.path() / "missing.exe", {}, other_log);
    } catch (const qb::hosting::OsError& e) {
        const int code = e.code().value();
        error = code == static_cast<int>(ERROR_FILE_NOT_FOUND) || code == static_cast<int>(ERROR_PATH_NOT_FOUND)
                    ? std::string()
                    : std::string(e.what());
    }
    checks.check(error.empty(), "a missing program fails with the system's file-not-found error", error);
    checks.check(fs::exists(other_log), "the log is made before the start fails");

    ::CloseHandle(pipe_read);
    ::CloseHandle(written);
    return checks.finish("process_test");
}

}  // namespace

int main() {
    const auto args = own_arguments();
    if (args.size() >= 4 && args[1] == L"--child") return child(args);
    return parent();
}
