#pragma once
// Limits and fixed values of the sync server's HTTPS interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sync_wire.h"
#include "utf8.h"
#include "version.h"

namespace qb::server {

inline constexpr std::size_t MAX_BODY = 33554432;  // largest request body, bytes
using wire::MAX_HTML;
using wire::MAX_MODIFIED;
// Bounds on what a body costs before its sender is trusted. A sync body nests three levels
// deep; the bodies of /pair, /pair-code and /shutdown hold a few short members.
inline constexpr std::size_t MAX_DEPTH = 64;             // nesting of a body, levels
inline constexpr std::size_t MAX_SMALL_BODY = 64 * 1024;  // largest body of those three, bytes
// The note colours the server accepts, exactly in this case, in palette order.
using wire::COLORS;
inline constexpr std::string_view VERSION = PROJECT_VERSION;
inline constexpr int CODE_LIFETIME = 600;  // seconds a pairing code stays valid
inline constexpr std::uint16_t PORT = 8765;

using utf8::at_most_chars;
using utf8::count_chars;
using utf8::first_chars;

}  // namespace qb::server
