// The streaming JSON check agrees with the parser on what is JSON and what is an object, and
// stops at the nesting limit.
#include "json_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

using qb::check_json;
using qb::JsonCheck;

namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonCheck, AgreesWithTheParser) {
    struct Row {
        const char* label;
        std::string text;
        JsonCheck expected;
    } rows[] = {
        {"empty object", "{}", JsonCheck::Object},
        {"object with members", R"({"since": 0, "changes": [{"id": "x", "html": "<p>\u00e9</p>"}]})", JsonCheck::Object},
        {"byte-order mark first", "\xef\xbb\xbf{}", JsonCheck::Object},
        {"blanks around", " \n{}\t ", JsonCheck::Object},
        {"array", "[{}]", JsonCheck::NotObject},
        {"string", "\"{}\"", JsonCheck::NotObject},
        {"number", "5", JsonCheck::NotObject},
        {"null", "null", JsonCheck::NotObject},
        {"empty text", "", JsonCheck::Malformed},
        {"unclosed", "{\"a\": [1, 2}", JsonCheck::Malformed},
        {"text after the object", "{} {}", JsonCheck::Malformed},
        {"invalid UTF-8", "{\"a\": \"\xff\"}", JsonCheck::Malformed},
        {"lone surrogate escape", R"({"a": "\ud800"})", JsonCheck::Malformed},
        {"raw control character", "{\"a\": \"\x01\"}", JsonCheck::Malformed},
        {"comment", "{} // no", JsonCheck::Malformed},
        {"trailing comma", "{\"a\": 1,}", JsonCheck::Malformed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(check_json(row.text, 64), row.expected);
        const auto parsed = nlohmann::json::parse(row.text, nullptr, false);
        EXPECT_EQ(row.expected == JsonCheck::Malformed, parsed.is_discarded());
        EXPECT_EQ(row.expected == JsonCheck::Object, !parsed.is_discarded() && parsed.is_object());
    }
}

TEST(JsonCheck, NestingLimit) {
    EXPECT_EQ(check_json("{\"a\": " + arrays(3) + "}", 4), JsonCheck::Object);
    EXPECT_EQ(check_json("{\"a\": " + arrays(4) + "}", 4), JsonCheck::TooDeep);
    EXPECT_EQ(check_json(arrays(4), 4), JsonCheck::NotObject);
    EXPECT_EQ(check_json(arrays(5), 4), JsonCheck::TooDeep);
    // Depth falls again after a closed member: siblings do not add up.
    EXPECT_EQ(check_json("{\"a\": " + arrays(3) + ", \"b\": " + arrays(3) + "}", 4), JsonCheck::Object);
    // Text too deep is refused where the limit is passed, whatever follows.
    EXPECT_EQ(check_json(std::string(10000000, '['), 64), JsonCheck::TooDeep);
}

}  // namespace
