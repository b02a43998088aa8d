// Detached children on POSIX systems by a double fork: the middle process starts a new
// session, forks the server and exits at once, and is reaped here at once. The server is
// then no child of this program, so it can never linger as a zombie in it however long the
// desktop program runs, and it is reparented to the system (init or the session's reaper).
// An exec failure reaches the caller through a close-on-exec pipe as the child's errno.
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "hosting.h"

extern char** environ;

namespace qb::hosting::detail {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Moves fd above the three standard descriptors: in a program started without them (as a
// sign-in entry may be), open() can hand out 0, 1 or 2, which the child's dup2 would clobber.
int above_standard(int fd, const std::string& what) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (moved < 0) throw OsError::from_errno(err, what);
    return moved;
}

// In a forked child: only async-signal-safe calls from here on.
[[noreturn]] void child_fails(int report, int err) {
    [[maybe_unused]] ssize_t n = ::write(report, &err, sizeof err);
    ::_exit(127);
}

// Leaves fds 0-2 and marks every other descriptor close-on-exec, so that exec drops them
// all and the report pipe stays open exactly until exec succeeds.
void close_others_on_exec(int report, int max_fd) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
    for (int fd = 3; fd < max_fd; ++fd)
        if (fd != report) ::close(fd);
}

}  // namespace

std::filesystem::path own_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return path;
}

long spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& log) {
    // Everything the children need is made before fork: they may not allocate. The path is
    // made absolute because the child changes its folder before exec.
    std::vector<std::string> argv_text{std::filesystem::absolute(program).string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) env_text.emplace_back(*e);
    env_text = child_environment(env_text);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The owner's alone: the server's lines name the computers paired with it.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw OsError::from_errno(errno, "Cannot open " + log.string());
    Fd out(above_standard(fd, "Cannot open " + log.string()));
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OsError::from_errno(errno, "Cannot open /dev/null");
    Fd in(above_standard(fd, "Cannot open /dev/null"));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw OsError::from_errno(errno, "Cannot make a pipe");
    Fd report_read(pipe_fds[0]);
    Fd report(above_standard(pipe_fds[1], "Cannot make a pipe"));
    // The middle child tells the server's process id through a pipe of its own.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw OsError::from_errno(errno, "Cannot make a pipe");
    Fd pid_read(pipe_fds[0]);
    Fd pid_write(above_standard(pipe_fds[1], "Cannot make a pipe"));

    rlimit limit{};
    int max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < INT_MAX
                     ? static_cast<int>(limit.rlim_cur)
                     : 65536;

    pid_t middle = ::fork();
    if (middle < 0) throw OsError::from_errno(errno, "Cannot start " + program.string());
    if (middle == 0) {
        // Leaves this program's session and process group, and any controlling terminal.
        if (::setsid() < 0) child_fails(report.get(), errno);
        pid_t server = ::fork();
        if (server < 0) child_fails(report.get(), errno);
        if (server > 0) {
            const ssize_t told = ::write(pid_write.get(), &server, sizeof server);
            ::_exit(told == static_cast<ssize_t>(sizeof server) ? 0 : 1);
        }
        // The server: a session member but not its leader, so it can never gain a terminal.
        if (::dup2(in.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(out.get(), 2) < 0)
            child_fails(report.get(), errno);
        // Dispositions and the mask survive exec; the server starts from the defaults.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        close_others_on_exec(report.get(), max_fd);
        // Holds no folder of the desktop program's busy (say, a removable drive).
        if (::chdir("/") != 0) child_fails(report.get(), errno);
        ::execve(argv[0], argv.data(), envp.data());
        child_fails(report.get(), errno);
    }
    report.reset();
    pid_write.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // Closed without a word by the server's exec; an errno when a step before it failed.
    int err = 0;
    std::size_t got = 0;
    while (got < sizeof err) {
        ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&err) + got, sizeof err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof err) throw OsError::from_errno(err, "Cannot start " + program.string());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw OsError::from_errno(ECHILD, "Cannot start " + program.string());
    pid_t server = 0;
    got = 0;
    while (got < sizeof server) {
        ssize_t n = ::read(pid_read.get(), reinterpret_cast<char*>(&server) + got, sizeof server - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != sizeof server) throw OsError::from_errno(ECHILD, "Cannot start " + program.string());
    return static_cast<long>(server);
}

long own_process_id() { return static_cast<long>(::getpid()); }

void request_end(long pid) {
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

}  // namespace qb::hosting::detail
