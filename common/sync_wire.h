#pragma once
// The records of a sync as both programs meet them on the wire: the note record (a change
// record a computer sends, or a server note the server keeps and sends back), the sync
// answer, the colour names, the rules each side reads them by and their written form. The
// server and the desktop program both build on these, so that a member, a rule or a text
// exists once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_wire.h"

namespace qb::wire {

inline constexpr std::size_t MAX_HTML = 4194304;  // largest html of a change, code points
inline constexpr std::size_t MAX_MODIFIED = 40;   // largest modified text, code points

struct Color {
    const char* name;
    const char* hex;
};
// The palette, in menu order; the first is the default. The server takes exactly these
// names, in this case.
inline constexpr Color COLORS[] = {
    {"Yellow", "#fff2ad"}, {"Green", "#d8edc4"}, {"Pink", "#f7d4e3"},
    {"Purple", "#e4d9f6"}, {"Blue", "#d5eafb"},  {"Grey", "#e8e8e8"},
};
inline constexpr const char* DEFAULT_COLOR = "Yellow";
// True for one of the names of COLORS, exactly as written there.
bool is_color(std::string_view name);

// What the server answers to a body or a change record it cannot take.
inline constexpr std::string_view BAD_REQUEST = "Bad request";
// What the desktop program tells the user about an answer it cannot read.
inline constexpr const char* UNREADABLE_ANSWER = "The sync server sent an answer Quillbox does not understand.";

// What every note record holds. Text is std::string, or std::string_view for a record
// read without copying.
template <typename Text>
struct BasicNoteContent {
    Text id;
    Text html;
    Text color;
    int pinned = 0;
    Text modified;
    int deleted = 0;

    bool operator==(const BasicNoteContent&) const = default;
};

// One note as a computer sends it: its content and the revision it was made on.
template <typename Text>
struct BasicChangeRecord : BasicNoteContent<Text> {
    std::int64_t base_rev = 0;

    bool operator==(const BasicChangeRecord&) const = default;
};

// One note as the server keeps it and sends it back: its content and its revision.
template <typename Text>
struct BasicServerNote : BasicNoteContent<Text> {
    std::int64_t rev = 0;

    bool operator==(const BasicServerNote&) const = default;
};

template <typename Text>
struct BasicSyncAnswer {
    std::int64_t rev = 0;
    std::vector<std::pair<Text, std::int64_t>> accepted;  // in order of acceptance
    std::vector<Text> conflicts;                          // in request order
    std::vector<BasicServerNote<Text>> notes;
    // The identity the server gives its database, an extra member: none from a server
    // older than it.
    std::optional<Text> database_id;
};

// The longest database identity taken from an answer; a longer one counts as none.
inline constexpr std::size_t MAX_DATABASE_ID = 64;

using ChangeRecord = BasicChangeRecord<std::string>;
using ServerNote = BasicServerNote<std::string>;
using NoteView = BasicServerNote<std::string_view>;
using SyncAnswer = BasicSyncAnswer<std::string>;
// Reads into the JSON value it was read from, which must outlive it.
using SyncAnswerView = BasicSyncAnswer<std::string_view>;

// The members of a note record in their fixed order, each handed to f as (name, member).
// The last is base_rev for a change record and rev for a server note.
template <typename Note, typename F>
void for_each_member(Note& note, F&& f) {
    f(std::string_view("id"), note.id);
    f(std::string_view("html"), note.html);
    f(std::string_view("color"), note.color);
    f(std::string_view("pinned"), note.pinned);
    f(std::string_view("modified"), note.modified);
    f(std::string_view("deleted"), note.deleted);
    if constexpr (requires { note.base_rev; }) {
        f(std::string_view("base_rev"), note.base_rev);
    } else {
        f(std::string_view("rev"), note.rev);
    }
}

// An owned copy of a note read as a view.
ServerNote copy_of(const NoteView& note);

// --- Reading ---------------------------------------------------------------------------

// True for 32 hexadecimal digits in either case, bare or in the 8-4-4-4-12 grouping,
// optionally in braces.
bool reads_as_uuid(std::string_view text);

// A change record as the server takes it: an object with a UUID-like id, html of at most
// MAX_HTML characters, one of COLORS, pinned and deleted 0 or 1, modified of at most
// MAX_MODIFIED characters and an integer base_rev of 0 or more (one beyond 64 bits reads as
// the largest). Nothing otherwise (the server answers BAD_REQUEST); never throws.
std::optional<ChangeRecord> read_change(const nlohmann::json& element);

// A sync answer as the desktop program takes it: an object with an integer rev, accepted an
// object of integers, conflicts an array of strings and notes an array of server notes, each
// with its seven members of their types (pinned and deleted 0 or 1, integers within 64 bits).
// Further members are ignored, but for database_id. Nothing otherwise (the user reads
// UNREADABLE_ANSWER); never throws. The texts are views into answer.
std::optional<SyncAnswerView> read_sync_answer(const nlohmann::json& answer);

// The member database_id of a pair or sync answer: a text of 1 to MAX_DATABASE_ID bytes.
// Anything else, or none, is no identity; it never makes an answer unreadable.
std::optional<std::string_view> read_database_id(const nlohmann::json& answer);

// --- Writing ---------------------------------------------------------------------------
// Two forms. The answers: json_wire.h's wire form, with a blank after every comma and colon.
// A request body: its compact form (to_compact_wire), no blanks at all.
// Writers go through an output with text(raw), string(text to quote) and number(integer),
// so that one walk serves for writing and for counting what it would write; the output also
// names the punctuation of its form.

// Appends to a string.
struct WireText {
    static constexpr std::string_view COMMA = ", ", COLON = ": ";
    std::string& out;
    void text(std::string_view s) { out += s; }
    void string(std::string_view s) { append_wire_string(out, s); }
    void number(std::int64_t v);
};

// Only counts the bytes.
struct WireSize {
    static constexpr std::string_view COMMA = ", ", COLON = ": ";
    std::size_t n = 0;
    void text(std::string_view s) { n += s.size(); }
    void string(std::string_view s) { n += wire_string_size(s); }
    void number(std::int64_t v);
};

// Appends to a string in the compact form.
struct CompactWireText {
    static constexpr std::string_view COMMA = ",", COLON = ":";
    std::string& out;
    void text(std::string_view s) { out += s; }
    void string(std::string_view s) { append_compact_wire_string(out, s); }
    void number(std::int64_t v);
};

// One note record as a JSON object, members in their order.
template <typename Out, typename Note>
void write_note(Out& out, const Note& note) {
    bool first = true;
    out.text("{");
    for_each_member(note, [&](std::string_view name, const auto& value) {
        if (!first) out.text(Out::COMMA);
        first = false;
        out.text("\"");
        out.text(name);
        out.text("\"");
        out.text(Out::COLON);
        if constexpr (std::is_integral_v<std::decay_t<decltype(value)>>) {
            out.number(value);
        } else {
            out.string(value);
        }
    });
    out.text("}");
}

// A sync answer is written as its head, the notes joined by NOTE_SEPARATOR, and NOTES_END.
inline constexpr std::string_view NOTE_SEPARATOR = ", ";
inline constexpr std::string_view NOTES_END = "]}";

// Everything before the first note: rev, accepted, conflicts, the database's identity when
// there is one, and the opening of notes.
template <typename Out, typename Text>
void write_answer_head(Out& out, std::int64_t rev, const std::vector<std::pair<Text, std::int64_t>>& accepted,
                       const std::vector<Text>& conflicts,
                       const std::optional<std::string_view>& database_id = std::nullopt) {
    out.text("{\"rev\": ");
    out.number(rev);
    out.text(", \"accepted\": {");
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        if (i > 0) out.text(", ");
        out.string(accepted[i].first);
        out.text(": ");
        out.number(accepted[i].second);
    }
    out.text("}, \"conflicts\": [");
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
        if (i > 0) out.text(", ");
        out.string(conflicts[i]);
    }
    out.text("], ");
    if (database_id) {
        out.text("\"database_id\": ");
        out.string(*database_id);
        out.text(", ");
    }
    out.text("\"notes\": [");
}

// The whole sync answer in the wire form.
std::string to_wire(const SyncAnswer& answer);

// The body of a sync request, {"since":N,"changes":[...]} in the compact form, written
// straight from the records into one string reserved at about its size: a first sync's body
// holds every note.
std::string sync_request_body(std::int64_t since, const std::vector<ChangeRecord>& changes);

}  // namespace qb::wire
