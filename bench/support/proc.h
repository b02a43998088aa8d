#pragma once
// What Linux tells of the machine and of a process in /proc, for figures that need it beside them.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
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

// Nanoseconds of CPU that a process has used, user and system, its ended threads included
// (/proc/<pid>/stat counts in clock ticks: 10 ms here). -1 once it is gone.
inline long long cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    // The name in brackets may hold blanks: the fields are counted after its closing bracket.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long utime = -1, stime = -1;
    for (int n = 3; fields >> field; ++n) {
        if (n == 14) utime = std::stoll(field);
        if (n == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    if (utime < 0 || stime < 0) return -1;
    return (utime + stime) * (1000000000LL / ::sysconf(_SC_CLK_TCK));
}

// One line of a benchmark's figures that has an aim: bench/run-all gathers these lines into a
// table of each figure beside its aim.
inline void print_aim(const std::string& what, const std::string& figure, const std::string& aim, bool met) {
    std::printf("aim: %s | %s | %s | %s\n", what.c_str(), figure.c_str(), aim.c_str(), met ? "met" : "missed");
    std::fflush(stdout);
}

}  // namespace qb::bench
