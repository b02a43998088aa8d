// Every answer of the sync server, byte for byte, against answers recorded from the server
// as it was before its listener and answer writing were reworked (tests/server/data/
// answers.json), since then with the database's identity in the pair and sync answers. The
// values that differ on every run (the Date header, the Server ID of a fresh certificate, the
// identity of a new database, new device credentials and pairing codes) are replaced by names
// before the comparison, and the server's version of then by its version of now; everything
// else, Content-Length and the order of headers included, must be the same.
// QB_RECORD_ANSWERS=path writes the recording instead of comparing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "identity.h"
#include "listener.h"
#include "protocol.h"
#include "server_store.h"
#include "sha256.h"
#include "support/in_process_server.h"
#include "support/raw_clients.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The note id of number i, in the canonical form.
std::string note_id(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", i, i);
    return buf;
}

// Text of about `size` bytes, the same on every run: mostly markup and ASCII, with the
// characters the answer must escape (quotes, backslashes, controls, non-ASCII, characters
// beyond the Basic Multilingual Plane) and, in some notes, bytes that are not UTF-8.
std::string note_html(int i, std::size_t size) {
    static const char* pieces[] = {"<p>", "</p>", "notes ", "\"quoted\" ", "back\\slash ", "tab\t", "line\n",
                                   "caf\xc3\xa9 ", "\xe4\xb8\xad\xe6\x96\x87 ", "\xf0\x9f\x98\x80 ", "\x01\x1f\x7f",
                                   "<b>bold</b> ", "/slash/ ", "plain text that goes on for a while "};
    std::mt19937 rng(static_cast<unsigned>(i) * 2654435761u + 1u);
    std::string out;
    while (out.size() < size) out += pieces[rng() % std::size(pieces)];
    if (i % 97 == 5) out += "\xff\xc3 broken";  // not UTF-8: written as U+FFFD
    return out;
}

qb::server::ChangeRecord change(int i, std::size_t size, std::int64_t base_rev = 0) {
    static const char* colors[] = {"Yellow", "Green", "Pink", "Purple", "Blue", "Grey"};
    return {note_id(i), note_html(i, size), colors[i % 6], i % 2, "2024-05-0" + std::to_string(1 + i % 9) + " 12:00:00",
            i % 11 == 3 ? 1 : 0, base_rev};
}

std::string recordings_path() {
    const char* src = std::getenv("QUILLBOX_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/server/data/answers.json";
}

// The answer with the values of this run replaced by names.
std::string normalized(std::string bytes, const std::string& server_id, const std::string& database_id) {
    auto date = bytes.find("\r\nDate: ");
    if (date != std::string::npos) {
        auto end = bytes.find("\r\n", date + 2);
        bytes.replace(date + 8, end - date - 8, "<date>");
    }
    auto replace_all = [&](const std::string& from, const std::string& to) {
        if (from.empty()) return;
        for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
            bytes.replace(at, from.size(), to);
    };
    replace_all(server_id, "<server-id>");
    replace_all(database_id, "<database-id>");
    if (bytes.size() > 65536) return bytes;  // only small answers carry codes and keys
    static const std::regex code("\"code\": \"[0-9]{6}\"");
    bytes = std::regex_replace(bytes, code, "\"code\": \"<code>\"");
    static const std::regex device("\"device\": \"[0-9a-f-]{36}\", \"key\": \"[A-Za-z0-9_-]{43}\"");
    bytes = std::regex_replace(bytes, device, "\"device\": \"<device>\", \"key\": \"<key>\"");
    return bytes;
}

std::string post(const std::string& path, const std::string& body, const std::string& auth = "") {
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: quillbox\r\nContent-Type: application/json\r\n";
    if (!auth.empty()) head += "Authorization: " + auth + "\r\n";
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A server with one paired computer and notes of every kind, serving on a thread.
struct Recorded : qb::test::InProcessServer {
    qb::test::TempDir dir;
    qb::server::ServerStore store{dir.path()};
    std::string auth;
    std::string server_id;

    Recorded() {
        auto pairing = store.pair(store.new_code(), "recorder");
        auth = "Bearer " + pairing->device_id + ":" + pairing->device_key;
        open(dir.path(), {}, &store);
        server->context().control_token = "control-token";
        server_id = qb::server::short_id(server->fingerprint());
        serve();
    }
    ~Recorded() { end(); }
    std::string exchange(const std::string& request) {
        auto x = qb::test::tls_exchange(server->address().port, request, TLS1_2_VERSION, 0, 120s);
        EXPECT_TRUE(x.handshake) << x.error;
        EXPECT_FALSE(x.timed_out);
        return normalized(x.received, server_id, store.database_id());
    }
};

// A recorded answer as the server of now writes it: the recordings name the version of their
// day in the Server header and the /info body, and that body's length follows the version's.
std::string with_version_of_now(std::string recorded) {
    static const std::string then = "0.3.3";
    const std::string now(qb::server::VERSION);
    auto replace_all = [&](const std::string& from, const std::string& to) {
        int count = 0;
        for (auto at = recorded.find(from); at != std::string::npos; at = recorded.find(from, at + to.size())) {
            recorded.replace(at, from.size(), to);
            ++count;
        }
        return count;
    };
    replace_all("Server: QuillboxServer/" + then + "\r\n", "Server: QuillboxServer/" + now + "\r\n");
    const int in_body = replace_all("\"version\": \"" + then + "\"", "\"version\": \"" + now + "\"");
    std::smatch length;
    if (in_body > 0 && std::regex_search(recorded, length, std::regex("Content-Length: ([0-9]+)\r\n"))) {
        const long grown = std::stol(length[1]) + in_body * (static_cast<long>(now.size()) - static_cast<long>(then.size()));
        recorded.replace(length.position(1), length.length(1), std::to_string(grown));
    }
    return recorded;
}

// Compares (or records) the answers of one group under its name in the recordings.
void check(const std::string& group, const std::vector<std::pair<std::string, std::string>>& answers) {
    const std::string path = recordings_path();
    json all = json::object();
    {
        std::ifstream in(path);
        if (in) all = json::parse(in);
    }
    if (const char* out = std::getenv("QB_RECORD_ANSWERS")) {
        for (const auto& [label, bytes] : answers) all[group][label] = bytes;
        std::ofstream(out) << all.dump(1) << "\n";
        return;
    }
    ASSERT_TRUE(all.contains(group)) << path;
    EXPECT_EQ(all[group].size(), answers.size());
    for (const auto& [label, bytes] : answers) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(all[group].contains(label));
        EXPECT_EQ(bytes, with_version_of_now(all[group][label].get<std::string>()));
    }
}

TEST(Answers, EveryEndpointAndRefusalAsBefore) {
    Recorded s;
    {
        std::vector<qb::server::ChangeRecord> seed;
        for (int i = 0; i < 12; ++i) seed.push_back(change(i, 200 + 40 * static_cast<std::size_t>(i)));
        s.store.sync(0, seed);
    }
    const std::string sync_body =
        R"({"since": 3, "changes": [)"
        R"({"id": "00000002-0000-4000-8000-000000000002", "html": "<p>stale</p>", "color": "Blue", "pinned": 1, "modified": "m", "deleted": 0, "base_rev": 1},)"
        R"({"id": "{00000003-0000-4000-8000-000000000003}", "html": "<p>new \u00e9\ud83d\ude00</p>", "color": "Grey", "pinned": 0, "modified": "x", "deleted": 0, "base_rev": 0},)"
        R"({"id": "00000004-0000-4000-8000-000000000004", "html": "gone", "color": "Pink", "pinned": 0, "modified": "y", "deleted": 1, "base_rev": 5},)"
        R"({"id": "00000004-0000-4000-8000-000000000004", "html": "again", "color": "Pink", "pinned": 0, "modified": "z", "deleted": 0, "base_rev": 5}]})";
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"info", "GET /info HTTP/1.1\r\nHost: quillbox\r\n\r\n"},
        {"info with query", "GET /info?x=1 HTTP/1.1\r\n\r\n"},
        {"get sync", "GET /sync HTTP/1.0\r\n\r\n"},
        {"sync without credentials", post("/sync", R"({"since": 0, "changes": []})")},
        {"sync with wrong key", post("/sync", R"({"since": 0, "changes": []})", s.auth + "x")},
        {"body an array", post("/sync", "[]", s.auth)},
        {"body not json", post("/sync", "{\"since\": ", s.auth)},
        {"body empty", post("/sync", "", s.auth)},
        {"body too long", "POST /sync HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n"},
        {"length not a number", "POST /sync HTTP/1.1\r\nContent-Length: 12a\r\n\r\n{}"},
        {"since not an integer", post("/sync", R"({"since": 5.0, "changes": []})", s.auth)},
        {"bad change", post("/sync", R"({"since": 0, "changes": [{"id": "x"}]})", s.auth)},
        {"wrong pairing code", post("/pair", R"({"code": "12345", "name": "x"})")},
        {"shutdown without token", post("/shutdown", "{}")},
        {"unknown path", post("/nope", "{}", s.auth)},
        {"sync everything", post("/sync", R"({"since": 0, "changes": []})", s.auth)},
        {"sync since -1", post("/sync", R"({"since": -1, "changes": []})", s.auth)},
        {"sync changes and conflicts", post("/sync", sync_body, s.auth)},
        {"sync nothing new", post("/sync", R"({"since": 99, "changes": []})", s.auth)},
        {"pair code", post("/pair-code", "{}", s.auth)},
        {"method not served", "DELETE /sync HTTP/1.1\r\n\r\n"},
        {"not http", "hello there\r\n\r\n"},
        {"http 2", "GET /info HTTP/2.0\r\n\r\n"},
        {"head too long", "GET /info HTTP/1.1\r\nA: " + std::string(qb::http::MAX_HEAD, 'x') + "\r\n\r\n"},
    };
    std::vector<std::pair<std::string, std::string>> answers;
    for (const auto& [label, request] : requests) answers.emplace_back(label, s.exchange(request));
    {
        auto code = s.store.new_code();
        answers.emplace_back("pair", s.exchange(post("/pair", R"({"code": ")" + code + R"(", "name": "Lab"})")));
    }
    answers.emplace_back("shutdown", s.exchange(post("/shutdown", R"({"token": "control-token"})")));
    check("endpoints", answers);
}

// A new computer's first sync on a server with 2,000 notes of 20 KiB: an answer of about
// 47 MiB with its escapes, compared by its size and digest.
TEST(Answers, LargeFirstSyncAsBefore) {
    Recorded s;
    for (int batch = 0; batch < 20; ++batch) {
        std::vector<qb::server::ChangeRecord> seed;
        for (int i = batch * 100; i < batch * 100 + 100; ++i) seed.push_back(change(i, 20480));
        s.store.sync(0, seed);
    }
    // Two changes of its own: one taken, one refused (the note exists at revision 8).
    std::string own = R"({"since": 0, "changes": [)"
                      R"({"id": "ffffffff-0000-4000-8000-000000000001", "html": "<p>mine</p>", "color": "Green", "pinned": 0, "modified": "m", "deleted": 0, "base_rev": 0},)"
                      R"({"id": ")" + note_id(7) + R"(", "html": "<p>mine too</p>", "color": "Green", "pinned": 0, "modified": "m", "deleted": 0, "base_rev": 0}]})";
    std::string bytes = s.exchange(post("/sync", own, s.auth));
    auto end = bytes.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = bytes.substr(0, end + 4);
    EXPECT_GT(bytes.size(), 40u << 20);
    check("large", {{"head", head},
                    {"body", "size " + std::to_string(bytes.size() - head.size()) + " sha256 " +
                                 qb::sha256_hex(std::string_view(bytes).substr(head.size()))}});
}

}  // namespace
