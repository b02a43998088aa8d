#pragma once
// The one boundary between the mDNS engine and the operating system: interface
// enumeration, UDP sockets for port 5353 and ephemeral ports, and waiting on them.
// mdns_net_posix.cpp implements it with POSIX sockets, mdns_net_win.cpp with Winsock.
// Every failure of the system is thrown as std::system_error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qb::mdns {

// Whether this build has an implementation of this boundary, and so an mDNS engine: every
// system built for has one.
inline constexpr bool AVAILABLE = true;

// The system's handle of a socket (a descriptor; on Windows a SOCKET) and its "none".
#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket NO_SOCKET = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket NO_SOCKET = -1;
#endif

inline constexpr std::uint16_t MDNS_PORT = 5353;
inline constexpr std::uint32_t MDNS_GROUP = 0xE00000FB;  // 224.0.0.251, host byte order

// One IPv4 address on one network interface.
struct InterfaceAddress {
    std::string interface;   // e.g. "eth0"
    unsigned index = 0;      // interface index
    std::uint32_t address = 0;  // host byte order
    int prefix = 0;          // prefix length of the address's network
    bool up = false;
    bool loopback = false;
    bool multicast = false;  // the interface can send and receive multicast
};

// Whether this build can enumerate interfaces at all.
bool interfaces_available();
// Every IPv4 address of every interface, in the system's order; nothing when the system
// refuses to list them or the build cannot.
std::optional<std::vector<InterfaceAddress>> list_interfaces();

struct Endpoint {
    std::uint32_t address = 0;  // host byte order
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

struct Datagram {
    std::vector<std::uint8_t> bytes;
    Endpoint from;
    unsigned interface_index = 0;  // where it arrived; 0 when unknown
};

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Port 5353 on every IPv4 address, shared with other mDNS programs on this computer
    // (address and port reuse), joined to 224.0.0.251 on each given interface index. Throws
    // when the port cannot be shared (on Windows the system may hold it for itself).
    static UdpSocket open_mdns(const std::vector<unsigned>& join_interfaces);
    // An ephemeral port of its own on every IPv4 address; it joins no group.
    static UdpSocket open_ephemeral();

    // Sends one datagram. For a multicast destination, `interface_index` chooses the
    // outgoing interface (0: the system's choice). Returns false when the system refused
    // this one packet (e.g. no route), which the engine treats like packet loss.
    bool send(std::span<const std::uint8_t> bytes, Endpoint to, unsigned interface_index = 0);
    // One waiting datagram, without blocking; nothing when none is waiting.
    std::optional<Datagram> receive();
    // The local port (useful for ephemeral sockets).
    std::uint16_t local_port() const;

    bool is_open() const { return fd_ != NO_SOCKET; }
    NativeSocket native_handle() const { return fd_; }
    void close();

private:
    explicit UdpSocket(NativeSocket fd) : fd_(fd) {}
    NativeSocket fd_ = NO_SOCKET;
};

// Lets one thread sleep on sockets until data arrives, a deadline passes, or another
// thread calls wake().
class Waiter {
public:
    Waiter();
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    void wake();
    // Waits until one of the sockets is readable, wake() is called, or the timeout passes.
    void wait(std::span<UdpSocket* const> sockets, std::chrono::milliseconds timeout);

private:
    // A pipe on POSIX systems; on Windows, which polls sockets only, a loopback UDP socket
    // that wake() sends to.
    NativeSocket read_fd_ = NO_SOCKET;
    NativeSocket write_fd_ = NO_SOCKET;
};

// The computer's host name as the system reports it ("" when it cannot be had).
std::string host_name();

}  // namespace qb::mdns
