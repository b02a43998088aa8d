/*
 * Tests the sync client against a TLS listener running in this process, whose answers each test
 * scripts. The areas covered are certificate pinning, reaching a server, turning failed answers
 * into one sentence, the requests the client sends, and the helpers that name computers and
 * shorten fingerprints. ScriptedServer starts a ScriptedListener in its constructor and keeps
 * every request it is given. A test can therefore check both what the client reported and whether
 * anything reached the server. Most clients get a 5 s limit; those that must wait out a silent or
 * slow peer get 300 ms, so the test ends quickly.
 */
#include "client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "listener.h"
#include "support/failure.h"
#include "support/in_process_server.h"
#include "support/net.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using qb::http::Request;
using qb::http::Response;
using qb::sync::Client;
using qb::test::failure_of;
using qb::test::free_port;
using nlohmann::json;

namespace {

// The whole sentence the client must give when the certificate differs from the pinned one; tests
// compare full strings, so any change to the client's wording must be made here as well.
constexpr const char* MISMATCH =
    "The sync server at this address is not the one this computer was paired with. Nothing was sent. "
    "If the server was reinstalled, disconnect and pair again.";

// A complete HTTP answer with the given status, Content-Type and body, wrapped as a Response whose
// second member is left empty.
Response answer(int status, const std::string& body, const std::string& type = "application/json") {
    return Response{qb::http::write_response(status, {{"Content-Type", type}}, body), {}};
}

// A TLS listener on 127.0.0.1 whose answers the test scripts; it keeps every request it
// was given, so a test can tell whether anything reached the server.
class ScriptedServer {
public:
    // Port 0 lets the system choose; a test passes a port to put a second server on the address a
    // first one used. The default reply is an info answer whose app is quillbox, which info
    // accepts.
    explicit ScriptedServer(std::uint16_t port = 0) {
        reply([](const Request&) { return answer(200, R"({"app": "quillbox", "version": "0.3.3", "server_id": "X"})"); });
        qb::server::ListenerOptions options;
        options.timeout = 5s;
        listener_.start(options, false, port);
        // Port and fingerprint are copied while the listener exists, because stop() resets the
        // listener's server and its own port() would then have nothing to read.
        port_ = listener_.port();
        fingerprint_ = listener_.server->fingerprint();
    }

    // Stops serving and closes the listening socket.
    void stop() { listener_.end(); }

    // Each request is answered by whichever reply was set when it arrived; set_behaviour takes the
    // listener's mutex, so a test may change replies while the server is serving.
    void reply(std::function<Response(const Request&)> r) {
        listener_.set_behaviour([r = std::move(r)](qb::server::ServerContext&, const Request& req) { return r(req); });
    }
    std::vector<Request> seen() { return listener_.requests(); }
    // Throws rather than handing back a default Request, so a test whose request never arrived
    // fails with that message.
    Request last() {
        auto all = seen();
        if (all.empty()) throw std::runtime_error("no request reached the server");
        return all.back();
    }
    std::uint16_t port() const { return port_; }
    std::string fingerprint() const { return fingerprint_; }

private:
    qb::test::ScriptedListener listener_;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
};

std::string reach(std::uint16_t port, const std::string& error) {
    return "Cannot reach the sync server at 127.0.0.1:" + std::to_string(port) + " (" + error + ").";
}

}  // namespace

// A client without a pin learns the fingerprint from its first request. After the server is
// replaced on the same port, pair and sync both fail with MISMATCH and nothing reaches the new
// server. The learnt pin stays, and no device is taken on.
TEST(ClientPinning, FirstRequestLearnsTheFingerprintAndAChangedServerGetsNothing) {
    auto first = std::make_unique<ScriptedServer>();
    const std::uint16_t port = first->port();
    const std::string learnt = first->fingerprint();
    Client client("127.0.0.1", port, std::nullopt, std::nullopt, std::nullopt, 5s);
    EXPECT_FALSE(client.fingerprint());
    client.info();
    EXPECT_EQ(client.fingerprint(), learnt);
    // Ending the first server frees its port for the second one.
    first.reset();

    // Another server with a certificate of its own on the same address.
    ScriptedServer second(port);
    // Asserted, since the rest of the test only means something when the two certificates differ.
    ASSERT_NE(second.fingerprint(), learnt);
    EXPECT_EQ(failure_of([&] { client.pair("123456", "pc"); }), MISMATCH);
    EXPECT_EQ(failure_of([&] { client.sync(0, {}); }), MISMATCH);
    EXPECT_TRUE(second.seen().empty());
    EXPECT_EQ(client.fingerprint(), learnt);
    EXPECT_FALSE(client.device());
}

// A pin other than the server's fails before even /info is sent. The matching pin succeeds, and so
// does an empty one, which learns the fingerprint as if there were none.
TEST(ClientPinning, APinnedClientThatDoesNotMatchFailsBeforeInfo) {
    ScriptedServer server;
    Client client("127.0.0.1", server.port(), std::string(64, 'a'), "d", "k", 5s);
    EXPECT_EQ(failure_of([&] { client.info(); }), MISMATCH);
    EXPECT_TRUE(server.seen().empty());

    // The matching pin goes through; an empty one counts as none.
    Client pinned("127.0.0.1", server.port(), server.fingerprint(), std::nullopt, std::nullopt, 5s);
    EXPECT_EQ(failure_of([&] { pinned.info(); }), "");
    Client empty("127.0.0.1", server.port(), std::string(), std::nullopt, std::nullopt, 5s);
    EXPECT_EQ(failure_of([&] { empty.info(); }), "");
    EXPECT_EQ(empty.fingerprint(), server.fingerprint());
    // Two, from the two clients that succeeded; the mismatched client sent nothing.
    EXPECT_EQ(server.seen().size(), 2u);
}

// A port no one listens on is refused at once. A listener that never accepts holds the connection
// in its backlog, so the handshake runs into the client's 300 ms limit. No fingerprint is learnt
// because the handshake never finished.
TEST(ClientReach, RefusedPortAndHandshakeTimeOutCannotReach) {
    std::uint16_t closed = free_port();
    Client refused("127.0.0.1", closed, std::nullopt, std::nullopt, std::nullopt, 2s);
    EXPECT_EQ(failure_of([&] { refused.info(); }), reach(closed, "Connection refused"));

    // A listener that takes the connection (in the kernel's backlog) and never shakes hands.
    qb::test::LoopbackListener listener(4);
    const std::uint16_t silent = listener.port();
    Client waiting("127.0.0.1", silent, std::nullopt, std::nullopt, std::nullopt, 300ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { waiting.info(); }), reach(silent, "timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(waiting.fingerprint());
}

// Port 0 is refused when a request is made, while the string form of the constructor rejects text
// that is not a number already during construction.
TEST(ClientReach, BadPortsCannotReach) {
    Client zero("127.0.0.1", 0);
    EXPECT_EQ(failure_of([&] { zero.info(); }), reach(0, "the port is out of range"));
    // The lambda only constructs a Client, so the failure comes from the constructor itself.
    EXPECT_EQ(failure_of([] { Client("127.0.0.1", std::string_view("87x5")); }),
              "Cannot reach the sync server at 127.0.0.1:87x5 (the port is not a number).");
    EXPECT_EQ(Client("127.0.0.1", std::string_view("8765")).port(), 8765);
}

// A JSON error text with an error status is passed on as is, decoded from its escapes. A JSON
// answer without usable error text gives the generic refusal with the status. A body that is not
// JSON, and any 200 answer that is not a JSON object, give NOT_UNDERSTOOD.
TEST(ClientAnswers, FailuresBecomeOneSentence) {
    struct Case {
        const char* label;
        int status;
        std::string body;
        std::string type;
        std::string message;
    };
    const Case cases[] = {
        {"401 with the server's text", 401, R"({"error": "This computer is not paired with the server."})",
         "application/json", "This computer is not paired with the server."},
        {"403 with text beyond ASCII", 403, R"({"error": "Caf\u00e9 closed."})", "application/json", "Café closed."},
        {"500 with an empty object", 500, "{}", "application/json", "The sync server refused the request (500)."},
        {"500 with an empty error", 500, R"({"error": ""})", "application/json",
         "The sync server refused the request (500)."},
        {"502 with an error that is no text", 502, R"({"error": 7})", "application/json",
         "The sync server refused the request (502)."},
        {"400 with a JSON array", 400, "[1]", "application/json", "The sync server refused the request (400)."},
        {"404 with an HTML page", 404, "<html><body>Not Found</body></html>", "text/html",
         qb::sync::NOT_UNDERSTOOD},
        {"200 with an empty body", 200, "", "application/json", qb::sync::NOT_UNDERSTOOD},
        {"200 with an array", 200, "[1, 2]", "application/json", qb::sync::NOT_UNDERSTOOD},
        {"200 with a number", 200, "42", "application/json", qb::sync::NOT_UNDERSTOOD},
        {"200 with a cut-off object", 200, R"({"rev": 1)", "application/json", qb::sync::NOT_UNDERSTOOD},
    };
    ScriptedServer server;
    Client client("127.0.0.1", server.port(), std::nullopt, "dev", "key", 5s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // c is captured by reference; each reply is used only by the request made in the same
        // iteration.
        server.reply([&](const Request&) { return answer(c.status, c.body, c.type); });
        EXPECT_EQ(failure_of([&] { client.sync(3, {}); }), c.message);
    }
}

// Answers that are not HTTP, or whose body is shorter than its Content-Length, are checked only by
// their fixed prefix; the text in parentheses is left open.
TEST(ClientAnswers, BrokenExchangesLoseTheConnection) {
    ScriptedServer server;
    Client client("127.0.0.1", server.port(), std::nullopt, std::nullopt, std::nullopt, 300ms);

    server.reply([](const Request&) { return Response{"this is not HTTP\r\n\r\n", {}}; });
    EXPECT_EQ(failure_of([&] { client.info(); }).rfind("Lost the connection to the sync server (", 0), 0u);

    // An answer whose body stops short of its Content-Length.
    server.reply([](const Request&) {
        return Response{"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{}", {}};
    });
    EXPECT_EQ(failure_of([&] { client.info(); }).rfind("Lost the connection to the sync server (", 0), 0u);

    // A server that takes longer than the time-out for the answer.
    server.reply([](const Request&) {
        // One second is more than three times the client's 300 ms limit.
        std::this_thread::sleep_for(1s);
        return answer(200, "{}");
    });
    EXPECT_EQ(failure_of([&] { client.info(); }), "Lost the connection to the sync server (timed out).");
    // The handshake had succeeded, so the fingerprint was learnt.
    EXPECT_EQ(client.fingerprint(), server.fingerprint());
}

// /info is a GET with a JSON Content-Type and neither Authorization nor body. /pair-code is a POST
// with "Bearer device:key" and body "{}". The /sync body is pure ASCII yet parses back to the same
// text.
TEST(ClientRequests, HeadersMethodsAndBodies) {
    ScriptedServer server;
    Client client("127.0.0.1", server.port(), std::nullopt, "dev-1", "k3y", 5s);

    client.info();
    Request info = server.last();
    EXPECT_EQ(info.method, "GET");
    EXPECT_EQ(info.target, "/info");
    EXPECT_EQ(info.header("Content-Type"), "application/json");
    EXPECT_FALSE(info.header("Authorization"));
    EXPECT_FALSE(info.body);

    server.reply([](const Request&) { return answer(200, R"({"code": "012345", "expires_in": 600})"); });
    EXPECT_EQ(client.new_code()["code"], "012345");
    Request code = server.last();
    EXPECT_EQ(code.method, "POST");
    EXPECT_EQ(code.target, "/pair-code");
    EXPECT_EQ(code.header("Authorization"), "Bearer dev-1:k3y");
    EXPECT_EQ(code.header("Content-Type"), "application/json");
    EXPECT_EQ(code.body, "{}");

    server.reply([](const Request&) { return answer(200, R"({"rev": 9, "accepted": {}, "conflicts": [], "notes": []})"); });
    // The html holds a letter beyond ASCII and an emoji, so the body must escape both.
    const std::vector<qb::wire::ChangeRecord> changes{{{"a", "<p>Zoë 😀</p>", "Yellow", 0, "", 0}, 0}};
    json got = client.sync(-1, changes);
    EXPECT_EQ(got["rev"], 9);
    Request sync = server.last();
    EXPECT_EQ(sync.target, "/sync");
    EXPECT_EQ(sync.header("Authorization"), "Bearer dev-1:k3y");
    ASSERT_TRUE(sync.body);
    // Every byte of the body is below 0x80.
    EXPECT_TRUE(std::all_of(sync.body->begin(), sync.body->end(), [](char c) { return (c & 0x80) == 0; }));
    json sent = json::parse(*sync.body);
    EXPECT_EQ(sent["since"], -1);
    EXPECT_EQ(sent["changes"][0]["html"], "<p>Zoë 😀</p>");
}

// Info is accepted only when app is exactly the text quillbox; another case, a number, a missing
// field or an empty object all give the same sentence.
TEST(ClientRequests, InfoChecksTheApp) {
    ScriptedServer server;
    Client client("127.0.0.1", server.port(), std::nullopt, std::nullopt, std::nullopt, 5s);
    EXPECT_EQ(client.info()["server_id"], "X");
    for (const char* body : {R"({"app": "Quillbox"})", R"({"app": 1})", R"({"version": "0.3.3"})", "{}"}) {
        SCOPED_TRACE(body);
        server.reply([&](const Request&) { return answer(200, body); });
        EXPECT_EQ(failure_of([&] { client.info(); }), "That address is not a Quillbox sync server.");
    }
}

// The code loses spaces and tabs at both ends but keeps the inner space: " \t12 3456\n " is sent
// as "12 3456". The name goes out untouched, pairing sends no Authorization, and device, key and
// fingerprint are kept.
TEST(ClientRequests, PairTrimsTheCodeAndKeepsTheCredentials) {
    ScriptedServer server;
    Client client("127.0.0.1", server.port(), std::nullopt, std::nullopt, std::nullopt, 5s);
    server.reply([](const Request&) { return answer(200, R"({"device": "d-1", "key": "secret"})"); });
    client.pair(" \t12 3456\n ", " Desk top ");
    Request req = server.last();
    EXPECT_EQ(req.target, "/pair");
    EXPECT_FALSE(req.header("Authorization"));
    ASSERT_TRUE(req.body);
    json body = json::parse(*req.body);
    EXPECT_EQ(body["code"], "12 3456");
    EXPECT_EQ(body["name"], " Desk top ");
    EXPECT_EQ(client.device(), "d-1");
    EXPECT_EQ(client.key(), "secret");
    EXPECT_EQ(client.fingerprint(), server.fingerprint());
}

// A missing device or key, a device that is no text, a key holding CR LF that would land in an
// Authorization header, or an empty device all give NOT_UNDERSTOOD. A refusal gives the server's
// text instead. In every case the old credentials stay.
TEST(ClientRequests, UnusablePairAnswersLeaveTheCredentials) {
    ScriptedServer server;
    Client client("127.0.0.1", server.port(), std::nullopt, "old", "old-key", 5s);
    const char* bodies[] = {
        R"({"device": "d-1"})",
        R"({"key": "k"})",
        R"({"device": 5, "key": "k"})",
        R"({"device": "d-1", "key": "k\r\nX-Injected: 1"})",
        R"({"device": "", "key": "k"})",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        server.reply([&](const Request&) { return answer(200, body); });
        EXPECT_EQ(failure_of([&] { client.pair("123456", "pc"); }), qb::sync::NOT_UNDERSTOOD);
        EXPECT_EQ(client.device(), "old");
        EXPECT_EQ(client.key(), "old-key");
    }
    server.reply([](const Request&) {
        return answer(403, R"({"error": "That pairing code is wrong or has expired."})");
    });
    EXPECT_EQ(failure_of([&] { client.pair("000000", "pc"); }), "That pairing code is wrong or has expired.");
    EXPECT_EQ(client.device(), "old");
}

// Right after pairing, a server whose pair answer told its database's identity is asked, by a
// sync that sends nothing, which revision that database stands at. An older server, whose pair
// answer tells none, is asked nothing more; any answer that does not confirm the identity
// leaves the state unknown.
TEST(ClientRequests, DatabaseStateIsAskedOnlyOfAServerThatToldItsIdentity) {
    // A sync answer that stands at revision 12 and names database db-1.
    const std::string told = R"({"rev": 12, "accepted": {}, "conflicts": [], "database_id": "db-1", "notes": []})";
    const json pairing = {{"device", "d-1"}, {"key", "k"}};
    auto with_id = [&](json id) {
        json told_id = pairing;
        told_id["database_id"] = std::move(id);
        return told_id;
    };
    struct Case {
        const char* label;
        json pair_answer;
        int status;  // and body of the sync answer
        std::string body;
        // The expected database identity and revision, or none.
        std::optional<std::pair<std::string, std::int64_t>> state;
        std::size_t asked;  // requests that reached the server
    };
    const Case cases[] = {
        {"an older server: no identity in the pair answer", pairing, 200, told, std::nullopt, 0},
        {"an identity that is no text", with_id(7), 200, told, std::nullopt, 0},
        {"an empty identity", with_id(""), 200, told, std::nullopt, 0},
        {"the sync answer confirms the identity", with_id("db-1"), 200, told, std::pair<std::string, std::int64_t>{"db-1", 12}, 1},
        {"the sync answer tells another identity", with_id("db-2"), 200, told, std::nullopt, 1},
        {"the sync answer tells none", with_id("db-1"), 200,
         R"({"rev": 12, "accepted": {}, "conflicts": [], "notes": []})", std::nullopt, 1},
        {"the sync answer has no revision", with_id("db-1"), 200,
         R"({"accepted": {}, "conflicts": [], "database_id": "db-1", "notes": []})", std::nullopt, 1},
        {"the sync is refused", with_id("db-1"), 401, R"({"error": "This computer is not paired with the server."})",
         std::nullopt, 1},
    };
    ScriptedServer server;
    // One server serves every case; before counts the requests so far, so each case is judged only
    // by the requests it added.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        server.reply([&](const Request&) { return answer(c.status, c.body); });
        const std::size_t before = server.seen().size();
        Client client("127.0.0.1", server.port(), std::nullopt, "d-1", "k", 5s);
        const auto state = qb::sync::database_state(client, c.pair_answer);
        // The result is reduced to its identity and revision so it can be compared with the
        // expected pair.
        EXPECT_EQ(state ? std::optional(std::pair(state->id, state->rev)) : std::nullopt, c.state);
        const std::vector<Request> seen = server.seen();
        ASSERT_EQ(seen.size() - before, c.asked);
        // What is asked: nothing sent, and nothing wanted but the revision.
        for (std::size_t n = before; n < seen.size(); ++n) {
            EXPECT_EQ(seen[n].target, "/sync");
            EXPECT_EQ(seen[n].header("Authorization"), "Bearer d-1:k");
            ASSERT_TRUE(seen[n].body);
            // Since the highest possible revision with no changes asks for nothing to be sent back
            // but the revision itself.
            EXPECT_EQ(json::parse(*seen[n].body),
                      (json{{"since", std::numeric_limits<std::int64_t>::max()}, {"changes", json::array()}}));
        }
    }
}

// The short name is the text before the first dot; when that is empty the name is Computer, e.g.
// "desk.home.lan" gives "desk" and ".hidden" gives "Computer".
TEST(ClientNames, ThisComputerAndShortName) {
    struct Case {
        const char* host;
        const char* name;
    };
    const Case cases[] = {
        {"desk", "desk"},
        {"desk.home.lan", "desk"},
        {"desk.", "desk"},
        {".hidden", "Computer"},
        {"", "Computer"},
        {"...", "Computer"},
    };
    for (const Case& c : cases) EXPECT_EQ(qb::sync::short_name(c.host), c.name) << c.host;

    // Zeroed, with one byte held back, so the name stays terminated even when gethostname cuts it
    // short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(qb::sync::this_computer(), qb::sync::short_name(host));
}

// The first 16 hex digits in upper case, in groups of four joined by hyphens; a shorter
// fingerprint groups what there is ("abcdef" gives "ABCD-EF"), and an empty one gives an empty id.
TEST(ClientNames, ShortId) {
    struct Case {
        std::string fingerprint;
        const char* id;
    };
    const Case cases[] = {
        {"0123456789abcdef" + std::string(48, 'e'), "0123-4567-89AB-CDEF"},
        {"deadbeef00112233445566778899aabbccddeeff00112233445566778899aabb", "DEAD-BEEF-0011-2233"},
        {"abcdef", "ABCD-EF"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qb::sync::short_id(c.fingerprint), c.id) << c.fingerprint;
}
