/*
 * Tests LocalReportWriter, which keeps one markdown file per report date under a root directory,
 * together with clean_report_excerpt and write_report_outputs. Rewriting a date replaces its file
 * and leaves no extra file behind. Listing returns newest first and skips any entry that is not a
 * regular lowercase .md file named by a date. Reads and writes refuse a symbolic link as the
 * target, and writes refuse one anywhere in the root path. Error text is compared through
 * error_of, so the wording of each message is checked too.
 */
#include "report/local_report_writer.h"

#include "base/errors.h"
#include "base/fs.h"
#include "support/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

using tallwick::testing::error_of;

TEST(LocalReportWriter, WritesAtomicallyAndReadsBack) {
    TempDir dir;
    LocalReportWriter writer(dir / "reports" / "nested");
    // No directory exists until the first operation, which creates the whole nested path.
    EXPECT_TRUE(writer.list_reports(10).empty());  // the first operation creates the directory
    EXPECT_TRUE(std::filesystem::is_directory(dir / "reports" / "nested"));
    const auto path = writer.write("2025-03-01", "第一版");
    EXPECT_EQ(path.filename(), "2025-03-01.md");
    writer.write("2025-03-01", "第二版");
    EXPECT_EQ(writer.read("2025-03-01"), "第二版");
    // After two writes of the same date the directory holds one entry, so a write leaves no
    // temporary sibling file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "reports" / "nested"),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_THROW(writer.read("2025-03-02"), NotFoundError);
    // A well-formed date that does not exist on the calendar, and a date with unpadded fields, are
    // rejected with two different messages.
    EXPECT_EQ(error_of([&] { writer.write("2024-02-30", "x"); }), "report_date must be a valid ISO date");
    EXPECT_EQ(error_of([&] { writer.write("2024-5-1", "x"); }), "report_date must be an ISO date in YYYY-MM-DD format");
}

TEST(LocalReportWriter, ListingSkipsEverythingButSafeReports) {
    TempDir dir;
    LocalReportWriter writer(dir / "r");
    writer.write("2025-03-01", "a");
    writer.write("2025-03-03", "c");
    // A name that is not a date, a .txt extension, an uppercase .MD extension, a symlink and a
    // directory with a report-like name are each left out of the listing.
    dir.write("r/notes.md", "x");
    dir.write("r/2024-05-01.txt", "x");
    dir.write("r/2024-05-02.MD", "x");
    dir.write("elsewhere.md", "x");
    std::filesystem::create_symlink(dir / "elsewhere.md", dir / "r" / "2024-05-03.md");
    std::filesystem::create_directory(dir / "r" / "2024-05-04.md");
    const Json list = writer.list_reports(10);
    EXPECT_EQ(list, Json::parse(R"([{"date": "2025-03-03", "path": "2025-03-03.md"},
                                     {"date": "2025-03-01", "path": "2025-03-01.md"}])"));
    // A limit of zero gives an empty list.
    EXPECT_TRUE(writer.list_reports(0).empty());
    // A boolean limit is refused rather than being converted to a number.
    EXPECT_EQ(error_of([&] { writer.list_reports(true); }), "limit must be a non-negative integer");
    // The symlink that listing skipped silently is an error when read or written by its date.
    EXPECT_EQ(error_of([&] { writer.read("2024-05-03"); }), "report target must not be a symbolic link");
    EXPECT_EQ(error_of([&] { writer.write("2024-05-03", "x"); }), "report target must not be a symbolic link");
}

TEST(LocalReportWriter, ReadsManyReportsOnlyFromSafeFiles) {
    TempDir dir;
    LocalReportWriter writer(dir / "reports");
    writer.write("2025-03-01", "一");
    dir.write("reports/2025-03-02.md", "bad \xff UTF-8");
    dir.write("elsewhere.md", "outside");
    std::filesystem::create_symlink(dir / "elsewhere.md", dir / "reports" / "2025-03-03.md");
    std::filesystem::create_directories(dir / "reports" / "2025-03-04.md");
    // read_reports gives one optional per requested date, in the order requested. Only the
    // regular, valid UTF-8 file yields text. Bad UTF-8, a symlink, a directory, a missing file and
    // a name that climbs out of the root all yield nothing.
    const auto reports = writer.read_reports({"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-04", "2025-03-05",
                                              "../elsewhere"});
    ASSERT_EQ(reports.size(), 6u);
    EXPECT_EQ(reports[0], "一");
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_FALSE(reports[i]) << i;
}

TEST(LocalReportWriter, RefusesLinkedOrFileRoots) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    // The final directory is real, but the root path passes through a linked directory, and that
    // is enough to refuse the write.
    EXPECT_EQ(error_of([&] { LocalReportWriter(dir / "link" / "reports").write("2025-03-01", "x"); }),
              "report root must not contain a symbolic link");
    dir.write("file", "x");
    // A root that exists as a regular file fails with IoError instead of a validation error.
    EXPECT_THROW(LocalReportWriter(dir / "file").list_reports(1), IoError);
}

TEST(ReportExcerpt, KeepsOutcomesWithoutPathsTagsOrPlaceholders) {
    const std::string report =
        "# 2025-03-01 工作日报\n\n## 今日成果\n\n- 完成 [方案](file:///C:/x.docx) 评审 #项目A 📅 2025-03-01\n"
        "- [x] 核对 C:\\data\\a.xlsx 数据\n- 文件：docs/a.md\n\n## 关键进展\n未填写\n\n## 沟通与决策\n- **确认** 排期\n\n"
        "## 问题与风险\n- 不应出现\n";
    // Only the outcome section is used. Links keep their text, while paths, tags, date markers,
    // checkbox marks and bold markers are removed. Items are joined with " · ", and later sections
    // never appear.
    EXPECT_EQ(clean_report_excerpt(report), "完成 方案 评审 · 核对 数据 · 确认 排期");
    // With no outcome lines, and placeholder text elsewhere, the excerpt is the fixed fallback
    // sentence.
    EXPECT_EQ(clean_report_excerpt("# t\n\n## 今日成果\n\n## 关键进展\n未填写\n## 问题与风险\n"), "这份日报暂无可展示的成果摘要。");
    const std::string long_excerpt = clean_report_excerpt("## 今日成果\n" + std::string(300, 'a'), 10);
    // A limit of 10 gives nine characters plus the ellipsis, so the limit counts the ellipsis
    // itself.
    EXPECT_EQ(long_excerpt, "aaaaaaaaa…");
    // A limit of 1 is rejected with ValueError.
    EXPECT_THROW(clean_report_excerpt("x", 1), ValueError);
}

TEST(ReportOutputs, LocalFailureIsReportedPerDestination) {
    TempDir dir;
    dir.write("blocked", "a file where the directory should be");
    LocalReportWriter broken(dir / "blocked");
    // The root is a regular file, so the local write fails. This is reported in the result rather
    // than thrown.
    const OutputWriteResult failed = write_report_outputs(&broken, "2025-03-01", "x");
    EXPECT_FALSE(failed.succeeded());
    EXPECT_EQ(failed.local_state, "本地目录写入失败");
    // Obsidian is reported separately as not enabled, so each destination has its own state.
    EXPECT_EQ(failed.obsidian_state, "未启用 Obsidian");
    LocalReportWriter ok(dir / "ok");
    EXPECT_TRUE(write_report_outputs(&ok, "2025-03-01", "x").succeeded());
    // Passing no local writer is an error, because at least one destination is required.
    EXPECT_EQ(error_of([] { write_report_outputs(nullptr, "2025-03-01", "x"); }), "至少启用一个日报保存位置");
}

}  // namespace
}  // namespace tallwick
