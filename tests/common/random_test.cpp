/*
 * Checks the random.h helpers by the form and spread of their output: six-digit codes, version-4
 * UUIDs, unpadded base64url, random byte strings and random_below. Random outputs are drawn many
 * times and checked with regexes and sets, so a format slip or a stuck generator shows up;
 * base64url is checked against fixed vectors.
 */
#include "random.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(RandomTest, SixDigitCodesKeepLeadingZerosAndSpreadOverAllDigits) {
    // 1000 draws: the chance that no code starts with a given digit is 0.9^1000.
    std::set<char> first_digits;
    for (int i = 0; i < 1000; ++i) {
        std::string code = qb::six_digit_code();
        // Exactly six digits, so a small draw must keep its leading zeros.
        ASSERT_THAT(code, ::testing::MatchesRegex("[0-9]{6}")) << code;
        first_digits.insert(code[0]);
    }
    EXPECT_EQ(first_digits.size(), 10u);
    EXPECT_TRUE(first_digits.count('0'));
}

TEST(RandomTest, UuidsAreCanonicalLowerCaseVersion4AndDistinct) {
    // The third group starts with the version digit 4 and the fourth with 8, 9, a or b; only
    // lower-case hex passes.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = qb::new_uuid();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomTest, Base64UrlWithoutPadding) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string text;
    };
    // Each 3 bytes make 4 characters, and a 1- or 2-byte remainder adds 2 or 3 characters with no
    // '=' padding; four zero bytes are 32 bits, giving 6 characters.
    const Case cases[] = {
        {"empty", "", ""},
        {"one byte", "f", "Zg"},
        {"two bytes", "fo", "Zm8"},
        {"three bytes", "foo", "Zm9v"},
        {"four bytes", "foob", "Zm9vYg"},
        {"five bytes", "fooba", "Zm9vYmE"},
        {"six bytes", "foobar", "Zm9vYmFy"},
        {"URL-safe letters for 62 and 63", "\xfb\xff\xbf", "-_-_"},
        {"zero bytes", std::string("\0\0\0\0", 4), "AAAAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(qb::base64url(c.bytes), c.text);
    }
}

TEST(RandomTest, DeviceKeySizedBytesGiveFortyThreeCharacters) {
    std::string a = qb::random_bytes(32);
    std::string b = qb::random_bytes(32);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // 32 bytes are 256 bits; 42 characters carry only 252, so a 43rd is needed and no padding
    // follows.
    EXPECT_THAT(qb::base64url(a), ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
    EXPECT_TRUE(qb::random_bytes(0).empty());
}

TEST(RandomTest, RandomBelowStaysInRange) {
    EXPECT_EQ(qb::random_below(1), 0u);
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 500; ++i) {
        auto v = qb::random_below(3);
        ASSERT_LT(v, 3u);
        seen.insert(v);
    }
    // 500 draws below 3 should reach each of 0, 1 and 2.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_THROW(qb::random_below(0), std::invalid_argument);
}

}  // namespace
