#pragma once
// Text from another computer as it may go into one line of a log or of the console: a control
// character would break the line or steer a terminal.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "utf8.h"

namespace qb {

struct PrintableRules {
    std::string_view replacement = utf8::REPLACEMENT;  // stands for each byte left out
    bool ascii_only = false;                           // also leaves out every byte beyond ASCII
    std::size_t limit = std::string_view::npos;        // bytes kept; a longer text ends in "…"
};

// text with each control character (and, ascii_only, each byte beyond ASCII) replaced.
inline std::string printable(std::string_view text, const PrintableRules& rules = {}) {
    std::string out;
    out.reserve(std::min(text.size(), rules.limit));
    for (char ch : text.substr(0, rules.limit)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || (rules.ascii_only && c > 0x7f)) {
            out += rules.replacement;
        } else {
            out.push_back(ch);
        }
    }
    if (text.size() > rules.limit) out += "…";
    return out;
}

}  // namespace qb
