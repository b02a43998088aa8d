/*
 * Checks that qb::lower_this_thread_priority raises the calling thread's nice value by 10, capped
 * at 19, and leaves other threads alone.
 */
#include "thread_priority.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace {

// On Linux each thread has its own nice value, and getpriority with PRIO_PROCESS and a thread id
// reads that thread's value.
int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

TEST(ThreadPriority, OnlyTheCallingThreadGivesWay) {
    const int main_before = own_nice();
    int before = 0, after = 0;
    std::thread worker([&] {
        before = own_nice();
        qb::lower_this_thread_priority();
        after = own_nice();
    });
    worker.join();
    EXPECT_EQ(after, std::min(19, before + 10));
    EXPECT_EQ(own_nice(), main_before) << "the thread that called nothing keeps its priority";
}

}  // namespace
