/*
 * Tests the brief model. resolve_brief_range maps a period kind and its values to an inclusive
 * date range counted from a fixed today. build_brief_draft turns dashboard JSON into a draft with
 * unique item ids, size caps and build warnings. validate_brief_patch checks an editor's patch
 * rule by rule, in a fixed order. Built drafts are sent back through validate_brief_patch, so the
 * builder's output must always be a valid patch. kToday and kNow fix the clock, so the expected
 * ranges and created_at stay the same on every run.
 */
#include "base/errors.h"
#include "base/text.h"
#include "brief/brief_model.h"
#include "brief/brief_store.h"
#include "support/errors.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using testing::error_of;

const Date kToday{2025, 3, 12};  // a Wednesday
const DateTime kNow = *parse_iso_datetime("2025-03-12T08:00:00+00:00");

// Returns the range as "from..to", or the ValueError message, so success and failure cases can
// share one table of expected strings.
std::string range_of(const std::string& kind, const Json& values) {
    try {
        const auto [first, last] = resolve_brief_range(Json(kind), values, kToday);
        return first.to_string() + ".." + last.to_string();
    } catch (const ValueError& e) {
        return e.what();
    }
}

TEST(BriefRange, ResolvesEachKindAndRefusesBadValues) {
    struct Case {
        std::string kind;
        Json values;
        std::string expected;
    };
    // Weeks run Monday to Sunday, and a week-date input gives the same range. A 2024 month ends on
    // the 29th, a leap day. A custom range may span up to 366 days inclusive: all of 2024 is 366
    // days, while the refused case spans 367.
    const std::vector<Case> cases = {
        {"day", Json::object(), "2025-03-12..2025-03-12"},
        {"day", {{"date", "20250301"}}, "2025-03-01..2025-03-01"},
        {"week", {{"date", "2025-03-09"}}, "2025-03-03..2025-03-09"},  // a Sunday
        {"week", {{"date", "2025-03-10"}}, "2025-03-10..2025-03-16"},  // a Monday
        {"week", {{"date", "2025-W11-1"}}, "2025-03-10..2025-03-16"},
        {"month", {{"month", "2024-02"}}, "2024-02-01..2024-02-29"},
        {"month", Json::object(), "2025-03-01..2025-03-31"},
        {"month", {{"month", "2024-13"}}, "month 必须是有效月份"},
        {"month", {{"month", "2024-2"}}, "month 必须是有效月份"},
        {"custom", {{"date_from", "2024-01-01"}, {"date_to", "2024-12-31"}}, "2024-01-01..2024-12-31"},  // 366 days
        {"custom", {{"date_from", "2023-01-01"}, {"date_to", "2024-01-02"}}, "自定义时间范围最多 366 天"},
        {"custom", {{"date_from", "2025-03-02"}, {"date_to", "2025-03-01"}}, "开始日期不能晚于结束日期"},
        {"custom", {{"date_from", "2025-03-02"}}, "date_to 必须是有效日期"},
        {"day", {{"date", "2025-02-30"}}, "date 必须是有效日期"},
        {"day", {{"date", 20250301}}, "date 必须是有效日期"},
        {"year", Json::object(), "不支持的汇报周期"},
    };
    for (const Case& c : cases) EXPECT_EQ(range_of(c.kind, c.values), c.expected) << c.kind << " " << c.values.dump();
    // Values given as an array instead of an object get the same message as an unknown kind.
    EXPECT_EQ(range_of("day", Json::array()), "不支持的汇报周期");
}

// The project key is left out when it is null, so the builder must file that outcome under its
// default group.
Json outcome(const std::string& title, const std::string& date, const Json& project, const std::string& source_id) {
    Json o = {{"title", title}, {"date", date}, {"source_id", source_id}};
    if (!project.is_null()) o["project"] = project;
    return o;
}

Json dashboard() {
    // The dashboard mixes good rows with edge cases: a blank title, an undated outcome with an
    // unusable source_id, key outcomes naming a missing title and a number, summaries outside the
    // range and a near-repeat with a trailing space, a source_id with a slash, and a next_steps
    // value that is not a list.
    return {
        {"outcomes", Json::array({outcome("完成接口评审", "2025-03-11", "Alpha", "2025-03-11-outcome-1"),
                                  outcome("整理需求", "2025-03-10", nullptr, "2025-03-10-outcome-1"),
                                  Json{{"title", "  "}},
                                  Json{{"title", "无日期成果"}, {"project", "Alpha"}, {"source_id", "!!!"}}})},
        {"key_outcomes", Json::array({"完成接口评审", "不存在的成果", 42})},
        {"report_summaries",
         {{"2025-03-11", "推进评审"}, {"2025-03-10", "推进评审 "}, {"2025-03-01", "范围外"}, {"2025-03-12", "整理"}}},
        {"summary", "dashboard summary"},
        {"progress", Json::array({"进展一", Json{{"text", "进展二"}, {"source_id", "p/2"}}})},
        {"decisions", Json::array()},
        {"risks", Json::array({"  ", "风险"})},
        {"next_steps", "not a list"},
        {"range", {{"report_count", 2}, {"missing_dates", Json::array({"2025-03-12"})}}},
    };
}

// Flattens items to "id=text" strings so that both ids and texts can be compared in one go.
Json ids_and_texts(const Json& items) {
    Json out = Json::array();
    for (const Json& item : items) out.push_back(item["item_id"].get<std::string>() + "=" + item["text"].get<std::string>());
    return out;
}

TEST(BriefDraft, BuildsEverySectionFromTheDashboard) {
    const Json draft = build_brief_draft("week", "full", "2025-03-10", "2025-03-16", dashboard(), kNow);
    EXPECT_TRUE(is_draft_id(draft["draft_id"]));
    EXPECT_EQ(draft["title"], "Tallwick 周工作汇报");
    EXPECT_EQ(draft["summary"], "推进评审 整理");  // ascending dates, case-folded repeats once, range only
    EXPECT_EQ(ids_and_texts(draft["key_outcomes"]),
              Json::array({"key-2025-03-11-outcome-1=完成接口评审", "outcome-2=不存在的成果"}));
    // Alpha's undated outcome has an unusable source_id, so it gets a position-based id; the
    // outcome with no project goes into the default group, listed after Alpha.
    EXPECT_EQ(draft["project_outcomes"],
              Json::parse(R"([{"project":"Alpha","items":[
                  {"item_id":"project-2025-03-11-outcome-1","text":"完成接口评审"},
                  {"item_id":"project-1-2","text":"无日期成果"}]},
                {"project":"未归类","items":[{"item_id":"project-2025-03-10-outcome-1","text":"整理需求"}]}])"));
    // The slash in "p/2" becomes a hyphen; the plain string item is numbered by its position, 1.
    EXPECT_EQ(ids_and_texts(draft["progress"]), Json::array({"progress-1=进展一", "progress-p-2=进展二"}));
    // The blank risk is dropped, but the kept one still has its original position, 2, in its id.
    EXPECT_EQ(ids_and_texts(draft["risks"]), Json::array({"risk-2=风险"}));
    // A next_steps value that is not a list becomes an empty list.
    EXPECT_EQ(draft["next_steps"], Json::array());
    // Days ascending; the outcome without a day is in no day group.
    EXPECT_EQ(draft["daily_details"][0]["date"], "2025-03-10");
    EXPECT_EQ(draft["daily_details"][1]["items"][0]["item_id"], "daily-2025-03-11-outcome-1");
    EXPECT_EQ(draft["daily_details"].size(), 2u);
    EXPECT_EQ(draft["coverage"], Json::parse(R"({"report_count":2,"missing_dates":["2025-03-12"]})"));
    EXPECT_EQ(draft["created_at"], "2025-03-12T08:00:00+00:00");
    EXPECT_EQ(draft["build_warnings"], Json::array());
    // What the builder makes, the editor can save back unchanged.
    Json patch = Json::object();
    for (const char* key : {"revision", "title", "summary", "key_outcomes", "project_outcomes", "progress", "decisions",
                            "risks", "next_steps", "daily_details"}) {
        patch[key] = draft[key];
    }
    EXPECT_NO_THROW(validate_brief_patch(patch));
}

TEST(BriefDraft, RefusesBadArguments) {
    EXPECT_EQ(error_of([] { build_brief_draft("year", "full", "2025-03-10", "2025-03-16", dashboard(), kNow); }),
              "不支持的汇报周期或模板");
    EXPECT_EQ(error_of([] { build_brief_draft("week", "long", "2025-03-10", "2025-03-16", dashboard(), kNow); }),
              "不支持的汇报周期或模板");
    EXPECT_EQ(error_of([] { build_brief_draft("week", "full", "2025-03-17", "2025-03-16", dashboard(), kNow); }),
              "汇报日期范围无效");
    EXPECT_EQ(error_of([] { build_brief_draft("week", "full", "2025-03-10", "2025-03-16", Json::array(), kNow); }),
              "成果数据无效");
}

// Every save of a draft sends all its ids back; a repeat would make each of them fail.
TEST(BriefDraft, MakesRepeatedIdsUnique) {
    const std::string long_id(120, 'x');
    // "a b" and "a/b" both clean to "a-b"; the two long ids are cut to the same prefix; and the
    // key outcome 己, third in the list and unmatched, would get outcome-3, the same as 戊's
    // source_id.
    Json board = {{"outcomes", Json::array({outcome("甲", "2025-03-10", "P", "a b"), outcome("乙", "2025-03-10", "P", "a/b"),
                                            outcome("丙", "2025-03-10", "P", long_id + "1"),
                                            outcome("丁", "2025-03-10", "P", long_id + "2")})},
                  {"key_outcomes", Json::array({"甲", Json{{"text", "戊"}, {"source_id", "outcome-3"}}, "己"})},
                  {"progress", Json::array()}};
    const Json draft = build_brief_draft("week", "full", "2025-03-10", "2025-03-16", board, kNow);
    std::set<std::string> ids;
    std::size_t count = 0;
    for (const char* key : {"key_outcomes", "progress", "decisions", "risks", "next_steps"}) {
        for (const Json& item : draft[key]) ids.insert(item["item_id"].get<std::string>()), ++count;
    }
    for (const char* key : {"project_outcomes", "daily_details"}) {
        for (const Json& group : draft[key]) {
            for (const Json& item : group["items"]) {
                EXPECT_TRUE(is_brief_item_id(item["item_id"])) << item;
                ids.insert(item["item_id"].get<std::string>()), ++count;
            }
        }
    }
    // Equal counts mean no id appeared twice across all sections.
    EXPECT_EQ(ids.size(), count);
    // The second "a-b" id in the same section gets a -2 suffix.
    EXPECT_EQ(draft["project_outcomes"][0]["items"][1]["item_id"], "project-a-b-2");
}

TEST(BriefDraft, CapsWhatAnEditCouldNotSendBackAndSaysSo) {
    Json outcomes = Json::array();
    // 600 outcomes go over the 500-item cap, and a 2,100-character risk goes over the
    // 2,000-character limit.
    for (int i = 0; i < 600; ++i) outcomes.push_back(outcome("成果 " + std::to_string(i), "2025-03-10", "P", "o-" + std::to_string(i)));
    Json board = {{"outcomes", outcomes}, {"risks", Json::array({std::string(2100, 'r')})}};
    const Json draft = build_brief_draft("week", "full", "2025-03-10", "2025-03-16", board, kNow);
    EXPECT_EQ(draft["key_outcomes"].size(), 500u);
    EXPECT_EQ(draft["project_outcomes"][0]["items"].size(), 500u);
    EXPECT_EQ(text::length(draft["risks"][0]["text"].get<std::string>()), 2000u);
    // The warnings follow the order of the checks: key outcomes, project outcomes, text
    // truncation, then daily details.
    EXPECT_EQ(draft["build_warnings"],
              Json::array({"「关键成果」内容较多，只保留了前 500 项", "「分项目成果」内容较多，只保留了前 500 项",
                           "部分条目超过 2000 字，已截断",
                           "「每日明细」内容较多，只保留了前 500 项"}));
    // A capped draft must still pass patch validation, so everything it contains can be saved
    // again.
    Json patch = {{"revision", 0}};
    for (const char* key : {"key_outcomes", "project_outcomes", "risks", "daily_details"}) patch[key] = draft[key];
    EXPECT_NO_THROW(validate_brief_patch(patch));

    // A year of busy days is cut to what one draft file holds.
    Json year = Json::array();
    // 366 days times 40 outcomes gives 14,640 rows with titles of about 62 characters.
    for (int d = 0; d < 366; ++d) {
        const std::string date = Date{2024, 1, 1}.add_days(d).to_string();
        for (int i = 0; i < 40; ++i) {
            year.push_back(outcome(std::string(60, 'w') + std::to_string(i), date, "P" + std::to_string(i % 7),
                                   date + "-outcome-" + std::to_string(i)));
        }
    }
    const Json big = build_brief_draft("custom", "full", "2024-01-01", "2024-12-31", {{"outcomes", year}}, kNow);
    // Even this input is cut to fit in kMaxDraftBytes once encoded, and a capacity warning says
    // so.
    EXPECT_LE(encode_draft(big).size(), kMaxDraftBytes);
    EXPECT_NE(big["build_warnings"].dump().find("超出草稿容量"), std::string::npos);
}

TEST(BriefPatch, ChecksEachRuleInOrder) {
    const Json item = {{"item_id", "a-1"}, {"text", ""}};
    struct Case {
        Json body;
        std::string error;
    };
    // The cases follow the check order: unknown fields (including non-editable ones such as kind
    // and date_from, and a body that is not an object), then a missing or non-integer revision
    // (true and 1.0 are both refused), a negative revision, template, title length, field types,
    // item ids, item shapes, text length, then dates and groups.
    const std::vector<Case> cases = {
        {{{"revision", 1}, {"kind", "day"}}, "包含不支持的字段"},
        {{{"revision", 1}, {"date_from", "2025-01-01"}}, "包含不支持的字段"},
        {Json::array(), "包含不支持的字段"},
        {{{"title", "x"}}, "revision 必须是整数"},
        {{{"revision", true}}, "revision 必须是整数"},
        {{{"revision", 1.0}}, "revision 必须是整数"},
        {{{"revision", -1}}, "revision 必须是非负整数"},
        {{{"revision", 0}, {"template", "long"}}, "模板无效"},
        {{{"revision", 0}, {"title", std::string(201, 't')}}, "title 内容无效"},
        {{{"revision", 0}, {"summary", 5}}, "summary 内容无效"},
        {{{"revision", 0}, {"risks", Json::array({{{"item_id", "a b"}, {"text", ""}}})}}, "risks item_id 无效"},
        {{{"revision", 0}, {"risks", Json::array({{{"item_id", "a"}, {"text", "", }, {"x", 1}}})}}, "risks 内容无效"},
        {{{"revision", 0}, {"progress", Json::array({{{"item_id", "a"}, {"text", std::string(2001, 'x')}}})}}, "progress 内容无效"},
        {{{"revision", 0}, {"daily_details", Json::array({{{"date", 1}, {"items", Json::array()}}})}}, "date 内容无效"},
        {{{"revision", 0}, {"project_outcomes", Json::array({{{"project", "p"}}})}}, "project_outcomes 内容无效"},
        // A repeated id is reported only after every section has passed its own checks.
        {{{"revision", 0}, {"risks", Json::array({item})},
          {"daily_details", Json::array({{{"date", "x"}, {"items", Json::array({item})}}})}},
         "条目 ID 重复"},
        {{{"revision", 0}, {"risks", Json::array({item})}, {"decisions", Json::array({{{"item_id", "?"}, {"text", ""}}})}},
         "decisions item_id 无效"},
    };
    // Each case must fail with exactly its expected message; the dump names the case that failed.
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { validate_brief_patch(c.body); }), c.error) << c.body.dump();

    Json body = {{"revision", 3}, {"title", ""}, {"project_outcomes", Json::array({{{"project", "P"}, {"items", Json::array({item})}}})}};
    // A valid patch comes back equal to its input; an empty title and empty item text are allowed.
    const Json clean = validate_brief_patch(body);
    EXPECT_EQ(clean, body);
    // A patch with only a revision is valid and comes back as it is.
    EXPECT_EQ(validate_brief_patch({{"revision", 0}}), Json({{"revision", 0}}));
}

}  // namespace
}  // namespace tallwick
