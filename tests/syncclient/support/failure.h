#pragma once
// What a sync client's request ended with.
#include <functional>
#include <string>

#include "client.h"

namespace qb::test {

// The message a request ends with, or "" when it succeeds.
inline std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const qb::sync::SyncError& e) {
        return e.what();
    }
    return "";
}

}  // namespace qb::test
