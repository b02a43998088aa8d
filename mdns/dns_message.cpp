/*
 * Reads and writes DNS messages in wire form for Multicast DNS. Reader walks an untrusted packet
 * through bounds-checked accessors; a failed access sets `bad` and moves `pos` to the end, so
 * later reads fail too and callers test `bad` once after a group of reads. read_message reads the
 * header, refuses counts the remaining bytes cannot hold, then reads the questions and the three
 * record sections through read_record and read_rdata. Writer appends big-endian fields and
 * remembers where each name suffix was written so later names can point to it; write_record fills
 * in the data length after the data. Record::rdata reuses write_rdata without compression, so
 * same_data compares bytes that do not depend on earlier names.
 */
#include "dns_message.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace qb::mdns {

namespace {

// Only A-Z are lowered; every other byte, including bytes above 0x7F, is kept, so only ASCII
// letters compare case-insensitively.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_label(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Reads from a packet with every access checked; a failed read sets `bad` and yields 0.
class Reader {
public:
    // The span is a view: the packet must outlive the Reader.
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool bad = false;
    std::size_t pos = 0;

    std::size_t size() const { return data_.size(); }
    // Clamps to 0 so that a `pos` past the end, which callers may set, never underflows.
    std::size_t left() const { return pos <= data_.size() ? data_.size() - pos : 0; }

    std::uint8_t u8() {
        if (left() < 1) return fail();
        return data_[pos++];
    }
    std::uint16_t u16() {
        if (left() < 2) return fail();
        // Big-endian: the bytes 0x12 0x34 give 0x1234.
        std::uint16_t v = static_cast<std::uint16_t>((data_[pos] << 8) | data_[pos + 1]);
        pos += 2;
        return v;
    }
    std::uint32_t u32() {
        if (left() < 4) return fail();
        std::uint32_t v = (std::uint32_t(data_[pos]) << 24) | (std::uint32_t(data_[pos + 1]) << 16) |
                          (std::uint32_t(data_[pos + 2]) << 8) | std::uint32_t(data_[pos + 3]);
        pos += 4;
        return v;
    }
    std::vector<std::uint8_t> bytes(std::size_t n) {
        if (left() < n) {
            fail();
            return {};
        }
        std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(pos),
                                      data_.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        return out;
    }

    // A possibly compressed name. Every pointer must point before the place where the
    // pointer itself stands, so that following pointers always moves backwards and ends;
    // the total wire length is limited as for an uncompressed name.
    Name name() {
        Name out;
        std::size_t at = pos;
        bool jumped = false;
        // Starts at 1 for the root byte, counting as Name::wire_length does.
        std::size_t wire = 1;
        // Starts at the name's own first byte, so the first pointer must go before the whole name;
        // after each jump the bound drops to that target, so the targets strictly decrease and the
        // loop ends.
        std::size_t lowest = pos;  // every pointer must go below this
        for (;;) {
            if (at >= data_.size()) {
                fail();
                return {};
            }
            std::uint8_t len = data_[at];
            if (len == 0) {
                // After a jump `pos` already stands just past the first pointer, where the
                // caller's next field begins.
                if (!jumped) pos = at + 1;
                return out;
            }
            if ((len & 0xC0) == 0xC0) {
                if (at + 1 >= data_.size()) {
                    fail();
                    return {};
                }
                // A 14-bit offset from the packet start: 0xC0 0x0C gives 12.
                std::size_t target = (std::size_t(len & 0x3F) << 8) | data_[at + 1];
                if (target >= lowest) {
                    fail();
                    return {};
                }
                if (!jumped) pos = at + 2;
                jumped = true;
                lowest = target;
                at = target;
                continue;
            }
            if ((len & 0xC0) != 0) {  // 0x40 and 0x80 label types are not in use
                fail();
                return {};
            }
            if (at + 1 + len > data_.size()) {
                fail();
                return {};
            }
            wire += 1 + len;
            if (wire > MAX_NAME_WIRE) {
                fail();
                return {};
            }
            // The label is copied as raw bytes, so it may hold dots or zero bytes.
            out.labels.emplace_back(reinterpret_cast<const char*>(&data_[at + 1]), len);
            at += 1 + len;
        }
    }

private:
    // Returns 0 so that u8, u16 and u32 can return its result directly.
    std::uint8_t fail() {
        bad = true;
        pos = data_.size();
        return 0;
    }
    std::span<const std::uint8_t> data_;
};

// `end` is where the data must stop; names inside it may still point to bytes earlier in the
// packet, but `pos` only counts the bytes of this record.
bool read_rdata(Reader& r, Record& rec, std::size_t rdlength) {
    const std::size_t end = r.pos + rdlength;
    if (rdlength > r.left()) return false;
    switch (rec.type) {
    case TYPE_A:
        if (rdlength != 4) return false;
        // Read big-endian into host order, as Record::address is kept.
        rec.address = r.u32();
        break;
    case TYPE_AAAA:
        if (rdlength != 16) return false;
        rec.ipv6 = r.bytes(16);
        break;
    case TYPE_PTR:
        rec.target = r.name();
        break;
    case TYPE_SRV:
        rec.priority = r.u16();
        rec.weight = r.u16();
        rec.port = r.u16();
        rec.target = r.name();
        break;
    case TYPE_TXT:
        // Length-prefixed strings until `end`: the data 03 'a' 'b' 'c' gives the one string "abc";
        // a length of 0 gives no strings.
        while (!r.bad && r.pos < end) {
            std::size_t len = r.u8();
            // A string running past the record data is refused even when the packet has more
            // bytes.
            if (r.pos + len > end) return false;
            auto b = r.bytes(len);
            rec.strings.emplace_back(b.begin(), b.end());
        }
        break;
    default:
        rec.raw = r.bytes(rdlength);
        break;
    }
    // A name inside the data must end exactly where the data does.
    return !r.bad && r.pos == end;
}

bool read_record(Reader& r, Record& rec) {
    rec.name = r.name();
    rec.type = r.u16();
    std::uint16_t klass = r.u16();
    // The low 15 bits are the class; the top bit is the cache-flush flag.
    rec.klass = klass & 0x7FFF;
    rec.cache_flush = (klass & CLASS_TOP_BIT) != 0;
    rec.ttl = r.u32();
    std::uint16_t rdlength = r.u16();
    // Stops at a truncated header before looking at the record data.
    if (r.bad) return false;
    return read_rdata(r, rec, rdlength);
}

// Appends big-endian fields to `out`; `offsets_` maps the wire bytes of each name suffix written
// so far to its offset in `out`, so one Writer serves exactly one message.
class Writer {
public:
    std::vector<std::uint8_t> out;

    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(const void* p, std::size_t n) {
        auto b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }

    // Compression matches exact bytes, so that a name reads back exactly as it was given.
    void name(const Name& n, bool compress) {
        check(n);
        for (std::size_t i = 0; i < n.labels.size(); ++i) {
            std::string key = suffix_key(n, i);
            if (compress) {
                auto it = offsets_.find(key);
                if (it != offsets_.end()) {
                    u16(static_cast<std::uint16_t>(0xC000 | it->second));
                    return;
                }
                // Only offsets below 0x3FFF are remembered, since a pointer holds 14 bits.
                if (out.size() < 0x3FFF) offsets_.emplace(std::move(key), out.size());
            }
            u8(static_cast<std::uint8_t>(n.labels[i].size()));
            bytes(n.labels[i].data(), n.labels[i].size());
        }
        u8(0);
    }

    // Throws before any byte of the name is written.
    static void check(const Name& n) {
        for (const auto& l : n.labels)
            if (l.empty() || l.size() > MAX_LABEL) throw std::invalid_argument("DNS label empty or longer than 63 bytes");
        if (n.wire_length() > MAX_NAME_WIRE) throw std::invalid_argument("DNS name longer than 255 bytes");
    }

private:
    // Length byte plus label bytes, as on the wire without the root byte, so one label "a.b" and
    // the two labels "a","b" get different keys.
    static std::string suffix_key(const Name& n, std::size_t from) {
        std::string key;
        for (std::size_t i = from; i < n.labels.size(); ++i) {
            key.push_back(static_cast<char>(n.labels[i].size()));
            key += n.labels[i];
        }
        return key;
    }
    std::map<std::string, std::size_t> offsets_;
};

// TXT with no strings writes no bytes; make_txt adds one empty string for that case.
void write_rdata(Writer& w, const Record& rec, bool compress) {
    switch (rec.type) {
    case TYPE_A:
        w.u32(rec.address);
        break;
    case TYPE_AAAA:
        if (rec.ipv6.size() != 16) throw std::invalid_argument("AAAA record without 16 address bytes");
        w.bytes(rec.ipv6.data(), 16);
        break;
    case TYPE_PTR:
        w.name(rec.target, compress);
        break;
    case TYPE_SRV:
        w.u16(rec.priority);
        w.u16(rec.weight);
        w.u16(rec.port);
        w.name(rec.target, compress);
        break;
    case TYPE_TXT:
        for (const auto& s : rec.strings) {
            if (s.size() > 255) throw std::invalid_argument("TXT string longer than 255 bytes");
            w.u8(static_cast<std::uint8_t>(s.size()));
            w.bytes(s.data(), s.size());
        }
        break;
    default:
        w.bytes(rec.raw.data(), rec.raw.size());
        break;
    }
}

void write_record(Writer& w, const Record& rec) {
    w.name(rec.name, true);
    w.u16(rec.type);
    w.u16(static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? CLASS_TOP_BIT : 0)));
    w.u32(rec.ttl);
    // Writes a zero length, then patches it once the data size is known: a PTR target compressed
    // to a pointer gives 2.
    std::size_t len_at = w.out.size();
    w.u16(0);
    write_rdata(w, rec, true);
    std::size_t len = w.out.size() - len_at - 2;
    if (len > 0xFFFF) throw std::invalid_argument("record data longer than 65535 bytes");
    w.out[len_at] = static_cast<std::uint8_t>(len >> 8);
    w.out[len_at + 1] = static_cast<std::uint8_t>(len);
}

}  // namespace

// Empty labels are skipped: "a..local." gives {"a","local"}, and "" or "." gives no labels, the
// root.
Name Name::parse(std::string_view dotted) {
    Name n;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string_view::npos) dot = dotted.size();
        if (dot > start) n.labels.emplace_back(dotted.substr(start, dot - start));
        start = dot + 1;
    }
    return n;
}

std::string Name::text() const {
    std::string s;
    for (const auto& l : labels) {
        s += l;
        s += '.';
    }
    // The root, with no labels, prints as ".".
    return s.empty() ? "." : s;
}

bool Name::same_as(const Name& other) const {
    if (labels.size() != other.labels.size()) return false;
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (!same_label(labels[i], other.labels[i])) return false;
    return true;
}

std::size_t Name::wire_length() const {
    std::size_t n = 1;
    for (const auto& l : labels) n += 1 + l.size();
    return n;
}

// Uncompressed, so the bytes do not depend on which names were written before.
std::vector<std::uint8_t> Record::rdata() const {
    Writer w;
    write_rdata(w, *this, false);
    return std::move(w.out);
}

bool Record::same_data(const Record& other) const {
    return type == other.type && klass == other.klass && name.same_as(other.name) && rdata() == other.rdata();
}

std::optional<Message> read_message(std::span<const std::uint8_t> packet) {
    Reader r(packet);
    Message m;
    m.id = r.u16();
    m.flags = r.u16();
    std::uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
    if (r.bad) return std::nullopt;
    // Each entry takes at least 5 (question) or 11 (record) bytes: counts that cannot fit are
    // refused before anything is reserved.
    if (std::size_t(qd) * 5 + (std::size_t(an) + ns + ar) * 11 > r.left()) return std::nullopt;
    m.questions.reserve(qd);
    for (int i = 0; i < qd; ++i) {
        Question q;
        q.name = r.name();
        q.type = r.u16();
        std::uint16_t klass = r.u16();
        if (r.bad) return std::nullopt;
        q.klass = klass & 0x7FFF;
        q.unicast_response = (klass & CLASS_TOP_BIT) != 0;
        m.questions.push_back(std::move(q));
    }
    // Sections in wire order: answers, authorities, additionals; one bad record refuses the whole
    // message.
    for (auto [count, list] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
        list->reserve(count);
        for (int i = 0; i < count; ++i) {
            Record rec;
            if (!read_record(r, rec)) return std::nullopt;
            list->push_back(std::move(rec));
        }
    }
    return m;
}

std::vector<std::uint8_t> write_message(const Message& m) {
    // Throws rather than letting a count wrap in the 16-bit header field.
    auto count = [](std::size_t n) {
        if (n > 0xFFFF) throw std::invalid_argument("too many entries for one DNS message");
        return static_cast<std::uint16_t>(n);
    };
    Writer w;
    w.u16(m.id);
    w.u16(m.flags);
    w.u16(count(m.questions.size()));
    w.u16(count(m.answers.size()));
    w.u16(count(m.authorities.size()));
    w.u16(count(m.additionals.size()));
    for (const auto& q : m.questions) {
        w.name(q.name, true);
        w.u16(q.type);
        w.u16(static_cast<std::uint16_t>(q.klass | (q.unicast_response ? CLASS_TOP_BIT : 0)));
    }
    // Same section order as the counts written above, so the header matches the body.
    for (const auto* list : {&m.answers, &m.authorities, &m.additionals})
        for (const auto& rec : *list) write_record(w, rec);
    return std::move(w.out);
}

Record make_ptr(const Name& name, const Name& target, std::uint32_t ttl) {
    Record r;
    r.name = name;
    r.type = TYPE_PTR;
    r.ttl = ttl;
    r.target = target;
    return r;
}

Record make_srv(const Name& name, const Name& target, std::uint16_t port, std::uint32_t ttl) {
    Record r;
    r.name = name;
    r.type = TYPE_SRV;
    r.ttl = ttl;
    r.target = target;
    r.port = port;
    return r;
}

Record make_txt(const Name& name, std::vector<std::string> strings, std::uint32_t ttl) {
    Record r;
    r.name = name;
    r.type = TYPE_TXT;
    r.ttl = ttl;
    // An empty TXT record still holds one empty string.
    if (strings.empty()) strings.emplace_back();
    r.strings = std::move(strings);
    return r;
}

Record make_a(const Name& name, std::uint32_t address, std::uint32_t ttl) {
    Record r;
    r.name = name;
    r.type = TYPE_A;
    r.ttl = ttl;
    r.address = address;
    return r;
}

std::string ipv4_text(std::uint32_t a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return buf;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t out = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        unsigned v = 0;
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + unsigned(text[i] - '0');
            if (++digits > 3 || v > 255) return std::nullopt;
            ++i;
        }
        out = (out << 8) | v;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return out;
}

// Groups print in lowercase hex without leading zeros, and a lone zero group stays "0"; anything
// but 16 bytes gives an empty string.
std::string ipv6_text(std::span<const std::uint8_t> b) {
    if (b.size() != 16) return {};
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
    // The longest run of two or more zero groups becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // The strict > keeps the first of two equally long runs.
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string s;
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        // No ':' is added before the next group since `s` already ends with one: fe80 0 0 0 0 0 0
        // 1 gives "fe80::1", and a run at the start gives "::1".
        if (i == best) {
            s += "::";
            i += best_len - 1;
            continue;
        }
        if (!s.empty() && s.back() != ':') s += ':';
        std::snprintf(buf, sizeof buf, "%x", g[i]);
        s += buf;
    }
    return s;
}

}  // namespace qb::mdns
