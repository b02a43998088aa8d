// Feeds arbitrary bytes to the /sync body reader and to the streaming check that runs before
// any tree is built: the check agrees with the parser on what is a JSON object within the
// nesting limit, and the reader takes exactly the bodies the check lets through. Checks that reading never fails other
// than by refusing, that an accepted request holds only records within the limits, that it
// is accepted exactly when every element passes valid_change, and that the body written back
// in the answers' JSON form is ASCII and reads back as the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "handler.h"
#include "json_check.h"
#include "json_wire.h"
#include "protocol.h"

using nlohmann::json;
using namespace qb::server;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool finite_numbers_only(const json& v) {
    // Iterative: the parser takes deep nesting without recursion, so must this.
    std::vector<const json*> todo{&v};
    while (!todo.empty()) {
        const json* x = todo.back();
        todo.pop_back();
        if (x->is_number_float() && !std::isfinite(x->get<double>())) return false;
        if (x->is_structured()) {
            for (const auto& child : *x) todo.push_back(&child);
        }
    }
    return true;
}

bool is_color(const std::string& c) {
    for (const auto& color : COLORS) {
        if (c == color.name) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const qb::JsonCheck shape = qb::check_json(text, MAX_DEPTH);
    if (shape != qb::JsonCheck::TooDeep) {
        const json full = json::parse(text, nullptr, false);
        check((shape == qb::JsonCheck::Malformed) == full.is_discarded());
        check((shape == qb::JsonCheck::Object) == (!full.is_discarded() && full.is_object()));
    }
    auto body = parse_body(text);
    check(body.has_value() == (shape == qb::JsonCheck::Object && size <= MAX_BODY));
    // The server reads a /sync body from its text; it must take what the tree gives.
    const auto streamed = read_sync_body(text);
    if (shape == qb::JsonCheck::Malformed || shape == qb::JsonCheck::TooDeep) check(!streamed);
    if (!body) return 0;
    check(body->is_object());

    auto request = read_sync_request(*body);
    check(streamed.has_value() == request.has_value());
    if (request) check(streamed->since == request->since && streamed->changes == request->changes);
    auto changes = body->find("changes");
    bool all_valid = changes != body->end() && changes->is_array();
    if (all_valid) {
        for (const json& element : *changes) all_valid = valid_change(element) && all_valid;
    }
    auto since = body->find("since");
    bool since_ok = since != body->end() && since->is_number_integer() &&
                    (!since->is_number_unsigned() || since->get<std::uint64_t>() <= INT64_MAX);
    check(request.has_value() == (all_valid && since_ok));
    if (request) {
        check(request->changes.size() == changes->size());
        for (const ChangeRecord& c : request->changes) {
            check(count_chars(c.html) <= MAX_HTML);
            check(count_chars(c.modified) <= MAX_MODIFIED);
            check(is_color(c.color));
            check(c.pinned == 0 || c.pinned == 1);
            check(c.deleted == 0 || c.deleted == 1);
            check(c.base_rev >= 0);
            check(c.id.size() >= 32 && c.id.size() <= 38);
        }
    }

    if (finite_numbers_only(*body)) {
        std::string wire = qb::to_wire(*body);
        for (unsigned char ch : wire) check(ch < 0x80 && ch != '\n');
        check(json::parse(wire) == *body);
    }
    return 0;
}
