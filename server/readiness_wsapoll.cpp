// Readiness on Windows: WSAPoll over the watched sockets, and a connected loopback socket pair
// whose reading end wakes the wait. WSAPoll takes the whole list at every wait, which costs
// nothing at the scale of one household's computers.
#include "readiness.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <new>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace qb::server {

struct Readiness::System {
    net::UniqueSocket wake_read;
    net::UniqueSocket wake_write;
    std::unordered_map<net::Socket, SHORT> watched;  // socket and what it is watched for
    std::vector<WSAPOLLFD> list;                     // built anew for every wait
};

namespace {

SOCKET handle_of(net::Socket s) { return static_cast<SOCKET>(s); }

[[noreturn]] void cannot_make(int error) {
    throw std::system_error(error, std::system_category(), "cannot make an event loop");
}

net::UniqueSocket tcp_socket() {
    net::UniqueSocket s(static_cast<net::Socket>(
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
    if (!s) cannot_make(::WSAGetLastError());
    return s;
}

sockaddr_in local_address(SOCKET s) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) cannot_make(::WSAGetLastError());
    return sa;
}

// A connected pair on the loopback address: a listener of a moment on a port of the system's
// choice, held exclusively, and a check that the accepted connection is our own.
std::pair<net::UniqueSocket, net::UniqueSocket> loopback_pair() {
    net::UniqueSocket listener = tcp_socket();
    const BOOL exclusive = TRUE;
    ::setsockopt(handle_of(listener.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(handle_of(listener.get()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(handle_of(listener.get()), 1) != 0)
        cannot_make(::WSAGetLastError());
    sa = local_address(handle_of(listener.get()));
    net::UniqueSocket writer = tcp_socket();
    if (::connect(handle_of(writer.get()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        cannot_make(::WSAGetLastError());
    const sockaddr_in mine = local_address(handle_of(writer.get()));
    for (;;) {
        sockaddr_in peer{};
        int len = sizeof peer;
        net::UniqueSocket reader(static_cast<net::Socket>(
            ::accept(handle_of(listener.get()), reinterpret_cast<sockaddr*>(&peer), &len)));
        if (!reader) cannot_make(::WSAGetLastError());
        if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
            ::SetHandleInformation(reinterpret_cast<HANDLE>(handle_of(reader.get())), HANDLE_FLAG_INHERIT, 0);
            return {std::move(reader), std::move(writer)};
        }
        // Someone else's connection to the moment's port: dropped.
    }
}

}  // namespace

Readiness::Readiness() : system_(std::make_unique<System>()) {
    net::start();
    auto [reader, writer] = loopback_pair();
    if (!net::set_non_blocking(reader.get(), true) || !net::set_non_blocking(writer.get(), true))
        cannot_make(::WSAGetLastError());
    net::set_no_delay(writer.get());
    system_->wake_read = std::move(reader);
    system_->wake_write = std::move(writer);
}

Readiness::~Readiness() = default;

bool Readiness::listen(net::Socket fd) {
    listen_fd_ = fd;
    return true;
}

bool Readiness::watch(net::Socket fd, Want want, bool) {
    try {
        system_->watched[fd] = want == Want::Read ? POLLRDNORM : POLLWRNORM;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void Readiness::unwatch(net::Socket fd) { system_->watched.erase(fd); }

void Readiness::wake() {
    // A full pipe already wakes the wait: a refused byte is no loss.
    const char one = 1;
    ::send(handle_of(system_->wake_write.get()), &one, 1, 0);
}

std::optional<std::vector<Readiness::Event>> Readiness::wait(std::optional<std::chrono::milliseconds> timeout) {
    auto& list = system_->list;
    list.clear();
    list.push_back({handle_of(system_->wake_read.get()), POLLRDNORM, 0});
    if (listen_fd_ != net::NO_SOCKET) list.push_back({handle_of(listen_fd_), POLLRDNORM, 0});
    for (const auto& [fd, events] : system_->watched) list.push_back({handle_of(fd), events, 0});

    const INT wait_ms = timeout ? static_cast<INT>(timeout->count()) : -1;
    const int n = ::WSAPoll(list.data(), static_cast<ULONG>(list.size()), wait_ms);
    if (n == SOCKET_ERROR) return std::nullopt;
    std::vector<Event> out;
    if (n == 0) return out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].revents == 0) continue;
        if (i == 0) {
            char drained[64];
            while (::recv(list[i].fd, drained, sizeof drained, 0) > 0) {
            }
            out.emplace_back(Woken{});
        } else if (static_cast<net::Socket>(list[i].fd) == listen_fd_) {
            out.emplace_back(Acceptable{});
        } else {
            // An error or hang-up counts as ready too: the next step on the socket finds it.
            out.emplace_back(Ready{static_cast<net::Socket>(list[i].fd)});
        }
    }
    return out;
}

}  // namespace qb::server
