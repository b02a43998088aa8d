// Reading and writing DNS messages: round trips, compression, and refusal of bad packets.
#include "dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qb::mdns;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a 12-byte header: zero id, flags big-endian in bytes 2 and 3, question and answer counts
// in the low bytes of their 16-bit fields, zero authority and additional counts. A count above 255
// would lose its high byte.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t flags = 0) {
    return {0, 0, std::uint8_t(flags >> 8), std::uint8_t(flags), 0, std::uint8_t(qd), 0, std::uint8_t(an), 0, 0, 0, 0};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes the name uncompressed, a length byte before each label and a zero byte at the end, so
// "h.local" becomes the 9 bytes 1 h 5 l o c a l 0.
Bytes wire_name(const std::string& dotted) {
    Bytes out;
    for (const auto& l : Name::parse(dotted).labels) {
        out.push_back(std::uint8_t(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
    return out;
}

// Builds one message with every record kind the reader decodes, plus one it keeps as raw bytes,
// with cache-flush and unicast-response bits set that a round trip must keep.
Message full_response() {
    Message m;
    m.id = 0x1234;
    m.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    m.questions.push_back({Name::parse("_quillbox._tcp.local."), TYPE_PTR, CLASS_IN, true});
    // Built from labels directly, because Name::parse would split the first label at its dot.
    Name instance{{"My.Host (2)", "_quillbox", "_tcp", "local"}};  // a dot inside a label
    m.answers.push_back(make_ptr(Name::parse("_quillbox._tcp.local."), instance, 4500));
    auto srv = make_srv(instance, Name::parse("myhost.local."), 8765, 120);
    srv.cache_flush = true;
    m.answers.push_back(srv);
    // The TXT strings include bytes that are not UTF-8 and an empty string; both must come back
    // unchanged.
    m.additionals.push_back(make_txt(instance, {"id=\xff\x01", "v=0.3.3", ""}, 4500));
    m.additionals.push_back(make_a(Name::parse("MyHost.local."), 0x0A4D0101, 120));
    Record aaaa;
    aaaa.name = Name::parse("myhost.local.");
    aaaa.type = TYPE_AAAA;
    aaaa.ttl = 120;
    aaaa.ipv6 = Bytes(16, 0);
    aaaa.ipv6[0] = 0xfe;
    aaaa.ipv6[1] = 0x80;
    aaaa.ipv6[15] = 1;
    m.additionals.push_back(aaaa);
    Record other;  // a type the engine does not decode keeps its bytes
    other.name = Name::parse("myhost.local.");
    other.type = TYPE_NSEC;
    other.raw = {0xC0, 0x0C, 0x00, 0x01, 0x40};
    m.authorities.push_back(other);
    return m;
}

TEST(DnsMessage, WritesAndReadsBackEveryRecordKind) {
    Message m = full_response();
    auto bytes = write_message(m);
    auto back = read_message(bytes);
    ASSERT_TRUE(back);
    // Whole-message equality covers every field; the checks after it single out the dotted label
    // and the two flag bits.
    EXPECT_EQ(*back, m);
    EXPECT_EQ(back->answers[0].target.labels[0], "My.Host (2)");
    EXPECT_TRUE(back->answers[1].cache_flush);
    EXPECT_TRUE(back->questions[0].unicast_response);
}

TEST(DnsMessage, CompressesRepeatedNamesButKeepsTheirCase) {
    Message m;
    Name a = Name::parse("host.local.");
    // Three A records with one owner and addresses 0, 1 and 2, so only the first carries the name
    // in full.
    for (int i = 0; i < 3; ++i) m.answers.push_back(make_a(a, std::uint32_t(i), 120));
    auto bytes = write_message(m);
    // 12 header + first record (12 name + 10 fixed + 4) + two records with a 2-byte pointer each.
    EXPECT_EQ(bytes.size(), 12u + (12 + 14) + 2 * (2 + 14));

    // Exact-byte matching: "HOST.local." is not written as a pointer to "host.local.", only
    // its "local." suffix is.
    m.answers[1].name = Name::parse("HOST.local.");
    auto back = read_message(write_message(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->answers[1].name.labels[0], "HOST");
    // same_as holds across the case difference, while the label keeps the case it was written
    // with.
    EXPECT_TRUE(back->answers[1].name.same_as(a));
}

TEST(DnsMessage, WriterRefusesNamesDnsCannotCarry) {
    Message m;
    // A 64-byte label is one more than a DNS length byte may give.
    m.questions.push_back({Name{{std::string(64, 'a'), "local"}}, TYPE_A, CLASS_IN, false});
    EXPECT_THROW(write_message(m), std::invalid_argument);
    Name longest;
    // Each label is allowed, but five of 61 wire bytes plus the zero byte is over the 255-byte
    // limit.
    for (int i = 0; i < 5; ++i) longest.labels.push_back(std::string(60, 'b'));  // 306 bytes
    m.questions[0].name = longest;
    EXPECT_THROW(write_message(m), std::invalid_argument);
}

struct BadPacket {
    const char* label;
    Bytes bytes;
};

class ReaderRefuses : public ::testing::TestWithParam<BadPacket> {};

// Each packet must give an empty result; an exception out of read_message would also fail the
// test.
TEST_P(ReaderRefuses, Packet) { EXPECT_FALSE(read_message(GetParam().bytes).has_value()); }

// The declared rdlength is taken as given, not from rdata, so a case can make the two disagree.
Bytes a_record(const Bytes& name, std::uint16_t rdlength, const Bytes& rdata) {
    return cat({name, {0, 1, 0, 1, 0, 0, 0, 120, std::uint8_t(rdlength >> 8), std::uint8_t(rdlength)}, rdata});
}

Bytes long_name() {
    Bytes n;
    for (int i = 0; i < 5; ++i) {
        n.push_back(60);
        n.insert(n.end(), 60, 'x');
    }
    n.push_back(0);
    return n;
}

// Each packet breaks one rule: too short, counts past the data, a name past the end, a self or
// forward pointer, a label type with top bits 01, an oversized name, or record data that disagrees
// with its declared length.
INSTANTIATE_TEST_SUITE_P(
    DnsMessage, ReaderRefuses,
    ::testing::Values(
        BadPacket{"short_header", {0, 0, 0, 0, 0}},
        BadPacket{"more_questions_than_bytes", header(40, 0)},
        BadPacket{"huge_counts", cat({{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(40, 0)})},
        BadPacket{"name_runs_off_the_end", cat({header(1, 0), {5, 'a', 'b'}})},
        BadPacket{"pointer_to_itself", cat({header(1, 0), {0xC0, 12, 0, 1, 0, 1}})},
        BadPacket{"pointer_forward", cat({header(1, 0), {0xC0, 20, 0, 1, 0, 1}, Bytes(10, 0)})},
        BadPacket{"pointer_loop_between_names",
                  cat({header(2, 0), {1, 'a', 0xC0, 18, 0, 1, 0, 1}, {1, 'b', 0xC0, 12, 0, 1, 0, 1}})},
        BadPacket{"reserved_label_type", cat({header(1, 0), {0x40, 'a', 0, 0, 1, 0, 1}})},
        BadPacket{"name_over_255_bytes", cat({header(1, 0), long_name(), {0, 1, 0, 1}})},
        BadPacket{"rdlength_past_the_end", cat({header(0, 1), a_record(wire_name("h.local"), 40, {10, 0, 0, 1})})},
        BadPacket{"a_record_of_five_bytes", cat({header(0, 1), a_record(wire_name("h.local"), 5, {10, 0, 0, 1, 9})})},
        BadPacket{"txt_string_past_its_record",
                  cat({header(0, 1), wire_name("i.local"), {0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 9, 'a', 'b'}, Bytes(12, 0)})},
        BadPacket{"srv_name_past_its_record",
                  cat({header(0, 1), wire_name("i.local"), {0, 33, 0, 1, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0x22, 0x3d},
                       wire_name("host.local")})},
        BadPacket{"ptr_data_longer_than_its_name",
                  cat({header(0, 1), wire_name("s.local"), {0, 12, 0, 1, 0, 0, 0, 1, 0, 5, 1, 'x', 0, 7, 7}})}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DnsMessage, ReadsCompressedNamesFromAnotherWriter) {
    // "_quillbox._tcp.local" PTR "kitchen.<pointer to the question name>".
    Bytes qname = wire_name("_quillbox._tcp.local");
    // The answer's owner is a pointer to offset 12, the question name. TTL bytes 0x00001194 give
    // 4500. rdlength 10 covers "kitchen" with its length byte plus the 2-byte pointer.
    Bytes packet = cat({header(1, 1, 0x8400), qname, {0, 12, 0, 1}, {0xC0, 12, 0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 10},
                        {7, 'k', 'i', 't', 'c', 'h', 'e', 'n', 0xC0, 12}});
    auto m = read_message(packet);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].target.text(), "kitchen._quillbox._tcp.local.");
    EXPECT_EQ(m->answers[0].ttl, 4500u);
}

TEST(DnsMessage, AddressTexts) {
    EXPECT_EQ(ipv4_text(0x0A4D0102), "10.77.1.2");
    EXPECT_EQ(parse_ipv4("192.168.0.255"), 0xC0A800FFu);
    // Refused: empty, three or five parts, an octet over 255, an empty part, a trailing space, a
    // five-digit part and letters.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.4 ", "01234.1.1.1", "a.b.c.d"})
        EXPECT_FALSE(parse_ipv4(bad)) << bad;
    Bytes v6(16, 0);
    v6[0] = 0xfe, v6[1] = 0x80, v6[15] = 1;
    EXPECT_EQ(ipv6_text(v6), "fe80::1");
    Bytes mixed = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
    // The zero run collapses to "::" and each group drops its leading zeros, so 0db8 is written
    // db8.
    EXPECT_EQ(ipv6_text(mixed), "2001:db8:0:1::2");
}

}  // namespace
