// links: common/thread_priority_win.cpp
// A worker that lowers its priority gives way to the program's other threads, and only it does.
#include <thread>

#include "thread_priority.h"
#include "win_check.h"

int main() {
    qb::wintest::Checks checks;
    const int main_before = GetThreadPriority(GetCurrentThread());
    int after = 0;
    std::thread worker([&] {
        qb::lower_this_thread_priority();
        after = GetThreadPriority(GetCurrentThread());
    });
    worker.join();
    checks.check(after == THREAD_PRIORITY_BELOW_NORMAL, "the worker runs below normal", std::to_string(after));
    checks.check(GetThreadPriority(GetCurrentThread()) == main_before, "the calling thread keeps its priority");
    return checks.finish("thread_priority_test");
}
