// Owner-only folders and files on Windows: a protected access list (nothing inherited from the
// folder above) that grants the user of this process every right and nobody else any, the
// counterpart of modes 0700 and 0600. A folder's rule passes on to what is made in it.
#include "private_files.h"

#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <system_error>

namespace qb {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD error) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

class OwnerOnly {
public:
    // For a folder the rule is inherited by the files and folders made in it.
    OwnerOnly(bool folder, const fs::path& path) {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
            fail("cannot read this user's identity", path, ::GetLastError());
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_ = std::make_unique<char[]>(size ? size : 1);
        const BOOL read = ::GetTokenInformation(token, TokenUser, user_.get(), size, &size);
        const DWORD err = ::GetLastError();
        ::CloseHandle(token);
        if (!read) fail("cannot read this user's identity", path, err);
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.get())->User.Sid;
        const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
        acl_ = std::make_unique<char[]>(acl_size);
        const DWORD inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
        if (!::InitializeAcl(acl(), acl_size, ACL_REVISION) ||
            !::AddAccessAllowedAceEx(acl(), ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            fail("cannot make an access list", path, ::GetLastError());
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    PACL acl() { return reinterpret_cast<PACL>(acl_.get()); }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::unique_ptr<char[]> user_;
    std::unique_ptr<char[]> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

bool is_folder(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void make_private_folders(const fs::path& folder) {
    if (folder.empty()) fail("cannot create directories", folder, ERROR_INVALID_NAME);
    OwnerOnly owner(true, folder);
    // The drive or share itself is never made.
    fs::path made = folder.root_path();
    for (const fs::path& part : folder.relative_path()) {
        made /= part;
        if (::GetFileAttributesW(made.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        if (!::CreateDirectoryW(made.c_str(), owner.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            fail("cannot create directories", made, ::GetLastError());
    }
    if (!is_folder(folder)) fail("cannot create directories", folder, ERROR_DIRECTORY);
}

void create_private_file(const fs::path& file) {
    OwnerOnly owner(false, file);
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             owner.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return;
        fail("cannot create file", file, err);
    }
    ::CloseHandle(h);
}

void make_folder_private(const fs::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) fail("cannot read the folder", folder, ::GetLastError());
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) fail("cannot read the folder", folder, ERROR_DIRECTORY);
    OwnerOnly owner(true, folder);
    std::wstring name = folder.wstring();
    const DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, owner.acl(), nullptr);
    if (rc != ERROR_SUCCESS) fail("cannot change the folder", folder, rc);
}

}  // namespace qb
