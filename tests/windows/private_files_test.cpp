// links: common/private_files_win.cpp
// Owner-only folders and files on Windows: what private_files makes carries a protected
// access list with one rule, granting this user every right, so nobody else may read it. Where
// the system does not keep access lists (wine), only the making of folders and files is checked.
#include <windows.h>
#include <aclapi.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "private_files.h"
#include "win_check.h"

using namespace qb::wintest;
namespace fs = std::filesystem;

namespace {

// The first GetTokenInformation call only learns the size needed. The second fills a TOKEN_USER
// whose Sid points into this same buffer, so the buffer must outlive every use of that Sid. A size
// of 0 still allocates one byte.
std::unique_ptr<char[]> this_user() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto user = std::make_unique<char[]>(size ? size : 1);
    ::GetTokenInformation(token, TokenUser, user.get(), size, &size);
    ::CloseHandle(token);
    return user;
}

// What is wrong with path's access list for an owner-only object; empty when nothing is.
std::string owner_only_fault(const fs::path& path, PSID user, bool folder) {
    // Every fault found is gathered into one text rather than stopping at the first, so a failed
    // check names them all. dacl points into descriptor, so it is only read before LocalFree.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       &dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) return "cannot read its access list: " + system_text(rc);
    std::string fault;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    // Without the protected flag, rules from the parent folder would apply as well.
    if (!(control & SE_DACL_PROTECTED)) fault += "the list inherits from the folder above; ";
    // A call that succeeds with a null list means there is no access list at all.
    if (!dacl) {
        fault += "no access list at all (everyone may do anything); ";
    } else if (dacl->AceCount != 1) {
        fault += std::to_string(dacl->AceCount) + " rules instead of one; ";
    } else {
        void* ace = nullptr;
        ::GetAce(dacl, 0, &ace);
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            fault += "the rule does not allow; ";
        } else {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            // The rule's SID is stored inline in the ACE, starting at SidStart.
            if (!::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), user)) fault += "the rule is for someone else; ";
            // Every bit of FILE_ALL_ACCESS must be granted; extra bits do not count as a fault.
            if ((allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS) fault += "the user lacks rights; ";
            const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
            // For folders, both inherit flags must be set so that files and subfolders made later
            // receive the same rule.
            if (folder && (header->AceFlags & inherit) != inherit) fault += "the rule does not pass to new files; ";
        }
    }
    ::LocalFree(descriptor);
    return fault;
}

// Whether this system keeps the access lists given to files: wine, for one, does not, and
// reads back rules made from the Unix mode instead. Found with a protected single-rule list set
// on a scratch file by the system's own call.
bool keeps_access_lists(const fs::path& scratch, PSID user) {
    { std::ofstream(scratch, std::ios::binary) << "x"; }
    // The scratch file is first made with one byte. It is then given the same protected,
    // single-rule list that private_files is expected to produce. If even this list reads back
    // with faults, owner-only checks cannot be trusted here and are skipped.
    ACL* acl = nullptr;
    EXPLICIT_ACCESSW rule{};
    rule.grfAccessPermissions = FILE_ALL_ACCESS;
    rule.grfAccessMode = SET_ACCESS;
    rule.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    // With TRUSTEE_IS_SID, the name field carries the SID pointer, hence the cast.
    rule.Trustee.ptstrName = static_cast<LPWSTR>(user);
    if (::SetEntriesInAclW(1, &rule, nullptr, &acl) != ERROR_SUCCESS) return false;
    std::wstring name = scratch.wstring();
    const DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, acl, nullptr);
    ::LocalFree(acl);
    // Both the setting and the reading back must succeed.
    return rc == ERROR_SUCCESS && owner_only_fault(scratch, user, false).empty();
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main() {
    Checks checks;
    auto user_info = this_user();
    // Sid points into user_info, which lives until main returns.
    PSID user = reinterpret_cast<TOKEN_USER*>(user_info.get())->User.Sid;
    TempFolder temp(L"qb private");
    const bool lists_kept = keeps_access_lists(temp.path() / "scratch", user);
    if (!lists_kept)
        std::printf("NOTE: this system does not keep the access lists given to files (wine does not): the "
                    "owner-only rules cannot be read back here and are not checked; the rest is\n");
    // The access list of path, checked where the system keeps them.
    auto owner_only = [&](const fs::path& path, bool folder, const std::string& label) {
        // The fault text is computed a second time only to serve as the failure message.
        if (lists_kept) checks.check(owner_only_fault(path, user, folder).empty(), label, owner_only_fault(path, user, folder));
    };

    const fs::path outer = temp.path() / "sync-server";
    // A folder name with letters outside ASCII exercises wide-character paths.
    const fs::path inner = outer / L"d\u00e9j\u00e0";
    try {
        // outer does not exist yet, so one call must make both levels, and each must end up
        // owner-only.
        qb::make_private_folders(inner);
        checks.check(fs::is_directory(inner), "make_private_folders makes the folder and its parents");
        owner_only(outer, true, "the new parent is this user's alone");
        owner_only(inner, true, "the new folder is this user's alone");
        // A second call on a folder that already exists must not throw.
        qb::make_private_folders(inner);
        checks.check(fs::is_directory(inner), "making an existing folder again is no error");
    } catch (const std::exception& e) {
        checks.check(false, "make_private_folders succeeds", e.what());
    }

    const fs::path key = inner / "key.pem";
    try {
        qb::create_private_file(key);
        checks.check(fs::is_regular_file(key) && fs::file_size(key) == 0, "create_private_file makes an empty file");
        owner_only(key, false, "the new file is this user's alone");
        {
            std::ofstream out(key, std::ios::binary);
            out << "secret";
        }
        checks.check(read_file(key) == "secret", "the user can write and read the file");
        // Creating a file that already exists must keep its content and not truncate it.
        qb::create_private_file(key);
        checks.check(read_file(key) == "secret", "an existing file is left as it is");
    } catch (const std::exception& e) {
        checks.check(false, "create_private_file succeeds", e.what());
    }

    bool refused = false;
    try {
        // key is a file, so nothing can be made below it. Only filesystem_error is caught; any
        // other exception type would escape to main.
        qb::make_private_folders(key / "below");
    } catch (const fs::filesystem_error&) {
        refused = true;
    }
    checks.check(refused, "a folder below a file is refused with a filesystem_error");

    const fs::path plain = temp.path() / "plain folder";
    ::CreateDirectoryW(plain.c_str(), nullptr);
    try {
        qb::make_folder_private(plain);
        checks.check(fs::is_directory(plain), "make_folder_private succeeds on an existing folder");
        owner_only(plain, true, "make_folder_private leaves an existing folder to this user alone");
    } catch (const std::exception& e) {
        checks.check(false, "make_folder_private succeeds", e.what());
    }
    refused = false;
    try {
        // A folder that does not exist must make the call throw filesystem_error rather than
        // create the folder.
        qb::make_folder_private(temp.path() / "missing");
    } catch (const fs::filesystem_error&) {
        refused = true;
    }
    checks.check(refused, "make_folder_private on a missing folder fails");
    return checks.finish("private_files_test");
}
