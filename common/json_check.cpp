/*
 * Checks JSON text in one streaming pass without building a tree. check_json hands the text to
 * nlohmann's SAX parser with a Shape as the handler; Shape's callbacks keep only the current
 * nesting depth and whether the top-level value opened an object. A callback that returns false
 * stops the parse, which Shape does on the first level beyond max_depth. check_json then reads
 * Shape's flags to choose the result.
 */
#include "json_check.h"

#include <nlohmann/json.hpp>

namespace qb {

namespace {

using nlohmann::json;

// Keeps only the depth; stops the parser at the first level too many.
class Shape {
public:
    explicit Shape(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
    bool string(json::string_t&) { return scalar(); }
    bool binary(json::binary_t&) { return scalar(); }
    bool start_object(std::size_t) { return open(true); }
    bool key(json::string_t&) { return true; }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    // Returning false ends the parse here, and sax_parse then returns false, which check_json
    // reports as Malformed.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool too_deep = false;
    bool top_is_object = false;

private:
    // Only a value at depth 0 is the top level, so a scalar there means the text is not an object.
    bool scalar() {
        if (depth_ == 0) top_is_object = false;
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0) top_is_object = object;
        // The depth is raised before the comparison. For example, with max_depth 2, {"a": [[1]]}
        // reaches 3 at the inner array and stops. With max_depth 0, every object or array is too
        // deep.
        if (++depth_ > max_depth_) {
            too_deep = true;
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t max_depth_;
    std::size_t depth_ = 0;
};

}  // namespace

JsonCheck check_json(std::string_view text, std::size_t max_depth) {
    Shape shape(max_depth);
    const bool ok = json::sax_parse(text.begin(), text.end(), &shape);
    // This is tested before ok, because stopping for depth also makes sax_parse return false.
    if (shape.too_deep) return JsonCheck::TooDeep;
    if (!ok) return JsonCheck::Malformed;
    return shape.top_is_object ? JsonCheck::Object : JsonCheck::NotObject;
}

}  // namespace qb
