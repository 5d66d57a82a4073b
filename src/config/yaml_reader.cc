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

Json parse_yaml(std::string_view text) {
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
