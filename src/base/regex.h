#pragma once

// Regular expressions on PCRE2 with UTF and Unicode properties: \d, \w, \s and case-insensitive
// matching follow Unicode, look-behind and named groups work. A Regex is compiled once (with the
// JIT where available) and is then safe to use from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;  // the compiled pattern; PCRE2 stays out of this header

namespace tallwick {

class Regex;

// One match. It refers into the searched text, which must outlive it.
class RegexMatch {
public:
    std::string_view group(std::size_t index = 0) const;
    std::string_view group(std::string_view name) const;
    std::string str(std::size_t index = 0) const { return std::string(group(index)); }
    std::string str(std::string_view name) const { return std::string(group(name)); }
    bool matched(std::size_t index) const;
    bool matched(std::string_view name) const;
    std::size_t start(std::size_t index = 0) const;
    std::size_t end(std::size_t index = 0) const;
    std::size_t group_count() const { return offsets_.size() / 2 - 1; }

private:
    friend class Regex;
    static constexpr std::size_t kUnset = ~std::size_t{0};
    std::string_view subject_;
    std::vector<std::size_t> offsets_;  // start, end pairs; kUnset for groups that took no part
    std::shared_ptr<const pcre2_real_code_8> code_;
};

class Regex {
public:
    enum Flag : unsigned {
        kNone = 0,
        kIgnoreCase = 1u << 0,
        kMultiline = 1u << 1,  // ^ and $ at line breaks
        kDotAll = 1u << 2,     // . matches a line break
    };

    // Throws ValueError for a pattern that does not compile.
    explicit Regex(std::string_view pattern, unsigned flags = kNone);

    // First match at or after `start` (a byte offset).
    std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
    // A match that begins at `start`.
    std::optional<RegexMatch> match_at(std::string_view subject, std::size_t start = 0) const;
    // A match that covers the whole subject.
    std::optional<RegexMatch> full_match(std::string_view subject) const;

    bool contains(std::string_view subject) const { return search(subject).has_value(); }
    bool matches(std::string_view subject) const { return full_match(subject).has_value(); }

    // Every non-overlapping match, left to right. An empty match right after another match is
    // allowed; the scan then moves one code point on.
    std::vector<RegexMatch> find_all(std::string_view subject) const;

    // Replaces each match (at most `limit`, 0 = all) by what `replacement` returns for it.
    std::string replace(std::string_view subject,
                        const std::function<std::string(const RegexMatch&)>& replacement,
                        std::size_t limit = 0) const;
    // Replaces each match by `literal` taken as it stands (no group references).
    std::string replace_literal(std::string_view subject, std::string_view literal,
                                std::size_t limit = 0) const;

    // Splits around the matches (group contents are not included).
    std::vector<std::string> split(std::string_view subject) const;

    const std::string& pattern() const { return pattern_; }

private:
    std::optional<RegexMatch> run(std::string_view subject, std::size_t start, uint32_t options) const;

    std::string pattern_;
    std::shared_ptr<const pcre2_real_code_8> code_;
};

}  // namespace tallwick
