#pragma once

// UTF-8 text as the rest of Tallwick counts it: lengths and cuts in code points, case-insensitive
// comparison by full Unicode case folding, and Unicode white space. Every module that measures,
// trims or compares user text goes through here so that all of them agree.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tallwick::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one per maximal bad subpart.
std::string to_valid_utf8(std::string_view s);

// Decodes `s`; ill-formed sequences become U+FFFD.
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

// Number of code points.
std::size_t length(std::string_view s);

// The first `n` code points of `s`.
std::string cut(std::string_view s, std::size_t n);

// Full Unicode case folding ("Straße" folds to "strasse").
std::string casefold(std::string_view s);
bool equals_ignore_case(std::string_view a, std::string_view b);

// Unicode lower case of each code point (simple mapping).
std::string to_lower(std::string_view s);

// White space is a code point of category Zs or of bidirectional class WS, B or S: the tab, line
// breaks, the information separators U+001C..U+001F, NEL, the no-break and ideographic spaces.
bool is_space(char32_t cp);

std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::vector<std::string> split_whitespace(std::string_view s);

// Lines split at line feeds, a carriage return before each removed; a final line feed ends the
// last line rather than starting an empty one.
std::vector<std::string> split_lines(std::string_view s);

// The first `limit` parts joined by `separator`.
std::string join(const std::vector<std::string>& parts, std::string_view separator,
                 std::size_t limit = static_cast<std::size_t>(-1));

// Texts without repeats ignoring case (full case folding), the first of each kept; empty texts
// and texts beyond `limit` are not added.
class DistinctTexts {
public:
    explicit DistinctTexts(std::size_t limit = static_cast<std::size_t>(-1)) : limit_(limit) {}
    // True when the text was added.
    bool add(const std::string& value);
    const std::vector<std::string>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    std::size_t limit_;
    std::vector<std::string> items_;
    std::unordered_set<std::string> folded_;
};

// Runs of white space become one blank; the ends are trimmed.
std::string collapse_whitespace(std::string_view s);

enum class Category {
    Letter,
    Mark,
    Number,
    Punctuation,
    Symbol,
    Separator,
    Control,      // Cc
    Format,       // Cf
    Surrogate,    // Cs
    PrivateUse,   // Co
    Unassigned,   // Cn
};

Category category(char32_t cp);

// The two-letter general category, "Lu", "Cc", "Cn" ...
std::string category_name(char32_t cp);

// Control, format, surrogate, private-use or unassigned.
bool is_other(char32_t cp);

// White space and every "other" code point become a blank; runs of blanks collapse to one; the
// ends are trimmed. The shared cleaning step for any text that ends up in a report or a prompt.
std::string normalize_text(std::string_view s);

// The form in which a file name is shown (in a report, its view, a prompt): every control
// character becomes a visible symbol, so a name can never break a line or shape the Markdown
// around it. C0 controls become their control pictures (U+2400..U+241F, "\n" is "␊"), DEL becomes
// "␡", C1 controls and the line and paragraph separators become "␤". Everything else, invalid
// UTF-8 included (as U+FFFD), is kept. The same name always gives the same form.
std::string visible_form(std::string_view name);

}  // namespace tallwick::text
