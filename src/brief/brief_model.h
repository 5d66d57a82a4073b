#pragma once

// The vocabulary of briefs (kinds, templates, limits), the date range of a requested period, the
// first draft built from an outcomes dashboard, and the check of the edits the page sends back.
// Every refusal is a ValueError carrying a fixed Chinese message; the routes map them to codes.

#include "base/json.h"
#include "base/time.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace tallwick {

inline constexpr std::array<const char*, 4> kBriefKinds = {"day", "week", "month", "custom"};
inline constexpr std::array<const char*, 2> kBriefTemplates = {"compact", "full"};
inline constexpr std::int64_t kMaxCustomDays = 366;
inline constexpr std::size_t kMaxBriefTitle = 200;
inline constexpr std::size_t kMaxBriefSummary = 4000;
inline constexpr std::size_t kMaxBriefItem = 2000;
inline constexpr std::size_t kMaxItemsPerSection = 500;
inline constexpr std::size_t kMaxItemId = 80;

// The seven content sections in draft order, with their shape.
struct BriefSection {
    const char* key;
    const char* group_label;  // nullptr: a list of items; otherwise the label key of its groups
    const char* title;        // as a document and the page show it
};
inline constexpr std::array<BriefSection, 7> kBriefSections = {{
    {"key_outcomes", nullptr, "关键成果"},
    {"project_outcomes", "project", "分项目成果"},
    {"progress", nullptr, "关键进展"},
    {"decisions", nullptr, "沟通与决策"},
    {"risks", nullptr, "风险与阻塞"},
    {"next_steps", nullptr, "下一步"},
    {"daily_details", "date", "每日明细"},
}};

bool is_brief_kind(const Json& value);
bool is_brief_template(const Json& value);
// The whole text matches [A-Za-z0-9_-]{1,80}.
bool is_brief_item_id(const Json& value);

// "Tallwick " and the kind's title ("周工作汇报" for a week).
std::string default_brief_title(const std::string& kind);

// The first and last day of the period; `values` is the request object (keys `date`, `month`,
// `date_from`, `date_to` by kind), `today` the UTC+8 date.
std::pair<Date, Date> resolve_brief_range(const Json& kind, const Json& values, const Date& today);

// A new draft record from the dashboard of the range. Ids in it are unique across the draft, and
// what an edit could not send back (a section or group of more than 500 entries, an over-long
// text, a draft larger than the store takes) is cut here; each cut is named in `build_warnings`,
// which the preview shows.
Json build_brief_draft(const Json& kind, const Json& template_name, const Json& date_from, const Json& date_to,
                       const Json& dashboard, const DateTime& now);

// The content members a rebuild replaces: title, summary and the seven sections (and the notes of
// what the build had to cut).
inline constexpr std::array<const char*, 10> kRebuiltMembers = {
    "title", "summary", "key_outcomes", "project_outcomes", "progress",
    "decisions", "risks", "next_steps", "daily_details", "build_warnings"};

// A clean copy of an edit: `revision` and those editable fields the body carries, each checked.
Json validate_brief_patch(const Json& body);

}  // namespace tallwick
