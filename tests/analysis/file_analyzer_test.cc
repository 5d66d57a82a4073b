/*
 * Tests for turning a file path into a FileAnalysis through analyze_file, and into a recognition
 * state through recognize_changed_file, plus the extractors and the keyword picker behind them.
 * Each case builds its input in a TempDir: plain files, zips from write_zip and PDFs from
 * make_pdf. Type, status and error code are always compared together through expect_result. The
 * cases cover choosing a type from the name, reading each format, the character limit, mapping an
 * analysis to a recognition state, and showing stored summaries.
 */
#include "analysis/file_analyzer.h"

#include "analysis/extractors.h"
#include "base/text.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallwick {
namespace {

using tallwick::testing::make_pdf;
using tallwick::testing::TempDir;
using tallwick::testing::write_zip;

const std::string kSha(64, '0');

// Every call passes the same digest text and the file's own name as the display name. The default
// limit of 2000 is what the summary counts below are measured against.
FileAnalysis analyze(const std::filesystem::path& path, const Json& limit = 2000) {
    return analyze_file(path, path.filename().string(), kSha, limit);
}

struct Expected {
    const char* type;
    const char* status;
    const char* code;
};

// The label identifies the failing case, because most tests loop over several inputs.
void expect_result(const FileAnalysis& a, const Expected& e, const std::string& label) {
    EXPECT_EQ(a.file_type, e.type) << label;
    EXPECT_EQ(a.status, e.status) << label;
    EXPECT_EQ(a.error_code, e.code) << label;
}

TEST(FileAnalyzer, TypeDecidesWithoutOpeningTheFile) {
    TempDir dir;
    struct Case {
        const char* name;
        Expected expected;
        const char* summary;
    };
    // The name alone decides these outcomes. Extension case is ignored (.SH, .DOCX). A name with
    // no extension is unknown. A missing .docx still reports type docx, with file_not_found.
    const Case cases[] = {
        {"deploy.SH", {"code", "skipped", "code_file"}, "未能分析此文件。"},
        {"drawing.dwg", {"dwg", "metadata_only", ""}, "仅记录 DWG 文件元数据。"},
        {"archive.7z", {"unknown", "skipped", "unsupported_format"}, "未能分析此文件。"},
        {"Makefile", {"unknown", "skipped", "unsupported_format"}, "未能分析此文件。"},
        {"missing.docx", {"docx", "unavailable", "file_not_found"}, "未能分析此文件。"},
        {"Plan.DOCX", {"docx", "unavailable", "file_not_found"}, "未能分析此文件。"},
    };
    for (const Case& c : cases) {
        const FileAnalysis a = analyze(dir / c.name);
        expect_result(a, c.expected, c.name);
        EXPECT_EQ(a.summary, c.summary) << c.name;
        EXPECT_TRUE(a.keywords.empty());
    }
    // A directory named like a text file is not read: it reports type text with file_not_found.
    std::filesystem::create_directory(dir / "folder.txt");
    expect_result(analyze(dir / "folder.txt"), {"text", "unavailable", "file_not_found"}, "directory");
}

TEST(FileAnalyzer, PlainTextSummaryReportsCharactersAndTopics) {
    TempDir dir;
    // password_field and "the" never become keywords. The summary names only the first three of
    // the four keywords.
    const FileAnalysis a = analyze(dir.write("notes.txt", "alpha beta alpha\r\n\n gamma password_field the 项目进度"));
    expect_result(a, {"text", "analyzed", ""}, "notes");
    EXPECT_EQ(a.keywords, (std::vector<std::string>{"alpha", "beta", "gamma", "项目进度"}));
    EXPECT_EQ(a.summary, "已分析 文本 文件，读取 46 个字符，主要内容涉及：alpha、beta、gamma。");
    EXPECT_TRUE(is_analysis_metadata_summary(a.summary));
}

TEST(FileAnalyzer, LimitsBoundWhatIsReadAndWritten) {
    TempDir dir;
    const auto long_file = dir.write("long.md", std::string(5000, 'x'));
    // A 5000-character file under the default limit reports 2000 characters read.
    EXPECT_NE(analyze(long_file).summary.find("读取 2000 个字符"), std::string::npos);
    // A limit of "abc" leaves a one-character summary.
    const FileAnalysis tiny = analyze(long_file, "abc");
    EXPECT_EQ(text::length(tiny.summary), 1u);
    // normalize_char_limit reads numeric text, raises anything below 1 to 1, and drops the
    // fraction, so 7.9 gives 7.
    EXPECT_EQ(normalize_char_limit("12"), 12u);
    EXPECT_EQ(normalize_char_limit(-5), 1u);
    EXPECT_EQ(normalize_char_limit(7.9), 7u);
    // Text made only of white space counts as no content, not as an analyzed empty file.
    expect_result(analyze(dir.write("blank.txt", " \n\t\n")), {"text", "unavailable", "no_content"}, "blank");
}

TEST(FileAnalyzer, KeywordsAreCountedFilteredAndNeverShortened) {
    // The more frequent alpha comes first, and the two filtered words are absent.
    EXPECT_EQ(extract_keywords("alpha beta alpha gamma password_field the"),
              (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // Case is folded before counting, so the three spellings of budget put it first. Resource,
    // tokens and RAWDATA are dropped.
    EXPECT_EQ(extract_keywords("Resource tokens RAWDATA Budget budget BUDGET plan"),
              (std::vector<std::string>{"budget", "plan"}));
    // Two-character ASCII tokens and a single ideograph are too short. Two ideographs and a
    // hyphenated word pass.
    EXPECT_EQ(extract_keywords("a1 b2 ok 中 中文 x-ray"), (std::vector<std::string>{"中文", "x-ray"}));
    std::string words;
    // Ten distinct words, worda to wordj, are cut to eight keywords.
    for (int i = 0; i < 10; ++i) words += "word" + std::string(1, static_cast<char>('a' + i)) + " ";
    EXPECT_EQ(extract_keywords(words).size(), 8u);
    std::string han;
    for (int i = 0; i < 150; ++i) han += "汉";
    // A run of 150 ideographs stays one keyword at full length.
    EXPECT_EQ(text::length(extract_keywords(han).at(0)), 150u);
}

TEST(FileAnalyzer, OfficeOpenXmlReadsOnlyTheTypesMembersLeadingText) {
    TempDir dir;
    // [Content_Types].xml, the image and docProps add no keywords; only the document part does.
    write_zip(dir / "a.docx", {{"[Content_Types].xml", "<Types><T>ignored</T></Types>"},
                               {"word/document.xml",
                                "<w:document xmlns:w='x'><w:body><w:p><w:r><w:t>合同 审核</w:t></w:r>"
                                "<w:r><w:t xml:space='preserve'> 报价单 </w:t></w:r></w:p>tail</w:body></w:document>"},
                               {"word/media/image.png", "PNG"},
                               {"docProps/core.xml", "<c>metadata</c>"}});
    const FileAnalysis docx = analyze(dir / "a.docx");
    expect_result(docx, {"docx", "analyzed", ""}, "docx");
    EXPECT_EQ(docx.keywords, (std::vector<std::string>{"合同", "审核", "报价单"}));
    // 9 matches "合同 审核 报价单" with single spaces and no "tail", so text outside w:t elements is not
    // read.
    EXPECT_NE(docx.summary.find("读取 9 个字符"), std::string::npos);

    write_zip(dir / "b.xlsx", {{"xl/workbook.xml", "<wb>skip</wb>"},
                               {"xl/sharedStrings.xml", "<sst><si><t>Revenue</t></si><si><t>Forecast</t></si></sst>"},
                               {"xl/worksheets/sheet1.xml", "<ws><c><v>0</v></c><c><v>42</v></c></ws>"}});
    const FileAnalysis xlsx = analyze(dir / "b.xlsx");
    EXPECT_EQ(xlsx.keywords, (std::vector<std::string>{"revenue", "forecast"}));
    // 21 is "Revenue Forecast 0 42": shared strings and cell values are read, workbook.xml is
    // skipped, and the digits never become keywords.
    EXPECT_NE(xlsx.summary.find("读取 21 个字符"), std::string::npos);

    // The slide's relationship part under _rels adds nothing.
    write_zip(dir / "c.pptx", {{"ppt/slides/_rels/slide1.xml.rels", "<r>relationship</r>"},
                               {"ppt/slides/slide1.xml", "<p:sld><a:t>Roadmap</a:t></p:sld>"}});
    EXPECT_EQ(analyze(dir / "c.pptx").keywords, std::vector<std::string>{"roadmap"});

    // The limit stops at the characters still wanted.
    const FileAnalysis cut = analyze(dir / "a.docx", 4);
    EXPECT_EQ(cut.status, "analyzed");
    EXPECT_EQ(text::length(cut.summary), 4u);
    // The extractor itself stops after four characters, the space included.
    EXPECT_EQ(extract::office_open_xml(dir / "a.docx", {"word/"}, 4), "合同 审");
}

TEST(FileAnalyzer, DamagedPackagesAreExtractionFailures) {
    TempDir dir;
    // A zip signature followed by junk fails extraction, as does an unclosed element below. An
    // empty document only has no content.
    dir.write("broken.docx", "PK\x03\x04 not really a zip");
    expect_result(analyze(dir / "broken.docx"), {"docx", "unavailable", "extraction_failed"}, "broken zip");
    write_zip(dir / "bad.docx", {{"word/document.xml", "<w:document><w:t>open"}});
    expect_result(analyze(dir / "bad.docx"), {"docx", "unavailable", "extraction_failed"}, "bad xml");
    write_zip(dir / "empty.docx", {{"word/document.xml", "<w:document/>"}});
    expect_result(analyze(dir / "empty.docx"), {"docx", "unavailable", "no_content"}, "empty");
}

TEST(FileAnalyzer, PdfPagesAreReadInOrderAndEncryptionIsProtection) {
    TempDir dir;
    dir.write("report.pdf", make_pdf({"Quarterly budget review", "Second page budget"}));
    const FileAnalysis pdf = analyze(dir / "report.pdf");
    expect_result(pdf, {"pdf", "analyzed", ""}, "pdf");
    // budget appears on both pages, so it leads. quarterly, from the first page, comes next.
    EXPECT_EQ(pdf.keywords.front(), "budget");
    EXPECT_EQ(pdf.keywords.at(1), "quarterly");

    // The second argument of make_pdf produces an encrypted file. It is reported as protected_pdf
    // rather than as a failure.
    dir.write("locked.pdf", make_pdf({"secret plans"}, true));
    expect_result(analyze(dir / "locked.pdf"), {"pdf", "unavailable", "protected_pdf"}, "encrypted");
    // A header with nothing after it is an extraction failure.
    dir.write("junk.pdf", "%PDF-1.4 nothing else");
    expect_result(analyze(dir / "junk.pdf"), {"pdf", "unavailable", "extraction_failed"}, "junk");
}

TEST(FileAnalyzer, PdfLiteralFallbackReadsShownStrings) {
    TempDir dir;
    const auto plain = dir.write("a.pdf", "BT (Hello \\(world\\)) Tj (next)' (skip) TJ (last)\n\"");
    // Strings shown by Tj, ' and " are kept, with escaped parentheses unescaped. The string shown
    // by TJ is not in the result.
    EXPECT_EQ(extract::pdf_literals(plain, 100), "Hello (world) next last");
    const auto locked = dir.write("b.pdf", make_pdf({"x"}, true));
    // The fallback reader also refuses an encrypted file.
    EXPECT_THROW(extract::pdf_literals(locked, 100), extract::ExtractionError);
}

TEST(FileAnalyzer, LegacyOfficeFindsLatin1AndUtf16Runs) {
    TempDir dir;
    // The explicit length 24 keeps the embedded zero bytes: 6 leading bytes, 16 for "Budget plan
    // 2025", and 2 zeros.
    std::string blob("\xD0\xCF\x11\xE0\x01\x02" "Budget plan 2025" "\x00\x00", 24);
    for (char16_t c : std::u16string(u"季度预算表")) {
        blob.push_back(static_cast<char>(c & 0xFF));
        // Each UTF-16 unit is written low byte first, making a little-endian run after the Latin-1
        // one.
        blob.push_back(static_cast<char>(c >> 8));
    }
    blob += std::string("\x00\x01", 2);
    const FileAnalysis a = analyze(dir.write("old.doc", blob));
    expect_result(a, {"doc", "analyzed", ""}, "doc");
    // ASCII read as UTF-16 also yields ideographs; the real runs of both readings are all there.
    for (const char* word : {"budget", "plan", "季度预算表"}) {
        EXPECT_NE(std::find(a.keywords.begin(), a.keywords.end(), word), a.keywords.end()) << word;
    }
}

TEST(FileAnalyzer, DxfKeepsTextGroupCodes) {
    TempDir dir;
    const auto path = dir.write("plan.dxf", "  0\r\nSECTION\r\n  1\r\n一层 平面图\r\n  8\r\nLayer1\r\n  3\r\n 门窗表 \r\n1\r\n");
    // Group codes 1 and 3 give text, with their values trimmed. Codes 0 and 8 give none, and the
    // last code has no value line.
    EXPECT_EQ(extract::dxf(path, 100), "一层 平面图 门窗表");
    expect_result(analyze(path), {"dxf", "analyzed", ""}, "dxf");
}

TEST(FileAnalyzer, RefusedAccessIsPermissionDenied) {
    // Mode 0 does not stop root from reading, so the check is skipped there.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir dir;
    const auto path = dir.write("private.txt", "content here");
    ::chmod(path.c_str(), 0);
    expect_result(analyze(path), {"text", "unavailable", "permission_denied"}, "refused");
}

TEST(Recognition, StatesFollowTheChangeAndTheAnalysis) {
    TempDir dir;
    // A deleted file is never read, so it is only recorded, whatever its type. An unknown type is
    // also only recorded.
    EXPECT_EQ(recognize_changed_file(dir / "x.docx", "x.docx", kSha, "deleted", 2000), record_only_recognition("docx"));
    EXPECT_EQ(recognize_changed_file(dir / "Makefile", "Makefile", kSha, "added", 2000),
              record_only_recognition("unknown"));
    // DWG yields metadata only, which maps to record_only.
    EXPECT_EQ(recognize_changed_file(dir / "d.dwg", "d.dwg", kSha, "added", 2000).state, "record_only");
    // A modified file that no longer exists fails recognition.
    EXPECT_EQ(recognize_changed_file(dir / "gone.txt", "gone.txt", kSha, "modified", 2000),
              failed_recognition("text"));
    const RecognitionResult ok = recognize_changed_file(dir.write("a.md", "roadmap roadmap"), "a.md", kSha, "added", 2000);
    EXPECT_EQ(ok.state, "recognized");
    EXPECT_EQ(ok.label, "已识别内容");
    EXPECT_EQ(ok.keywords, std::vector<std::string>{"roadmap"});
    // The label follows the status, not the type: metadata_only reads as a recorded change,
    // skipped as a failure.
    EXPECT_EQ(recognition_from_analysis({"dwg", "x", {}, "metadata_only", ""}).label, "仅记录变更");
    EXPECT_EQ(recognition_from_analysis({"pdf", "x", {}, "skipped", "code_file"}).label, "识别失败");
}

TEST(Recognition, LegacyEnglishSummariesAreShownInChinese) {
    // Summaries in the older English layout are rebuilt in Chinese. The type is shown by name
    // (docx as Word), case and outer spaces are ignored, and NONE becomes the no-keywords phrase.
    EXPECT_EQ(user_facing_summary("pdf", "PDF analysis: 120 characters reviewed; topics: alpha, beta."),
              "已分析 PDF 文件，读取 120 个字符，主要内容涉及：alpha、beta。");
    EXPECT_EQ(user_facing_summary("docx", " docx ANALYSIS: 5 characters reviewed; topics: NONE. "),
              "已分析 Word 文件，读取 5 个字符，主要内容涉及：未提取到关键词。");
    // Text that is not in the old layout passes unchanged.
    EXPECT_EQ(user_facing_summary("pdf", "客户回访记录"), "客户回访记录");
    EXPECT_TRUE(is_analysis_metadata_summary("PDF analysis: 1 characters reviewed; topics: a."));
    // Both layouts count as metadata summaries, even with a leading space. Free text does not.
    EXPECT_TRUE(is_analysis_metadata_summary(" 已分析 Excel 文件，读取 30 个字符，主要内容涉及：预算。"));
    EXPECT_FALSE(is_analysis_metadata_summary("完成客户回访表"));
}

}  // namespace
}  // namespace tallwick
