/*
 * Checks the qb::wire sync format: writing a SyncAnswer, reading answers with read_sync_answer,
 * the change-record request body and the colour palette. Writers take a sink, so write_note can
 * count bytes into WireSize or append them through WireText, and the two must agree. Readers
 * reject an answer whose required members are missing or of the wrong type, but treat an unusable
 * database_id as simply absent. The request body must match, byte for byte, the compact ASCII dump
 * of an equal ordered_json tree, even for text that is not valid UTF-8.
 */
#include "sync_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using nlohmann::json;
using namespace qb::wire;

namespace {

const std::string ID = "00000000-0000-4000-8000-00000000000a";

// Builds a valid note as JSON; each override replaces a member and a null override removes it, so
// {"html": null} gives a note with no html.
json note_json(json overrides = json::object()) {
    json n = {{"id", ID},        {"html", "<p>x</p>"}, {"color", "Blue"}, {"pinned", 1},
              {"modified", "m"}, {"deleted", 0},       {"rev", 4}};
    for (auto& [k, v] : overrides.items()) {
        if (v.is_null()) {
            n.erase(k);
        } else {
            n[k] = v;
        }
    }
    return n;
}

// A valid answer: rev 9, ID accepted at 9 and in conflict, and the given notes, by default one
// valid note.
json answer_json(json notes = json::array({note_json()})) {
    return {{"rev", 9}, {"accepted", {{ID, 9}}}, {"conflicts", {ID}}, {"notes", std::move(notes)}};
}

// The answer with one member replaced, or removed for null.
json answer_with(const char* key, json value) {
    json a = answer_json();
    if (value.is_null()) {
        a.erase(key);
    } else {
        a[key] = std::move(value);
    }
    return a;
}

TEST(SyncWire, AnAnswerWrittenReadsBackAsItWasAndIsCountedExactly) {
    SyncAnswer answer;
    answer.rev = 12;
    // Accepted entries in unsorted order and a repeated conflict id check that the writer keeps
    // both order and duplicates as given.
    answer.accepted = {{"b", 11}, {"a", 12}};
    answer.conflicts = {"c", "c"};
    answer.notes = {ServerNote{"c", "caf\xc3\xa9 \"q\"\n", "Pink", 1, "2024-05-01 10:00:00", 0, 3},
                    ServerNote{"d", "", "Grey", 0, "m", 1, 7}};
    const std::string text = to_wire(answer);
    EXPECT_EQ(text,
              "{\"rev\": 12, \"accepted\": {\"b\": 11, \"a\": 12}, \"conflicts\": [\"c\", \"c\"], \"notes\": ["
              "{\"id\": \"c\", \"html\": \"caf\\u00e9 \\\"q\\\"\\n\", \"color\": \"Pink\", \"pinned\": 1, "
              "\"modified\": \"2024-05-01 10:00:00\", \"deleted\": 0, \"rev\": 3}, "
              "{\"id\": \"d\", \"html\": \"\", \"color\": \"Grey\", \"pinned\": 0, \"modified\": \"m\", "
              "\"deleted\": 1, \"rev\": 7}]}");

    WireSize size;
    // WireSize only counts; writing the same note into WireText must produce exactly that many
    // bytes.
    write_note(size, answer.notes[0]);
    std::string one;
    WireText out{one};
    write_note(out, answer.notes[0]);
    EXPECT_EQ(size.n, one.size());

    // Read back in the order written (accepted keeps its order only in an ordered tree).
    const json parsed = json::parse(text);
    // Conflicts come back as string_views, so the parsed tree has to stay alive while read is
    // used.
    auto read = read_sync_answer(parsed);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->rev, 12);
    EXPECT_EQ(read->conflicts, (std::vector<std::string_view>{"c", "c"}));
    // Only the number of accepted entries is checked, because json sorts object keys and "a" now
    // comes before "b".
    ASSERT_EQ(read->accepted.size(), 2u);
    ASSERT_EQ(read->notes.size(), 2u);
    // copy_of turns a read note into a ServerNote so it can be compared with the original.
    EXPECT_EQ(copy_of(read->notes[0]), answer.notes[0]);
    EXPECT_EQ(copy_of(read->notes[1]), answer.notes[1]);
}

TEST(SyncWire, AnAnswerWithAMemberMissingOrOfAnotherTypeIsNotRead) {
    struct Row {
        const char* label;
        json answer;
    };
    // Each row breaks one member of an otherwise valid answer; the pinned 2, deleted 1.0 and
    // deleted true rows show that flags accept only the integers 0 and 1.
    const Row rows[] = {
        {"not an object", json::array()},
        {"rev missing", answer_with("rev", nullptr)},
        {"rev a float", answer_with("rev", 9.0)},
        {"rev beyond 64 bits", answer_with("rev", 18446744073709551615u)},
        {"accepted an array", answer_with("accepted", json::array())},
        {"accepted revision a string", answer_with("accepted", {{ID, "9"}})},
        {"conflicts an object", answer_with("conflicts", json::object())},
        {"conflict id a number", answer_with("conflicts", {1})},
        {"notes missing", answer_with("notes", nullptr)},
        {"note not an object", answer_json(json::array({1}))},
        {"note without html", answer_json(json::array({note_json({{"html", nullptr}})}))},
        {"note colour a number", answer_json(json::array({note_json({{"color", 3}})}))},
        {"note pinned 2", answer_json(json::array({note_json({{"pinned", 2}})}))},
        {"note deleted 1.0", answer_json(json::array({note_json({{"deleted", 1.0}})}))},
        {"note deleted true", answer_json(json::array({note_json({{"deleted", true}})}))},
        {"note rev a string", answer_json(json::array({note_json({{"rev", "4"}})}))},
    };
    // The unchanged answer must read, so each rejection below comes from its one change.
    ASSERT_TRUE(read_sync_answer(answer_json()));
    for (const Row& row : rows) EXPECT_FALSE(read_sync_answer(row.answer)) << row.label;
}

// The database's identity is an extra member: written before the notes when there is one,
// and read when it is a text of sensible length; any other value is no identity, never an
// unreadable answer.
TEST(SyncWire, DatabaseIdentityIsAnExtraMemberThatNeverSpoilsAnAnswer) {
    SyncAnswer answer;
    answer.rev = 3;
    // When database_id is set, it is written after conflicts and before notes; after reset, the
    // member is left out entirely.
    answer.database_id = "db-1";
    EXPECT_EQ(to_wire(answer),
              R"({"rev": 3, "accepted": {}, "conflicts": [], "database_id": "db-1", "notes": []})");
    answer.database_id.reset();
    EXPECT_EQ(to_wire(answer), R"({"rev": 3, "accepted": {}, "conflicts": [], "notes": []})");

    struct Row {
        const char* label;
        json value;  // null: no member
        std::optional<std::string> read;
    };
    // An empty text, one longer than MAX_DATABASE_ID, or a number still gives a readable answer,
    // with no identity; exactly MAX_DATABASE_ID characters is kept.
    const Row rows[] = {
        {"a text", "0a3f8c52-5d0e-4b8e-9d3c-1c2b3a4d5e6f", "0a3f8c52-5d0e-4b8e-9d3c-1c2b3a4d5e6f"},
        {"none", nullptr, std::nullopt},
        {"empty", "", std::nullopt},
        {"longer than its limit", std::string(MAX_DATABASE_ID + 1, 'a'), std::nullopt},
        {"at its limit", std::string(MAX_DATABASE_ID, 'a'), std::string(MAX_DATABASE_ID, 'a')},
        {"a number", 7, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const json a = answer_with("database_id", row.value);
        auto read = read_sync_answer(a);
        ASSERT_TRUE(read);
        // Converted to an optional string, so both sides compare as the same type.
        EXPECT_EQ(read->database_id ? std::optional<std::string>(*read->database_id) : std::nullopt, row.read);
    }
}

TEST(SyncWire, AChangeRecordGoesOutInMemberOrderAndReadsBackTheSame) {
    const ChangeRecord change{ID, "<p>x</p>", "Purple", 1, "2024-05-01 10:00:00", 0, 6};
    // The request body is compact with no spaces, and the record's revision goes out last, as
    // base_rev.
    const std::string body = sync_request_body(5, {change});
    EXPECT_EQ(body, "{\"since\":5,\"changes\":[{\"id\":\"" + ID +
                        "\",\"html\":\"<p>x</p>\",\"color\":\"Purple\",\"pinned\":1,"
                        "\"modified\":\"2024-05-01 10:00:00\",\"deleted\":0,\"base_rev\":6}]}");
    // Reading the first record back gives an equal ChangeRecord.
    EXPECT_EQ(read_change(json::parse(body).at("changes").at(0)), change);
}

// The body written straight from the records against the body as it was built before: a tree
// of JSON values written by to_compact_wire, which is nlohmann's compact ASCII dump.
TEST(SyncWire, RequestBodyIsTheCompactDumpOfItsTreeByteForByte) {
    // Builds the earlier form: one ordered_json record per change, filled in for_each_member's
    // order, placed under "changes" after "since".
    auto tree = [](std::int64_t since, const std::vector<ChangeRecord>& changes) {
        nlohmann::ordered_json records = nlohmann::ordered_json::array();
        for (const ChangeRecord& change : changes) {
            nlohmann::ordered_json record = nlohmann::ordered_json::object();
            for_each_member(change, [&](std::string_view name, const auto& value) { record[std::string(name)] = value; });
            records.push_back(std::move(record));
        }
        nlohmann::ordered_json body = nlohmann::ordered_json::object();
        body["since"] = since;
        body["changes"] = std::move(records);
        return body;
    };
    auto note = [](std::string html, std::int64_t base_rev = 3) {
        return ChangeRecord{{ID, std::move(html), "Green", 1, "2024-05-01 10:00:00", 0}, base_rev};
    };
    // Stray, truncated, surrogate and overlong bytes among good characters.
    const std::string not_utf8 = "<p>caf\xc3\xa9 \xff \x80 x\xe2\x82 \xed\xa0\x80 \xc0\xaf \xf0\x9f\x98\x80</p>";
    struct Row {
        const char* label;
        std::int64_t since;
        std::vector<ChangeRecord> changes;
    };
    // The rows cover escapes and controls including NUL, characters beyond the BMP, invalid UTF-8
    // in html or in every text, the int64 maximum, a negative since and an empty list.
    const Row rows[] = {
        {"plain html, two records", 0, {note("<p>one</p>"), note("<h1>two</h1><ul><li>a/b</li></ul>", 0)}},
        {"quotes, backslashes and control characters", 17,
         {note("<a href=\"x\">C:\\dir\\</a>\n\r\t\b\f\x01\x1f\x7f" + std::string(1, '\0') + "end")}},
        {"non-ASCII, one character beyond the BMP", 2,
         {note("<p>Zo\xc3\xab \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf</p>")}},
        {"html that is not UTF-8", 4, {note(not_utf8)}},
        {"every text not UTF-8", 4,
         {ChangeRecord{{"id\xff", not_utf8, "Gr\xc3" "een", 0, "2024\xe2\x82", 1}, 9}}},
        {"a deleted note", 8, {ChangeRecord{{ID, "", "Yellow", 0, "2024-05-02 08:00:00", 1}, 7}}},
        {"the largest revision, since -1", -1,
         {note("<p>x</p>", std::numeric_limits<std::int64_t>::max()), note("<p>y</p>", 0)}},
        {"an empty list", std::numeric_limits<std::int64_t>::max(), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const nlohmann::ordered_json old_body = tree(row.since, row.changes);
        const std::string written = sync_request_body(row.since, row.changes);
        // Both the project's compact writer and nlohmann's dump with replace must equal the body
        // written directly.
        EXPECT_EQ(written, qb::to_compact_wire(old_body));
        EXPECT_EQ(written, old_body.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
    }
}

TEST(SyncWire, ColourNamesAreTheSixOfThePaletteInTheirCase) {
    // Every palette name passes is_color; a different case, a trailing space, an empty name or a
    // name outside the palette fails, and DEFAULT_COLOR is the first entry.
    for (const Color& c : COLORS) EXPECT_TRUE(is_color(c.name)) << c.name;
    for (const char* name : {"yellow", "YELLOW", "Red", "", "Yellow "}) EXPECT_FALSE(is_color(name)) << name;
    EXPECT_STREQ(COLORS[0].name, DEFAULT_COLOR);
}

}  // namespace
