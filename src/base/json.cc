/*
 * Serializes Json with a hand-written Writer so that indentation, separators and key sorting
 * follow a JsonFormat; it also wraps parsing and member lookup. Strings that need no escaping take
 * a fast path. Every other string, and every float, boolean and null, goes to nlohmann's own dump
 * with invalid UTF-8 replaced, so the escaping matches the library's. dump trims the item
 * separator once, then Writer recurses through objects and arrays.
 */
#include "base/json.h"

#include "base/errors.h"

#include <algorithm>
#include <vector>

namespace tallwick {
namespace {

// A string that needs no escaping: printable ASCII but the quote and the backslash, and (when
// non-ASCII is written as itself) valid UTF-8. Nearly every key and value is one.
bool is_plain_string(const std::string& text, bool ensure_ascii) {
    // The first pass rejects control characters, the quote, the backslash and DEL, and rejects
    // non-ASCII when ensure_ascii asks for escapes; pure ASCII needs no decoding.
    bool ascii = true;
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f) return false;
        if (c >= 0x80) {
            if (ensure_ascii) return false;
            ascii = false;
        }
    }
    if (ascii) return true;
    // The same rules as the UTF-8 check of the text helpers, kept here so that base/json stays
    // free of the Unicode tables.
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lead byte fixes how many continuation bytes follow and supplies the top bits of the
        // code point: 0xC3 gives n 1 and cp 3.
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the text is rejected.
            if (i + k >= text.size()) return false;
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f)) {
            return false;  // overlong, out of range, a surrogate or a C1 control: left to the slow path
        }
        i += n + 1;
    }
    return true;
}

void write_string(std::string& out, const std::string& text, bool ensure_ascii) {
    if (is_plain_string(text, ensure_ascii)) {
        out.push_back('"');
        out += text;
        out.push_back('"');
    } else {
        // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
        out += Json(text).dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
    }
}

struct Writer {
    std::string& out;
    const JsonFormat& format;
    std::string item_separator;  // with indentation the separator ends the line, without trailing blanks

    void newline(int level) {
        if (format.indent < 0) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(format.indent) * static_cast<std::size_t>(level), ' ');
    }

    void write(const Json& value, int depth) {
        if (value.is_object()) {
            if (value.empty()) {
                out += "{}";
                return;
            }
            // Key pointers let sort_keys reorder members without copying strings; without sorting,
            // the object's insertion order is kept.
            std::vector<const std::string*> keys;
            keys.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
            if (format.sort_keys) {
                std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
            }
            out.push_back('{');
            bool first = true;
            for (const std::string* key : keys) {
                // The separator goes before every member but the first and before that member's
                // newline, so nothing trails the last member or ends a line with a blank.
                if (!first) out += item_separator;
                first = false;
                newline(depth + 1);
                write_string(out, *key, format.ensure_ascii);
                out += format.key_separator;
                write(value.at(*key), depth + 1);
            }
            // The closing brace sits at the parent's level: at depth 0 with indent 2, members
            // start after two spaces and the brace after none.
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
                write(element, depth + 1);
            }
            newline(depth);
            out.push_back(']');
        } else if (value.is_string()) {
            write_string(out, value.get_ref<const std::string&>(), format.ensure_ascii);
        } else if (value.is_number_integer()) {
            // Unsigned integers are read as uint64 so values above INT64_MAX print in full.
            out += value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                              : std::to_string(value.get<std::int64_t>());
        } else {
            out += value.dump(-1, ' ', format.ensure_ascii, Json::error_handler_t::replace);
        }
    }
};

}  // namespace

void append_json_string(std::string& out, const std::string& text) { write_string(out, text, false); }

std::string dump(const Json& value, const JsonFormat& format) {
    std::string out;
    // With indentation, trailing blanks are cut from the separator: ", " becomes ",", and an
    // all-blank separator becomes empty because npos + 1 wraps to 0.
    const std::string& separator = format.item_separator;
    Writer writer{out, format,
                  format.indent >= 0 ? separator.substr(0, separator.find_last_not_of(' ') + 1) : separator};
    writer.write(value, 0);
    return out;
}

Json parse_json(std::string_view text) {
    // With allow_exceptions false and no callback, a parse error yields a discarded value instead
    // of throwing.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) throw ValueError("invalid JSON");
    return parsed;
}

const Json& member(const Json& v, std::string_view key) {
    // A function-local static, so the returned reference stays valid for any caller.
    static const Json null_value;
    if (!v.is_object()) return null_value;
    const auto it = v.find(std::string(key));
    return it == v.end() ? null_value : *it;
}

bool has_exactly_members(const Json& value, const std::set<std::string>& names) {
    // Object keys are unique, so equal counts plus every key being in names means the two sets are
    // equal.
    if (!is_object(value) || value.size() != names.size()) return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!names.contains(it.key())) return false;
    }
    return true;
}

}  // namespace tallwick
