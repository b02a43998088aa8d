#pragma once
// A process's memory as Linux reports it in /proc/<pid>/status.

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qb::test {

// The value of one "Vm…" line in KiB, or -1 when the process or the line is gone.
// pid 0 means this process.
inline long long proc_status_kib(pid_t pid, const std::string& key) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
        std::istringstream fields(line.substr(key.size() + 1));
        long long kib = -1;
        fields >> kib;
        return kib;
    }
    return -1;
}

inline long long resident_kib(pid_t pid) { return proc_status_kib(pid, "VmRSS"); }

}  // namespace qb::test
