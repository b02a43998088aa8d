// POSIX side of mdns_net.h.
#include "mdns_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace qb::mdns {

namespace {

// errno is read when the exception is built, so this must be called right after the failing call,
// before anything else can change errno.
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

int prefix_of(const sockaddr* mask) {
    if (!mask || mask->sa_family != AF_INET) return 32;
    std::uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n))) ++n;
    return n;
}

// Converts an Endpoint's host byte order to network byte order; sa{} zeroes the padding.
sockaddr_in to_sockaddr(Endpoint e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    sa.sin_addr.s_addr = htonl(e.address);
    return sa;
}

void set_int(int fd, int level, int name, int value, const char* what) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) throw_errno(what);
}

// Non-blocking is what lets receive() return nothing instead of stalling the browser's loop.
// SOCK_CLOEXEC keeps the descriptor from child processes.
int new_udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw_errno("cannot open a UDP socket");
    return fd;
}

// INADDR_ANY accepts traffic on every IPv4 address; port 0 makes the system choose a free port.
void bind_any(int fd, std::uint16_t port) {
    sockaddr_in sa = to_sockaddr({INADDR_ANY, port});
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw_errno("cannot bind the mDNS socket");
}

void common_multicast_options(int fd) {
    // Link-local traffic, but the standard asks for 255 so receivers can check it stayed local.
    set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255, "cannot set the multicast TTL");
    // Other programs on this computer (and the same program) must hear us as well.
    set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1, "cannot enable multicast loopback");
}

}  // namespace

bool interfaces_available() { return true; }

// Yields one entry per IPv4 address, so an interface with two addresses appears twice; entries
// with no address or a non-IPv4 one are skipped. index is 0 when if_nametoindex fails.
std::optional<std::vector<InterfaceAddress>> list_interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress a;
        a.interface = ifa->ifa_name ? ifa->ifa_name : "";
        a.index = ifa->ifa_name ? if_nametoindex(ifa->ifa_name) : 0;
        a.address = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
        a.prefix = prefix_of(ifa->ifa_netmask);
        a.up = (ifa->ifa_flags & IFF_UP) != 0;
        a.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        a.multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
        out.push_back(std::move(a));
    }
    // Freed only after every name has been copied into out.
    freeifaddrs(list);
    return out;
}

UdpSocket::~UdpSocket() { close(); }

// The moved-from socket is left at -1, so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Safe to call again: after the first call fd_ is -1 and nothing is closed twice.
void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// If any later step throws, s's destructor closes the descriptor.
UdpSocket UdpSocket::open_mdns(const std::vector<unsigned>& join_interfaces) {
    UdpSocket s(new_udp_socket());
    // A system mDNS daemon may hold port 5353 already: share it.
    set_int(s.fd_, SOL_SOCKET, SO_REUSEADDR, 1, "cannot set SO_REUSEADDR");
#ifdef SO_REUSEPORT
    set_int(s.fd_, SOL_SOCKET, SO_REUSEPORT, 1, "cannot set SO_REUSEPORT");
#endif
    // Asks the kernel to attach the arrival interface to each datagram, which receive() stores in
    // interface_index.
    set_int(s.fd_, IPPROTO_IP, IP_PKTINFO, 1, "cannot ask for packet information");
    common_multicast_options(s.fd_);
    bind_any(s.fd_, MDNS_PORT);
    for (unsigned index : join_interfaces) {
        ip_mreqn req{};
        req.imr_multiaddr.s_addr = htonl(MDNS_GROUP);
        req.imr_ifindex = static_cast<int>(index);
        // EADDRINUSE means the group is already joined on that interface, as when an index is
        // listed twice, and is not treated as failure.
        if (setsockopt(s.fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0 && errno != EADDRINUSE)
            throw_errno("cannot join the mDNS multicast group");
    }
    return s;
}

UdpSocket UdpSocket::open_ephemeral() {
    UdpSocket s(new_udp_socket());
    common_multicast_options(s.fd_);
    bind_any(s.fd_, 0);
    return s;
}

bool UdpSocket::send(std::span<const std::uint8_t> bytes, Endpoint to, unsigned interface_index) {
    if (fd_ < 0) return false;
    if ((to.address >> 28) == 0xE) {
        ip_mreqn req{};
        req.imr_ifindex = static_cast<int>(interface_index);
        if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) return false;
    }
    sockaddr_in sa = to_sockaddr(to);
    ssize_t n = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // A failed or partial send both report false.
    return n == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpSocket::receive() {
    if (fd_ < 0) return std::nullopt;
    Datagram d;
    // 65536 bytes holds any UDP payload; the buffer is shrunk to the real length once one arrives.
    d.bytes.resize(65536);
    sockaddr_in from{};
    iovec iov{d.bytes.data(), d.bytes.size()};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    for (;;) {
        ssize_t n = recvmsg(fd_, &msg, 0);
        if (n < 0) {
            // An interrupted call is retried; on this non-blocking socket EAGAIN means no datagram
            // is waiting.
            if (errno == EINTR) continue;
            return std::nullopt;  // nothing waiting, or an error the next wait will show again
        }
        d.bytes.resize(static_cast<std::size_t>(n));
        break;
    }
    d.from = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    // interface_index stays 0 unless the kernel attached packet information, which only sockets
    // opened by open_mdns() request.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d.interface_index = static_cast<unsigned>(info.ipi_ifindex);
        }
    }
    return d;
}

std::uint16_t UdpSocket::local_port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

Waiter::Waiter() {
    int fds[2];
    // A non-blocking pipe means wake() never blocks on a full pipe and the drain loop in wait()
    // ends once it is empty.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("cannot create a wake-up pipe");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

Waiter::~Waiter() {
    ::close(read_fd_);
    ::close(write_fd_);
}

void Waiter::wake() {
    char c = 1;
    // A full pipe already means "wake up".
    [[maybe_unused]] ssize_t n = write(write_fd_, &c, 1);
}

// The timeout is clamped to 0 through 60000 ms. Wake bytes are drained so that the next wait
// sleeps again; socket data is left for the caller to read.
void Waiter::wait(std::span<UdpSocket* const> sockets, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    fds.push_back({read_fd_, POLLIN, 0});
    for (auto* s : sockets)
        if (s && s->is_open()) fds.push_back({s->native_handle(), POLLIN, 0});
    int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, std::min<std::chrono::milliseconds::rep>(timeout.count(), 60000)));
    int n = poll(fds.data(), fds.size(), ms);
    if (n > 0 && (fds[0].revents & POLLIN)) {
        char buf[64];
        while (read(read_fd_, buf, sizeof buf) > 0) {
        }
    }
}

std::string host_name() {
    char buf[256] = {};
    // buf starts zeroed and one byte less than its size is passed, so the result always ends in a
    // NUL even when the name is cut short.
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace qb::mdns
