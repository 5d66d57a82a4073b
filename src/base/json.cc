#include "base/json.h"

#include "base/errors.h"

#include <algorithm>
#include <vector>

namespace tallwick {
namespace {

void write(std::string& out, const Json& value, const JsonFormat& format, int depth) {
    const bool multiline = format.indent >= 0;
    auto newline = [&](int level) {
        if (!multiline) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(format.indent) * static_cast<std::size_t>(level), ' ');
    };
    // With indentation the item separator ends the line, so trailing blanks are dropped.
    const std::string item_separator =
        multiline ? std::string(format.item_separator.substr(0, format.item_separator.find_last_not_of(' ') + 1))
                  : format.item_separator;

    if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        std::vector<const std::string*> keys;
        keys.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
        if (format.sort_keys) {
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        }
        out.push_back('{');
        bool first = true;
        for (const std::string* key : keys) {
            if (!first) out += item_separator;
            first = false;
            newline(depth + 1);
            out += Json(*key).dump(-1, ' ', format.ensure_ascii, Json::error_handler_t::replace);
            out += format.key_separator;
            write(out, value.at(*key), format, depth + 1);
        }
        newline(depth);
        out.push_back('}');
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const Json& element : value) {
            if (!first) out += item_separator;
            first = false;
            newline(depth + 1);
            write(out, element, format, depth + 1);
        }
        newline(depth);
        out.push_back(']');
    } else {
        out += value.dump(-1, ' ', format.ensure_ascii, Json::error_handler_t::replace);
    }
}

}  // namespace

std::string dump(const Json& value, const JsonFormat& format) {
    std::string out;
    write(out, value, format, 0);
    return out;
}

Json parse_json(std::string_view text) {
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) throw ValueError("invalid JSON");
    return parsed;
}

const Json& member(const Json& v, std::string_view key) {
    static const Json null_value;
    if (!v.is_object()) return null_value;
    const auto it = v.find(std::string(key));
    return it == v.end() ? null_value : *it;
}

}  // namespace tallwick
