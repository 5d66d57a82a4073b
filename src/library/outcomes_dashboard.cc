/*
 * Turns a date range and a map of report dates to Markdown into one dashboard JSON object.
 * resolve_outcome_range picks the range and build_outcomes_dashboard parses each in-range report
 * with parse_daily_report, then tallies its outcomes per day and per project. It also gathers
 * summaries and the four fact lists and composes a summary sentence. reports_in_range supplies the
 * map: it takes the writer's report dates within the bounds and normalises each report for
 * viewing, which is the same form the parser reads.
 */
#include "library/outcomes_dashboard.h"

#include "base/errors.h"
#include "base/text.h"
#include "library/report_parser.h"
#include "report/local_report_writer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tallwick {
namespace {

// Name of the row that gathers every project beyond the first five; the summary sentence also uses
// it to leave that row out of the named projects.
constexpr const char* kOtherProjects = "其他项目";
// Summary text used whenever the range has no outcomes, even if some reports carry a summary.
constexpr const char* kNotEnough = "当前时间范围内的日报内容不足，完成更多日报后可查看成果总结。";
// Indexed by ISO weekday minus one, so Monday (1) maps to the first entry and Sunday (7) to the
// last.
const char* const kWeekdays[] = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};

void check_kind(const std::string& kind) {
    if (kind != "last7" && kind != "week") throw ValueError("kind must be last7 or week");
}


Json to_json(const std::vector<std::string>& list) {
    Json out = Json::array();
    for (const std::string& s : list) out.push_back(s);
    return out;
}

Json to_json(const text::DistinctTexts& list) { return to_json(list.items()); }

// Rounds to two decimals for project shares, e.g. 1 of 3 outcomes gives 33.333… and then 33.33.
double round2(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace

std::pair<Date, Date> resolve_outcome_range(const std::string& kind, const std::string& anchor, const Date& today) {
    Date reference = today;
    if (!anchor.empty()) {
        const auto parsed = parse_iso_date(anchor);
        if (!parsed) throw ValueError("anchor must be a valid ISO date");
        reference = *parsed;
    }
    // Both ends are inclusive, so the range is seven days, e.g. reference day 10 gives days 4 to
    // 10.
    if (kind == "last7") return {reference.add_days(-6), reference};
    if (kind == "week") {
        // Steps back to Monday, taking ISO weekday 1 as Monday: a Wednesday (3) moves back two
        // days and a Monday stays put.
        const Date monday = reference.add_days(1 - reference.iso_weekday());
        return {monday, monday.add_days(6)};
    }
    throw ValueError("kind must be last7 or week");
}

Json build_outcomes_dashboard(const std::string& kind, const std::string& date_from, const std::string& date_to,
                              const Json& reports) {
    check_kind(kind);
    const auto from = parse_date(date_from);
    const auto to = parse_date(date_to);
    if (!from || !to) throw ValueError("date range values must be dates");
    if (*from > *to) throw ValueError("date_from must not be after date_to");
    // A difference of 366 days still covers 367 calendar days, because both ends are included.
    if (to->days_since_epoch() - from->days_since_epoch() > 366) throw ValueError("date range must not exceed 367 days");
    if (!reports.is_object()) throw ValueError("reports must be a mapping");

    std::vector<std::string> dates;
    // Only the dates of this range are looked up, so entries in `reports` outside it are never
    // read.
    for (Date d = *from; d <= *to; d = d.add_days(1)) dates.push_back(d.to_string());

    struct Outcome {
        std::string source_id, date, project, title;
    };
    std::vector<Outcome> outcomes;
    std::map<std::string, std::int64_t> per_day;
    Json report_summaries = Json::object();
    text::DistinctTexts summaries, progress, decisions, risks, next_steps;
    std::vector<std::string> missing;
    std::int64_t report_count = 0;
    for (const std::string& date : dates) {
        const Json& markdown = member(reports, date);
        // A date with no entry, or with a non-string entry, counts as missing and adds nothing to
        // the counts.
        if (!markdown.is_string()) {
            missing.push_back(date);
            continue;
        }
        ++report_count;
        const Json facts = parse_daily_report(markdown.get<std::string>(), date);
        const std::string summary = facts["summary"].get<std::string>();
        if (!summary.empty()) {
            report_summaries[date] = summary;
            summaries.add(summary);
        }
        for (const Json& o : facts["outcomes"]) {
            outcomes.push_back({o["source_id"].get<std::string>(), date, o["project"].get<std::string>(),
                                o["text"].get<std::string>()});
            ++per_day[date];
        }
        // Copies the four fact lists of each report into period-wide collections, in date order.
        for (const auto& [key, list] : {std::pair{"progress", &progress}, std::pair{"decisions", &decisions},
                                        std::pair{"risks", &risks}, std::pair{"next_steps", &next_steps}}) {
            for (const Json& item : facts[key]) list->add(item.get<std::string>());
        }
    }

    // Projects by count, then name ignoring case; beyond five they gather in one row.
    std::map<std::string, std::int64_t> counts;
    std::vector<std::string> project_order;
    for (const Outcome& o : outcomes) {
        // The post-increment is zero only the first time a project is seen, so project_order holds
        // each project once, in order of first appearance.
        if (counts[o.project]++ == 0) project_order.push_back(o.project);
    }
    std::vector<std::pair<std::string, std::int64_t>> rows;
    for (const std::string& p : project_order) rows.emplace_back(p, counts[p]);
    // Stable sort on count descending, then on case-folded name; projects equal in both keep their
    // first-seen order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return text::casefold(a.first) < text::casefold(b.first);
    });
    // With seven projects, the five largest stay and the two others are summed into one extra row,
    // giving six rows.
    if (rows.size() > 5) {
        std::int64_t rest = 0;
        for (std::size_t i = 5; i < rows.size(); ++i) rest += rows[i].second;
        rows.resize(5);
        rows.emplace_back(kOtherProjects, rest);
    }
    // Shares are percentages of all outcomes, including those in the gathered row, so the rounded
    // shares add to about 100.
    const double total = static_cast<double>(outcomes.size());
    Json projects = Json::array();
    for (const auto& [name, count] : rows) {
        projects.push_back({{"name", name},
                            {"outcome_count", count},
                            {"share", total == 0 ? 0.0 : round2(static_cast<double>(count) / total * 100.0)}});
    }

    // Newest report date first; a date's outcomes keep their order.
    std::vector<const Outcome*> newest_first;
    // Pointers into `outcomes` stay valid here because the vector is no longer changed.
    for (const Outcome& o : outcomes) newest_first.push_back(&o);
    // ISO date strings sort like dates, and the stable sort keeps each report's own outcome order
    // within a date.
    std::stable_sort(newest_first.begin(), newest_first.end(),
                     [](const Outcome* a, const Outcome* b) { return a->date > b->date; });
    Json outcome_list = Json::array();
    text::DistinctTexts key_outcomes;
    for (const Outcome* o : newest_first) {
        outcome_list.push_back(
            {{"source_id", o->source_id}, {"date", o->date}, {"project", o->project}, {"title", o->title}, {"description", ""}});
        key_outcomes.add(o->title);
    }

    std::string summary_text;
    if (outcomes.empty()) {
        summary_text = kNotEnough;
    } else if (!summaries.empty()) {
        // Report summaries are joined with single spaces in the order DistinctTexts gives them.
        for (const std::string& s : summaries.items()) summary_text += (summary_text.empty() ? "" : " ") + s;
    } else {
        // Without any report summary, the text is composed from the outcome count, up to three
        // project names (skipping the gathered row) and the first progress item.
        summary_text = "本周期记录 " + std::to_string(outcomes.size()) + " 项成果";
        std::vector<std::string> names;
        for (const auto& row : rows) {
            if (row.first != kOtherProjects && names.size() < 3) names.push_back(row.first);
        }
        if (!names.empty()) {
            summary_text += "，主要涉及 ";
            for (std::size_t i = 0; i < names.size(); ++i) summary_text += (i ? "、" : "") + names[i];
        }
        if (!progress.empty()) summary_text += "；关键进展：" + progress.items().front();
        summary_text += "。";
    }

    std::int64_t active_days = 0;
    Json daily = Json::array();
    for (std::size_t i = 0; i < dates.size(); ++i) {
        // Checks with count first so that a day without outcomes adds no entry to per_day.
        const std::int64_t n = per_day.count(dates[i]) ? per_day[dates[i]] : 0;
        if (n > 0) ++active_days;
        daily.push_back({{"date", dates[i]}, {"weekday", kWeekdays[parse_date(dates[i])->iso_weekday() - 1]},
                         {"outcome_count", n}});
    }

    Json dashboard = Json::object();
    dashboard["range"] = {{"kind", kind},
                          {"date_from", from->to_string()},
                          {"date_to", to->to_string()},
                          {"report_count", report_count},
                          {"missing_dates", to_json(missing)}};
    // active_project_count counts every distinct project, not just the at most six rows shown, and
    // follow_up_count adds risks and next steps.
    dashboard["metrics"] = {{"outcome_count", static_cast<std::int64_t>(outcomes.size())},
                            {"active_project_count", static_cast<std::int64_t>(project_order.size())},
                            {"active_day_count", active_days},
                            {"follow_up_count", static_cast<std::int64_t>(risks.size() + next_steps.size())}};
    dashboard["summary"] = summary_text;
    dashboard["outcomes"] = outcome_list;
    dashboard["daily_outcomes"] = daily;
    dashboard["projects"] = projects;
    dashboard["key_outcomes"] = to_json(key_outcomes);
    dashboard["report_summaries"] = report_summaries;
    dashboard["progress"] = to_json(progress);
    dashboard["decisions"] = to_json(decisions);
    dashboard["risks"] = to_json(risks);
    dashboard["next_steps"] = to_json(next_steps);
    return dashboard;
}

// Compares ISO date strings, so an empty bound lets every date through on that side; dates keep
// the order the writer lists them in.
std::vector<std::string> report_dates_in_range(ReportWriter& writer, const std::string& from, const std::string& to) {
    std::vector<std::string> dates;
    for (const std::string& date : writer.list_report_dates()) {
        if ((!from.empty() && date < from) || (!to.empty() && date > to)) continue;
        dates.push_back(date);
    }
    return dates;
}

Json reports_in_range(ReportWriter& writer, const std::string& from, const std::string& to) {
    Json reports = Json::object();
    for (const std::string& date : report_dates_in_range(writer, from, to)) {
        // Any read error from the writer propagates and fails the whole range.
        reports[date] = normalize_report_for_view(writer.read(date), date);
    }
    return reports;
}

}  // namespace tallwick
