/*
 * Decides whether a text may be stored as a memory field. memory_value_problem applies the rules
 * in a fixed order and returns the first failing message. validate_memory_value throws that
 * message as ValueError, and is_safe_memory_value reports it as a boolean. Each regex accessor
 * compiles its pattern once, on first use.
 */
#include "store/memory_rules.h"

#include "base/errors.h"
#include "base/text.h"

namespace tallwick {

std::size_t memory_field_limit(std::string_view field) {
    if (field == "id") return 128;
    if (field == "project_id") return 255;
    if (field == "title") return 500;
    if (field == "content") return 20000;
    if (field == "report_date") return 10;
    if (field == "created_at") return 64;
    // A field outside the table gets 0, so any non-blank value in it fails the length rule.
    return 0;
}

const Regex& absolute_path_pattern() {
    static const Regex re(R"((?:^|[\s\(\[\{'"])(?:/(?:[^\s/]+/)*[^\s/]+|[A-Za-z]:[\\/]|\\\\[^\\/\s]+[\\/]))");
    return re;
}

// The keyword may carry underscore-joined prefixes, as in DB_PASSWORD=x, but the lookbehind stops
// a match inside a longer word, so mytoken=1 passes.
const Regex& credential_assignment_pattern() {
    static const Regex re(
        R"((?<![A-Za-z0-9_])(?:[A-Za-z][A-Za-z0-9]*_)*(?:api[_-]?key|secret|token|password|authorization|credential(?:s)?)\s*[:=]\s*['"]?[^\s,;]+)",
        Regex::kIgnoreCase);
    return re;
}

const Regex& secret_value_pattern() {
    // OpenAI-style keys, AWS access-key ids, bearer tokens and PEM private-key blocks.
    static const Regex re(
        R"(\bsk-[A-Za-z0-9_-]{8,}\b|\bAKIA[A-Z0-9]{16}\b|\bBearer\s+[A-Za-z0-9._-]{12,}\b|-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----)",
        Regex::kIgnoreCase);
    return re;
}

const Regex& fenced_code_block_pattern() {
    static const Regex re(R"(^\s*```)", Regex::kMultiline);
    return re;
}

const Regex& source_code_pattern() {
    static const Regex re(
        R"(^\s*(?:(?:async\s+)?def\s+[A-Za-z_]\w*\s*\([^\n)]*\)\s*(?:->[^\n:]+)?\s*:)"
        R"(|(?:export\s+)?(?:async\s+)?function\s+[A-Za-z_$][\w$]*\s*\([^\n)]*\)\s*\{)"
        R"(|from\s+[A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*\s+import\s+)"
        R"(|import\s+[A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*)"
        R"(|(?:const|let|var)\s+[A-Za-z_$][\w$]*\s*=.*(?:=>|\{))"
        R"(|(?:if|for|while|switch|try|catch)\b[^\n]*\{\s*$))",
        Regex::kMultiline);
    return re;
}

bool contains_absolute_path(std::string_view text) { return absolute_path_pattern().contains(text); }

bool contains_credentials(std::string_view text) {
    return credential_assignment_pattern().contains(text) || secret_value_pattern().contains(text);
}

bool looks_like_source_code(std::string_view text) {
    return fenced_code_block_pattern().contains(text) || source_code_pattern().contains(text);
}

namespace {

// The first failing rule's message, or empty when the value passes.
std::string memory_value_problem(std::string_view field, std::string_view value) {
    const std::string name(field);
    if (text::strip(value).empty()) return "memory " + name + " must not be empty";
    // Length is measured by text::length against the field's limit, so a title of 501 counts
    // fails.
    if (text::length(value) > memory_field_limit(field)) return "memory " + name + " exceeds its maximum length";
    for (unsigned char c : value) {
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return "memory " + name + " contains control characters";
    }
    if (contains_absolute_path(value)) return "memory must not contain absolute paths";
    if (contains_credentials(value)) return "memory must not contain credentials";
    // Only content is tested for source code; the other fields may hold code-like text.
    if (field == "content" && looks_like_source_code(value)) {
        return "memory content must be a work summary, not source code";
    }
    return {};
}

}  // namespace

void validate_memory_value(std::string_view field, std::string_view value) {
    const std::string problem = memory_value_problem(field, value);
    if (!problem.empty()) throw ValueError(problem);
}

void validate_memory_value(std::string_view field, const Json& value) {
    // A non-string, such as the number 5, fails before any text rule is applied.
    if (!value.is_string()) throw ValueError("memory " + std::string(field) + " must be a string");
    validate_memory_value(field, std::string_view(value.get_ref<const std::string&>()));
}

bool is_safe_memory_value(std::string_view field, std::string_view value) {
    return memory_value_problem(field, value).empty();
}

}  // namespace tallwick
