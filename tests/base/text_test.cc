/*
 * Exercises the text helpers, which count and cut in Unicode code points rather than bytes. The
 * tests cover UTF-8 validation and repair, full case folding, the white-space test and the strip
 * and split functions built on it, general categories, and normalize_text. normalize_text repairs
 * bad bytes, turns invisible characters into blanks and collapses runs of white space.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tallwick::text {
namespace {

TEST(Text, LengthAndCutCountCodePointsNotBytes) {
    EXPECT_EQ(length("日报abc"), 5u);
    EXPECT_EQ(cut("日报abc", 2), "日报");
    // The emoji is four bytes but one code point, so a cut of 1 keeps it whole.
    EXPECT_EQ(cut("😀x", 1), "😀");
    EXPECT_EQ(cut("ab", 10), "ab");
}

TEST(Text, IllFormedBytesBecomeOneReplacementCharacterPerBadSubpart) {
    EXPECT_FALSE(is_valid_utf8("a\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate encoded in UTF-8
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong "/"
    // The cut-off three-byte sequence is one bad subpart, so it becomes a single U+FFFD, and the z
    // after it is kept.
    EXPECT_EQ(to_valid_utf8("a\xE6\x97z"), "a\xEF\xBF\xBDz");
    // Each stray byte is its own subpart, so two bytes give two replacement characters.
    EXPECT_EQ(to_valid_utf8("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(length("a\xE6\x97z"), 3u);
}

TEST(Text, CasefoldIsFullUnicodeFolding) {
    EXPECT_EQ(casefold("Straße"), "strasse");
    EXPECT_EQ(casefold("ÅNGSTRÖM"), "ångström");
    EXPECT_TRUE(equals_ignore_case("REPORT.DOCX", "report.docx"));
    EXPECT_TRUE(equals_ignore_case("ΣΊΣΥΦΟΣ", "σίσυφος"));
    EXPECT_FALSE(equals_ignore_case("a", "b"));
}

TEST(Text, WhiteSpaceIsUnicodeWhiteSpace) {
    for (char32_t cp : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\x1c', U'\x1f', U'\x85', U'\xa0', U'\u3000',
                        U'\u2028', U'\u2029', U'\u202f'}) {
        EXPECT_TRUE(is_space(cp)) << static_cast<unsigned>(cp);
    }
    // Zero-width space and the byte order mark count as Format characters, not white space.
    for (char32_t cp : {U'a', U'\u200b', U'\ufeff', U'\x00', U'_'}) {
        EXPECT_FALSE(is_space(cp)) << static_cast<unsigned>(cp);
    }
    EXPECT_EQ(strip("\u3000 日报\t\n"), "日报");
    EXPECT_EQ(split_whitespace("  a\u3000b\nc  "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(split_whitespace(" \t ").empty());
    EXPECT_EQ(collapse_whitespace("  a \n\n b  "), "a b");
}

TEST(Text, CategoriesCoverTheOtherClasses) {
    EXPECT_EQ(category(U'\x07'), Category::Control);
    EXPECT_EQ(category(U'\u200b'), Category::Format);
    EXPECT_EQ(category(U'\ue000'), Category::PrivateUse);
    EXPECT_EQ(category(0x0378), Category::Unassigned);
    EXPECT_EQ(category(U'汉'), Category::Letter);
    EXPECT_EQ(category_name(U'A'), "Lu");
}

TEST(Text, NormalizeTextBlanksOutInvisibleCharactersAndCollapses) {
    EXPECT_EQ(normalize_text("  项目\u200b进展\x07\n\n说明\ue000 "), "项目 进展 说明");
    // The soft hyphen is blanked like other invisible characters, and input made only of blanks
    // collapses to an empty string.
    EXPECT_EQ(normalize_text("\t\u00ad\n"), "");
    EXPECT_EQ(normalize_text("a\xFF b"), "a\xEF\xBF\xBD b");
}

}  // namespace
}  // namespace tallwick::text
