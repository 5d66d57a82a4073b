/*
 * Tests for parse_daily_report, which turns report markdown into a JSON facts object (summary,
 * outcomes with project, source id and evidence labels, and lists for progress, decisions, risks,
 * next steps and evidence). They also test render_daily_report_view and normalize_report_for_view,
 * which print facts back in one fixed layout. Inputs range from reports made by render_report and
 * per-folder layouts to hand-edited notes full of local paths, tags and markup, and every case
 * checks that no path survives.
 */
#include "library/report_parser.h"

#include "base/errors.h"
#include "report/report_markdown.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

// Flattens a facts list to its texts, taking "text" from object items and the value itself from
// plain strings.
std::vector<std::string> texts(const Json& facts, const char* key = "outcomes") {
    std::vector<std::string> out;
    for (const Json& o : facts[key]) out.push_back(o.is_object() ? o["text"].get<std::string>() : o.get<std::string>());
    return out;
}

TEST(ReportParser, ReadsOurOwnReportsOfBothLayouts) {
    // One rendered report with a summary text and two outcome claims. Outcomes keep claim order
    // and get the default project 未归类, and source ids are numbered from 1 (outcome-2 is the
    // second).
    const std::string claims = render_report("2025-03-01", {ReportItem{"added", "a.docx", "项目", "", false, "/a"}},
                                             ReportTexts{"完成本周交付。", "", "", "", ""}, {}, {}, {"交付方案", "确认排期"});
    const Json facts = parse_daily_report(claims, "2025-03-01");
    EXPECT_EQ(facts["summary"], "完成本周交付。");
    EXPECT_EQ(texts(facts), (std::vector<std::string>{"交付方案", "确认排期"}));
    EXPECT_EQ(facts["outcomes"][0]["project"], "未归类");
    EXPECT_EQ(facts["outcomes"][1]["source_id"], "2025-03-01-outcome-2");
    for (const char* key : {"progress", "decisions", "risks", "next_steps", "evidence"}) EXPECT_TRUE(facts[key].empty());

    // Per-folder layout: a ### heading names the project, and its paragraph is split at "；" into
    // separate outcomes. The heading-less summary slot stays empty.
    const std::string per_folder = "# 2025-03-02 工作日报\n\n## 今日成果\n\n### 工作\n甲；乙。\n\n## 关键进展\n未填写\n\n"
                                   "## 文件变更\n新增 1 · 修改 0 · 删除 0\n\n- 新增｜a.txt｜已识别内容\n";
    const Json grouped = parse_daily_report(per_folder, "2025-03-02");
    EXPECT_EQ(texts(grouped), (std::vector<std::string>{"甲", "乙。"}));
    EXPECT_EQ(grouped["outcomes"][0]["project"], "工作");
    EXPECT_EQ(grouped["summary"], "");
}

TEST(ReportParser, HandEditedReportsLoseEveryLocalPath) {
    // The first plain line under the outcome-like heading becomes the summary and later plain
    // lines become outcomes. Drive paths, file links, tags, the date marker, checkbox, bold and
    // code markup are stripped. The risk and next-action headings use other wording but are still
    // recognised, and "## 其他" is ignored.
    const std::string report =
        "# 周一\n\n## 今日工作 📝\n总结一句。\n第二句不是总结。\n"
        "- 整理 D:\\资料\\报价单.xlsx 的条款 #客户A 📅 2024-05-01\n"
        "- 见 /home/u/a.txt，已更新\n"
        "  证据：file:///C:/work/%E6%8A%A5%E4%BB%B7.docx\n"
        "文件：[纪要](file:///C:/x/纪要.docx)\n"
        "### 乙组\n"
        "- [ ] **复核** `合同` 2024-05-01 开头日期\n"
        "- 整理 D:\\资料\\报价单.xlsx 的条款\n"
        "## 遇到的问题与风险\n- 风险一；风险二\n- 风险一\n"
        "#今日成果\n"
        "## 下一步行动\n1. 跟进\n## 其他\n- 不计入\n";
    const Json facts = parse_daily_report(report, "2024-05-01");
    EXPECT_EQ(facts["summary"], "总结一句。");
    // The repeated 报价单 outcome appears twice, once without a project and once under 乙组.
    EXPECT_EQ(texts(facts), (std::vector<std::string>{"第二句不是总结。", "整理 报价单.xlsx 的条款", "见 a.txt，已更新",
                                                       "复核 合同 2024-05-01 开头日期", "整理 报价单.xlsx 的条款"}));
    // Both evidence labels attach to the a.txt outcome: a percent-decoded file-link name and a
    // link text. The evidence entry below points back to it as outcome-3.
    EXPECT_EQ(facts["outcomes"][2]["evidence_labels"], Json::array({"报价.docx", "纪要"}));
    EXPECT_EQ(facts["evidence"][0], (Json{{"source_id", "2024-05-01-outcome-3"}, {"label", "报价.docx"}}));
    EXPECT_EQ(facts["outcomes"][3]["project"], "乙组");
    // "#今日成果" without a blank is no heading: a tag, which cleaning removes.
    EXPECT_EQ(texts(facts, "risks"), (std::vector<std::string>{"风险一", "风险二"}));
    // The numbered item is read as a next step, while the risk list split at "；" drops the
    // repeated 风险一.
    EXPECT_EQ(texts(facts, "next_steps"), std::vector<std::string>{"跟进"});
    const std::string dump_text = dump(facts);
    // The serialized facts must hold no drive prefix, file scheme or absolute path fragment.
    for (const char* leak : {"D:\\", "file:", "/home", "C:/"}) EXPECT_EQ(dump_text.find(leak), std::string::npos) << leak;
}

TEST(ReportParser, EvidenceBeforeAnyOutcomeAndListedFileLinesAreDropped) {
    // Evidence before any outcome has nothing to attach to and is dropped, and so is a bullet that
    // is a 文件： line. The repeated 成果 yields a single outcome.
    const Json facts = parse_daily_report(
        "## 今日成果\n证据：开头.docx\n- 成果\n- 文件：[a](b)\n- 成果\n", "2025-03-01");
    EXPECT_EQ(texts(facts), std::vector<std::string>{"成果"});
    EXPECT_TRUE(facts["evidence"].empty());
    EXPECT_TRUE(facts["outcomes"][0]["evidence_labels"].empty());
}

TEST(ReportParser, EscapedPunctuationStaysAndDatesAreChecked) {
    const Json facts = parse_daily_report("## 今日成果\n- 版本 2\\.0 上线\n", "2025-03-01");
    // A backslash-escaped dot is kept as written.
    EXPECT_EQ(texts(facts), std::vector<std::string>{"版本 2\\.0 上线"});
    // The report date must be a zero-padded YYYY-MM-DD, and a view can only be rendered from an
    // object.
    EXPECT_THROW(parse_daily_report("x", "2025-3-1"), ValueError);
    EXPECT_THROW(render_daily_report_view(Json::array()), ValueError);
}

TEST(ReportView, ParsingAViewGivesTheSameFactsAgain) {
    const std::string report =
        "# x\n## 今日成果\n总结。\n### 甲\n- 一；二\n证据：a.docx\n## 关键进展\n- 进展\n## 沟通与决策\n未填写\n";
    const Json facts = parse_daily_report(report, "2025-03-01");
    const std::string view = render_daily_report_view(facts);
    // The view rebuilds the title from the date, prints all five sections with 未填写 for empty ones,
    // splits "一；二" into two bullets and indents evidence under its outcome. Parsing the view again
    // gives identical facts.
    EXPECT_EQ(view,
              "# 2025-03-01 工作日报\n\n## 今日成果\n\n总结。\n\n### 甲\n- 一\n- 二\n  证据：a.docx\n\n"
              "## 关键进展\n\n- 进展\n\n## 沟通与决策\n\n未填写\n\n## 问题与风险\n\n未填写\n\n## 明日计划\n\n未填写\n");
    EXPECT_EQ(parse_daily_report(view, "2025-03-01"), facts);
    // Text without the standard headings is returned unchanged instead of being forced into the
    // view layout.
    EXPECT_EQ(normalize_report_for_view("# 随手记\n没有标准标题\n", "2025-03-01"), "# 随手记\n没有标准标题\n");
    EXPECT_EQ(normalize_report_for_view(report, "2025-03-01"), view);
}

TEST(LocalPathLabels, FileLinksAreDecodedAndEmptyOnesNamed) {
    // File URLs are percent-decoded to the last name, a UNC path with a trailing separator yields
    // its last folder, and a bare drive or an empty link becomes the 本地文件 placeholder.
    EXPECT_EQ(local_path_label("file:///C:/work/%E6%8A%A5%E4%BB%B7.docx", true), "报价.docx");
    EXPECT_EQ(local_path_label("\\\\server\\share\\dir\\", false), "dir");
    EXPECT_EQ(local_path_label("C:\\", false), "本地文件");
    EXPECT_EQ(local_path_label("file://", true), "本地文件");
}

}  // namespace
}  // namespace tallwick
