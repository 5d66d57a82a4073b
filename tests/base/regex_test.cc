/*
 * Checks the Regex wrapper through small cases: Unicode-aware classes and case folding, named
 * groups with look-behind, whole-subject versus partial matching, how find_all and replace step
 * over empty matches, callback replacement with a limit, split, and error handling. Each test
 * builds a Regex from a pattern and an optional flag, then calls matches, contains, search,
 * replace or split on it.
 */
#include "base/regex.h"

#include "base/errors.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

TEST(Regex, ClassesAreUnicodeAware) {
    EXPECT_TRUE(Regex("^\\w+$").matches("日报"));
    EXPECT_TRUE(Regex("\\d").contains("١"));  // Arabic-Indic digit one
    EXPECT_TRUE(Regex("\\s").contains("\u3000"));
    EXPECT_TRUE(Regex("\\p{Han}{2}").contains("今天写日报"));
}

TEST(Regex, IgnoreCaseFoldsBeyondAscii) {
    EXPECT_TRUE(Regex("straße", Regex::kIgnoreCase).matches("STRAẞE"));
    EXPECT_TRUE(Regex("ΣΟΦΙΑ", Regex::kIgnoreCase).matches("σοφια"));
    EXPECT_FALSE(Regex("abc").matches("ABC"));
}

TEST(Regex, NamedGroupsAndLookBehind) {
    const Regex re("(?<![A-Za-z0-9])(?<key>sk-[A-Za-z0-9]{4,})");
    const auto m = re.search("token=sk-abcd1234 end");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("key"), "sk-abcd1234");
    // The look-behind fails here because a letter comes directly before the key, and no later
    // start position can match the key either.
    EXPECT_FALSE(re.contains("xsk-abcd1234"));
    EXPECT_THROW(m->group("nope"), KeyError);
}

TEST(Regex, UnmatchedOptionalGroupIsNotMatched) {
    const auto m = Regex("(a)|(b)").search("b");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->matched(1));
    // A group that took no part reads back as an empty string, so matched() is the only way to
    // tell it from an empty capture.
    EXPECT_EQ(m->group(1), "");
    EXPECT_EQ(m->group(2), "b");
}

TEST(Regex, FullMatchNeedsTheWholeSubject) {
    const Regex re("\\d{4}-\\d{2}-\\d{2}");
    EXPECT_TRUE(re.matches("2025-03-01"));
    // matches needs the whole subject, so a trailing newline makes it fail.
    EXPECT_FALSE(re.matches("2025-03-01\n"));
    EXPECT_FALSE(re.matches("x2025-03-01"));
    EXPECT_TRUE(re.contains("x2025-03-01"));
}

TEST(Regex, FindAllAndReplaceHandleEmptyMatchesLikeCommonEngines) {
    const Regex re("x*");
    // Trace for x*: an empty match before a, another before b, then the x itself, then an empty
    // match right after that x and before d, and a last one at the end, which gives "-a-b--d-".
    EXPECT_EQ(re.replace_literal("abxd", "-"), "-a-b--d-");
    EXPECT_EQ(Regex("\\d+").find_all("a1b22c333").size(), 3u);
    // The empty pattern matches between code points, not bytes, so each multi-byte character stays
    // whole.
    EXPECT_EQ(Regex("").replace_literal("日报", "|"), "|日|报|");
}

TEST(Regex, ReplaceWithCallbackSeesGroupsAndHonoursLimit) {
    const Regex re("(\\d+)");
    const auto doubled = re.replace("a1 b22 c3", [](const RegexMatch& m) { return m.str(1) + m.str(1); });
    EXPECT_EQ(doubled, "a11 b2222 c33");
    // A limit of 2 replaces only the first two matches and leaves the rest as they are.
    EXPECT_EQ(re.replace_literal("1 2 3", "#", 2), "# # 3");
}

TEST(Regex, SplitKeepsEmptyPieces) {
    EXPECT_EQ(Regex("[,，]").split("a,b，,c"), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(Regex, InvalidInputIsSafe) {
    EXPECT_THROW(Regex("(unclosed"), ValueError);
    // Ill-formed UTF-8 in the subject never makes matching fail.
    EXPECT_TRUE(Regex("b").contains("a\xFF" "b"));
}

}  // namespace
}  // namespace tallwick
