#pragma once

// JSON on nlohmann/json. Objects keep the order in which keys were set, because many of our file
// and wire formats fix their key order; `dump` writes any of the layouts those formats ask for.

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>

namespace tallwick {

using Json = nlohmann::ordered_json;

struct JsonFormat {
    int indent = -1;                     // < 0: one line; otherwise spaces per level
    std::string item_separator = ",";    // between members and elements
    std::string key_separator = ":";     // between a key and its value
    bool sort_keys = false;
    bool ensure_ascii = false;           // false: non-ASCII text is written as itself

    // {"a":1,"b":[1,2]}
    static JsonFormat compact() { return {}; }
    // {"a": 1, "b": [1, 2]}: the common interchange layout with blanks after separators.
    static JsonFormat spaced() { return {-1, ", ", ": ", false, false}; }
    // Two-space indentation, "key": value, one member per line.
    static JsonFormat pretty(int indent = 2) { return {indent, ",", ": ", false, false}; }
};

std::string dump(const Json& value, const JsonFormat& format = JsonFormat::compact());

// Appends `text` as a JSON string, exactly as `dump` writes one (non-ASCII as itself, invalid
// UTF-8 replaced), for writers of large documents that do not build a Json first.
void append_json_string(std::string& out, const std::string& text);

// Parses `text`; throws ValueError("invalid JSON") for malformed input, never the parser's text.
Json parse_json(std::string_view text);

// Strict type predicates: a boolean is never a number, an integer is never a fraction.
inline bool is_bool(const Json& v) { return v.is_boolean(); }
inline bool is_integer(const Json& v) { return v.is_number_integer(); }  // excludes booleans
inline bool is_fraction(const Json& v) { return v.is_number_float(); }
inline bool is_number(const Json& v) { return v.is_number(); }          // integer or fraction
inline bool is_string(const Json& v) { return v.is_string(); }
inline bool is_object(const Json& v) { return v.is_object(); }
inline bool is_array(const Json& v) { return v.is_array(); }

// A member of an object, or null when `v` is no object or lacks the key.
const Json& member(const Json& v, std::string_view key);

// An object whose member names are exactly `names`: none missing, none other.
bool has_exactly_members(const Json& value, const std::set<std::string>& names);

}  // namespace tallwick
