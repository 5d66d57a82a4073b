/*
 * Checks values taken from JSON requests without throwing. Input of the wrong type or range yields
 * 0, false, an empty string or nothing.
 */
#include "web/validators.h"

#include "base/text.h"

namespace tallwick::web {
namespace {

bool ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// Values out of range give 0 rather than being clamped, and floats and other types also give 0.
// Unsigned JSON integers take their own branch, so a value above the int64 range is never
// converted to int64. With maximum 100, the string "042" gives 42, and "150" stops once 150 > 100
// and gives 0.
std::int64_t safe_count(const Json& value, std::int64_t maximum) {
    if (value.is_boolean()) return 0;
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const std::uint64_t u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(maximum) ? 0 : static_cast<std::int64_t>(u);
        }
        const std::int64_t n = value.get<std::int64_t>();
        return n < 0 || n > maximum ? 0 : n;
    }
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (!ascii_digits(s)) return 0;
        std::int64_t n = 0;
        for (char c : s) {
            n = n * 10 + (c - '0');
            if (n > maximum) return 0;  // stops before a long run of digits could overflow
        }
        return n;
    }
    return 0;
}

std::optional<DateTime> aware_iso_datetime(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto parsed = parse_iso_datetime(value.get_ref<const std::string&>());
    if (!parsed || !parsed->is_aware()) return std::nullopt;
    return parsed;
}

// When the value parses with an offset, the input text is returned unchanged rather than a
// reformatted time.
std::string safe_iso(const Json& value) { return aware_iso_datetime(value) ? value.get<std::string>() : ""; }

bool valid_project_id(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    if (!text::is_valid_utf8(s)) return false;
    const std::size_t length = text::length(s);
    if (length < 1 || length > 255) return false;
    for (unsigned char c : s) {
        if (c < 32) return false;
    }
    return text::strip(s) == s;
}

bool valid_iso_date(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    // The shape is checked first, so parse_date only ever sees four ASCII digits, a dash, two
    // digits, a dash and two digits. parse_date then decides whether that day exists.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (!ascii_digits(s.substr(0, 4)) || !ascii_digits(s.substr(5, 2)) || !ascii_digits(s.substr(8, 2))) return false;
    return parse_date(s).has_value();
}

std::optional<std::int64_t> bounded_decimal_limit(std::string_view value) {
    // At most three digits are allowed, so stoll cannot overflow: "007" gives 7, while "0", "101"
    // and "+5" give nothing.
    if (value.size() > 3 || !ascii_digits(value)) return std::nullopt;
    const std::int64_t n = std::stoll(std::string(value));
    if (n < 1 || n > 100) return std::nullopt;
    return n;
}

}  // namespace tallwick::web
