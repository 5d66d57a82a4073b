/*
 * Tests IgnoreMatcher, which turns gitignore-style lines, given directly or read from a file, into
 * rules checked against relative paths. The cases pin matching that ignores case, unanchored
 * patterns that match any component and everything beneath it, and a trailing slash that needs a
 * directory. They also cover a leading slash anchored at the root, "?" for one non-slash
 * character, literal brackets and trimmed whitespace.
 */
#include "scan/ignore_matcher.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

TEST(IgnoreMatcher, PatternsMatchAsDocumented) {
    struct Case {
        const char* pattern;
        const char* path;
        bool ignored;
    };
    const Case cases[] = {
        {"*.log", "a.log", true},          {"*.log", "sub/b.LOG", true},        {"*.log", "c.log/d.txt", true},
        {"*.log", "a.log.bak", false},     {"build/", "build/", true},          {"build/", "build/x.o", true},
        {"build/", "src/build/x.o", true}, {"build/", "build", false},          {"/docs", "docs", true},
        {"/docs", "docs/x.md", true},      {"/docs", "sub/docs", false},        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/b", true},         {"a/**/b", "a/x/y/b", true},         {"a/**/b", "a/xb", true},
        {"file?.txt", "file1.txt", true},  {"file?.txt", "file10.txt", false},  {"file?.txt", "dir/file/.txt", false},
        {"notes[1].md", "notes[1].md", true}, {"notes[1].md", "notes1.md", false}, {"  temp  ", "x/temp", true},
        {"草稿*", "项目/草稿一.docx", true}, {"a.b", "axb", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IgnoreMatcher::from_lines({c.pattern}).matches(c.path), c.ignored) << c.pattern << " ~ " << c.path;
    }
}

TEST(IgnoreMatcher, CommentsAndNegationsAreNoRules) {
    // Comment lines, "!" negations and blank lines add no rule, so the matcher stays empty.
    const IgnoreMatcher m = IgnoreMatcher::from_lines({"#temp", "!keep.txt", "", "   "});
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(m.matches("temp"));
    EXPECT_FALSE(m.matches("keep.txt"));
}

TEST(IgnoreMatcher, PathsAreNormalisedBeforeMatching) {
    const IgnoreMatcher m = IgnoreMatcher::from_lines({"/x/y.txt"});
    // Backslashes and a leading "./" are normalised away before an anchored rule is tested.
    EXPECT_TRUE(m.matches(".\\x\\y.txt"));
    EXPECT_TRUE(m.matches("./x/y.txt"));
}

TEST(IgnoreMatcher, ReadsTheIgnoreFileAndToleratesItsAbsence) {
    tallwick::testing::TempDir dir;
    EXPECT_TRUE(IgnoreMatcher::from_file(dir / ".dailyreportignore").empty());
    // A missing file gives an empty matcher. CRLF line ends are stripped, and the "# drafts"
    // comment does not make "drafts" ignored.
    const auto path = dir.write(".dailyreportignore", "# drafts\r\n*.tmp\r\ncache/\n");
    const IgnoreMatcher m = IgnoreMatcher::from_file(path);
    EXPECT_TRUE(m.matches("a/b.TMP"));
    EXPECT_TRUE(m.matches("cache/"));
    EXPECT_FALSE(m.matches("drafts"));
}

}  // namespace
}  // namespace tallwick
