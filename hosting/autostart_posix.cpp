// The sign-in entry on every system but Windows: the XDG autostart file.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "autostart_system.h"
#include "hosting.h"

namespace fs = std::filesystem;

namespace qb::hosting::detail {

// HOME when it is set and not empty, else the password database entry of the real user id, else an
// empty path.
fs::path home_folder(const EnvLookup& env) {
    if (auto home = env("HOME"); home && !home->empty()) return *home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::path();
}

void remove_sign_in_entry() {
    // The path comes from autostart_file, so it follows XDG_CONFIG_HOME and HOME as they are at
    // the time of the call.
    const fs::path file = autostart_file();
    std::error_code ec;
    fs::remove(file, ec);
    // A file that is not there, or cannot be there (a plain file on its path), is gone.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) throw OsError(ec, "Cannot remove " + file.string());
}

// Creates the missing folders, then truncates the file and writes the whole text.
void write_sign_in_entry(const std::vector<std::string>& command) {
    const fs::path file = autostart_file();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw OsError(ec, "Cannot create the folder " + file.parent_path().string());
    const std::string text = autostart_entry(command);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw OsError::from_errno(errno, "Cannot write " + file.string());
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal before any byte is written repeats the write. A short write continues from the
        // byte count written.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is kept before close can overwrite it, and the descriptor is closed before
            // every throw.
            int err = errno;
            ::close(fd);
            throw OsError::from_errno(err, "Cannot write " + file.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw OsError::from_errno(errno, "Cannot write " + file.string());
}

}  // namespace qb::hosting::detail
