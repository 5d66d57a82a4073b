/*
 * Tests for resolving outcome date ranges and for building the outcomes dashboard from a JSON
 * object that maps dates to report markdown. The range test fixes how "last7" and "week" turn an
 * end date into an inclusive seven-day span. The dashboard tests feed reports with project
 * headings, bullet outcomes and follow-up sections, then check day counts, project shares,
 * summaries and the exact validation messages.
 */
#include "library/outcomes_dashboard.h"

#include "base/errors.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

// Wraps a body in a top heading and the 今日成果 outcome section, so each case only has to write its
// project headings and bullets.
std::string report(const std::string& body) { return "# r\n## 今日成果\n" + body; }

TEST(OutcomeRange, Last7AndWeek) {
    const Date today = *parse_date("2024-05-09");
    // "last7" counts back from the end date: 2024-05-07 gives 05-01 through 05-07, seven days
    // inclusive.
    EXPECT_EQ(resolve_outcome_range("last7", "2024-05-07", today),
              std::make_pair(*parse_date("2024-05-01"), *parse_date("2024-05-07")));
    // "week" maps 2024-05-12, a Sunday, to its Monday 05-06, so the span runs Monday to Sunday.
    EXPECT_EQ(resolve_outcome_range("week", "2024-05-12", today),
              std::make_pair(*parse_date("2024-05-06"), *parse_date("2024-05-12")));
    // An empty end date falls back to the passed-in today.
    EXPECT_EQ(resolve_outcome_range("last7", "", today).second, today);
    // Only "last7" and "week" are accepted kinds, and a non-date end value is a ValueError as
    // well.
    EXPECT_THROW(resolve_outcome_range("month", "", today), ValueError);
    EXPECT_THROW(resolve_outcome_range("week", "soon", today), ValueError);
}

TEST(OutcomesDashboard, CountsDaysProjectsAndShares) {
    Json reports = Json::object();
    // 05-01 holds 9 outcomes: 5 under P and 4 under Q.
    reports["2024-05-01"] = report("### P\n- p1\n- p2\n- p3\n- p4\n- p5\n### Q\n- q1\n- q2\n- q3\n- q4\n");
    // 05-03 adds 7 more (R 3, S 2, b 1, a 1), so there are 16 outcomes over 6 projects. Its risk
    // and plan sections hold the same text, yet follow_up_count is 2, so the two sections are
    // counted separately.
    reports["2024-05-03"] = report("### R\n- r1\n- r2\n- r3\n### S\n- s1\n- s2\n### b\n- b1\n### a\n- a1\n"
                                   "## 关键进展\n- 推进\n## 问题与风险\n- 风险\n## 明日计划\n- 风险\n");
    // 06-01 lies outside the requested range and is ignored.
    reports["2024-06-01"] = report("- outside the range\n");
    // A non-string value is not read as a report: 05-02 still shows zero outcomes and is counted
    // as missing.
    reports["2024-05-02"] = 7;
    const Json d = build_outcomes_dashboard("last7", "2024-05-01", "2024-05-07", reports);
    EXPECT_EQ(d["range"]["report_count"], 2);
    // 7 days in range minus the 2 usable reports leaves 5 missing dates.
    EXPECT_EQ(d["range"]["missing_dates"].size(), 5u);
    EXPECT_EQ(d["daily_outcomes"].size(), 7u);
    EXPECT_EQ(d["daily_outcomes"][1], (Json{{"date", "2024-05-02"}, {"weekday", "周四"}, {"outcome_count", 0}}));
    EXPECT_EQ(d["metrics"]["outcome_count"], 16);
    EXPECT_EQ(d["key_outcomes"].size(), 16u);
    EXPECT_EQ(d["metrics"]["active_project_count"], 6);
    EXPECT_EQ(d["metrics"]["active_day_count"], 2);
    EXPECT_EQ(d["metrics"]["follow_up_count"], 2);
    // Shares are percentages of the 16 outcomes, e.g. P is 5/16 = 31.25. Only five named rows are
    // kept; a and b tie at 1, a sorts first, and b is folded into the 其他项目 row.
    const Json expected_rows = Json::parse(R"([{"name": "P", "outcome_count": 5, "share": 31.25},
        {"name": "Q", "outcome_count": 4, "share": 25.0}, {"name": "R", "outcome_count": 3, "share": 18.75},
        {"name": "S", "outcome_count": 2, "share": 12.5}, {"name": "a", "outcome_count": 1, "share": 6.25},
        {"name": "其他项目", "outcome_count": 1, "share": 6.25}])");
    EXPECT_EQ(d["projects"], expected_rows);
    // Outcomes are listed newest date first, so 05-03's first bullet leads.
    EXPECT_EQ(d["outcomes"][0]["date"], "2024-05-03");
    EXPECT_EQ(d["outcomes"][0]["title"], "r1");
    // The summary names the top three projects and the first key-progress item.
    EXPECT_EQ(d["summary"], "本周期记录 16 项成果，主要涉及 P、Q、R；关键进展：推进。");
}

TEST(OutcomesDashboard, SummariesAndEmptyRanges) {
    Json reports = Json::object();
    reports["2024-05-01"] = report("本日总结。\n- 一项\n");
    reports["2024-05-02"] = report("本日总结。\n- 一项\n");
    // Both reports open with the same summary sentence, and the dashboard summary uses it once.
    const Json week = build_outcomes_dashboard("week", "2024-04-29", "2024-05-05", reports);
    EXPECT_EQ(week["summary"], "本日总结。");
    // The same outcome on two dates is listed twice, and once among the key outcomes.
    EXPECT_EQ(week["outcomes"].size(), 2u);
    EXPECT_EQ(week["key_outcomes"], Json::array({"一项"}));

    Json progress_only = Json::object();
    progress_only["2024-05-01"] = "## 关键进展\n- 只有进展\n";
    // This report has no outcome section, so there are no outcomes, no projects and only the fixed
    // not-enough-content summary.
    const Json empty = build_outcomes_dashboard("last7", "2024-05-01", "2024-05-01", progress_only);
    EXPECT_EQ(empty["summary"], "当前时间范围内的日报内容不足，完成更多日报后可查看成果总结。");
    EXPECT_TRUE(empty["projects"].empty());

    // 2024 is a leap year, so 2024-01-01 to 2025-01-01 is 366 + 1 = 367 days inclusive, exactly at
    // the limit. One more day fails below.
    EXPECT_NO_THROW(build_outcomes_dashboard("last7", "2024-01-01", "2025-01-01", Json::object()));
    // Returns the message of a thrown ValueError, or an empty string when nothing is thrown.
    auto error = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const ValueError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(error([] { build_outcomes_dashboard("last7", "2024-01-01", "2025-01-02", Json::object()); }),
              "date range must not exceed 367 days");
    EXPECT_EQ(error([] { build_outcomes_dashboard("last7", "2024-01-02", "2024-01-01", Json::object()); }),
              "date_from must not be after date_to");
    EXPECT_EQ(error([] { build_outcomes_dashboard("day", "2024-01-01", "2024-01-01", Json::object()); }),
              "kind must be last7 or week");
    EXPECT_EQ(error([] { build_outcomes_dashboard("week", "x", "2024-01-01", Json::object()); }),
              "date range values must be dates");
    EXPECT_EQ(error([] { build_outcomes_dashboard("week", "2024-01-01", "2024-01-01", Json::array()); }),
              "reports must be a mapping");
}

}  // namespace
}  // namespace tallwick
