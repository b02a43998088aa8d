#pragma once
// The listener's socket calls: the listening socket, taking a connection from it, and the
// last moves on a connection's socket. System calls that differ between systems stay here.

#include <cstdint>
#include <string>
#include <variant>

#include "unique_fd.h"

namespace qb::server {

struct Address {
    std::string host;
    std::uint16_t port = 0;
};

// A non-blocking IPv4 socket listening on host:port (empty host: every address; port 0: any
// free one), and the address it is bound to. Raises std::system_error with the system's
// error ("cannot listen on host:port" and the like).
UniqueFd listen_on(const std::string& host, std::uint16_t port, Address& bound);

// A connection taken from the listening socket, non-blocking, and its peer's address.
struct Accepted {
    UniqueFd fd;
    std::string peer;
};
// Nothing was taken: another loop took the connection, or the system refused.
struct NotAccepted {
    int error = 0;
    // Out of descriptors or memory: accepting should wait until connections have ended.
    bool exhausted = false;
};
std::variant<Accepted, NotAccepted> accept_connection(int listen_fd);

// Ends the sending direction of a connection; what the peer sends can still be read.
void shut_write(int fd);

enum class Drained {
    Some,  // bytes were read and dropped; there may be more
    Wait,  // nothing to read now
    Over,  // the peer ended the connection, or it failed
};
// Reads what the peer sent and drops it.
Drained drain_socket(int fd);

}  // namespace qb::server
