// mdns_net.h for platforms without a socket side yet (AVAILABLE is false there): nothing can
// be listed or opened, and callers see that as the usual failures.
#include "mdns_net.h"

#include <cerrno>
#include <system_error>

namespace qb::mdns {

namespace {
[[noreturn]] void unsupported() { throw std::system_error(ENOSYS, std::generic_category(), "mDNS is not available on this platform"); }
}  // namespace

bool interfaces_available() { return false; }
std::optional<std::vector<InterfaceAddress>> list_interfaces() { return std::nullopt; }
UdpSocket::~UdpSocket() = default;
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
}
void UdpSocket::close() { fd_ = -1; }
UdpSocket UdpSocket::open_mdns(const std::vector<unsigned>&) { unsupported(); }
UdpSocket UdpSocket::open_ephemeral() { unsupported(); }
bool UdpSocket::send(std::span<const std::uint8_t>, Endpoint, unsigned) { return false; }
std::optional<Datagram> UdpSocket::receive() { return std::nullopt; }
std::uint16_t UdpSocket::local_port() const { return 0; }
Waiter::Waiter() = default;
Waiter::~Waiter() = default;
void Waiter::wake() {}
void Waiter::wait(std::span<UdpSocket* const>, std::chrono::milliseconds) {}
std::string host_name() { return {}; }

}  // namespace qb::mdns
