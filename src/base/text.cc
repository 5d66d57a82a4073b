/*
 * Implements the UTF-8 helpers declared in base/text.h with a strict hand-written decoder, and
 * uses utf8proc for case and category data. decode_one and bad_run together decide how bytes
 * become code points. Almost every function that walks text goes through for_each_code_point,
 * which hands each code point to a callback with its byte offset and length; a bad subpart arrives
 * as U+FFFD. Functions that rebuild their output with append_utf8 therefore also repair invalid
 * input, while lstrip and rstrip return slices of the original bytes, bad ones included. casefold
 * and to_valid_utf8 skip the per-code-point work when the input is plain ASCII or already valid.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace tallwick::text {
namespace {

// Decodes one code point at `s[i]`; returns its length in bytes, or 0 for an ill-formed start,
// in which case the caller consumes the maximal bad subpart (at least one byte).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp) {
    // Callers pass i < s.size(), so p[0] exists; later bytes are read only while k < left.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const std::size_t left = s.size() - i;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need;
    char32_t value;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, so the range starts at C2; F5 and above
    // would exceed U+10FFFF and fall through to the final else.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        value = b0 & 0x0F;
        // Only the second byte has a narrowed range: after E0 it must be A0..BF, since anything
        // lower would fit in two bytes.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        value = b0 & 0x07;
        // F0 needs a second byte of at least 90 to avoid overlong four-byte forms; F4 allows at
        // most 8F, because F4 90 80 80 would be U+110000.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        // A sequence cut off by the end of the text is ill-formed as well; bad_run then measures
        // how much of it to replace.
        if (k >= left) return 0;
        const unsigned char b = p[k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        value = (value << 6) | (b & 0x3F);
    }
    cp = value;
    return need;
}

// Length of the maximal ill-formed subpart at `s[i]` (Unicode's "substitution of maximal subparts").
std::size_t bad_run(std::string_view s, std::size_t i) {
    // Counts the lead byte plus the continuation bytes accepted before the first one that is not,
    // using the same per-lead ranges as decode_one. For E2 82 41 it returns 2, so E2 82 becomes
    // one U+FFFD and 41 is read again as 'A'. For ED A0 it returns 1, because A0 is outside ED's
    // range, and the A0 then counts as its own bad subpart.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const std::size_t left = s.size() - i;
    const unsigned char b0 = p[0];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte or an impossible lead (C0, C1, F5..FF) is a bad subpart of
        // exactly one byte.
        return 1;
    }
    std::size_t k = 1;
    for (; k < need && k < left; ++k) {
        const unsigned char b = p[k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    // Called only after decode_one failed, so k stops below need, either at the first unacceptable
    // byte or at the end of the text; a lone E2 at the end gives 1.
    return k;
}

// Calls f(code point, byte offset, byte length) in order. Every length is at least one byte and
// the lengths sum to s.size(), so callers can slice the original text by offset and length even
// across bad bytes.
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = decode_one(s, i, cp);
        if (n == 0) {
            n = bad_run(s, i);
            cp = kReplacementCharacter;
        }
        f(cp, i, n);
        i += n;
    }
}

// Works on a repaired copy because utf8proc_map refuses invalid UTF-8; the buffer it allocates is
// freed by holder once it has been copied into the result.
std::string map_with(std::string_view s, utf8proc_option_t options) {
    const std::string valid = to_valid_utf8(s);
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                            static_cast<utf8proc_ssize_t>(valid.size()), &out, options);
    if (n < 0) return valid;  // only on allocation failure; the input is valid by construction
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> holder(out, &std::free);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

// Stops at the first ill-formed sequence; the empty string counts as valid.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        const std::size_t n = decode_one(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    // Valid input is copied unchanged, so the per-code-point rebuild runs only when something has
    // to be replaced.
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for_each_code_point(s, [&](char32_t cp, std::size_t, std::size_t) { append_utf8(out, cp); });
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Values UTF-8 cannot carry (surrogates D800..DFFF, anything above 10FFFF) are written as
    // U+FFFD instead, so the output stays well-formed whatever is passed in.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementCharacter;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // Two bytes carry 11 bits: U+00E9 gives C3 A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    // Each code point takes at least one byte, so s.size() bounds the number of code points and
    // one reservation is enough.
    out.reserve(s.size());
    for_each_code_point(s, [&](char32_t cp, std::size_t, std::size_t) { out.push_back(cp); });
    return out;
}

std::string encode(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : s) append_utf8(out, cp);
    return out;
}

std::size_t length(std::string_view s) {
    std::size_t count = 0;
    for_each_code_point(s, [&](char32_t, std::size_t, std::size_t) { ++count; });
    return count;
}

// n counts code points, and a bad subpart counts as one; n = 0 gives an empty string, and an n
// beyond the length gives the whole repaired text.
std::string cut(std::string_view s, std::size_t n) {
    std::string out;
    std::size_t taken = 0;
    std::size_t i = 0;
    while (i < s.size() && taken < n) {
        char32_t cp;
        std::size_t len = decode_one(s, i, cp);
        if (len == 0) {
            len = bad_run(s, i);
            append_utf8(out, kReplacementCharacter);
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
        ++taken;
    }
    return out;
}

std::string casefold(std::string_view s) {
    // ASCII folds to its lower case; most paths and names never need the tables.
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out(s);
        for (char& c : out) {
            // Adding 32 maps 'A'..'Z' to 'a'..'z'; no other ASCII byte changes under case folding.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return out;
    }
    // A single non-ASCII byte sends the whole string through utf8proc.
    return map_with(s, UTF8PROC_CASEFOLD);
}

// Compares folded copies, so strings of different byte lengths can still be equal.
bool equals_ignore_case(std::string_view a, std::string_view b) { return casefold(a) == casefold(b); }

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_code_point(s, [&](char32_t cp, std::size_t, std::size_t) {
        // Each code point maps to exactly one, so unlike casefold this never changes the
        // code-point count.
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    });
    return out;
}

bool is_space(char32_t cp) {
    // Values beyond U+10FFFF are refused before utf8proc_get_property is asked about them.
    if (cp > 0x10FFFF) return false;
    const utf8proc_property_t* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
    if (prop->category == UTF8PROC_CATEGORY_ZS) return true;
    switch (prop->bidi_class) {
        case UTF8PROC_BIDI_CLASS_WS:
        case UTF8PROC_BIDI_CLASS_B:
        case UTF8PROC_BIDI_CLASS_S:
            return true;
        default:
            return false;
    }
}

std::string lstrip(std::string_view s) {
    // start stays at s.size() when every code point is white space, which gives an empty result.
    std::size_t start = s.size();
    bool found = false;
    for_each_code_point(s, [&](char32_t cp, std::size_t pos, std::size_t) {
        if (!found && !is_space(cp)) {
            start = pos;
            found = true;
        }
    });
    return std::string(s.substr(start));
}

std::string rstrip(std::string_view s) {
    // end finishes just past the last code point that is not white space, or at 0 when there is
    // none.
    std::size_t end = 0;
    for_each_code_point(s, [&](char32_t cp, std::size_t pos, std::size_t len) {
        if (!is_space(cp)) end = pos + len;
    });
    return std::string(s.substr(0, end));
}

// lstrip runs first, so rstrip only scans what is left.
std::string strip(std::string_view s) { return rstrip(lstrip(s)); }

// Words are rebuilt with append_utf8, so bad bytes inside them come out as U+FFFD; leading,
// trailing and repeated white space yields no empty parts.
std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> parts;
    std::string current;
    bool in_word = false;
    for_each_code_point(s, [&](char32_t cp, std::size_t, std::size_t) {
        if (is_space(cp)) {
            if (in_word) parts.push_back(std::move(current));
            current.clear();
            in_word = false;
        } else {
            append_utf8(current, cp);
            in_word = true;
        }
    });
    if (in_word) parts.push_back(std::move(current));
    return parts;
}

namespace {
// pending_blank is set only once something has been written, which drops leading blanks. A blank
// is emitted only before the next kept code point, which drops trailing ones: "\t a \n b " gives
// "a b".
template <typename IsBlank>
std::string collapse(std::string_view s, IsBlank is_blank) {
    std::string out;
    out.reserve(s.size());
    bool pending_blank = false;
    for_each_code_point(s, [&](char32_t cp, std::size_t, std::size_t) {
        if (is_blank(cp)) {
            pending_blank = !out.empty();
            return;
        }
        if (pending_blank) out.push_back(' ');
        pending_blank = false;
        append_utf8(out, cp);
    });
    return out;
}
}  // namespace

// A carriage return is removed only directly before a line feed or at the very end; a lone one
// inside a line stays. "a\r\n\nb" gives "a", "", "b"; "" gives no lines, and "\n" gives one empty
// line.
std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find('\n', start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view line = s.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// Stops at parts.size() or at limit, whichever comes first; limit 0 gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < parts.size() && i < limit; ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

// The limit is checked first, so once the set is full even a new text is refused. A refused
// duplicate leaves the first spelling in items_; folded_ holds only the folded keys.
bool DistinctTexts::add(const std::string& value) {
    if (value.empty() || items_.size() >= limit_) return false;
    if (!folded_.insert(casefold(value)).second) return false;
    items_.push_back(value);
    return true;
}

std::string collapse_whitespace(std::string_view s) {
    return collapse(s, [](char32_t cp) { return is_space(cp); });
}

Category category(char32_t cp) {
    // Surrogates and out-of-range values are answered without asking utf8proc.
    if (cp >= 0xD800 && cp <= 0xDFFF) return Category::Surrogate;
    if (cp > 0x10FFFF) return Category::Unassigned;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
            return Category::Letter;
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
            return Category::Mark;
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return Category::Number;
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
            return Category::Punctuation;
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
            return Category::Symbol;
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return Category::Separator;
        case UTF8PROC_CATEGORY_CC:
            return Category::Control;
        case UTF8PROC_CATEGORY_CF:
            return Category::Format;
        case UTF8PROC_CATEGORY_CS:
            return Category::Surrogate;
        case UTF8PROC_CATEGORY_CO:
            return Category::PrivateUse;
        case UTF8PROC_CATEGORY_CN:
        default:
            return Category::Unassigned;
    }
}

std::string category_name(char32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return "Cs";
    if (cp > 0x10FFFF) return "Cn";
    return utf8proc_category_string(static_cast<utf8proc_int32_t>(cp));
}

bool is_other(char32_t cp) {
    switch (category(cp)) {
        case Category::Control:
        case Category::Format:
        case Category::Surrogate:
        case Category::PrivateUse:
        case Category::Unassigned:
            return true;
        default:
            return false;
    }
}

// Format, private-use and unassigned code points count as blanks here too, so "a", U+200B, "b"
// becomes "a b".
std::string normalize_text(std::string_view s) {
    return collapse(s, [](char32_t cp) { return is_space(cp) || is_other(cp); });
}

std::string visible_form(std::string_view name) {
    const std::string valid = to_valid_utf8(name);
    bool plain = true;
    // C1 controls are encoded as C2 80..C2 9F and U+2028/U+2029 as E2 80 A8/A9, so text without
    // bytes below 0x20, 0x7F, C2 or E2 needs no change. A harmless character with such a lead,
    // like "€" (E2 82 AC), only takes the slower path and comes out the same.
    for (unsigned char c : valid) plain = plain && c >= 0x20 && c != 0x7f && c != 0xc2 && c != 0xe2;
    if (plain) return valid;
    std::string out;
    out.reserve(valid.size() + 8);
    for (char32_t cp : decode(valid)) {
        if (cp < 0x20) {
            // Control pictures sit at U+2400 plus the control's value: a tab (0x09) gives U+2409.
            append_utf8(out, 0x2400 + cp);
        } else if (cp == 0x7f) {
            append_utf8(out, 0x2421);
        } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
            append_utf8(out, 0x2424);
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

}  // namespace tallwick::text
