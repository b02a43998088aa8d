// Windows side of mdns_net.h, on Winsock. Unlike the POSIX side, interfaces are named to
// Winsock's multicast options by one of their IPv4 addresses, and a socket's receiving of
// packet information needs WSARecvMsg, which is reached through a function pointer.
#include "mdns_net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>
// The COM headers that iphlpapi.h pulls in define "interface" as a keyword of their own.
#undef interface

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "win_text.h"

namespace qb::mdns {

namespace {

[[noreturn]] void throw_wsa(const char* what) {
    throw std::system_error(::WSAGetLastError(), std::system_category(), what);
}

// Winsock is started once for this boundary's life; WSAStartup counts its users, so other
// parts of the program starting it as well is no conflict.
void start_winsock() {
    static const struct Started {
        Started() {
            WSADATA data;
            ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }
        ~Started() {
            if (ok) ::WSACleanup();
        }
        bool ok = false;
    } started;
    if (!started.ok) throw std::system_error(WSASYSNOTREADY, std::system_category(), "cannot start Winsock");
}

sockaddr_in to_sockaddr(Endpoint e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(e.port);
    sa.sin_addr.s_addr = htonl(e.address);
    return sa;
}

SOCKET sock(NativeSocket s) { return static_cast<SOCKET>(s); }

void set_int(SOCKET s, int level, int name, DWORD value, const char* what) {
    if (::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) throw_wsa(what);
}

// A socket of this boundary that closes itself until it is handed over.
struct Owned {
    SOCKET s = INVALID_SOCKET;
    ~Owned() {
        if (s != INVALID_SOCKET) ::closesocket(s);
    }
    NativeSocket release() {
        auto out = static_cast<NativeSocket>(s);
        s = INVALID_SOCKET;
        return out;
    }
};

// Not inherited by children, non-blocking, and not failing its next receive because an
// earlier datagram met a closed port (Windows reports that ICMP answer there by default).
SOCKET new_udp_socket() {
    start_winsock();
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw_wsa("cannot open a UDP socket");
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) {
        int err = ::WSAGetLastError();
        ::closesocket(s);
        throw std::system_error(err, std::system_category(), "cannot make a UDP socket non-blocking");
    }
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    return s;
}

void bind_to(SOCKET s, std::uint32_t address, std::uint16_t port, const char* what) {
    sockaddr_in sa = to_sockaddr({address, port});
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw_wsa(what);
}

void common_multicast_options(SOCKET s) {
    // Link-local traffic, but the standard asks for 255 so receivers can check it stayed local.
    set_int(s, IPPROTO_IP, IP_MULTICAST_TTL, 255, "cannot set the multicast TTL");
    // Other programs on this computer (and the same program) must hear us as well.
    set_int(s, IPPROTO_IP, IP_MULTICAST_LOOP, 1, "cannot enable multicast loopback");
}

// The first IPv4 address of an interface (network byte order), by which Winsock's multicast
// options name it; nothing when the interface has none.
std::optional<std::uint32_t> address_of(unsigned index) {
    auto all = list_interfaces();
    if (!all) return std::nullopt;
    for (const auto& a : *all)
        if (a.index == index) return htonl(a.address);
    return std::nullopt;
}

LPFN_WSARECVMSG recvmsg_function(SOCKET s) {
    LPFN_WSARECVMSG fn = nullptr;
    GUID id = WSAID_WSARECVMSG;
    DWORD returned = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &returned, nullptr,
                   nullptr) != 0)
        return nullptr;
    return fn;
}

}  // namespace

bool interfaces_available() { return true; }

std::optional<std::vector<InterfaceAddress>> list_interfaces() {
    constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::unique_ptr<char[]> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer = std::make_unique<char[]>(size);
        rc = ::GetAdaptersAddresses(AF_INET, FLAGS, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()),
                                    &size);
    }
    if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddress>{};
    if (rc != ERROR_SUCCESS) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter; adapter = adapter->Next) {
        for (auto* u = adapter->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa || sa->sa_family != AF_INET) continue;
            InterfaceAddress a;
            a.interface = win::narrow(adapter->FriendlyName);
            a.index = adapter->IfIndex;
            a.address = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
            a.prefix = u->OnLinkPrefixLength;
            a.up = adapter->OperStatus == IfOperStatusUp;
            a.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            a.multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
            out.push_back(std::move(a));
        }
    }
    return out;
}

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = NO_SOCKET; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = NO_SOCKET;
    }
    return *this;
}

void UdpSocket::close() {
    if (fd_ != NO_SOCKET) ::closesocket(sock(fd_));
    fd_ = NO_SOCKET;
}

UdpSocket UdpSocket::open_mdns(const std::vector<unsigned>& join_interfaces) {
    Owned s{new_udp_socket()};
    // Shared with other mDNS programs. The system's own responder may hold the port for
    // itself alone; the bind fails then, and the caller works from an ephemeral port instead.
    set_int(s.s, SOL_SOCKET, SO_REUSEADDR, 1, "cannot set SO_REUSEADDR");
    set_int(s.s, IPPROTO_IP, IP_PKTINFO, 1, "cannot ask for packet information");
    common_multicast_options(s.s);
    bind_to(s.s, INADDR_ANY, MDNS_PORT, "cannot bind the mDNS socket");
    for (unsigned index : join_interfaces) {
        auto address = address_of(index);
        if (!address) continue;  // gone since it was listed
        ip_mreq req{};
        req.imr_multiaddr.s_addr = htonl(MDNS_GROUP);
        req.imr_interface.s_addr = *address;
        if (::setsockopt(s.s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&req), sizeof req) != 0 &&
            ::WSAGetLastError() != WSAEADDRINUSE)
            throw_wsa("cannot join the mDNS multicast group");
    }
    return UdpSocket(s.release());
}

UdpSocket UdpSocket::open_ephemeral() {
    Owned s{new_udp_socket()};
    common_multicast_options(s.s);
    bind_to(s.s, INADDR_ANY, 0, "cannot bind the mDNS socket");
    return UdpSocket(s.release());
}

bool UdpSocket::send(std::span<const std::uint8_t> bytes, Endpoint to, unsigned interface_index) {
    if (fd_ == NO_SOCKET) return false;
    if ((to.address >> 28) == 0xE) {
        in_addr out{};  // INADDR_ANY: the system's choice
        if (interface_index != 0) {
            auto address = address_of(interface_index);
            if (!address) return false;
            out.s_addr = *address;
        }
        if (::setsockopt(sock(fd_), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&out), sizeof out) != 0)
            return false;
    }
    sockaddr_in sa = to_sockaddr(to);
    int n = ::sendto(sock(fd_), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                     reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n == static_cast<int>(bytes.size());
}

std::optional<Datagram> UdpSocket::receive() {
    if (fd_ == NO_SOCKET) return std::nullopt;
    LPFN_WSARECVMSG recv_msg = recvmsg_function(sock(fd_));
    Datagram d;
    d.bytes.resize(65536);
    sockaddr_in from{};
    alignas(WSACMSGHDR) char control[256];
    for (int attempt = 0; attempt < 8; ++attempt) {
        int n = 0;
        if (recv_msg) {
            WSABUF data{static_cast<ULONG>(d.bytes.size()), reinterpret_cast<char*>(d.bytes.data())};
            WSAMSG msg{};
            msg.name = reinterpret_cast<sockaddr*>(&from);
            msg.namelen = sizeof from;
            msg.lpBuffers = &data;
            msg.dwBufferCount = 1;
            msg.Control = {sizeof control, control};
            DWORD got = 0;
            if (recv_msg(sock(fd_), &msg, &got, nullptr, nullptr) != 0) {
                n = SOCKET_ERROR;
            } else {
                n = static_cast<int>(got);
                for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                        IN_PKTINFO info;
                        std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
                        d.interface_index = static_cast<unsigned>(info.ipi_ifindex);
                    }
                }
            }
        } else {
            int len = sizeof from;
            n = ::recvfrom(sock(fd_), reinterpret_cast<char*>(d.bytes.data()), static_cast<int>(d.bytes.size()), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
        }
        if (n == SOCKET_ERROR) {
            // The ICMP answer to an earlier send, where it is still reported: the next
            // datagram may be waiting behind it.
            if (::WSAGetLastError() == WSAECONNRESET) continue;
            return std::nullopt;  // nothing waiting, or an error the next wait will show again
        }
        d.bytes.resize(static_cast<std::size_t>(n));
        d.from = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        return d;
    }
    return std::nullopt;
}

std::uint16_t UdpSocket::local_port() const {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (fd_ == NO_SOCKET || ::getsockname(sock(fd_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// Windows polls sockets only, so the wake-up is a datagram to a socket of the waiter's own
// on the loopback address.
Waiter::Waiter() {
    Owned in{new_udp_socket()};
    bind_to(in.s, INADDR_LOOPBACK, 0, "cannot bind the wake-up socket");
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(in.s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) throw_wsa("cannot bind the wake-up socket");
    Owned out{new_udp_socket()};
    if (::connect(out.s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw_wsa("cannot connect the wake-up socket");
    read_fd_ = in.release();
    write_fd_ = out.release();
}

Waiter::~Waiter() {
    ::closesocket(sock(read_fd_));
    ::closesocket(sock(write_fd_));
}

void Waiter::wake() {
    char c = 1;
    // A full buffer already means "wake up".
    ::send(sock(write_fd_), &c, 1, 0);
}

void Waiter::wait(std::span<UdpSocket* const> sockets, std::chrono::milliseconds timeout) {
    std::vector<WSAPOLLFD> fds;
    fds.push_back({sock(read_fd_), POLLRDNORM, 0});
    for (auto* s : sockets)
        if (s && s->is_open()) fds.push_back({sock(s->native_handle()), POLLRDNORM, 0});
    int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
        0, std::min<std::chrono::milliseconds::rep>(timeout.count(), 60000)));
    int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
    if (n > 0 && (fds[0].revents & POLLRDNORM)) {
        char buf[64];
        while (::recv(sock(read_fd_), buf, sizeof buf, 0) > 0) {
        }
    }
}

std::string host_name() {
    wchar_t buf[256] = {};
    DWORD size = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return {};
    return win::narrow(buf);
}

}  // namespace qb::mdns
