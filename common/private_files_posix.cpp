/*
 * Creates notes folders and files on POSIX systems with owner-only modes, using mkdir, open and
 * chmod directly. Each failure is thrown through fail as a filesystem_error carrying errno.
 */
#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qb {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

void make_private_folders(const fs::path& folder) {
    if (folder.empty()) fail("cannot create directories", folder, EINVAL);
    fs::path made;
    // The path is created part by part. For an absolute path the first part is "/", which mkdir
    // rejects with EEXIST. The umask can only take bits away, so a new folder never gets more than
    // 0700.
    for (const fs::path& part : folder) {
        made /= part;
        // EEXIST also for a folder this user may not write in: one that exists is no error.
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create directories", made, errno);
    }
    struct stat info {};
    // EEXIST is also returned for an existing file, so the final path is checked to be a folder.
    if (::stat(folder.c_str(), &info) != 0) fail("cannot create directories", folder, errno);
    if (!S_ISDIR(info.st_mode)) fail("cannot create directories", folder, ENOTDIR);
}

void create_private_file(const fs::path& file) {
    // O_EXCL makes creating the file and setting mode 0600 one step. An existing file fails with
    // EEXIST and is left untouched.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return;
        fail("cannot create file", file, errno);
    }
    ::close(fd);
}

void make_folder_private(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) fail("cannot read the folder", folder, errno);
    if ((info.st_mode & 077) == 0) return;
    // The mask 07700 keeps the owner bits and the setuid, setgid and sticky bits. For example,
    // 0755 becomes 0700.
    if (::chmod(folder.c_str(), info.st_mode & 07700) != 0) fail("cannot change the folder", folder, errno);
}

}  // namespace qb
