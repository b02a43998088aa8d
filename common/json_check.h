#pragma once
// Checks JSON text without building it. A parsed tree costs tens of bytes per value and per
// level of nesting, so text from a peer not yet trusted is checked first in one streaming
// pass that keeps nothing but the current depth; the tree is built only once it is needed.

#include <cstddef>
#include <string_view>

namespace qb {

enum class JsonCheck {
    Object,     // valid JSON whose top level is an object, nested at most max_depth levels
    NotObject,  // valid JSON, but an array, string, number, true, false or null
    Malformed,  // not JSON as nlohmann::json::parse reads it (same grammar, UTF-8 checks and BOM)
    TooDeep,    // arrays and objects nested more than max_depth levels (the check stops there)
};

// The top-level object counts as level 1, so {"a": [1]} is 2 levels deep.
JsonCheck check_json(std::string_view text, std::size_t max_depth);

}  // namespace qb
