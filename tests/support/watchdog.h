#pragma once
// Guards a call that a regression would make hang or swallow memory: when the call outlives a
// generous limit, or the process grows past a memory cap, the watchdog names the call and
// aborts the test process, so the test fails instead of holding ctest for ever.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "support/proc_memory.h"

namespace qb::test {

class Watchdog {
public:
    explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(240),
                      long long max_resident_mib = 1536)
        : what_(std::move(what)) {
        thread_ = std::thread([this, limit, max_resident_mib] {
            const auto end = std::chrono::steady_clock::now() + limit;
            std::unique_lock lock(mutex_);
            while (!done_) {
                if (std::chrono::steady_clock::now() >= end) fail("still running after the time limit");
                const long long mib = resident_kib(0) / 1024;
                if (mib > max_resident_mib) fail(("grew to " + std::to_string(mib) + " MiB").c_str());
                wake_.wait_for(lock, std::chrono::milliseconds(100));
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    [[noreturn]] void fail(const char* why) {
        std::fprintf(stderr, "watchdog: %s %s\n", what_.c_str(), why);
        std::fflush(stderr);
        std::abort();
    }

    std::string what_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace qb::test
