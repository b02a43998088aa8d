#include "thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qb {

void lower_this_thread_priority() noexcept {
    // On Linux the nice value belongs to each thread, named by its thread id. At ten steps
    // above its neighbours a thread gets about a tenth of a contended core.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return;
    setpriority(PRIO_PROCESS, tid, std::min(19, now + 10));
}

}  // namespace qb
