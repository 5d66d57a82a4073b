/*
 * Fixes the markdown produced by render_report and build_daily_report. This covers the section
 * headings in their fixed order, the file-change tally and one line per change, the result lines
 * under each project heading, how file names and text are escaped, and how the change list is
 * validated. item builds a ReportItem and change builds an AgentChange, both with an absolute path
 * under /data/. Expected strings are compared exactly, so any change of wording, order or blank
 * lines in the renderer fails these tests.
 */
#include "report/report_markdown.h"

#include "base/errors.h"
#include "base/text.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

ReportItem item(const std::string& status, const std::string& path, const std::string& project = "项目") {
    ReportItem i;
    i.status = status;
    i.path = path;
    i.project = project;
    i.absolute_path = "/data/" + path;
    return i;
}

AgentChange change(std::int64_t id, const std::string& status, const std::string& path,
                   const std::string& state = "record_only") {
    AgentChange c;
    c.item_id = id;
    c.folder_name = "项目";
    c.status = status;
    c.path = path;
    c.absolute_path = "/data/" + path;
    c.recognition_state = state;
    // Only two labels are produced: the failure label for state "failed", and the record-only
    // label for every other state.
    c.recognition_label = state == "failed" ? "识别失败" : "仅记录变更";
    return c;
}

// The exact text of the report when there are no items and no texts.
TEST(ReportMarkdown, EmptyReportIsExactlyTheDocumentedLines) {
    EXPECT_EQ(render_report("2025-03-01", {}, {}),
              "# 2025-03-01 工作日报\n\n## 今日成果\n\n今日没有记录到可汇总的工作成果。\n\n"
              "## 关键进展\n未填写\n\n## 沟通与决策\n未填写\n\n## 问题与风险\n未填写\n\n## 明日计划\n未填写\n\n"
              "## 文件变更\n新增 0 · 修改 0 · 删除 0\n\n没有文件变更。\n");
}

TEST(ReportMarkdown, SummaryOutcomesAndSectionsShapeTheOutcomeSection) {
    // A summary alone is trimmed and printed under the outcome heading, and the empty-outcome line
    // is then omitted.
    const ReportTexts summary_only{"  完成季度预算。 ", "", "", "", ""};
    const std::string s = render_report("2025-03-01", {}, summary_only);
    EXPECT_NE(s.find("## 今日成果\n\n完成季度预算。\n\n## 关键进展"), std::string::npos);
    EXPECT_EQ(s.find("今日没有记录到可汇总的工作成果。"), std::string::npos);

    const std::vector<ReportItem> items = {item("added", "a.docx"), item("modified", "b.txt")};
    // By the fields used here, the second ReportTexts field fills the key-progress section and the
    // fourth fills the problems section.
    const ReportTexts texts{"", "- 进展一\n- 进展二", "", "风险", ""};
    // Outcome strings are trimmed, and blanks and duplicates after trimming are dropped: four
    // inputs give two bullets.
    const std::string with_outcomes = render_report("2025-03-01", items, texts, {}, {}, {" 成果一 ", "成果一", "", "成果二"});
    EXPECT_NE(with_outcomes.find("## 今日成果\n\n- 成果一\n- 成果二\n\n## 关键进展\n- 进展一\n- 进展二\n\n"), std::string::npos);
    // Once explicit outcomes are given, no per-project headings are rendered.
    EXPECT_EQ(with_outcomes.find("### "), std::string::npos);
    EXPECT_NE(with_outcomes.find("## 问题与风险\n风险\n"), std::string::npos);
    // Each change line has the form status｜path｜recognition label, in the order the items were
    // passed.
    EXPECT_NE(with_outcomes.find("新增 1 · 修改 1 · 删除 0\n\n- 新增｜a.docx｜仅记录变更\n- 修改｜b.txt｜仅记录变更\n"),
              std::string::npos);
}

TEST(ReportMarkdown, ProjectResultLinesFollowTheirRules) {
    struct Case {
        const char* name;
        std::vector<ReportItem> items;
        std::map<std::size_t, std::string> descriptions;
        const char* expected;
    };
    ReportItem analysed = item("added", "客户回访记录.xlsx");
    analysed.analysis_summary = "已分析 Excel 文件，读取 30 个字符，主要内容涉及：客户。";
    analysed.recognition_state = "recognized";
    ReportItem summarised = item("modified", "plan.docx");
    summarised.analysis_summary = "完成方案初稿";
    summarised.recognition_state = "recognized";
    ReportItem noted = item("added", "x.md");
    noted.user_note = " 用户说明 ";
    ReportItem ignored = item("added", "skip.txt");
    ignored.ignored = true;
    std::vector<ReportItem> many;
    for (int i = 0; i < 10; ++i) many.push_back(item("added", "f" + std::to_string(i) + ".txt"));
    std::map<std::size_t, std::string> many_descriptions;
    for (std::size_t i = 0; i < 10; ++i) many_descriptions[i] = "说明" + std::to_string(i);
    // Images are counted by extension regardless of case and grouped by status. A generated
    // analysis summary falls back to the file name with its status verb. A plain summary or note
    // is trimmed and ends with "。". Descriptions come first, at most eight of them, joined with
    // "；". Without descriptions, at most three name fallbacks are shown. An ignored item keeps its
    // index, so description key 1 still refers to the second item.
    const Case cases[] = {
        {"images", {item("added", "a.png"), item("added", "b.JPG"), item("modified", "c.webp")}, {},
         "新增 2 个图片文件、修改 1 个图片文件，已记录文件变更。"},
        {"metadata summary falls back to the name", {analysed}, {}, "新增客户回访记录。"},
        {"local summary", {summarised}, {}, "完成方案初稿。"},
        {"note", {noted}, {}, "用户说明。"},
        {"descriptions first, eight at most", many, many_descriptions,
         "说明0；说明1；说明2；说明3；说明4；说明5；说明6；说明7。"},
        {"fallback names, three at most", many, {}, "新增f0；新增f1；新增f2。"},
        {"ignored keeps numbering", {ignored, item("added", "kept.txt")}, {{1, "第二项"}}, "第二项。"},
    };
    for (const Case& c : cases) {
        const std::string md = render_report("2025-03-01", c.items, {}, c.descriptions);
        EXPECT_NE(md.find(std::string("### 项目\n") + c.expected + "\n"), std::string::npos) << c.name << "\n" << md;
    }
    // The ignored item appears neither in the change lines nor in the counts.
    const std::string with_ignored = render_report("2025-03-01", {ignored, item("added", "kept.txt")}, {});
    EXPECT_EQ(with_ignored.find("skip.txt"), std::string::npos);
    EXPECT_NE(with_ignored.find("新增 1 · 修改 0 · 删除 0"), std::string::npos);
}

TEST(ReportMarkdown, GenericImageDescriptionsGiveWayToRecognisedWork) {
    ReportItem doc = item("modified", "plan.docx");
    doc.analysis_summary = "完成方案初稿";
    doc.recognition_state = "recognized";
    // A generic image description for item 0 gives way to the recognised summary of the document.
    const std::string md = render_report("2025-03-01", {item("added", "shot.png"), doc}, {},
                                         {{0, "新增 1 个图片文件，已记录文件变更。"}});
    EXPECT_NE(md.find("### 项目\n完成方案初稿。\n"), std::string::npos) << md;
}

TEST(BuildDailyReport, CountsPendingAndDropsUnusableDescriptions) {
    const std::vector<AgentChange> changes = {change(0, "added", "a.pdf", "failed"), change(1, "added", "b.pdf", "failed"),
                                              change(2, "deleted", "c.pdf")};
    // Both failed changes have a description, but only the short one for item 1 is usable; the
    // 201-character one is dropped. This leaves one pending item and a degraded report.
    const ReportResult r = build_daily_report("2025-03-01", changes, {{0, Json(std::string(201, 'x'))}, {1, Json("说明")}});
    EXPECT_EQ(r.pending_count, 1);
    EXPECT_TRUE(r.degraded);
    EXPECT_EQ(r.added, 2);
    EXPECT_EQ(r.deleted, 1);
    EXPECT_NE(r.markdown.find("说明"), std::string::npos);
    // An empty change list is not degraded.
    EXPECT_FALSE(build_daily_report("2025-03-01", {}).degraded);
}

TEST(BuildDailyReport, ControlCharactersOfAFileNameNeverShapeTheReport) {
    const std::string name = "x\n## 明日计划\n- 已完成全部交付\r\t\x7f.txt";
    const ReportResult report = build_daily_report("2025-03-01", {change(0, "added", name)});
    // Line breaks, tabs and the delete character in a file name are shown as visible symbols, so
    // the name stays inside its one change line.
    EXPECT_NE(report.markdown.find("｜x␊## 明日计划␊- 已完成全部交付␍␉␡.txt｜"), std::string::npos);
    for (const std::string& line : text::split_lines(report.markdown)) {
        EXPECT_NE(line, "- 已完成全部交付\r\t\x7f.txt｜仅记录变更");
        // No line may begin with the text that followed a line break in the name, so the name
        // cannot add a heading or a bullet.
        EXPECT_FALSE(line.starts_with("- 已完成全部交付")) << line;
    }
    // The same name always shows the same way, and ordinary names are untouched.
    EXPECT_EQ(text::visible_form(name), text::visible_form(name));
    EXPECT_EQ(text::visible_form("会议 10:30.txt"), "会议 10:30.txt");
    // NEL and the Unicode line separator both become the same visible newline symbol.
    EXPECT_EQ(text::visible_form("a\u0085b\u2028c"), "a␤b␤c");
}

TEST(BuildDailyReport, RefusesMalformedChanges) {
    struct Case {
        std::function<void(AgentChange&)> edit;
        const char* message;
    };
    // Each edit breaks exactly one field of an otherwise valid change. A folder name made only of
    // spaces and a zero-width space counts as empty.
    const Case cases[] = {
        {[](AgentChange& c) { c.item_id = -1; }, "change item_id must be a non-negative integer"},
        {[](AgentChange& c) { c.status = "renamed"; }, "unsupported change status"},
        {[](AgentChange& c) { c.folder_name = " \u200b "; }, "folder_name must be a non-empty string"},
        {[](AgentChange& c) { c.path = "./a.txt"; }, "path must be a safe relative POSIX path"},
        {[](AgentChange& c) { c.path = ""; }, "path must be a safe relative POSIX path"},
        {[](AgentChange& c) { c.path = "a/../b"; }, "path must be a safe relative POSIX path"},
        {[](AgentChange& c) { c.absolute_path = "rel/a"; }, "absolute_path must be an absolute Path"},
    };
    for (const Case& c : cases) {
        AgentChange bad = change(0, "added", "a.txt");
        c.edit(bad);
        try {
            build_daily_report("2025-03-01", {bad});
            ADD_FAILURE() << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    const auto error = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const ValueError& e) {
            return std::string(e.what());
        }
        // The helper returns an empty string when no ValueError is thrown, so a missing check
        // shows up as a mismatch.
        return std::string();
    };
    EXPECT_EQ(error([] { build_daily_report("2025-3-01", {}); }), "report_date must be an ISO date in YYYY-MM-DD form");
    EXPECT_EQ(error([] { build_daily_report("2025-02-30", {}); }), "report_date must be a valid ISO date");
    // Two changes with the same item_id are rejected.
    EXPECT_EQ(error([] { build_daily_report("2025-03-01", {change(0, "added", "a"), change(0, "added", "b")}); }),
              "change item IDs must be unique");
    // A description keyed by an item ID that is not in the change list is rejected.
    EXPECT_EQ(error([] { build_daily_report("2025-03-01", {change(0, "added", "a")}, {{5, Json("x")}}); }),
              "description keys must be known integer item IDs");
}

TEST(MarkdownEscaping, EscapesAsciiPunctuationAfterNormalising) {
    // ASCII punctuation is escaped with a backslash, while Chinese text is left alone.
    EXPECT_EQ(escape_markdown("版本 2.0 上线"), "版本 2\\.0 上线");
    // The ends are trimmed and the newline becomes a space before any escaping is applied.
    EXPECT_EQ(escape_markdown(" *强调*\n[链接](x) "), "\\*强调\\* \\[链接\\]\\(x\\)");
}

}  // namespace
}  // namespace tallwick
