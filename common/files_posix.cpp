/*
 * POSIX versions of the calls declared in files.h, built on open, read, write, fsync and rename,
 * with each failure turned into std::system_error carrying errno and the path. replace_file writes
 * path plus ".tmp" through write_all, which flushes to disk and closes, then renames it over path
 * and fsyncs the folder so the rename itself is durable. write_private_file writes in place
 * without that flushing.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "unique_fd.h"

namespace qb {

namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the throw, so callers must call it before anything else that could
// change errno.
[[noreturn]] void system_failure(const fs::path& path) {
    throw std::system_error(errno, std::system_category(), path.string());
}

// Takes ownership of fd. It continues after partial writes and retries on EINTR. Closing through
// release() lets the close error be seen without UniqueFd closing the descriptor again.
void write_all(UniqueFd fd, std::string_view text, const fs::path& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            system_failure(path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) system_failure(path);
}

}  // namespace

// Only ENOENT means absent; any other stat failure, such as EACCES or ENOTDIR, raises.
bool file_exists(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    system_failure(path);
}

std::string read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) system_failure(path);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            system_failure(path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void write_private_file(const fs::path& path, std::string_view text) {
    auto fail = [&](int err) {
        throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    };
    // Mode 0600 applies only when the file is created, and the umask can narrow it further. An
    // existing file keeps its mode, and O_TRUNC empties it before the write.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            const int err = errno;
            ::close(fd);
            fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) fail(errno);
}

// A file that exists keeps its mode; a new owner-only file gets 0600 whatever the umask,
// another the umask's default.
void replace_file(const fs::path& path, std::string_view text, bool owner_only) {
    fs::path temporary = path;
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666));
    if (!fd) system_failure(temporary);
    struct stat existing {};
    const bool keep = ::stat(path.c_str(), &existing) == 0;
    try {
        // fchmod ignores the umask, so the mode is exact. An existing file's mode is masked with
        // 07777 to drop the file-type bits; for example, an existing 0640 file stays 0640 after
        // the replacement.
        if ((keep || owner_only) && ::fchmod(fd.get(), keep ? (existing.st_mode & 07777) : 0600) != 0)
            system_failure(temporary);
        write_all(std::move(fd), text, temporary);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        // errno is restored after the cleanup unlink, so the exception reports the rename's error.
        errno = err;
        system_failure(path);
    }
    // The rename itself reaches the disk with its folder.
    UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

}  // namespace qb
