#include "config/yaml_reader.h"

#include "base/regex.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tallwick {
namespace {

const Regex& bool_pattern() {
    static const Regex re("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
    return re;
}
const Regex& int_pattern() {
    static const Regex re("[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+");
    return re;
}
const Regex& float_pattern() {
    static const Regex re(
        "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?"
        "|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
    return re;
}

std::string without_underscores(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '_') out.push_back(c);
    }
    return out;
}

// Integer text of the four YAML 1.1 forms; nullopt when it does not fit in 64 bits.
std::optional<Json> parse_int(const std::string& text) {
    std::string digits = without_underscores(text);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    int base = 10;
    if (digits.starts_with("0b")) {
        base = 2;
        digits.erase(0, 2);
    } else if (digits.starts_with("0x")) {
        base = 16;
        digits.erase(0, 2);
    } else if (digits.size() > 1 && digits[0] == '0') {
        base = 8;
        digits.erase(0, 1);
    }
    if (digits.empty()) return Json(0);
    errno = 0;
    char* end = nullptr;
    const unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
    if (errno == ERANGE || end == nullptr || *end != '\0') return std::nullopt;
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        return Json(magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude));
    }
    if (magnitude > kMax) return std::nullopt;
    return Json(static_cast<std::int64_t>(magnitude));
}

Json parse_float(const std::string& text) {
    std::string digits = without_underscores(text);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (digits.find("inf") != std::string::npos || digits.find("Inf") != std::string::npos ||
        digits.find("INF") != std::string::npos) {
        return Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    if (digits.find("nan") != std::string::npos || digits.find("NaN") != std::string::npos ||
        digits.find("NAN") != std::string::npos) {
        return Json(std::numeric_limits<double>::quiet_NaN());
    }
    return Json(std::strtod(digits.c_str(), nullptr));
}

Json convert(const YAML::Node& node);

std::string key_text(const YAML::Node& key) {
    if (!key.IsScalar() && !key.IsNull()) throw YamlError("ConstructorError");
    if (key.IsNull()) return "null";
    return key.Scalar();
}

Json convert_scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& value = node.Scalar();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(value);
    if (tag == "?" || tag.empty()) return resolve_plain_scalar(value);
    if (tag == "tag:yaml.org,2002:int") {
        if (!int_pattern().matches(value)) throw YamlError("ConstructorError");
        if (auto v = parse_int(value)) return *v;
        throw YamlError("ConstructorError");
    }
    if (tag == "tag:yaml.org,2002:float") {
        if (float_pattern().matches(value)) return parse_float(value);
        if (int_pattern().matches(value)) {
            if (auto v = parse_int(value)) return Json(v->get<double>());
        }
        throw YamlError("ConstructorError");
    }
    if (tag == "tag:yaml.org,2002:bool") {
        const Json resolved = resolve_plain_scalar(value);
        if (!resolved.is_boolean()) throw YamlError("ConstructorError");
        return resolved;
    }
    if (tag == "tag:yaml.org,2002:null") return Json(nullptr);
    throw YamlError("ConstructorError");
}

Json convert(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            // A quoted "null" is text; yaml-cpp keeps its tag.
            if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return Json(node.Scalar());
            return Json(nullptr);
        case YAML::NodeType::Scalar:
            return convert_scalar(node);
        case YAML::NodeType::Sequence: {
            Json array = Json::array();
            for (const auto& element : node) array.push_back(convert(element));
            return array;
        }
        case YAML::NodeType::Map: {
            Json object = Json::object();
            for (const auto& entry : node) {
                // A repeated key keeps its first place and its last value.
                object[key_text(entry.first)] = convert(entry.second);
            }
            return object;
        }
    }
    return Json(nullptr);
}

}  // namespace

Json resolve_plain_scalar(const std::string& text) {
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return Json(nullptr);
    if (bool_pattern().matches(text)) {
        const char c = text[0];
        return Json(c == 'y' || c == 'Y' || c == 't' || c == 'T' || text == "on" || text == "On" || text == "ON");
    }
    if (int_pattern().matches(text)) {
        if (auto v = parse_int(text)) return *v;
        return Json(text);
    }
    if (float_pattern().matches(text)) return parse_float(text);
    return Json(text);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// yaml-cpp 0.7 never returns (and allocates without end) when a "," begins a token outside a
// flow collection: at the start of a line, after "- ", "? " or ": ", or after a quoted scalar.
// Such a comma is not YAML either (a plain scalar cannot begin with it), so the text is refused
// before it reaches the parser. Quoted scalars, comments, block scalars and flow collections are
// stepped over; a comma inside a plain scalar ("a: x, y") is the scalar's own.
bool has_block_level_comma(std::string_view text) {
    const auto blank_or_end = [&](std::size_t at) {
        return at >= text.size() || is_blank(text[at]) || text[at] == '\n' || text[at] == '\r';
    };
    std::size_t i = 0;
    int flow = 0;
    bool token_start = true;  // only blanks (or an indicator) since the last token boundary
    std::size_t block_scalar_indent = std::string_view::npos;
    std::size_t line_indent = 0;
    bool at_line_start = true;
    while (i < text.size()) {
        if (at_line_start) {
            std::size_t j = i;
            while (j < text.size() && text[j] == ' ') ++j;
            const bool empty_line = j >= text.size() || text[j] == '\n' || text[j] == '\r';
            if (block_scalar_indent != std::string_view::npos) {
                if (empty_line || j - i > block_scalar_indent) {  // the block scalar's content
                    while (i < text.size() && text[i] != '\n') ++i;
                    if (i < text.size()) ++i;
                    continue;
                }
                block_scalar_indent = std::string_view::npos;
            }
            line_indent = j - i;
            at_line_start = false;
            token_start = true;
        }
        const char c = text[i];
        if (c == '\n') {
            at_line_start = true;
        } else if (c == '#' && (i == 0 || is_blank(text[i - 1]) || text[i - 1] == '\n')) {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if ((c == '"' || c == '\'') && token_start) {
            for (++i; i < text.size(); ++i) {
                if (c == '"' && text[i] == '\\') {
                    ++i;
                } else if (text[i] == c) {
                    if (c != '\'' || i + 1 >= text.size() || text[i + 1] != '\'') break;
                    ++i;  // '' is an escaped quote
                }
            }
            // After a quoted scalar outside a flow collection only blanks, ":" or a comment may
            // follow, so a comma there begins a token.
            token_start = flow == 0;
        } else if (c == '[' || c == '{') {
            if (token_start || flow > 0) ++flow;
            token_start = true;
        } else if ((c == ']' || c == '}') && flow > 0) {
            --flow;
            token_start = flow == 0;
        } else if (c == ',') {
            if (flow == 0 && token_start) return true;
            token_start = flow > 0;
        } else if (flow == 0 && (c == '|' || c == '>') && token_start) {
            block_scalar_indent = line_indent;  // its content is the lines indented further
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if ((c == '-' || c == '?') && token_start && blank_or_end(i + 1)) {
            token_start = true;  // a sequence entry or a complex key: the next token follows
        } else if (c == ':' && blank_or_end(i + 1)) {
            token_start = true;  // the value of a mapping entry follows
        } else if (!is_blank(c) && c != '\r') {
            token_start = false;
        }
        ++i;
    }
    return false;
}

// YAML allows no control character but tab and line breaks.
bool has_forbidden_control(std::string_view text) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

Json parse_yaml(std::string_view text) {
    if (has_forbidden_control(text)) throw YamlError("ReaderError");
    if (has_block_level_comma(text)) throw YamlError("ParserError");
    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception&) {
        throw YamlError("ParserError");
    }
    if (documents.size() > 1) throw YamlError("ComposerError");
    if (documents.empty()) return Json(nullptr);
    try {
        return convert(documents.front());
    } catch (const YAML::Exception&) {
        throw YamlError("ConstructorError");
    }
}

}  // namespace tallwick
