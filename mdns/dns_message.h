#pragma once
// DNS messages as Multicast DNS uses them: reading (from untrusted packets) and writing
// with name compression. Names are kept as label lists, since a DNS-SD instance label
// may itself contain dots.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::mdns {

enum RecordType : std::uint16_t {
    TYPE_A = 1,
    TYPE_PTR = 12,
    TYPE_TXT = 16,
    TYPE_AAAA = 28,
    TYPE_SRV = 33,
    TYPE_NSEC = 47,
    TYPE_ANY = 255,
};

inline constexpr std::uint16_t CLASS_IN = 1;
// The top bit of the class: cache-flush in a record, unicast-response wanted in a question.
inline constexpr std::uint16_t CLASS_TOP_BIT = 0x8000;

inline constexpr std::uint16_t FLAG_RESPONSE = 0x8000;       // QR
inline constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;  // AA
inline constexpr std::uint16_t FLAG_TRUNCATED = 0x0200;      // TC

inline constexpr std::size_t MAX_LABEL = 63;
inline constexpr std::size_t MAX_NAME_WIRE = 255;  // bytes of the uncompressed wire form

// A domain name as its labels, without the empty root label ("a.local." -> {"a","local"}).
struct Name {
    std::vector<std::string> labels;

    // Splits at every "." (the final "." is optional). For names without dots in labels.
    static Name parse(std::string_view dotted);
    // Labels joined by "." with a final ".": the form used in the public API.
    std::string text() const;
    // Comparison ignoring ASCII case, as DNS names compare.
    bool same_as(const Name& other) const;
    bool operator==(const Name&) const = default;
    // The wire length without compression, including the root byte.
    std::size_t wire_length() const;
};

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = CLASS_IN;  // without the top bit
    bool unicast_response = false;   // the QU bit

    bool operator==(const Question&) const = default;
};

struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = CLASS_IN;  // without the top bit
    bool cache_flush = false;
    std::uint32_t ttl = 0;

    // Decoded data of the types this engine uses; `raw` holds the data of every other type
    // exactly as received.
    Name target;                      // PTR; SRV target
    std::uint16_t priority = 0;       // SRV
    std::uint16_t weight = 0;         // SRV
    std::uint16_t port = 0;           // SRV
    std::uint32_t address = 0;        // A, host byte order
    std::vector<std::uint8_t> ipv6;   // AAAA (16 bytes)
    std::vector<std::string> strings; // TXT character strings, bytes as sent
    std::vector<std::uint8_t> raw;    // any other type

    bool operator==(const Record&) const = default;

    // The record data in uncompressed wire form: what "same data" means for conflicts.
    std::vector<std::uint8_t> rdata() const;
    // Same name (ignoring case), type, class and data; TTL and cache-flush do not count.
    bool same_data(const Record& other) const;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & FLAG_RESPONSE) != 0; }
    bool operator==(const Message&) const = default;
};

// Reads one message. Returns nothing for anything malformed: out-of-bounds lengths,
// compression pointers that do not point strictly backwards, over-long labels or names,
// bad record data of the decoded types, or trailing garbage inside a record.
std::optional<Message> read_message(std::span<const std::uint8_t> packet);

// Writes a message, compressing names (record names and PTR/SRV targets) against names
// written earlier. Throws std::invalid_argument for a label over 63 bytes or a name over
// 255 bytes.
std::vector<std::uint8_t> write_message(const Message& message);

// Record builders for the common types.
Record make_ptr(const Name& name, const Name& target, std::uint32_t ttl);
Record make_srv(const Name& name, const Name& target, std::uint16_t port, std::uint32_t ttl);
Record make_txt(const Name& name, std::vector<std::string> strings, std::uint32_t ttl);
Record make_a(const Name& name, std::uint32_t address, std::uint32_t ttl);

// Dotted-decimal text of a host-order IPv4 address, and back (nothing for bad text).
std::string ipv4_text(std::uint32_t address);
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// Text form of an IPv6 address (16 bytes), e.g. "fe80::1".
std::string ipv6_text(std::span<const std::uint8_t> bytes);

}  // namespace qb::mdns
