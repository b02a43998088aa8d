/*
 * Checks qb::utf8 on single sequences, on finding the first bad byte and on replacing bad
 * sequences with U+FFFD, then checks that qb::printable replaces control bytes and, under the
 * given rules, cuts long text with an ellipsis.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include "printable.h"

namespace {

TEST(Utf8, DecodesWellFormedSequencesAndMeasuresBadOnes) {
    struct Row {
        const char* label;
        std::string text;
        bool valid;
        std::size_t length;
        char32_t code_point;
    };
    const Row rows[] = {
        {"ASCII", "a", true, 1, U'a'},
        {"two bytes", "\xC3\xA9", true, 2, U'\u00e9'},
        {"three bytes", "\xE4\xB8\xAD", true, 3, U'\u4e2d'},
        {"four bytes", "\xF0\x9F\x98\x80", true, 4, U'\U0001F600'},
        {"largest code point", "\xF4\x8F\xBF\xBF", true, 4, U'\U0010FFFF'},
        {"lone continuation byte", "\x80", false, 1, 0},
        {"overlong two-byte form", "\xC0\xAF", false, 1, 0},
        {"overlong three-byte form", "\xE0\x80\x80", false, 1, 0},
        {"surrogate", "\xED\xA0\x80", false, 1, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, 1, 0},
        {"no such first byte", "\xF5\x80\x80\x80", false, 1, 0},
        {"cut short at the end", "\xE4\xB8", false, 2, 0},
        {"cut short by another character", "\xF0\x9F\x98\x61", false, 3, 0},
    };
    // Each row decodes from offset 0; a bad row's length is how many bytes the bad sequence spans:
    // 1 for a byte that cannot lead, and more for a start cut short, as F0 9F 98 followed by 'a'
    // gives 3.
    for (const Row& r : rows) {
        const qb::utf8::Sequence s = qb::utf8::decode(r.text, 0);
        EXPECT_EQ(s.valid, r.valid) << r.label;
        EXPECT_EQ(s.length, r.length) << r.label;
        EXPECT_EQ(s.code_point, r.code_point) << r.label;
    }
    // Offsets run 'a' 0, 'b' 1, the two bytes of é 2 and 3, 'c' 4, so the cut-short E4 B8 starts
    // at 5.
    EXPECT_EQ(qb::utf8::invalid_at("ab\xC3\xA9\x63\xE4\xB8"), 5u);
    EXPECT_EQ(qb::utf8::invalid_at("ab\xC3\xA9"), std::string_view::npos);
    // A cut-short sequence is one bad sequence; a byte that cannot begin one is one of its own.
    EXPECT_EQ(qb::utf8::replace_invalid("a\xE4\xB8\x62\x80\x80"), "a\xEF\xBF\xBD\x62\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Printable, ReplacesControlsAndCutsWhereAsked) {
    EXPECT_EQ(qb::printable("k\xC3\xBC\x63he\n\x1b[2J\x7f"), "k\xC3\xBC\x63he\xEF\xBF\xBD\xEF\xBF\xBD[2J\xEF\xBF\xBD");
    // As the rows show, a five-byte line stays whole while the six- and seven-byte ones end in an
    // ellipsis after their replacements.
    const qb::PrintableRules ascii{"?", true, 5};
    EXPECT_EQ(qb::printable("GET /\xC3\xA9", ascii), "GET /…");
    EXPECT_EQ(qb::printable("GET\t\xC3\xA9", ascii), "GET??…");
    EXPECT_EQ(qb::printable("GET /", ascii), "GET /");
}

}  // namespace
