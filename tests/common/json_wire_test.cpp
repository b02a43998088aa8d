#include "json_wire.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Each case pairs an ordered_json value with its exact expected text; ordered_json keeps members
// in insertion order, so the expected text can list them as written.
TEST(JsonWireTest, WritesTheOneLineAsciiForm) {
    struct Case {
        const char* label;
        ordered_json value;
        std::string text;
    };
    // The integers row covers both int64 extremes and the uint64 maximum, so signed and unsigned
    // numbers must both be written whole.
    const Case cases[] = {
        {"empty object", ordered_json::object(), "{}"},
        {"empty array", ordered_json::array(), "[]"},
        {"members keep their order, blank after colon and comma",
         ordered_json::parse(R"({"rev":3,"accepted":{},"conflicts":["a","b"],"notes":[]})"),
         R"({"rev": 3, "accepted": {}, "conflicts": ["a", "b"], "notes": []})"},
        {"nesting", ordered_json::parse(R"({"a":[1,{"b":null,"c":[[]]}],"d":true,"e":false})"),
         R"({"a": [1, {"b": null, "c": [[]]}], "d": true, "e": false})"},
        {"integers", ordered_json::parse("[0,-5,9223372036854775807,-9223372036854775808,18446744073709551615]"),
         "[0, -5, 9223372036854775807, -9223372036854775808, 18446744073709551615]"},
        {"float", ordered_json::parse("[1.5,-0.25]"), "[1.5, -0.25]"},
        {"two-byte character", "caf\xc3\xa9", R"("caf\u00e9")"},
        {"three-byte character", "\xe2\x82\xac", R"("\u20ac")"},
        {"beyond the BMP as a surrogate pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        {"highest code point", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
        {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
        {"other controls and DEL in lower-case hex", std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
        {"slash stays plain", "a/b", R"("a/b")"},
        {"keys are escaped too", ordered_json::parse(R"({"\u00e9":1})"), R"({"\u00e9": 1})"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the case's label to any failure reported inside the loop body.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(qb::to_wire(c.value), c.text);
    }
}

// These cases show one U+FFFD per byte that cannot stand in valid UTF-8: the three bytes of an
// encoded surrogate give three replacement characters, while good bytes around bad ones stay as
// they are.
TEST(JsonWireTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"stray byte", "a\xff" "b", R"("a\ufffdb")"},
        {"lone continuation", "\x80", R"("\ufffd")"},
        {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
        {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"truncated at the end", "x\xe2\x82", R"("x\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts empty, so after the call it holds exactly the quoted string that was appended.
        std::string out;
        qb::append_wire_string(out, c.bytes);
        EXPECT_EQ(out, c.text);
    }
}

// nlohmann's indented ASCII dump, folded onto one line, is the same form written another way.
std::string folded_reference(const json& value) {
    std::string indented = value.dump(1, ' ', true);
    // Turns each comma plus its newline and indent into ", ", so "[\n 1,\n 2\n]" becomes "[\n 1,
    // 2\n]"; newlines inside strings are escaped as \n, so only layout newlines match.
    indented = std::regex_replace(indented, std::regex(",\n *"), ", ");
    // Drops the remaining newlines with their indent, finishing the example as "[1, 2]".
    return std::regex_replace(indented, std::regex("\n *"), "");
}

// Below depth 4 the value is any of null, bool, signed, unsigned, string, array or object; from
// depth 4 on only the five scalar kinds, which bounds the recursion. Containers get 0 to 3
// elements.
json random_value(std::mt19937& rng, int depth) {
    // pick(n) yields 0 to n-1 from the remainder of one draw.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // random_text draws 0 to 11 code points, each from one UTF-8 length class chosen at random,
    // then encodes them as UTF-8.
    auto random_text = [&] {
        std::u32string cps;
        int len = pick(12);
        for (int i = 0; i < len; ++i) {
            switch (pick(4)) {
                case 0: cps.push_back(static_cast<char32_t>(pick(0x80))); break;
                case 1: cps.push_back(static_cast<char32_t>(0x80 + pick(0x800 - 0x80))); break;
                case 2: {
                    char32_t c = static_cast<char32_t>(0x800 + pick(0x10000 - 0x800));
                    // Surrogates U+D800 to U+DFFF would make invalid UTF-8, so they are swapped
                    // for U+FFFD.
                    if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
                    cps.push_back(c);
                    break;
                }
                // 0x10000 + pick(0x100000) spans U+10000 up to U+10FFFF, the highest code point.
                default: cps.push_back(static_cast<char32_t>(0x10000 + pick(0x100000))); break;
            }
        }
        std::string out;
        for (char32_t c : cps) {
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else if (c < 0x800) {
                // Two-byte form, e.g. for U+00E9: 0xc0 | (0xe9 >> 6) = 0xc3, then 0x80 | (0xe9 &
                // 0x3f) = 0xa9.
                out.push_back(static_cast<char>(0xc0 | (c >> 6)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
            } else if (c < 0x10000) {
                out.push_back(static_cast<char>(0xe0 | (c >> 12)));
                out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
            } else {
                out.push_back(static_cast<char>(0xf0 | (c >> 18)));
                out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
                out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
            }
        }
        return out;
    };
    switch (depth > 3 ? pick(5) : pick(7)) {
        case 0: return nullptr;
        case 1: return pick(2) == 0;
        // The difference of two 32-bit draws, so both signs occur.
        case 2: return static_cast<std::int64_t>(rng()) - static_cast<std::int64_t>(rng());
        // The high and low 32 bits come from separate draws and can fill the whole uint64 range,
        // including values no int64 can hold.
        case 3: return static_cast<std::uint64_t>(rng()) << 32 | rng();
        case 4: return random_text();
        case 5: {
            json a = json::array();
            for (int i = pick(4); i > 0; --i) a.push_back(random_value(rng, depth + 1));
            return a;
        }
        default: {
            json o = json::object();
            // Keys are random texts too; a repeated key overwrites, so an object can end with
            // fewer members than were drawn.
            for (int i = pick(4); i > 0; --i) o[random_text()] = random_value(rng, depth + 1);
            return o;
        }
    }
}

TEST(JsonWireTest, AgreesWithReferenceAndReadsBackOnRandomValues) {
    // The fixed seed makes each run test the same 2000 values.
    std::mt19937 rng(20240611);
    for (int i = 0; i < 2000; ++i) {
        json value = random_value(rng, 0);
        std::string text = qb::to_wire(value);
        ASSERT_EQ(text, folded_reference(value)) << value.dump();
        // Every byte of the text must be ASCII.
        for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
        // The text must parse back to an equal value, so escapes and surrogate pairs decode to the
        // original UTF-8.
        ASSERT_EQ(json::parse(text), value) << text;
    }
}

TEST(JsonWireTest, DeepNestingCostsNoStack) {
    const int depth = 50000;  // far beyond what the stack would hold for a recursive writer
    std::string text(depth, '[');
    text.append(depth, ']');
    json deep = json::parse(text);
    // Every array has a single element, so no commas or spaces appear and the wire text must equal
    // the parsed input.
    std::string wire = qb::to_wire(deep);
    EXPECT_EQ(wire, text);
}

}  // namespace

// The request body's form: nlohmann's compact ASCII dump, byte for byte, bad UTF-8 included.
TEST(JsonWireTest, CompactFormIsNlohmannsDumpByteForByte) {
    // dump(-1, ...) is compact with no spaces, ensure_ascii escapes non-ASCII, and replace turns
    // invalid UTF-8 into U+FFFD instead of throwing.
    auto reference = [](const auto& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); };
    // A seed different from the one-line test, so other random values are checked.
    std::mt19937 rng(20261217);
    for (int i = 0; i < 2000; ++i) {
        json value = random_value(rng, 0);
        ASSERT_EQ(qb::to_compact_wire(value), reference(value)) << value.dump();
    }
    const struct {
        const char* label;
        std::string bytes;
    } bad[] = {
        {"lone continuation byte", "a\x80z"},
        {"truncated sequence then ASCII", "x\xe2\x82y"},
        {"encoded surrogate", "\xed\xa0\x80"},
        {"overlong", "\xc0\xaf"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
        {"good text around a bad byte", "caf\xc3\xa9 \xff \xf0\x9f\x98\x80"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.label);
        // The bad bytes appear as a value, as a key and inside an array, so every place where text
        // is written is compared.
        ordered_json record = {{"id", "a"}, {"html", c.bytes}, {c.bytes, 1}, {"list", {c.bytes, 2, nullptr}}};
        EXPECT_EQ(qb::to_compact_wire(record), reference(record));
    }
}
