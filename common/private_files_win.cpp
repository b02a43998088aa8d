// Owner-only on Windows: a protected access list (nothing inherited from the folders above)
// that grants the user this process runs as everything, and besides it only the system and the
// administrators, who can read a user's 0600 files as root on POSIX too. A private folder passes
// it on to what it comes to hold. Without it a file takes its folder's rules, which outside the
// user's profile (a service's folder, or one QUILLBOX_SERVER_DATA names) let every user read.
#include "private_files.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <system_error>

namespace qb {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD error) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

// The current user's SID as text ("S-1-5-21-…").
std::wstring user_sid(const fs::path& path) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) fail("cannot read the user", path, ::GetLastError());
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<unsigned char[]>(size ? size : 1);
    if (!::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(token);
        fail("cannot read the user", path, err);
    }
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text))
        fail("cannot read the user", path, ::GetLastError());
    std::wstring out(text);
    ::LocalFree(text);
    return out;
}

// The security descriptor above; for a folder, passed on to the files and folders made in it.
class PrivateDescriptor {
public:
    PrivateDescriptor(bool folder, const fs::path& path) {
        const std::wstring inherit = folder ? L"OICI" : L"";
        const std::wstring sddl = L"D:P(A;" + inherit + L";FA;;;" + user_sid(path) + L")(A;" + inherit +
                                  L";FA;;;SY)(A;" + inherit + L";FA;;;BA)";
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr))
            fail("cannot make an access list", path, ::GetLastError());
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    ~PrivateDescriptor() { ::LocalFree(descriptor_); }
    PrivateDescriptor(const PrivateDescriptor&) = delete;
    PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    PSECURITY_DESCRIPTOR descriptor() const { return descriptor_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

void make_private_folders(const fs::path& folder) {
    if (folder.empty()) fail("cannot create directories", folder, ERROR_INVALID_PARAMETER);
    PrivateDescriptor descriptor(true, folder);
    fs::path made;
    for (const fs::path& part : folder) {
        made /= part;
        std::error_code ec;
        // Drive and root parts, and folders that exist (also ones this user may not write in).
        if (!made.has_relative_path() || fs::is_directory(made, ec)) continue;
        if (!::CreateDirectoryW(made.c_str(), descriptor.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            fail("cannot create directories", made, ::GetLastError());
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) fail("cannot create directories", folder, ERROR_DIRECTORY);
}

void create_private_file(const fs::path& file) {
    PrivateDescriptor descriptor(false, file);
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, descriptor.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return;
        fail("cannot create file", file, err);
    }
    ::CloseHandle(h);
}

// The folder alone, as chmod on POSIX: what it holds already keeps its rules.
void make_folder_private(const fs::path& folder) {
    PrivateDescriptor descriptor(true, folder);
    if (!::SetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, descriptor.descriptor()))
        fail("cannot change the folder", folder, ::GetLastError());
}

}  // namespace qb
