/*
 * Windows versions of the calls declared in files.h, using the wide-character Win32 file API, with
 * GetLastError codes carried in std::system_error and paths reported as UTF-8. replace_file writes
 * path plus ".tmp", flushes and closes it, copies the old file's access list onto it when the old
 * file exists, then moves it over path with write-through. Owner-only creation is left to
 * create_private_file.
 */
#include "files.h"

#include <windows.h>
#include <aclapi.h>

#include <system_error>
#include <utility>

#include "private_files.h"

namespace qb {

namespace fs = std::filesystem;

namespace {

// Converts the path to UTF-8 bytes for the exception message, whatever the active code page.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The default argument is evaluated at each call, so the error is read at that moment. Callers
// that make other system calls first pass the code they saved.
[[noreturn]] void system_failure(const fs::path& path, DWORD error = ::GetLastError()) {
    throw std::system_error(static_cast<int>(error), std::system_category(), utf8(path));
}

// Owns one file handle. INVALID_HANDLE_VALUE, which CreateFileW returns on failure, marks the
// empty state, and the destructor closes only a live handle.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (*this) ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
    // Closes now; false when the system reports a failure (of a delayed write, say).
    bool close() { return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0; }

private:
    HANDLE h_;
};

void write_all(HANDLE h, std::string_view text, const fs::path& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t left = text.size() - done;
        // WriteFile takes a DWORD length, so each call is capped at 2^30 bytes; a 5 GiB buffer,
        // for example, goes out in five calls. Partial writes are continued from written.
        const DWORD chunk = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, text.data() + done, chunk, &written, nullptr)) system_failure(path);
        done += written;
    }
}

// Gives to the access list from has, protected or not. Set as it is, without the inheritance
// rules of SetNamedSecurityInfo, which would also pass the folder's entries on to it.
void copy_access(const fs::path& from, const fs::path& to) {
    std::wstring source = from.wstring();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // GetNamedSecurityInfoW takes a non-const string, hence the copy in source. The descriptor it
    // allocates is released with LocalFree below.
    const DWORD rc = ::GetNamedSecurityInfoW(source.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, nullptr, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) system_failure(from, rc);
    const bool set = ::SetFileSecurityW(to.c_str(), DACL_SECURITY_INFORMATION, descriptor) != 0;
    // The error is saved before LocalFree, which may change the last error.
    const DWORD err = ::GetLastError();
    ::LocalFree(descriptor);
    if (!set) system_failure(to, err);
}

}  // namespace

bool file_exists(const fs::path& path) {
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD err = ::GetLastError();
    // Both "not found" codes count as absent; any other failure raises.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    system_failure(path, err);
}

std::string read_file(const fs::path& path) {
    // Sharing for read, write and delete lets other processes keep or open the file while it is
    // read.
    Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) system_failure(path);
    std::string out;
    char buf[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) system_failure(path);
        if (got == 0) break;
        out.append(buf, got);
    }
    return out;
}

void write_private_file(const fs::path& path, std::string_view text) {
    create_private_file(path);
    // The file exists now, with its rules: opened as it is and emptied.
    Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) system_failure(path);
    write_all(h.get(), text, path);
    if (!h.close()) system_failure(path);
}

void replace_file(const fs::path& path, std::string_view text, bool owner_only) {
    fs::path temporary = path;
    temporary += ".tmp";
    ::DeleteFileW(temporary.c_str());
    // Whether a file already exists is decided once, before writing, and chooses both the creation
    // mode and the access copy.
    const bool keep = file_exists(path);
    if (owner_only && !keep) create_private_file(temporary);
    // A new file takes its folder's rules; one that replaces another is given that one's.
    Handle h(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, owner_only && !keep ? TRUNCATE_EXISTING : CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) system_failure(temporary);
    try {
        write_all(h.get(), text, temporary);
        if (!::FlushFileBuffers(h.get())) system_failure(temporary);
        // The handle is closed before copy_access and the move, and close() reports delayed write
        // failures that would otherwise be lost.
        if (!h.close()) system_failure(temporary);
        if (keep) copy_access(path, temporary);
    } catch (...) {
        // After a successful close() the handle tests false, so it is not closed twice.
        if (h) h.close();
        ::DeleteFileW(temporary.c_str());
        throw;
    }
    // MOVEFILE_WRITE_THROUGH makes the call return only once the move has been flushed to disk.
    if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        system_failure(path, err);
    }
}

}  // namespace qb
