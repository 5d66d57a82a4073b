/*
 * Tests the brief export chain. build_brief_document turns a draft JSON into a document ready for
 * rendering, render_docx and render_pdf write that document to disk, and BriefExporter picks the
 * folder and file name and writes the file. The DOCX and PDF outputs are checked with command-line
 * tools run through run: unzip, xmllint, pdffonts, pdfinfo and pdftotext, so all of them must be
 * on the PATH. sample_draft gives one draft whose rows include blank texts, a non-object row,
 * control characters and markup in the title, which the builder and renderers must drop or escape.
 */
#include "base/errors.h"
#include "base/fs.h"
#include "base/text.h"
#include "brief/brief_document.h"
#include "brief/brief_exporter.h"
#include "brief/docx_renderer.h"
#include "brief/pdf_renderer.h"
#include "support/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tallwick {
namespace {

using testing::error_of;
using testing::TempDir;

// Standard output of a shell command, which must succeed.
std::string run(const std::string& command) {
    // The pipe is read to end of file before pclose, which waits for the command; any non-zero
    // status throws and includes the captured output.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
    return out;
}

// Single quotes keep spaces and other shell characters in temporary paths literal.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Builds one item in the {item_id, text} shape that the draft's list sections use.
Json item(const std::string& id, const std::string& text) { return {{"item_id", id}, {"text", text}}; }

Json sample_draft() {
    // Only k1 and k3 in key_outcomes are usable; the project "Empty" has only blank items, and
    // decisions is empty, so neither gets a section.
    return {{"draft_id", std::string(32, 'a')},
            {"revision", 2},
            {"kind", "week"},
            {"template", "full"},
            {"date_from", "2025-03-03"},
            {"date_to", "2025-03-09"},
            {"title", "Tallwick 周工作汇报 <&\">"},
            {"summary", "本周完成评审。"},
            {"key_outcomes", Json::array({item("k1", "完成接口评审"), item("k2", "  "), "bad row", item("k3", "整理\n需求")})},
            {"project_outcomes", Json::array({{{"project", "Alpha"}, {"items", Json::array({item("p1", "接口")})}},
                                              {{"project", "Empty"}, {"items", Json::array({item("p2", " ")})}}})},
            {"progress", Json::array({item("g1", "进展")})},
            {"decisions", Json::array()},
            {"risks", Json::array({item("r1", "依赖延期")})},
            {"next_steps", Json::array({item("n1", "联调\u0001\u0007")})},
            {"daily_details", Json::array({{{"date", "2025-03-04"}, {"items", Json::array({item("d1", "接口")})}}})},
            {"coverage", {{"report_count", 5}, {"missing_dates", Json::array()}}}};
}

std::vector<std::string> section_kinds(const Json& document) {
    std::vector<std::string> kinds;
    // Collects section kinds in document order, so tests can compare both which sections appear
    // and their order.
    for (const Json& section : document["sections"]) kinds.push_back(section["kind"]);
    return kinds;
}

TEST(BriefDocument, ShowsTheTemplatesSectionsMetricsAndWarnings) {
    Json draft = sample_draft();
    const Json full = build_brief_document(draft);
    // The subtitle is made from date_from and date_to, written out in long form and joined by an
    // em dash.
    EXPECT_EQ(full["subtitle"], "2025年3月3日 \u2014 2025年3月9日");
    EXPECT_EQ(section_kinds(full), (std::vector<std::string>{"summary", "key_outcomes", "project_outcomes", "progress",
                                                              "risks", "next_steps", "daily_details"}));
    EXPECT_EQ(full["sections"][1]["blocks"][0],
              Json::parse(R"({"kind":"ordered_list","items":["完成接口评审","整理\n需求"]})"));
    EXPECT_EQ(full["sections"][2]["blocks"][0]["groups"].size(), 1u);  // the blank project is left out
    // Worked numbers: 2 is the count of usable key outcomes, 1 is the single project left after
    // the blank one is removed, and 5 comes from coverage.report_count.
    EXPECT_EQ(full["metrics"], Json::parse(R"([{"label":"成果","value":"2"},{"label":"活跃项目","value":"1"},
                                              {"label":"工作记录","value":"5"}])"));
    EXPECT_EQ(full["footer"], "Tallwick 工作成果");
    EXPECT_EQ(full["estimated_pages"], 1);
    EXPECT_EQ(full["warnings"], Json::array());

    draft["template"] = "compact";
    EXPECT_EQ(section_kinds(build_brief_document(draft)),
              (std::vector<std::string>{"summary", "key_outcomes", "risks", "next_steps"}));

    // A report count that is a boolean, a string or negative is shown as "0" instead of being
    // passed through.
    for (const Json& count : {Json(true), Json("5"), Json(-3)}) {
        draft["coverage"]["report_count"] = count;
        EXPECT_EQ(build_brief_document(draft)["metrics"][2]["value"], "0") << count;
    }

    Json empty = {{"template", "full"}, {"date_from", "2025-03-04"}, {"date_to", "2025-03-04"},
                  {"build_warnings", Json::array({"「每日明细」内容较多，只保留了前 500 项"})}};
    const Json bare = build_brief_document(empty);
    EXPECT_EQ(bare["sections"], Json::array());
    EXPECT_EQ(bare["subtitle"], "2025年3月4日 \u2014 2025年3月4日");
    EXPECT_EQ(bare["estimated_pages"], 1);
    EXPECT_EQ(bare["warnings"], Json::array({"至少补充一项关键成果", "「每日明细」内容较多，只保留了前 500 项"}));

    // A 500,000-character summary shows that the page estimate is capped at 99.
    empty["summary"] = std::string(500000, 'x');
    EXPECT_EQ(build_brief_document(empty)["estimated_pages"], 99);
    // An unknown template, a non-string date and an impossible calendar date each give their own
    // error.
    EXPECT_EQ(error_of([] { build_brief_document({{"template", "long"}}); }), "汇报草稿无效");
    EXPECT_EQ(error_of([] { build_brief_document({{"template", "full"}, {"date_from", 1}, {"date_to", "x"}}); }), "汇报日期无效");
    EXPECT_THROW(build_brief_document({{"template", "full"}, {"date_from", "2025-02-30"}, {"date_to", "2025-03-01"}}), ValueError);
}

TEST(BriefDocx, IsWellFormedWithNumberedListsPageFieldAndA4) {
    TempDir dir;
    // The nested folder does not exist yet; render_docx creates it and returns the path it wrote.
    const auto path = render_docx(build_brief_document(sample_draft()), dir / "nested" / "brief.docx");
    run("cd " + quoted(dir.path()) + " && unzip -q " + quoted(path) + " -d parts");
    // Every part in the unzipped package must be well-formed XML.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "parts")) {
        if (entry.is_regular_file()) {
            EXPECT_NO_THROW(run("xmllint --noout " + quoted(entry.path()))) << entry.path();
        }
    }
    const std::string document = fs::read_file(dir / "parts/word/document.xml");
    // Section titles in the template's order.
    std::size_t at = 0;
    for (const char* title : {"总体摘要", "关键成果", "分项目成果", "关键进展", "风险与阻塞", "下一步", "每日明细"}) {
        const std::size_t found = document.find(title, at);
        ASSERT_NE(found, std::string::npos) << title;
        at = found;
    }
    // A4 size in twentieths of a point.
    EXPECT_NE(document.find("<w:pgSz w:w=\"11906\" w:h=\"16838\"/>"), std::string::npos);
    EXPECT_NE(document.find("<w:pStyle w:val=\"ListNumber\"/>"), std::string::npos);
    EXPECT_NE(document.find("Tallwick 周工作汇报 &lt;&amp;&quot;&gt;"), std::string::npos);
    // The newline in the item ends the text run, and a break run follows right after it.
    EXPECT_NE(document.find("整理</w:t></w:r><w:r>"), std::string::npos);  // the line break is a <w:br/>
    // The control characters from next_steps must not reach the XML.
    EXPECT_EQ(document.find('\x01'), std::string::npos);
    EXPECT_NE(fs::read_file(dir / "parts/word/numbering.xml").find("w:numFmt w:val=\"decimal\""), std::string::npos);
    const std::string footer = fs::read_file(dir / "parts/word/footer1.xml");
    // The footer's page number is a PAGE field, so each page shows its own number.
    EXPECT_NE(footer.find("<w:instrText xml:space=\"preserve\"> PAGE </w:instrText>"), std::string::npos);
    EXPECT_NE(footer.find("Tallwick 工作成果  \u00B7  "), std::string::npos);
    EXPECT_NE(fs::read_file(dir / "parts/docProps/core.xml").find("<dc:creator>Tallwick</dc:creator>"), std::string::npos);
}

TEST(BriefDocx, RunsDropControlCharactersAndKeepTabsAndBreaks) {
    // Each tab and line break gets a run of its own with the same properties P; CRLF gives one
    // break, U+0002 is dropped, and < is escaped.
    EXPECT_EQ(docx_runs("a\tb\r\nc\u0002<", "P"),
              "<w:r><w:rPr>P</w:rPr><w:t xml:space=\"preserve\">a</w:t></w:r><w:r><w:rPr>P</w:rPr><w:tab/></w:r>"
              "<w:r><w:rPr>P</w:rPr><w:t xml:space=\"preserve\">b</w:t></w:r><w:r><w:rPr>P</w:rPr><w:br/></w:r>"
              "<w:r><w:rPr>P</w:rPr><w:t xml:space=\"preserve\">c&lt;</w:t></w:r>");
}

TEST(BriefPdf, EmbedsOneChineseFontAndPrintsTitleFooterAndLongTextLiterally) {
    TempDir dir;
    Json draft = sample_draft();
    std::string long_summary;
    // The loop builds at least 12,000 bytes, and cut then keeps 4,000 code points; with 120 key
    // outcomes added, the PDF runs over several pages.
    for (int i = 0; long_summary.size() < 12000; ++i) long_summary += "第" + std::to_string(i) + "段工作摘要，";
    draft["summary"] = text::cut(long_summary, 4000);
    Json many = Json::array();
    for (int i = 0; i < 120; ++i) many.push_back(item("k" + std::to_string(i), "成果条目 " + std::to_string(i)));
    draft["key_outcomes"] = many;
    const auto path = render_pdf(build_brief_document(draft), dir / "brief.pdf");

    const std::string fonts = run("pdffonts " + quoted(path));
    const auto lines = text::split_lines(fonts);
    // pdffonts prints two header lines and then one line per font, so three lines means exactly
    // one font.
    ASSERT_EQ(lines.size(), 3u) << fonts;  // two header lines and exactly one font
    EXPECT_NE(lines[2].find("CID"), std::string::npos) << fonts;
    EXPECT_NE(lines[2].find("yes yes yes"), std::string::npos) << fonts;  // embedded, subset, Unicode map

    const std::string info = run("pdfinfo " + quoted(path));
    EXPECT_NE(info.find("Author:          Tallwick"), std::string::npos);
    // A4 in PDF points.
    EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos);
    const int pages = std::stoi(info.substr(info.find("Pages:") + 6));
    EXPECT_GE(pages, 3);

    const std::string all = run("pdftotext -layout " + quoted(path) + " -");
    EXPECT_NE(all.find("Tallwick 周工作汇报 <&\">"), std::string::npos);
    // Checks that the numbered list goes on far past the first page.
    EXPECT_NE(all.find("119."), std::string::npos);
    for (int page = 1; page <= pages; ++page) {
        const std::string one = run("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + quoted(path) + " -");
        EXPECT_NE(one.find("Tallwick 工作成果"), std::string::npos) << page;
        // Each page must carry the footer text and its own page number.
        EXPECT_NE(one.find(std::to_string(page)), std::string::npos) << page;
    }
    // The whole summary is there, across pages.
    std::string flat;
    // Newlines, spaces and form feeds are removed, so text wrapped across lines and pages can be
    // searched as one string.
    for (const char c : run("pdftotext " + quoted(path) + " -")) {
        if (c != '\n' && c != ' ' && c != '\f') flat += c;
    }
    EXPECT_NE(flat.find("第0段工作摘要"), std::string::npos);
    const std::u32string summary = text::decode(draft["summary"].get<std::string>());
    // Finding the summary's last ten code points shows the text was printed all the way to its
    // end.
    EXPECT_NE(flat.find(text::encode(summary.substr(summary.size() - 10))), std::string::npos);
}

TEST(BriefPdf, RefusesWhenNoChineseFontIsAvailableAndLeavesNoFile) {
    TempDir dir;
    // A fontconfig file with no font directories, and a cache inside the temp folder, leaves
    // fontconfig with no fonts to find.
    dir.write("empty-fonts.conf", "<?xml version=\"1.0\"?><fontconfig><cachedir>" + (dir / "cache").string() + "</cachedir></fontconfig>");
    // The variable is saved and restored, and error_of catches every failure, so the restore
    // always runs before any expectation is checked.
    const char* previous = std::getenv("FONTCONFIG_FILE");
    const std::string saved = previous ? previous : "";
    ::setenv("FONTCONFIG_FILE", (dir / "empty-fonts.conf").c_str(), 1);
    BriefExporter exporter(dir / "data");
    // The out folder does not exist yet, so the first failure comes from the folder check, not the
    // font lookup.
    const std::string error = error_of([&] { exporter.export_brief(sample_draft(), "pdf", dir.path() / "out"); });
    std::filesystem::create_directory(dir / "out");
    const std::string again = error_of([&] { exporter.export_brief(sample_draft(), "pdf", dir.path() / "out"); });
    // A font that has no Chinese is refused as well.
    const std::string latin = error_of([&] {
        // pdf_bytes takes a callback that locates the font; a Latin-only font is refused just like
        // having no font at all.
        pdf_bytes(build_brief_document(sample_draft()), [] { return std::filesystem::path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"); });
    });
    previous ? ::setenv("FONTCONFIG_FILE", saved.c_str(), 1) : ::unsetenv("FONTCONFIG_FILE");
    EXPECT_EQ(error, "导出目录不可用");
    EXPECT_EQ(again, "pdf_font_unavailable");
    // A failed PDF export leaves no partial file behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
    EXPECT_EQ(latin, "pdf_font_unavailable");
}

TEST(BriefExporter, NamesFilesFromTheTitleAndNeverOverwrites) {
    struct Case {
        std::string title;
        std::string stem;
    };
    for (const Case& c : std::vector<Case>{{"Tallwick 周工作汇报", "Tallwick_周工作汇报"},
                                           {" ../a:b\\c ", "a_b_c"},
                                           {"!!! ???", "Tallwick工作汇报"},
                                           {std::string(100, 'x'), std::string(80, 'x')}}) {
        // Path separators, colons, backslashes and leading dots and spaces are cleaned away; a
        // title made only of punctuation falls back to a default stem; long titles are cut to 80
        // characters.
        EXPECT_EQ(export_file_stem(c.title), c.stem) << c.title;
    }
    // Eighty three-byte characters would not leave room for "(9999).docx" in 255 bytes.
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "汇";
    const std::string stem = export_file_stem(wide);
    // The limit is counted in bytes, so the stem plus the longest numbered suffix must fit in 255.
    EXPECT_LE(stem.size() + std::string("(9999).docx").size(), 255u);
    // The cut must not split a multi-byte character.
    EXPECT_TRUE(text::is_valid_utf8(stem));

    TempDir dir;
    BriefExporter exporter(dir / "data");
    // The constructor creates the default exports folder under the data root.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data/briefs/exports"));
    Json draft = sample_draft();
    draft["title"] = "Tallwick 周工作汇报";
    const auto first = exporter.export_brief(draft, "pdf", dir.path());
    const auto second = exporter.export_brief(draft, "pdf", dir.path());
    EXPECT_EQ(first.filename(), "Tallwick_周工作汇报.pdf");
    // A second export with the same title gets a (2) suffix instead of overwriting the first file.
    EXPECT_EQ(second.filename(), "Tallwick_周工作汇报(2).pdf");
    EXPECT_EQ(fs::read_file(first).substr(0, 5), "%PDF-");
    // With no folder given, the file goes to the default exports folder; the test compares against
    // the canonical path because that is the form the exporter returns.
    EXPECT_EQ(exporter.export_brief(draft, "docx").parent_path(), std::filesystem::canonical(dir / "data/briefs/exports"));

    EXPECT_EQ(error_of([&] { exporter.export_brief(draft, "txt", dir.path()); }), "不支持的导出格式");
    dir.write("file", "x");
    // A regular file and a missing path are both refused with the same message as an unusable
    // folder.
    EXPECT_EQ(error_of([&] { exporter.export_brief(draft, "docx", dir / "file"); }), "导出目录不可用");
    EXPECT_EQ(error_of([&] { exporter.export_brief(draft, "docx", dir / "missing"); }), "导出目录不可用");
    draft["key_outcomes"] = Json::array({item("k", " ")});
    std::filesystem::create_directory(dir / "blank");
    // The draft check runs before anything is written, so the target folder stays empty.
    EXPECT_EQ(error_of([&] { exporter.export_brief(draft, "docx", dir / "blank"); }), "至少补充一项关键成果");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "blank"));
}

}  // namespace
}  // namespace tallwick
