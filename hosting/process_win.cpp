// Detached children on Windows: CreateProcess without a console window, in a process group
// of its own, inheriting exactly the three standard handles (an explicit handle list), and
// both process and thread handles closed at once, so nothing holds the child.
#include "child_process.h"

#include <windows.h>

#include <memory>

#include "autostart.h"
#include "hosting.h"
#include "win_text.h"

namespace qb::hosting::detail {

using win::widen;

namespace {

std::string utf8(const std::filesystem::path& path) {
    auto u = path.u8string();
    return std::string(u.begin(), u.end());
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

}  // namespace

std::filesystem::path own_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(buffer), ec);
    return ec ? std::filesystem::path(buffer) : resolved;
}

long spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& log) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out;
    out.h = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out.h == INVALID_HANDLE_VALUE) throw OsError::from_system(::GetLastError(), "Cannot open " + utf8(log));
    Handle in;
    in.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in.h == INVALID_HANDLE_VALUE) throw OsError::from_system(::GetLastError(), "Cannot open NUL");

    // Only these two handles are inherited, whatever else is inheritable in this process.
    HANDLE inherit[] = {in.h, out.h};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto storage = std::make_unique<char[]>(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        throw OsError::from_system(::GetLastError(), "Cannot start " + utf8(program));
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
    } guard{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                     nullptr, nullptr))
        throw OsError::from_system(::GetLastError(), "Cannot start " + utf8(program));

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = in.h;
    info.StartupInfo.hStdOutput = out.h;
    info.StartupInfo.hStdError = out.h;
    info.lpAttributeList = attributes;

    std::vector<std::string> all{utf8(program)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::wstring command = widen(windows_command_line(all));
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                          nullptr, &info.StartupInfo, &process))
        throw OsError::from_system(::GetLastError(), "Cannot start " + utf8(program));
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<long>(process.dwProcessId);
}

long own_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

std::string executable_name(std::string_view stem) { return std::string(stem) + ".exe"; }

void request_end(long pid) {
    if (pid <= 0) return;
    const auto id = static_cast<DWORD>(pid);
    // A break event reaches only processes on the sender's console, and CREATE_NO_WINDOW gave
    // the child a console of its own: this process joins that console for the moment of
    // sending. The child leads a process group of its own, so the break reaches it alone. A
    // desktop program has no console to give up; a console program gets its parent's back.
    DWORD ours = 0;
    const bool had_console = ::GetConsoleProcessList(&ours, 1) != 0;
    ::FreeConsole();
    if (::AttachConsole(id)) {
        ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id);
        ::FreeConsole();
    }
    if (had_console) ::AttachConsole(ATTACH_PARENT_PROCESS);
}

}  // namespace qb::hosting::detail
