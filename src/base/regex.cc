/*
 * Wraps PCRE2 for UTF-8 patterns. Regex compiles and JIT-compiles a pattern into shared code, and
 * every matching entry point goes through run. run matches with a per-thread JIT stack and copies
 * the offset vector into a RegexMatch, which keeps the subject and a share of the compiled code.
 * find_all drives repeated runs under the empty-match rule, and replace, replace_literal and split
 * are built on find_all.
 */
#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/errors.h"

namespace tallwick {
namespace {

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Each thread keeps one JIT stack big enough for the patterns of this program; the default
// 32 KiB on the machine stack is too small for long alternations over long lines.
struct JitContext {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;
    JitContext() {
        context = pcre2_match_context_create(nullptr);
        // The stack starts at 32 KiB and may grow to 1 MiB. If either allocation fails no stack is
        // assigned, and matching uses PCRE2's default.
        stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        if (context != nullptr && stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~JitContext() {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
    }
    JitContext(const JitContext&) = delete;
    JitContext& operator=(const JitContext&) = delete;
};

pcre2_match_context* thread_match_context() {
    // thread_local gives one context and stack per thread, since a JIT stack must not serve two
    // matches at once.
    thread_local JitContext jit;
    return jit.context;
}

std::size_t next_code_point(std::string_view s, std::size_t i) {
    // Skips UTF-8 continuation bytes (10xxxxxx) so the next start lies on a character boundary.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

}  // namespace

std::string_view RegexMatch::group(std::size_t index) const {
    if (!matched(index)) return {};
    // Offsets come in pairs: group k starts at offsets_[2k] and ends at offsets_[2k+1].
    return subject_.substr(offsets_[2 * index], offsets_[2 * index + 1] - offsets_[2 * index]);
}

bool RegexMatch::matched(std::size_t index) const {
    if (2 * index + 1 >= offsets_.size()) throw KeyError("no such group");
    return offsets_[2 * index] != PCRE2_UNSET;
}

namespace {
std::size_t group_number(const pcre2_code* code, std::string_view name) {
    const std::string key(name);
    const int n = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
    if (n < 0) throw KeyError("no such group");
    return static_cast<std::size_t>(n);
}
}  // namespace

std::string_view RegexMatch::group(std::string_view name) const {
    return group(group_number(code_.get(), name));
}

bool RegexMatch::matched(std::string_view name) const { return matched(group_number(code_.get(), name)); }

std::size_t RegexMatch::start(std::size_t index) const {
    // matched is called here for its KeyError on an unknown index; a group that exists but did not
    // take part yields PCRE2_UNSET.
    matched(index);
    return offsets_[2 * index];
}

std::size_t RegexMatch::end(std::size_t index) const {
    matched(index);
    return offsets_[2 * index + 1];
}

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern) {
    // PCRE2_MATCH_INVALID_UTF lets subjects with invalid UTF-8 be searched instead of rejected,
    // and UCP makes \w, \d and similar classes use Unicode properties.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
    if (flags & kMultiline) options |= PCRE2_MULTILINE;
    if (flags & kDotAll) options |= PCRE2_DOTALL;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), options,
                                     &error_code, &error_offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error_code, buffer, sizeof buffer);
        throw ValueError("invalid regular expression: " + std::string(reinterpret_cast<const char*>(buffer)));
    }
    // Without JIT support the interpreter runs the same pattern; the result is identical.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    // Shared ownership lets each RegexMatch keep the code alive for named-group lookups after the
    // Regex is gone.
    code_ = std::shared_ptr<const pcre2_code>(code, [](const pcre2_code* c) {
        pcre2_code_free(const_cast<pcre2_code*>(c));
    });
}

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t start, uint32_t options) const {
    // A start equal to the size is allowed so an empty match at the very end can still be found.
    if (start > subject.size()) return std::nullopt;
    // Match data is sized from the pattern, with one offset pair for every group.
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!data) throw std::bad_alloc();
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                               options, data.get(), thread_match_context());
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    // Any other negative code, such as a hit match or JIT limit, becomes an Error with fixed text.
    if (rc < 0) throw Error("regular expression match failed");
    const uint32_t pairs = pcre2_get_ovector_count(data.get());
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    RegexMatch match;
    match.subject_ = subject;
    match.code_ = code_;
    match.offsets_.assign(ovector, ovector + 2 * pairs);
    // Groups past the last one that took part are left unset by PCRE2 but may hold stale values.
    for (uint32_t i = static_cast<uint32_t>(rc); i < pairs; ++i) {
        match.offsets_[2 * i] = PCRE2_UNSET;
        match.offsets_[2 * i + 1] = PCRE2_UNSET;
    }
    return match;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
    return run(subject, start, 0);
}

std::optional<RegexMatch> Regex::match_at(std::string_view subject, std::size_t start) const {
    return run(subject, start, PCRE2_ANCHORED);
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> matches;
    std::size_t pos = 0;
    bool last_was_empty = false;
    while (pos <= subject.size()) {
        std::optional<RegexMatch> m;
        // For example, x* on "ab" matches empty at 0 and finds no non-empty match there, so the
        // scan steps to 1. The same happens at 1 and then at 2, where the end stops the loop,
        // giving three empty matches.
        if (last_was_empty) {
            // An empty match may not repeat at the same place: try a non-empty one there first.
            m = run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
            if (!m) {
                if (pos >= subject.size()) break;
                // Steps a whole code point, never into the middle of a multi-byte character.
                pos = next_code_point(subject, pos);
                last_was_empty = false;
                continue;
            }
        } else {
            m = run(subject, pos, 0);
            if (!m) break;
        }
        last_was_empty = m->start() == m->end();
        pos = m->end();
        matches.push_back(std::move(*m));
    }
    return matches;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const RegexMatch&)>& replacement,
                           std::size_t limit) const {
    std::string out;
    std::size_t copied = 0;
    std::size_t count = 0;
    for (const RegexMatch& m : find_all(subject)) {
        // A limit of 0 means no limit; limit 1 with pattern "-" on "a-b-c" replaces only the first
        // dash.
        if (limit != 0 && count == limit) break;
        // Text between the previous match's end and this match's start is copied unchanged.
        out.append(subject.substr(copied, m.start() - copied));
        out += replacement(m);
        copied = m.end();
        ++count;
    }
    out.append(subject.substr(copied));
    return out;
}

std::string Regex::replace_literal(std::string_view subject, std::string_view literal, std::size_t limit) const {
    const std::string text(literal);
    return replace(subject, [&](const RegexMatch&) { return text; }, limit);
}

std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> parts;
    std::size_t copied = 0;
    for (const RegexMatch& m : find_all(subject)) {
        // Captured groups do not appear in the parts. An empty match at 0 gives a leading empty
        // part, and n matches always give n + 1 parts.
        parts.emplace_back(subject.substr(copied, m.start() - copied));
        copied = m.end();
    }
    parts.emplace_back(subject.substr(copied));
    return parts;
}

}  // namespace tallwick
