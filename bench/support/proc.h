#pragma once
// What Linux tells of the machine and of a process in /proc, for figures that need it beside them.
#include <sys/types.h>

#include <fstream>
#include <string>

namespace qb::bench {

// The three load averages as /proc/loadavg gives them ("0.52 0.61 0.70"): other work on the
// machine changes every figure.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// One "Vm…" line of /proc/<pid>/status in KiB (VmHWM: the peak resident size, VmRSS: what is
// resident now), or -1 when the process or the line is gone.
inline long status_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = key + ":";
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

}  // namespace qb::bench
