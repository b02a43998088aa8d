/*
 * Turns mDNS browse callbacks into strings, "add name" or "remove name", ignores updates, and
 * notes beside each one the id of the thread that delivered it. Both lists share one mutex, and
 * note wakes every waiter; wait_for blocks until the given string has been seen or the time-out
 * passes, and returns whether it was seen.
 */
#pragma once
// A browse listener for tests: notes what it is told, and on which thread.
#include "mdns_browser.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qb::test {

class Recorder : public qb::mdns::Listener {
public:
    void add_service(qb::mdns::Browser&, const std::string&, const std::string& name) override { note("add " + name); }
    void update_service(qb::mdns::Browser&, const std::string&, const std::string&) override {}
    void remove_service(qb::mdns::Browser&, const std::string&, const std::string& name) override { note("remove " + name); }

    bool wait_for(const std::string& event, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    void note(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        // Kept in step with events_, one id per recorded event.
        threads_.push_back(std::this_thread::get_id());
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<std::thread::id> threads_;
};

}  // namespace qb::test
