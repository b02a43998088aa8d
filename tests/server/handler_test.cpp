/*
 * Checks the request Handler as a pure function from request and peer address to response. It
 * covers routing and the order of refusals, the wire form of answers, HTTP dates, pairing, /sync
 * reading and change validation, body size and nesting limits, and the delayed shutdown. World
 * builds a store in a temporary folder with one paired device and a ServerContext that records
 * stop calls. Each request goes through a fresh Handler over that context. split() cuts the answer
 * into status, head and body, and the run-dependent database id is replaced by "{database}", so
 * expected answers can be literal strings.
 */
#include "handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "protocol.h"
#include "sqlite.h"
#include "support/temp_dir.h"

using namespace qb::server;
using ::testing::MatchesRegex;
using nlohmann::json;

namespace {

const std::string TOKEN = "s3cret-control-token";
// 64 hex digits. INFO's server_id is the first 16 of them in upper case, grouped by four, which is
// what the handler must derive.
const std::string FINGERPRINT = "ab12cd34ef567890" + std::string(48, '7');
// "{id}" and "{key}" are filled in by World::fill with the world's device.
const std::string VALID = "Bearer {id}:{key}";
const std::string INFO =
    R"({"app": "quillbox", "version": ")" + std::string(VERSION) + R"(", "server_id": "AB12-CD34-EF56-7890"})";
const std::string BAD = R"({"error": "Bad request"})";
// The version in a regular expression: its dots stand for themselves.
std::string version_pattern() { return std::regex_replace(std::string(VERSION), std::regex("\\."), "\\."); }
const std::string NOT_PAIRED = R"({"error": "This computer is not paired with the server."})";
const std::string NOT_FOUND = R"({"error": "Not found"})";
const std::string NOT_ALLOWED = R"({"error": "Not allowed"})";
const std::string WRONG_CODE = R"({"error": "That pairing code is wrong or has expired."})";
// The exact answer to a sync that changes nothing: member order, spacing and the "{database}" mark
// as World::request leaves them.
const std::string EMPTY_SYNC = R"({"rev": 0, "accepted": {}, "conflicts": [], "database_id": "{database}", "notes": []})";
const std::string NOTE_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Keeps the Response itself, so tests can check and call its after_send step.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    qb::http::Response response;
};

// The head ends at the first blank line. The status is the three characters after "HTTP/1.x ",
// e.g. "HTTP/1.0 404 Not Found" gives substr(9, 3) = "404".
Answer split(qb::http::Response response) {
    Answer a;
    const std::string bytes = qb::http::whole_answer(response);
    auto end = bytes.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    a.head = bytes.substr(0, end);
    a.body = bytes.substr(end + 4);
    a.status = std::stoi(bytes.substr(9, 3));
    a.response = std::move(response);
    return a;
}

// A store with one paired device, and the listener's fields around it.
struct World {
    // dir is declared before store, so the folder exists when the store is built with its path.
    qb::test::TempDir dir;
    ServerStore store{dir.path()};
    std::atomic<int> stops{0};
    // The thread on which request_stop ran, to show the stop happens off the request's thread.
    std::atomic<std::thread::id> stop_thread{};
    ServerContext ctx;
    std::string id;
    std::string key;

    World() {
        ctx.store = &store;
        ctx.control_token = TOKEN;
        ctx.fingerprint = FINGERPRINT;
        // Counts calls instead of stopping anything, so tests can see when, and whether, the
        // handler asks for a stop.
        ctx.request_stop = [this] {
            stop_thread = std::this_thread::get_id();
            ++stops;
        };
        // Pairing with a fresh code uses that code up. The /pair rows rely on no valid code being
        // left.
        auto pairing = store.pair(store.new_code(), "Test device");
        id = pairing->device_id;
        key = pairing->device_key;
    }

    std::string fill(std::string text) const {
        for (auto [mark, value] : {std::pair{"{id}", id}, std::pair{"{key}", key}}) {
            // Each search starts again from the beginning, so every occurrence of a mark is
            // replaced.
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
                text.replace(at, std::string_view(mark).size(), value);
            }
        }
        return text;
    }

    // A new Handler is made for each request over the same context. The Host header is always set,
    // and Authorization only when auth is given.
    Answer request(const std::string& method, const std::string& target, std::optional<std::string> body,
                   std::optional<std::string> auth, const std::string& peer = "127.0.0.1") {
        qb::http::Request req;
        req.method = method;
        req.target = target;
        req.version = "HTTP/1.1";
        req.headers.emplace_back("Host", "localhost");
        if (auth) req.headers.emplace_back("Authorization", fill(*auth));
        req.body = std::move(body);
        Handler handler(ctx);
        Answer a = split(handler.handle(req, peer));
        // The database's identity differs from run to run.
        for (auto at = a.body.find(store.database_id()); at != std::string::npos; at = a.body.find(store.database_id()))
            a.body.replace(at, store.database_id().size(), "{database}");
        return a;
    }
    // Credentials default to the world's device; pass std::nullopt to send none.
    Answer post(const std::string& target, const std::string& body, std::optional<std::string> auth = VALID,
                const std::string& peer = "127.0.0.1") {
        return request("POST", target, body, std::move(auth), peer);
    }
};

// A change with all seven members set to valid values. Tests alter one member to make it invalid.
std::string change_json(const std::string& id, const std::string& html, std::int64_t base_rev = 0) {
    json c = {{"id", id},         {"html", html},   {"color", "Blue"}, {"pinned", 1},
              {"modified", "2024-05-01 10:00:00"}, {"deleted", 0}, {"base_rev", base_rev}};
    return c.dump();
}

TEST(HandlerTest, RequestsAndTheirAnswers) {
    struct Row {
        const char* label;
        const char* method;
        const char* target;
        std::optional<std::string> body;
        std::optional<std::string> auth;
        const char* peer;
        int status;
        std::string answer;
    };
    // The body that carries the right control token for the /shutdown rows.
    const std::string token_body = json{{"token", TOKEN}}.dump();
    const Row rows[] = {
        {"GET /info", "GET", "/info", std::nullopt, std::nullopt, "192.168.1.9", 200, INFO},
        {"GET /info with a query part", "GET", "/info?x=1", std::nullopt, std::nullopt, "127.0.0.1", 404, NOT_FOUND},
        {"GET /info/ with a trailing slash", "GET", "/info/", std::nullopt, std::nullopt, "127.0.0.1", 404, NOT_FOUND},
        {"GET /Info in another case", "GET", "/Info", std::nullopt, std::nullopt, "127.0.0.1", 404, NOT_FOUND},
        {"GET /sync", "GET", "/sync", std::nullopt, VALID, "127.0.0.1", 404, NOT_FOUND},
        // The body comes first, then the credentials, then the path.
        {"POST without a body", "POST", "/pair-code", std::nullopt, VALID, "127.0.0.1", 400, BAD},
        {"POST with an empty body", "POST", "/pair-code", "", VALID, "127.0.0.1", 400, BAD},
        {"bad body before missing credentials", "POST", "/sync", "[]", std::nullopt, "127.0.0.1", 400, BAD},
        {"bad body on an unknown path", "POST", "/nowhere", "{", VALID, "127.0.0.1", 400, BAD},
        {"invalid UTF-8 in the body", "POST", "/sync", "{\"since\": 0, \"x\": \"\xff\"}", VALID, "127.0.0.1", 400, BAD},
        {"unknown path without credentials", "POST", "/nowhere", "{}", std::nullopt, "127.0.0.1", 401, NOT_PAIRED},
        {"unknown path with credentials", "POST", "/nowhere", "{}", VALID, "127.0.0.1", 404, NOT_FOUND},
        {"/sync/ is another path", "POST", "/sync/", "{}", VALID, "127.0.0.1", 404, NOT_FOUND},
        // Credentials.
        {"no Authorization header", "POST", "/sync", R"({"since": 0, "changes": []})", std::nullopt, "127.0.0.1", 401, NOT_PAIRED},
        {"Bearer id:key", "POST", "/sync", R"({"since": 0, "changes": []})", VALID, "127.0.0.1", 200, EMPTY_SYNC},
        {"id:key without Bearer", "POST", "/sync", R"({"since": 0, "changes": []})", "{id}:{key}", "127.0.0.1", 200, EMPTY_SYNC},
        {"bearer in lower case", "POST", "/sync", R"({"since": 0, "changes": []})", "bearer {id}:{key}", "127.0.0.1", 401, NOT_PAIRED},
        {"two blanks after Bearer", "POST", "/sync", R"({"since": 0, "changes": []})", "Bearer  {id}:{key}", "127.0.0.1", 401, NOT_PAIRED},
        {"empty key", "POST", "/sync", R"({"since": 0, "changes": []})", "Bearer {id}:", "127.0.0.1", 401, NOT_PAIRED},
        {"empty id", "POST", "/sync", R"({"since": 0, "changes": []})", "Bearer :{key}", "127.0.0.1", 401, NOT_PAIRED},
        {"no colon", "POST", "/sync", R"({"since": 0, "changes": []})", "Bearer {id}{key}", "127.0.0.1", 401, NOT_PAIRED},
        {"wrong key", "POST", "/pair-code", "{}", "Bearer {id}:x{key}", "127.0.0.1", 401, NOT_PAIRED},
        {"key split at the first colon only", "POST", "/sync", R"({"since": 0, "changes": []})", "Bearer {id}:{key}:", "127.0.0.1", 401, NOT_PAIRED},
        // since and changes.
        {"since -1", "POST", "/sync", R"({"since": -1, "changes": []})", VALID, "127.0.0.1", 200, EMPTY_SYNC},
        {"since at the top of 64 bits", "POST", "/sync", R"({"since": 9223372036854775807, "changes": []})", VALID, "127.0.0.1", 200, EMPTY_SYNC},
        {"since at the bottom of 64 bits", "POST", "/sync", R"({"since": -9223372036854775808, "changes": []})", VALID, "127.0.0.1", 200, EMPTY_SYNC},
        {"further members ignored", "POST", "/sync", R"({"since": 0, "changes": [], "more": [1]})", VALID, "127.0.0.1", 200, EMPTY_SYNC},
        {"since 5.0", "POST", "/sync", R"({"since": 5.0, "changes": []})", VALID, "127.0.0.1", 400, BAD},
        {"since 1e2", "POST", "/sync", R"({"since": 1e2, "changes": []})", VALID, "127.0.0.1", 400, BAD},
        {"since as text", "POST", "/sync", R"({"since": "5", "changes": []})", VALID, "127.0.0.1", 400, BAD},
        {"since true", "POST", "/sync", R"({"since": true, "changes": []})", VALID, "127.0.0.1", 400, BAD},
        {"since missing", "POST", "/sync", R"({"changes": []})", VALID, "127.0.0.1", 400, BAD},
        {"since above 64 bits", "POST", "/sync", R"({"since": 9223372036854775808, "changes": []})", VALID, "127.0.0.1", 400, BAD},
        {"since below 64 bits", "POST", "/sync", R"({"since": -9223372036854775809, "changes": []})", VALID, "127.0.0.1", 400, BAD},
        {"changes missing", "POST", "/sync", R"({"since": 0})", VALID, "127.0.0.1", 400, BAD},
        {"changes an object", "POST", "/sync", R"({"since": 0, "changes": {}})", VALID, "127.0.0.1", 400, BAD},
        // /shutdown.
        {"shutdown from 127.0.0.1", "POST", "/shutdown", token_body, std::nullopt, "127.0.0.1", 200, R"({"stopping": true})"},
        {"shutdown from ::1", "POST", "/shutdown", token_body, std::nullopt, "::1", 200, R"({"stopping": true})"},
        {"shutdown from 127.0.0.2", "POST", "/shutdown", token_body, std::nullopt, "127.0.0.2", 403, NOT_ALLOWED},
        {"shutdown from another computer", "POST", "/shutdown", token_body, std::nullopt, "192.168.1.20", 403, NOT_ALLOWED},
        {"shutdown from a mapped loopback", "POST", "/shutdown", token_body, std::nullopt, "::ffff:127.0.0.1", 403, NOT_ALLOWED},
        {"shutdown with a wrong token", "POST", "/shutdown", json{{"token", TOKEN + "x"}}.dump(), std::nullopt, "127.0.0.1", 403, NOT_ALLOWED},
        {"shutdown with a token prefix", "POST", "/shutdown", json{{"token", TOKEN.substr(0, 5)}}.dump(), std::nullopt, "127.0.0.1", 403, NOT_ALLOWED},
        {"shutdown without a token", "POST", "/shutdown", "{}", std::nullopt, "127.0.0.1", 403, NOT_ALLOWED},
        {"shutdown with a token of another type", "POST", "/shutdown", R"({"token": ["s3cret-control-token"]})", std::nullopt, "127.0.0.1", 403, NOT_ALLOWED},
        // /pair: the world's one code is used up already.
        {"pair with a wrong code", "POST", "/pair", R"({"code": "123456", "name": "x"})", std::nullopt, "127.0.0.1", 403, WRONG_CODE},
        {"pair without members", "POST", "/pair", "{}", std::nullopt, "127.0.0.1", 403, WRONG_CODE},
    };
    // Each row gets a fresh World, so a pairing or stop in one row cannot affect the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        World w;
        Answer a = w.request(row.method, row.target, row.body, row.auth, row.peer);
        EXPECT_EQ(a.status, row.status);
        EXPECT_EQ(a.body, row.answer);
        // handle() never calls request_stop itself; a stop may only follow the sent answer.
        EXPECT_EQ(w.stops.load(), 0) << "nothing stops before the answer is sent";
    }
}

TEST(HandlerTest, BodiesThatAreNotJsonObjectsAreRefusedOnEveryPath) {
    World w;
    for (const char* target : {"/sync", "/pair", "/pair-code", "/shutdown", "/nowhere"}) {
        // Arrays, strings, numbers, null, cut-off JSON, trailing text and single quotes are all
        // refused with 400, even with no credentials and on unknown paths.
        for (const char* body : {"[]", "\"text\"", "42", "null", "{", "{\"a\": 1} x", "{'a': 1}"}) {
            SCOPED_TRACE(std::string(target) + " " + body);
            Answer a = w.post(target, body, std::nullopt);
            EXPECT_EQ(a.status, 400);
            EXPECT_EQ(a.body, BAD);
        }
    }
}

TEST(HandlerTest, ReplyWritesStatusLineHeadersAndWireBody) {
    nlohmann::ordered_json answer = {{"error", "caf\xc3\xa9"}, {"list", {1, 2}}};
    const std::string body = R"({"error": "caf\u00e9", "list": [1, 2]})";
    struct Case {
        int status;
        const char* line;
    };
    for (const Case c : {Case{200, "HTTP/1.0 200 OK"}, Case{400, "HTTP/1.0 400 Bad Request"},
                         Case{401, "HTTP/1.0 401 Unauthorized"}, Case{403, "HTTP/1.0 403 Forbidden"},
                         Case{404, "HTTP/1.0 404 Not Found"}}) {
        SCOPED_TRACE(c.line);
        // The Date header may fall in the second before or after the call, so both readings are
        // accepted.
        auto before = std::chrono::system_clock::now();
        std::string bytes = Handler::reply(c.status, answer).bytes;
        auto after = std::chrono::system_clock::now();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(bytes, m,
                                     std::regex("(.*)\r\nServer: QuillboxServer/" + version_pattern() + "\r\nDate: (.*)\r\n"
                                                "Content-Type: application/json\r\nContent-Length: ([0-9]+)\r\n\r\n(.*)")))
            << bytes;
        EXPECT_EQ(m[1].str(), c.line);
        EXPECT_TRUE(m[2].str() == qb::http::http_date(before) || m[2].str() == qb::http::http_date(after)) << m[2];
        // Content-Length counts the bytes of the escaped wire body, not of the raw text.
        EXPECT_EQ(m[3].str(), std::to_string(body.size()));
        EXPECT_EQ(m[4].str(), body);
    }
}

TEST(HandlerTest, HttpDatesInImfFixdate) {
    struct Case {
        const char* label;
        std::int64_t when;
        const char* text;
    };
    // IMF-fixdate cases: the epoch, a leap day and the last second of a year.
    const Case cases[] = {
        {"epoch", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"the standard's own example", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"leap day", 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {"end of a year", 1704067199, "Sun, 31 Dec 2023 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(qb::http::http_date(std::chrono::system_clock::from_time_t(c.when)), c.text);
    }
}

TEST(HandlerTest, PairCodeAnswersAWorkingCode) {
    World w;
    // Even with credentials, an empty body is refused before anything else.
    EXPECT_EQ(w.post("/pair-code", "", VALID).status, 400);
    Answer a = w.post("/pair-code", R"({"anything": [1]})");
    ASSERT_EQ(a.status, 200);
    std::smatch m;
    // The answer holds a six-digit code that expires in 600. The next line proves the code really
    // pairs.
    ASSERT_TRUE(std::regex_match(a.body, m, std::regex(R"re(\{"code": "([0-9]{6})", "expires_in": 600\})re"))) << a.body;
    EXPECT_TRUE(w.store.pair(m[1].str(), "New"));

    // The transport never hands over a body above MAX_BODY; the handler keeps the bound too.
    EXPECT_EQ(w.post("/pair-code", "{}" + std::string(MAX_BODY - 1, ' ')).status, 400);
}

// Nested n levels deep: objects holding one member "a", the innermost empty.
std::string nested(std::size_t n) {
    // For example, n = 3 gives {"a": {"a": {}}}. n must be at least 1, since n - 1 closing braces
    // are appended.
    std::string text;
    for (std::size_t i = 1; i < n; ++i) text += "{\"a\": ";
    text += "{}";
    text += std::string(n - 1, '}');
    return text;
}

// {"changes": [0,0,…]} of about size bytes.
std::string flat_array(std::size_t size) {
    // The prefix is 14 characters. For size 20, ",0" is added while the length plus 4 stays within
    // size (14 → 16 → 18), and "]}" ends it at 20. When the parity differs, the result is one byte
    // short.
    std::string text = "{\"changes\": [0";
    text.reserve(size);
    while (text.size() + 4 <= size) text += ",0";
    return text + "]}";
}

// A valid body of exactly size bytes: the object padded with blanks.
std::string padded(const std::string& object, std::size_t size) { return object + std::string(size - object.size(), ' '); }

TEST(HandlerTest, WhatABodyMayCostBeforeItsSenderIsTrusted) {
    World w;
    const std::string sync = R"({"since": 0, "changes": []})";
    struct Row {
        const char* label;
        std::string target;
        std::string body;
        std::optional<std::string> auth;
        int status;
        std::string answer;
    };
    // The nesting limit applies to everyone before credentials are checked. MAX_DEPTH levels are
    // read and then refused as unpaired (401), one more gives 400. /pair and /shutdown may carry
    // at most MAX_SMALL_BODY bytes, and /sync MAX_BODY. A flat array filling MAX_BODY is still
    // read, so size alone does not cause a 400 for an unpaired sender.
    const Row rows[] = {
        {"nesting at the limit, unpaired", "/sync", nested(MAX_DEPTH), std::nullopt, 401, NOT_PAIRED},
        {"nesting past the limit, unpaired", "/sync", nested(MAX_DEPTH + 1), std::nullopt, 400, BAD},
        {"nesting past the limit, paired", "/sync", nested(MAX_DEPTH + 1), VALID, 400, BAD},
        {"a million levels of arrays", "/pair", std::string(1000000, '[') + std::string(1000000, ']'), std::nullopt,
         400, BAD},
        {"nesting past the limit after a member", "/nowhere", R"({"x": 1, "y": )" + nested(MAX_DEPTH) + "}",
         std::nullopt, 400, BAD},
        {"pair body at its limit", "/pair", padded(R"({"code": "x"})", MAX_SMALL_BODY), std::nullopt, 403, WRONG_CODE},
        {"pair body past its limit", "/pair", padded(R"({"code": "x"})", MAX_SMALL_BODY + 1), std::nullopt, 400, BAD},
        {"shutdown body at its limit", "/shutdown", padded(R"({"token": "x"})", MAX_SMALL_BODY), std::nullopt, 403,
         NOT_ALLOWED},
        {"shutdown body past its limit", "/shutdown", padded(R"({"token": "x"})", MAX_SMALL_BODY + 1), std::nullopt,
         400, BAD},
        {"pair-code body past its limit", "/pair-code", padded("{}", MAX_SMALL_BODY + 1), VALID, 400, BAD},
        {"sync body of MAX_BODY, unpaired", "/sync", padded(sync, MAX_BODY), std::nullopt, 401, NOT_PAIRED},
        {"sync body of MAX_BODY, paired", "/sync", padded(sync, MAX_BODY), VALID, 200, EMPTY_SYNC},
        {"sync body past MAX_BODY", "/sync", padded(sync, MAX_BODY + 1), VALID, 400, BAD},
        {"flat array of MAX_BODY, unpaired", "/sync", flat_array(MAX_BODY), std::nullopt, 401, NOT_PAIRED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Answer a = w.post(row.target, row.body, row.auth);
        EXPECT_EQ(a.status, row.status);
        EXPECT_EQ(a.body, row.answer);
    }
    // The token still stops the server through a body at its limit.
    EXPECT_EQ(w.post("/shutdown", padded(R"({"token": ")" + TOKEN + "\"}", MAX_SMALL_BODY), std::nullopt).status, 200);
}

TEST(HandlerTest, PairTakesCodeAndNameAsText) {
    struct Row {
        const char* label;
        bool leading_zero;  // draw a code that starts with 0, or one that does not
        std::function<json(const std::string&)> body;
        int status;
        std::string stored_name;
        std::string printed;
    };
    const std::string hundred(100, 'n');
    // A name may be missing (stored as "Computer", logged as empty) or a number (stored as its
    // text). It is cut to 80 characters. Control characters in the log line become the UTF-8
    // replacement character, while the stored name keeps them. The code must be a JSON string or
    // integer equal to the code; blanks, floats and lists fail.
    const Row rows[] = {
        {"code and name as strings", false, [](auto& c) { return json{{"code", c}, {"name", "Laptop"}}; }, 200, "Laptop",
         "Paired a new computer: Laptop\n"},
        {"no name", false, [](auto& c) { return json{{"code", c}}; }, 200, "Computer", "Paired a new computer: \n"},
        {"name of 100 characters", false, [&](auto& c) { return json{{"code", c}, {"name", hundred}}; }, 200,
         std::string(80, 'n'), "Paired a new computer: " + std::string(80, 'n') + "\n"},
        {"name as a number", false, [](auto& c) { return json{{"code", c}, {"name", 42}}; }, 200, "42",
         "Paired a new computer: 42\n"},
        {"line break in the name stays out of the log line", false,
         [](auto& c) { return json{{"code", c}, {"name", "a\nb\x1b"}}; }, 200, "a\nb\x1b",
         "Paired a new computer: a\xef\xbf\xbd" "b\xef\xbf\xbd\n"},
        {"code as a JSON integer", false, [](auto& c) { return json{{"code", std::stoi(c)}, {"name", "Int"}}; }, 200,
         "Int", "Paired a new computer: Int\n"},
        {"integer code loses its leading zero", true, [](auto& c) { return json{{"code", std::stoi(c)}}; }, 403, "", ""},
        {"code as a string keeps its leading zero", true, [](auto& c) { return json{{"code", c}}; }, 200, "Computer",
         "Paired a new computer: \n"},
        {"code surrounded by blanks", false, [](auto& c) { return json{{"code", " " + c + " "}}; }, 403, "", ""},
        {"code as a float", false, [](auto& c) { return json{{"code", std::stod(c)}}; }, 403, "", ""},
        {"code in a list", false, [](auto& c) { return json{{"code", json::array({c})}}; }, 403, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        World w;
        std::string code;
        // Draws codes until the first digit matches the row. A leading zero shows that an integer
        // code loses it and so fails.
        do {
            code = w.store.new_code();
        } while ((code[0] == '0') != row.leading_zero);
        ::testing::internal::CaptureStdout();
        Answer a = w.post("/pair", row.body(code).dump(), std::nullopt);
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(a.status, row.status);
        EXPECT_EQ(printed, row.printed);
        if (row.status != 200) {
            EXPECT_EQ(a.body, WRONG_CODE);
            // Each refused attempt raises the 'failures' value in the meta table; one wrong
            // attempt gives "1".
            qb::sql::Database db(w.dir.file("server.sqlite3"), false);
            auto st = db.prepare("SELECT value FROM meta WHERE key = 'failures'");
            ASSERT_TRUE(st.step());
            EXPECT_EQ(st.text(0), "1") << "the wrong attempt is counted";
            continue;
        }
        std::smatch m;
        // The answer holds a 36-character device id, a 43-character URL-safe key and the database
        // id. The pair must pass store.check.
        ASSERT_TRUE(std::regex_match(a.body, m, std::regex(R"re(\{"device": "([-0-9a-f]{36})", "key": "([A-Za-z0-9_-]{43})", "database_id": "\{database\}"\})re")))
            << a.body;
        EXPECT_TRUE(w.store.check(m[1].str(), m[2].str()));
        auto devices = w.store.devices();
        // The new device is the last one devices() lists.
        EXPECT_EQ(devices.back().id, m[1].str());
        EXPECT_EQ(devices.back().name, row.stored_name);
    }
}

TEST(HandlerTest, ShutdownStopsOnlyAfterTheAnswerAndOnAnotherThread) {
    World w;
    Answer a = w.post("/shutdown", json{{"token", TOKEN}}.dump(), std::nullopt);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(w.stops.load(), 0);
    // The 200 answer carries an after_send step. Only running it asks for the stop, so the answer
    // can be sent first.
    ASSERT_TRUE(a.response.after_send);
    a.response.after_send();
    // The stop happens on another thread, so this polls for up to 5 s (500 × 10 ms).
    for (int i = 0; i < 500 && w.stops.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(w.stops.load(), 1);
    EXPECT_NE(w.stop_thread.load(), std::this_thread::get_id());
    // Answers other than an accepted shutdown carry no after_send.
    EXPECT_FALSE(w.post("/sync", R"({"since": 0, "changes": []})").response.after_send);
}

TEST(HandlerTest, ShutdownRefusedWithoutAControlToken) {
    struct Row {
        const char* label;
        std::optional<std::string> control_token;
        std::string body;
    };
    // With no token configured, or an empty one, /shutdown is refused even when the sent token is
    // empty or missing. An unset token never matches.
    const Row rows[] = {
        {"no token set, none sent", std::nullopt, "{}"},
        {"no token set, empty sent", std::nullopt, R"({"token": ""})"},
        {"empty token set, none sent", std::string(), "{}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        World w;
        w.ctx.control_token = row.control_token;
        Answer a = w.post("/shutdown", row.body, std::nullopt);
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body, NOT_ALLOWED);
    }
}

TEST(HandlerTest, ValidChange) {
    const json good = json::parse(change_json(NOTE_ID, "<p>x</p>", 3));
    struct Row {
        const char* label;
        const char* member;  // nullptr: the element itself is replaced
        json value;
        bool valid;
    };
    const std::string e_acute = "\xc3\xa9";
    std::string forty_e;
    for (int i = 0; i < 40; ++i) forty_e += e_acute;
    // Rules shown by the rows: the id is 32 hex digits of either case, hyphenated 8-4-4-4-12 or
    // bare, optionally inside a matching pair of braces. html is text of at most MAX_HTML
    // characters. color comes from a case-sensitive palette. pinned and deleted are 0 or 1, and
    // 1.0 counts but true does not. modified is text of at most 40 characters. base_rev is a
    // non-negative integer up to unsigned 64 bits, and 1.0 is refused there.
    const Row rows[] = {
        {"all seven members", "html", "<p>x</p>", true},
        {"further member ignored", "extra", "x", true},
        {"id bare hex", "id", "0F8FAD5BD9CB469FA16570867728950E", true},
        {"id in braces, upper case", "id", "{0F8FAD5B-D9CB-469F-A165-70867728950E}", true},
        {"id with one brace", "id", "{0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"id with a hyphen misplaced", "id", "0f8fad5bd-9cb-469f-a165-70867728950e", false},
        {"id with 31 digits", "id", "0f8fad5bd9cb469fa16570867728950", false},
        {"id with a non-hex digit", "id", "0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"id with blanks", "id", " 0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"id as a number", "id", 5, false},
        {"id missing", "id", nullptr, false},
        {"html exactly the limit", "html", std::string(MAX_HTML, 'a'), true},
        {"html one over the limit", "html", std::string(MAX_HTML + 1, 'a'), false},
        {"html empty", "html", "", true},
        {"html null", "html", nullptr, false},
        {"color Yellow", "color", "Yellow", true},
        {"color Grey", "color", "Grey", true},
        {"color in lower case", "color", "yellow", false},
        {"color outside the palette", "color", "Orange", false},
        {"pinned 0", "pinned", 0, true},
        {"pinned 1.0", "pinned", 1.0, true},
        {"pinned 2", "pinned", 2, false},
        {"pinned -1", "pinned", -1, false},
        {"pinned true", "pinned", true, false},
        {"pinned as text", "pinned", "1", false},
        {"deleted 1", "deleted", 1, true},
        {"deleted 0.5", "deleted", 0.5, false},
        {"deleted missing", "deleted", nullptr, false},
        {"modified 40 characters", "modified", std::string(40, 'm'), true},
        {"modified 40 two-byte characters", "modified", forty_e, true},
        {"modified 41 characters", "modified", std::string(41, 'm'), false},
        {"modified as a number", "modified", 20240501, false},
        {"base_rev 0", "base_rev", 0, true},
        {"base_rev beyond 64 signed bits", "base_rev", std::uint64_t{18446744073709551615u}, true},
        {"base_rev -1", "base_rev", -1, false},
        {"base_rev 1.0", "base_rev", 1.0, false},
        {"base_rev as text", "base_rev", "1", false},
        {"an array instead of an object", nullptr, json::array({good}), false},
        {"a string instead of an object", nullptr, "change", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        json element = good;
        if (!row.member) {
            // With no member named, the whole element is replaced by the value.
            element = row.value;
        } else if (row.value.is_null()) {
            // A null value in the table means the member is removed.
            element.erase(row.member);
        } else {
            element[row.member] = row.value;
        }
        EXPECT_EQ(valid_change(element), row.valid);
    }
}

TEST(HandlerTest, OneBadChangeRefusesTheWholeSync) {
    struct Row {
        const char* label;
        const char* member;
        json value;
    };
    const Row rows[] = {
        {"pinned 2", "pinned", 2},
        {"modified of 41 characters", "modified", std::string(41, 'm')},
        {"base_rev -1", "base_rev", -1},
        {"colour in lower case", "color", "yellow"},
        {"id that is not a UUID", "id", "not-a-uuid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        World w;
        json bad = json::parse(change_json("11111111-2222-4333-8444-555555555555", "bad"));
        bad[row.member] = row.value;
        // The bad change sits between two good ones. Refusing it must also throw out the first,
        // already read change.
        json body = {{"since", 0},
                     {"changes", json::array({json::parse(change_json(NOTE_ID, "first")), bad,
                                              json::parse(change_json("21111111-2222-4333-8444-555555555555", "third"))})}};
        Answer a = w.post("/sync", body.dump());
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body, BAD);
        // since -1 returns every note. An empty answer proves the good changes around the bad one
        // were not stored either.
        EXPECT_EQ(w.post("/sync", R"({"since": -1, "changes": []})").body, EMPTY_SYNC) << "nothing was stored";
    }
}

TEST(HandlerTest, SyncAnswersInWireForm) {
    World w;
    const std::string second = "21111111-2222-4333-8444-555555555555";
    std::string html = "<p>caf\xc3\xa9 \xf0\x9f\x98\x80 \"quoted\"</p>";
    Answer a = w.post("/sync", R"({"since": 0, "changes": [)" + change_json(NOTE_ID, html) + ", " +
                                   change_json(second, "<p>two</p>", 5) + "]}");
    // Each accepted change gets the next revision in order (1, then 2). A base_rev of 5 on a note
    // not yet stored is still accepted.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"rev": 2, "accepted": {")" + NOTE_ID + R"(": 1, ")" + second +
                          R"(": 2}, "conflicts": [], "database_id": "{database}", "notes": []})");

    // A second computer takes the notes in; stale changes of its own come back as conflicts.
    auto other = w.store.pair(w.store.new_code(), "Other");
    std::string other_auth = "Bearer " + other->device_id + ":" + other->device_key;
    const std::string first_row = R"({"id": ")" + NOTE_ID +
                                  R"(", "html": "<p>caf\u00e9 \ud83d\ude00 \"quoted\"</p>", "color": "Blue", "pinned": 1, )"
                                  R"("modified": "2024-05-01 10:00:00", "deleted": 0, "rev": 1})";
    const std::string second_row = R"({"id": ")" + second +
                                   R"(", "html": "<p>two</p>", "color": "Blue", "pinned": 1, )"
                                   R"("modified": "2024-05-01 10:00:00", "deleted": 0, "rev": 2})";
    Answer b = w.post("/sync", R"({"since": 0, "changes": []})", other_auth);
    EXPECT_EQ(b.body, R"({"rev": 2, "accepted": {}, "conflicts": [], "database_id": "{database}", "notes": [)" + first_row + ", " + second_row + "]}");
    Answer c = w.post("/sync", R"({"since": 2, "changes": [)" + change_json(NOTE_ID, "stale", 0) + ", " +
                                   change_json(second, "stale", 1) + "]}",
                      other_auth);
    // The stale base_revs are listed as conflicts, and nothing is accepted. With since 2 no note
    // is newer, so the notes list holds exactly the conflicting notes in their stored state.
    EXPECT_EQ(c.body, R"({"rev": 2, "accepted": {}, "conflicts": [")" + NOTE_ID + R"(", ")" + second +
                          R"("], "database_id": "{database}", "notes": [)" + first_row + ", " + second_row + "]}");

    // A base_rev beyond what a revision can be is a conflict for a stored note, and no error.
    json huge = json::parse(R"({"since": 2, "changes": []})");
    huge["changes"].push_back(json::parse(change_json(NOTE_ID, "huge")));
    // 2^63 does not fit a signed 64-bit revision, yet valid_change allows it. It is compared as
    // larger than any stored revision and treated as a conflict.
    huge["changes"][0]["base_rev"] = std::uint64_t{9223372036854775808u};
    EXPECT_EQ(w.post("/sync", huge.dump(), other_auth).body,
              R"({"rev": 2, "accepted": {}, "conflicts": [")" + NOTE_ID + R"("], "database_id": "{database}", "notes": [)" + first_row + "]}");
}

// The /sync body read from its text as it streams by takes exactly what reading its tree takes.
TEST(HandlerTest, SyncBodyReadFromTheTextAgreesWithTheTree) {
    const std::string a = change_json(NOTE_ID, "<p>a</p>", 3);
    const std::string b = change_json("21111111-2222-4333-8444-555555555555", "caf\\u00e9 \\\"q\\\"", 0);
    const std::string bad = change_json("11111111-2222-4333-8444-555555555555", "bad", -1);
    // Duplicate members count by their last value, as in the tree reading. Members other than
    // since and changes, at any depth, are skipped. since must be a signed 64-bit integer, and
    // changes a list of valid change objects.
    const struct {
        const char* label;
        std::string text;
        bool taken;
    } rows[] = {
        {"two changes", R"({"since": 4, "changes": [)" + a + ", " + b + "]}", true},
        {"no changes", R"({"changes": [], "since": 0})", true},
        {"other members, nested, around them", R"({"x": {"changes": 1, "y": [[{}]]}, "since": 1, "changes": [)" + a +
                                                   R"(], "z": [1, "two", null]})",
         true},
        {"a change with a member nested and given twice",
         R"({"since": 1, "changes": [{"extra": {"a": [1, {"b": 2}]}, )" + a.substr(1, a.size() - 2) +
             R"(, "html": "<p>last</p>"}]})",
         true},
        {"since given twice: the last counts", R"({"since": "x", "since": 2, "changes": []})", true},
        {"changes given twice: the last counts", R"({"since": 2, "changes": 5, "changes": [)" + a + "]}", true},
        {"changes given twice, the last no list", R"({"since": 2, "changes": [)" + a + R"(], "changes": {}})", false},
        {"one bad change", R"({"since": 2, "changes": [)" + a + ", " + bad + ", " + b + "]}", false},
        {"an element that is no object", R"({"since": 2, "changes": [)" + a + R"(, 7]})", false},
        {"an element that is a list", R"({"since": 2, "changes": [[]]})", false},
        {"since missing", R"({"changes": []})", false},
        {"since negative", R"({"since": -3, "changes": []})", true},
        {"since beyond 64 bits", R"({"since": 9223372036854775808, "changes": []})", false},
        {"since a fraction", R"({"since": 1.5, "changes": []})", false},
        {"since an object", R"({"since": {}, "changes": []})", false},
        {"changes missing", R"({"since": 1})", false},
        {"not an object", R"([{"since": 1, "changes": []}])", false},
        {"not JSON", R"({"since": 1, "changes": [})", false},
        {"bad UTF-8 in a text", "{\"since\": 1, \"changes\": [], \"x\": \"\xff\"}", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto streamed = read_sync_body(row.text);
        // Parsed without exceptions; text that is not JSON becomes a discarded value, and the tree
        // reading is then nothing.
        const json tree = json::parse(row.text, nullptr, false);
        const auto from_tree =
            tree.is_discarded() ? std::nullopt : read_sync_request(tree);
        ASSERT_EQ(streamed.has_value(), row.taken);
        ASSERT_EQ(from_tree.has_value(), row.taken);
        if (!streamed) continue;
        EXPECT_EQ(streamed->since, from_tree->since);
        EXPECT_EQ(streamed->changes, from_tree->changes);
    }

    // Nesting beyond the limit is refused as the checked tree reading refuses it, wherever
    // it is; at the limit it is read.
    const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const struct {
        const char* label;
        std::string text;
        bool taken;
    } deep[] = {
        {"beside the changes, at the limit", R"({"since": 1, "changes": [], "x": )" + nested(MAX_DEPTH - 1) + "}", true},
        {"beside the changes, a level more", R"({"since": 1, "changes": [], "x": )" + nested(MAX_DEPTH) + "}", false},
        {"inside a change, at the limit",
         R"({"since": 1, "changes": [{"extra": )" + nested(MAX_DEPTH - 3) + ", " + a.substr(1) + "]}", true},
        {"inside a change, a level more",
         R"({"since": 1, "changes": [{"extra": )" + nested(MAX_DEPTH - 2) + ", " + a.substr(1) + "]}", false},
    };
    for (const auto& row : deep) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(read_sync_body(row.text).has_value(), row.taken);
        // parse_body, the checked tree reading, takes the same depth limit.
        EXPECT_EQ(parse_body(row.text).has_value(), row.taken);
    }
}

TEST(HandlerTest, HtmlLimitCountsCharactersNotBytes) {
    // MAX_HTML two-byte characters: twice the limit in bytes, yet within it. The /sync
    // reading is called on the object directly: parsing 8 MB of text in a sanitized build
    // would cost seconds and show nothing more (a refused change answering 400 is shown above).
    std::string wide(MAX_HTML * 2, '\xc3');
    // Every second byte becomes 0xa9, so wide holds MAX_HTML two-byte characters in 2 × MAX_HTML
    // bytes.
    for (std::size_t i = 1; i < wide.size(); i += 2) wide[i] = '\xa9';
    json body = {{"since", 0}, {"changes", json::array({json::parse(change_json(NOTE_ID, ""))})}};
    json& element = body["changes"][0];

    element["html"] = wide;
    EXPECT_TRUE(valid_change(element));
    auto request = read_sync_request(body);
    ASSERT_TRUE(request);
    // The html is taken whole, byte for byte, after the character count passes.
    EXPECT_EQ(request->changes.at(0).html.size(), wide.size());

    // One more two-byte character makes MAX_HTML + 1 characters, over the limit.
    element["html"] = wide + "\xc3\xa9";
    EXPECT_FALSE(valid_change(element));
    EXPECT_FALSE(read_sync_request(body));
}

TEST(HandlerTest, DatabaseFailuresPropagate) {
    World w;
    // With the store closed, paths that need it throw DatabaseError out of handle() rather than
    // answering.
    w.store.close();
    EXPECT_THROW(w.post("/sync", R"({"since": 0, "changes": []})"), qb::sql::DatabaseError);
    EXPECT_THROW(w.post("/pair", R"({"code": "123456"})", std::nullopt), qb::sql::DatabaseError);
    // Refusals that need no store still answer.
    EXPECT_EQ(w.post("/sync", "[]").status, 400);
    EXPECT_EQ(w.request("GET", "/info", std::nullopt, std::nullopt).status, 200);
}

}  // namespace
