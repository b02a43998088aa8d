#pragma once
// Small networks of network namespaces for tests that need real multicast: hosts joined by
// veth pairs or by a bridge, all inside namespaces this lab creates and deletes again.
// Code runs "on" a host by running on a thread that has entered the host's namespace;
// threads it starts (an engine's thread) stay there.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qb::test {

inline int sh(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Output of a shell command (stdout), with its exit status.
inline std::pair<int, std::string> sh_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

class NetLab {
public:
    NetLab() {
        remove_stale();
        if (geteuid() != 0) {
            why_not_ = "network namespaces need root";
            return;
        }
        std::string probe = next_name();
        if (sh("ip netns add " + probe) != 0) {
            why_not_ = "cannot create a network namespace (ip netns add failed)";
            return;
        }
        names_.push_back(probe);
        spare_ = probe;  // becomes the first host
        available_ = true;
    }
    ~NetLab() {
        for (auto it = names_.rbegin(); it != names_.rend(); ++it) sh("ip netns del " + *it);
    }
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    bool available() const { return available_; }
    const std::string& why_not() const { return why_not_; }

    // A new host with only its loopback interface (up).
    std::string add_host() {
        std::string name;
        if (!spare_.empty()) {
            name = std::exchange(spare_, {});
        } else {
            name = next_name();
            must("ip netns add " + name);
            names_.push_back(name);
        }
        must("ip -n " + name + " link set lo up");
        return name;
    }

    // Joins two hosts by a veth pair with the given addresses ("10.77.1.1/24"); each end gets
    // the multicast route unless the host has one already. Returns the two interface names.
    std::pair<std::string, std::string> link(const std::string& a, const std::string& a_cidr, const std::string& b,
                                             const std::string& b_cidr) {
        std::string ia = next_if(), ib = next_if();
        must("ip link add " + ia + " netns " + a + " type veth peer name " + ib + " netns " + b);
        configure(a, ia, a_cidr);
        configure(b, ib, b_cidr);
        return {ia, ib};
    }

    // Puts hosts on one switched network: a bridge in a namespace of its own, a veth from each
    // host to it. `hosts` are (host, address with prefix).
    void lan(const std::vector<std::pair<std::string, std::string>>& hosts) {
        std::string sw = add_host();
        must("ip -n " + sw + " link add br0 type bridge mcast_snooping 0");
        must("ip -n " + sw + " link set br0 up");
        for (const auto& [host, cidr] : hosts) {
            std::string ih = next_if(), is = next_if();
            must("ip link add " + ih + " netns " + host + " type veth peer name " + is + " netns " + sw);
            must("ip -n " + sw + " link set " + is + " master br0");
            must("ip -n " + sw + " link set " + is + " up");
            configure(host, ih, cidr);
        }
    }

    static void must(const std::string& command) {
        if (sh(command) != 0) throw std::runtime_error("failed: " + command);
    }

private:
    void configure(const std::string& host, const std::string& ifname, const std::string& cidr) {
        must("ip -n " + host + " addr add " + cidr + " dev " + ifname);
        must("ip -n " + host + " link set " + ifname + " up");
        sh("ip -n " + host + " route add 224.0.0.0/4 dev " + ifname);  // fails harmlessly when present
    }

    static std::string next_name() {
        static std::atomic<int> counter{0};
        return "qbt-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }
    std::string next_if() { return "qv" + std::to_string(interfaces_++); }

    // Namespaces left by a test process that died before its clean-up.
    static void remove_stale() {
        DIR* d = opendir("/var/run/netns");
        if (!d) return;
        std::vector<std::string> stale;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("qbt-", 0) != 0) continue;
            auto dash = n.find('-', 4);
            int pid = std::atoi(n.substr(4, dash - 4).c_str());
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(n);
        }
        closedir(d);
        for (const auto& n : stale) sh("ip netns del " + n);
    }

    bool available_ = false;
    std::string why_not_;
    std::vector<std::string> names_;
    std::string spare_;
    int interfaces_ = 0;
};

// Runs `fn` on a new thread inside the namespace of `host` (and, when `hostname` is given,
// in a UTS namespace of its own with that host name) and returns its result.
template <class F>
auto on_host(const std::string& host, F&& fn, const std::string& hostname = {}) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::promise<R> promise;
    auto future = promise.get_future();
    std::thread t([&] {
        try {
            int fd = open(("/var/run/netns/" + host).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter namespace " + host);
            close(fd);
            if (!hostname.empty()) {
                if (unshare(CLONE_NEWUTS) != 0 || sethostname(hostname.data(), hostname.size()) != 0)
                    throw std::runtime_error("cannot set the host name in a UTS namespace");
            }
            if constexpr (std::is_void_v<R>) {
                fn();
                promise.set_value();
            } else {
                promise.set_value(fn());
            }
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
    t.join();
    return future.get();
}

}  // namespace qb::test
