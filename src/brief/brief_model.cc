/*
 * Builds, bounds and checks brief drafts. resolve_brief_range turns a period kind and request
 * values into a date range, build_brief_draft turns dashboard data for such a range into a fresh
 * draft, and validate_brief_patch checks an edit body before it is applied. Drafting spreads
 * outcomes over key, project and daily sections, gives each item a stable or positional id, caps
 * each section, makes the ids unique, and finally drops rows until the encoded draft fits one
 * draft file. The patch path refuses instead of repairing: unknown fields, over-long texts, bad
 * ids and repeated ids throw ValueError.
 */
#include "brief/brief_model.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/regex.h"
#include "base/text.h"
#include "brief/brief_store.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace tallwick {
namespace {

const Regex& item_id_pattern() {
    // Item ids: one to 80 ASCII letters, digits, "_" or "-".
    static const Regex pattern("[A-Za-z0-9_-]{1,80}");
    return pattern;
}

// Project name for outcomes without a string "project".
const char* kUnfiled = "未归类";

// Non-strings count as blank, so a false result is what makes a later get<std::string> on the
// value sound.
bool is_blank_text(const Json& value) { return !value.is_string() || text::strip(value.get<std::string>()).empty(); }

// True only for a string equal to one of the C strings in `names`.
bool one_of(const Json& value, const auto& names) {
    if (!value.is_string()) return false;
    const std::string& s = value.get_ref<const std::string&>();
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return s == name; });
}

// ---------------------------------------------------------------------------------------------
// Range resolution

Date requested_date(const Json& values, const char* key, const std::optional<Date>& fallback) {
    // A missing key takes the fallback when there is one; a present key must be a string that
    // parse_iso_date accepts, so basic and week forms work. Anything else, including a missing key
    // without a fallback, throws "<key> 必须是有效日期".
    const auto found = values.find(key);
    if (found == values.end() && fallback) return *fallback;
    if (found != values.end() && found->is_string()) {
        if (const auto date = parse_iso_date(found->get<std::string>())) return *date;
    }
    throw ValueError(std::string(key) + " 必须是有效日期");
}

std::pair<Date, Date> month_range(const Json& values, const Date& today) {
    // Without "month" the range is today's month; "2024-02" gives 2024-02-01 to 2024-02-29. The
    // pattern checks only digits, so "2024-13" and "0000-01" pass it and are refused by the range
    // check.
    const auto found = values.find("month");
    int year = today.year;
    int month = today.month;
    if (found != values.end()) {
        static const Regex form("(\\d{4})-(\\d{2})");
        const std::string requested = found->is_string() ? found->get<std::string>() : "";
        const auto match = form.full_match(requested);  // refers into `requested`
        if (!match) throw ValueError("month 必须是有效月份");
        year = std::stoi(match->str(1));
        month = std::stoi(match->str(2));
        if (month < 1 || month > 12 || year < 1) throw ValueError("month 必须是有效月份");
    }
    return {Date{year, month, 1}, Date{year, month, Date::days_in_month(year, month)}};
}

// ---------------------------------------------------------------------------------------------
// Draft building

// What an item's id becomes when its source has a usable id: the stable prefix and the source id
// with every run of other characters made one "-", cut to the id's length.
std::optional<std::string> stable_id(const Json& source_id, const char* prefix) {
    // With prefix "key", source id "A b!!c" becomes "A-b-c" and then "key-A-b-c". Leading and
    // trailing "-" and "_" are trimmed, so a source id of only unsafe characters gives no stable
    // id.
    if (is_blank_text(source_id)) return std::nullopt;
    static const Regex unsafe("[^A-Za-z0-9_-]+");
    std::string normal = unsafe.replace_literal(source_id.get<std::string>(), "-");
    const auto trim = [](std::string& s) {
        const auto first = s.find_first_not_of("-_");
        if (first == std::string::npos) return s.clear();
        s = s.substr(first, s.find_last_not_of("-_") - first + 1);
    };
    trim(normal);
    if (normal.empty()) return std::nullopt;
    std::string id = (std::string(prefix) + "-" + normal).substr(0, kMaxItemId);
    while (!id.empty() && (id.back() == '-' || id.back() == '_')) id.pop_back();
    return id;
}

// The item rule: strings and objects with a `text` (else `title`) become items; the position
// counts every source entry, dropped ones included.
Json items_of(const Json& source, const std::string& fallback_prefix, const char* stable_prefix) {
    // A string or an object's "text" (else "title") becomes the item text. Because "text" wins
    // whenever it is present, {"text": "", "title": "T"} is dropped. With fallback "progress", the
    // source ["x", 5, "y"] gives ids progress-1 and progress-3, since the number is dropped but
    // still counted. Only objects with a non-blank source_id get a stable id.
    Json items = Json::array();
    if (!source.is_array()) return items;
    std::size_t position = 0;
    for (const Json& entry : source) {
        ++position;
        Json text_value;
        if (entry.is_string()) {
            text_value = entry;
        } else if (entry.is_object()) {
            text_value = entry.contains("text") ? entry["text"] : member(entry, "title");
        }
        if (is_blank_text(text_value)) continue;
        std::optional<std::string> id;
        if (entry.is_object()) id = stable_id(member(entry, "source_id"), stable_prefix);
        items.push_back({{"item_id", id ? *id : fallback_prefix + "-" + std::to_string(position)},
                         {"text", text::strip(text_value.get<std::string>())}});
    }
    return items;
}

// Later repeats of an id (two source ids that normalise alike, a cut to 80 characters, a fallback
// id equal to a stable one) get "-2", "-3", … so that the draft's first save is not refused.
void make_item_ids_unique(Json& draft) {
    // Collects every item in section order, flat rows directly and grouped sections' nested items.
    // The pointers stay valid because the loop below only reassigns item_id values and never
    // changes the arrays that hold the items.
    std::vector<Json*> items;
    for (const BriefSection& section : kBriefSections) {
        for (Json& row : draft[section.key]) {
            if (!section.group_label) {
                items.push_back(&row);
                continue;
            }
            for (Json& item : row["items"]) items.push_back(&item);
        }
    }
    // All ids are taken up front, so a new suffix never collides with an id that appears later:
    // ids a, a, a-2 turn the second "a" into "a-3", and "a-2" stays as it is.
    std::set<std::string> taken;
    for (const Json* item : items) taken.insert((*item)["item_id"].get<std::string>());
    std::set<std::string> seen;
    for (Json* item : items) {
        const std::string id = (*item)["item_id"].get<std::string>();
        if (seen.insert(id).second) continue;
        for (int n = 2;; ++n) {
            const std::string suffix = "-" + std::to_string(n);
            // The base is cut so that base plus suffix still fits within kMaxItemId.
            const std::string candidate = id.substr(0, kMaxItemId - suffix.size()) + suffix;
            if (taken.insert(candidate).second) {
                (*item)["item_id"] = candidate;
                seen.insert(candidate);
                break;
            }
        }
    }
}

// Keeps notes in the order first added and drops exact repeats, so a section that hits its cap in
// several groups reports it once.
class BuildNotes {
public:
    void add(const std::string& note) {
        if (std::find(notes_.begin(), notes_.end(), note) == notes_.end()) notes_.push_back(note);
    }
    Json to_json() const { return Json(notes_); }

private:
    std::vector<std::string> notes_;
};

std::string more_than_limit(const BriefSection& section) {
    return "「" + std::string(section.title) + "」内容较多，只保留了前 " + std::to_string(kMaxItemsPerSection) + " 项";
}

// Holds a section to what an edit may send back: at most 500 rows, groups and items per group,
// item texts of at most 2000 characters and labels of at most 200.
void cap_section(Json& rows, const BriefSection& section, BuildNotes& notes) {
    // Extra items are erased with one note per section, then each text longer than kMaxBriefItem
    // characters is cut, and all cuts share one note.
    const auto cap_items = [&](Json& items) {
        if (items.size() > kMaxItemsPerSection) {
            items.erase(items.begin() + kMaxItemsPerSection, items.end());
            notes.add(more_than_limit(section));
        }
        for (Json& item : items) {
            const std::string& text_value = item["text"].get_ref<const std::string&>();
            if (text::length(text_value) > kMaxBriefItem) {
                item["text"] = text::cut(text_value, kMaxBriefItem);
                notes.add("部分条目超过 " + std::to_string(kMaxBriefItem) + " 字，已截断");
            }
        }
    };
    // Flat sections' rows are the items themselves; in grouped ones the group count is capped
    // first, then each kept group's label and items.
    if (!section.group_label) return cap_items(rows);
    if (rows.size() > kMaxItemsPerSection) {
        rows.erase(rows.begin() + kMaxItemsPerSection, rows.end());
        notes.add(more_than_limit(section));
    }
    for (Json& group : rows) {
        Json& label = group[section.group_label];
        // Labels are cut silently, without a note; in a built draft they are always strings,
        // project names or date keys.
        if (text::length(label.get<std::string>()) > kMaxBriefTitle) label = text::cut(label.get<std::string>(), kMaxBriefTitle);
        cap_items(group["items"]);
    }
}

// Room kept below the store's limit for what the store writes itself (a time stamp may grow by
// its microseconds) and for the indentation that an element's own encoding does not show.
constexpr std::size_t kStoreSlack = 4096;
constexpr std::size_t kNestingAllowance = 64;

// Drops rows from the end of the largest sections until the draft fits in one draft file; a range
// of a year with busy days can otherwise build a draft that can never be saved.
void fit_into_store(Json& draft, BuildNotes& notes) {
    // Each pass takes the section whose text is largest and erases rows from its end until the
    // estimated freed bytes cover the excess. If the excess is 10,000 and each row encodes to
    // 3,000 bytes, three rows free 3 × 3,064 = 9,192 and a fourth is erased. The whole draft is
    // then encoded again, because the estimate can fall short. Grouped sections lose whole groups.
    std::size_t total = encode_draft(draft).size();
    while (total + kStoreSlack > kMaxDraftBytes) {
        const BriefSection* largest = nullptr;
        std::size_t largest_size = 0;
        for (const BriefSection& section : kBriefSections) {
            const Json& rows = draft[section.key];
            if (rows.empty()) continue;
            const std::size_t size = dump(rows).size();
            if (size > largest_size) largest_size = size, largest = &section;
        }
        // Every section is empty, so nothing more can be dropped.
        if (!largest) break;
        Json& rows = draft[largest->key];
        std::size_t freed = 0;
        while (!rows.empty() && freed < total + kStoreSlack - kMaxDraftBytes) {
            freed += encode_draft(rows.back()).size() + kNestingAllowance;
            rows.erase(rows.size() - 1);
        }
        notes.add("「" + std::string(largest->title) + "」内容过多，超出草稿容量的部分未列入");
        total = encode_draft(draft).size();
    }
}

// std::map orders the summaries by their date keys, and because from and to are "YYYY-MM-DD" the
// plain string comparison picks the range inclusively. In-range texts are stripped, gathered
// through text::DistinctTexts, joined with a blank and cut to kMaxBriefSummary. With no object or
// no in-range text, the dashboard's own "summary" is used stripped but not cut, or "".
std::string build_summary(const Json& dashboard, const std::string& from, const std::string& to) {
    const Json& summaries = member(dashboard, "report_summaries");
    if (summaries.is_object()) {
        std::map<std::string, const Json*> by_date;
        for (auto it = summaries.begin(); it != summaries.end(); ++it) by_date.emplace(it.key(), &it.value());
        text::DistinctTexts taken;
        for (const auto& [date, value] : by_date) {
            if (date < from || date > to || is_blank_text(*value)) continue;
            taken.add(text::strip(value->get<std::string>()));
        }
        if (!taken.empty()) return text::cut(text::join(taken.items(), " "), kMaxBriefSummary);
    }
    const Json& summary = member(dashboard, "summary");
    return summary.is_string() ? text::strip(summary.get<std::string>()) : "";
}

// ---------------------------------------------------------------------------------------------
// Patch validation

Json clean_items(const Json& rows, const std::string& field, std::vector<std::string>& ids) {
    // Each row must be exactly {item_id, text} with a valid id and a string text of at most
    // kMaxBriefItem characters; blank texts pass, and texts are not stripped. Ids go into the
    // shared list for the duplicate check over the whole patch.
    const std::string invalid = field + " 内容无效";
    if (!rows.is_array() || rows.size() > kMaxItemsPerSection) throw ValueError(invalid);
    Json items = Json::array();
    for (const Json& row : rows) {
        if (!has_exactly_members(row, {"item_id", "text"})) throw ValueError(invalid);
        if (!is_brief_item_id(row["item_id"])) throw ValueError(field + " item_id 无效");
        const Json& text_value = row["text"];
        if (!text_value.is_string() || text::length(text_value.get<std::string>()) > kMaxBriefItem) {
            throw ValueError(invalid);
        }
        ids.push_back(row["item_id"].get<std::string>());
        items.push_back({{"item_id", row["item_id"]}, {"text", text_value}});
    }
    return items;
}

Json clean_groups(const Json& rows, const BriefSection& section, std::vector<std::string>& ids) {
    // Label errors name the label key and item errors name the section key.
    const std::string invalid = std::string(section.key) + " 内容无效";
    if (!rows.is_array() || rows.size() > kMaxItemsPerSection) throw ValueError(invalid);
    Json groups = Json::array();
    for (const Json& group : rows) {
        if (!has_exactly_members(group, {section.group_label, "items"})) throw ValueError(invalid);
        const Json& label = group[section.group_label];
        if (!label.is_string() || text::length(label.get<std::string>()) > kMaxBriefTitle) {
            throw ValueError(std::string(section.group_label) + " 内容无效");
        }
        groups.push_back({{section.group_label, label}, {"items", clean_items(group["items"], section.key, ids)}});
    }
    return groups;
}

}  // namespace

bool is_brief_kind(const Json& value) { return one_of(value, kBriefKinds); }
bool is_brief_template(const Json& value) { return one_of(value, kBriefTemplates); }

bool is_brief_item_id(const Json& value) {
    return value.is_string() && item_id_pattern().matches(value.get<std::string>());
}

// Unknown kinds take the custom title; "week" gives "Tallwick 周工作汇报".
std::string default_brief_title(const std::string& kind) {
    static const std::map<std::string, std::string> titles = {
        {"day", "日工作汇报"}, {"week", "周工作汇报"}, {"month", "月工作汇报"}, {"custom", "阶段工作汇报"}};
    const auto found = titles.find(kind);
    return "Tallwick " + (found == titles.end() ? titles.at("custom") : found->second);
}

std::pair<Date, Date> resolve_brief_range(const Json& kind, const Json& values, const Date& today) {
    // The kind is checked before get_ref, which needs a string.
    if (!is_brief_kind(kind) || !values.is_object()) throw ValueError("不支持的汇报周期");
    const std::string& k = kind.get_ref<const std::string&>();
    if (k == "day") {
        const Date day = requested_date(values, "date", today);
        return {day, day};
    }
    if (k == "week") {
        const Date day = requested_date(values, "date", today);
        // The ISO week holding the date, Monday to Sunday: Sunday 2025-03-09 (weekday 7) moves
        // back 6 days to 2025-03-03, giving 2025-03-03 to 2025-03-09.
        const Date monday = day.add_days(1 - day.iso_weekday());
        return {monday, monday.add_days(6)};
    }
    if (k == "month") return month_range(values, today);
    // Custom ranges need both dates. The length counts both ends, so a range from a day to itself
    // is 1 day, and 2024-01-01 to 2024-12-31 is 366.
    const Date first = requested_date(values, "date_from", std::nullopt);
    const Date last = requested_date(values, "date_to", std::nullopt);
    if (first > last) throw ValueError("开始日期不能晚于结束日期");
    if (last.days_since_epoch() - first.days_since_epoch() + 1 > kMaxCustomDays) {
        throw ValueError("自定义时间范围最多 366 天");
    }
    return {first, last};
}

Json build_brief_draft(const Json& kind, const Json& template_name, const Json& date_from, const Json& date_to,
                       const Json& dashboard, const DateTime& now) {
    if (!is_brief_kind(kind) || !is_brief_template(template_name)) throw ValueError("不支持的汇报周期或模板");
    // parse_date accepts only exact "YYYY-MM-DD", unlike the looser parse_iso_date used when
    // resolving a range.
    const auto first = date_from.is_string() ? parse_date(date_from.get<std::string>()) : std::nullopt;
    const auto last = date_to.is_string() ? parse_date(date_to.get<std::string>()) : std::nullopt;
    if (!first || !last || *first > *last) throw ValueError("汇报日期范围无效");
    if (!dashboard.is_object()) throw ValueError("成果数据无效");

    // Each outcome once, in the dashboard's order, by project and by day.
    std::vector<std::string> project_order;
    std::map<std::string, Json> by_project;
    std::map<std::string, Json> by_day;
    std::unordered_map<std::string, Json> first_by_title;
    Json all_outcomes = Json::array();
    const Json& outcomes = member(dashboard, "outcomes");
    for (const Json& outcome : outcomes.is_array() ? outcomes : Json::array()) {
        // Outcomes without a non-blank title are skipped. Projects keep the order in which they
        // first appear, and by_day keys are the date strings as given, without any range check.
        // emplace keeps the first record for each case-folded title.
        if (!outcome.is_object() || is_blank_text(member(outcome, "title"))) continue;
        const Json record = {{"title", text::strip(outcome["title"].get<std::string>())},
                             {"source_id", member(outcome, "source_id")}};
        const Json& project = member(outcome, "project");
        const std::string project_name = project.is_string() ? project.get<std::string>() : kUnfiled;
        if (!by_project.contains(project_name)) project_order.push_back(project_name);
        by_project[project_name].push_back(record);
        if (const Json& day = member(outcome, "date"); day.is_string()) by_day[day.get<std::string>()].push_back(record);
        first_by_title.emplace(text::casefold(record["title"].get<std::string>()), record);
        all_outcomes.push_back(record);
    }

    Json key_source = Json::array();
    // A listed string that matches an outcome title after stripping and case-folding becomes that
    // outcome's record, so it gains its source_id. Unmatched strings and other values pass
    // through, and items_of decides later. Without a list, every outcome is a key outcome.
    if (const Json& listed = member(dashboard, "key_outcomes"); listed.is_array()) {
        for (const Json& entry : listed) {
            const auto found =
                entry.is_string() ? first_by_title.find(text::casefold(text::strip(entry.get<std::string>())))
                                  : first_by_title.end();
            key_source.push_back(found == first_by_title.end() ? entry : found->second);
        }
    } else {
        key_source = all_outcomes;
    }

    Json draft = Json::object();
    // 16 random bytes as hex make the draft id; the revision starts at 0.
    draft["draft_id"] = crypto::hex_encode(crypto::random_bytes(16));
    draft["revision"] = 0;
    draft["kind"] = kind;
    draft["template"] = template_name;
    draft["date_from"] = first->to_string();
    draft["date_to"] = last->to_string();
    draft["title"] = default_brief_title(kind.get<std::string>());
    draft["summary"] = build_summary(dashboard, first->to_string(), last->to_string());
    draft["key_outcomes"] = items_of(key_source, "outcome", "key");
    Json projects = Json::array();
    for (std::size_t i = 0; i < project_order.size(); ++i) {
        // Each project has its own fallback prefix, so the second item of the first project falls
        // back to "project-1-2"; daily groups likewise give "daily-N-M".
        projects.push_back({{"project", project_order[i]},
                            {"items", items_of(by_project[project_order[i]], "project-" + std::to_string(i + 1), "project")}});
    }
    draft["project_outcomes"] = projects;
    for (const auto& [key, prefix] : {std::pair{"progress", "progress"}, std::pair{"decisions", "decision"},
                                      std::pair{"risks", "risk"}, std::pair{"next_steps", "next"}}) {
        draft[key] = items_of(member(dashboard, key), prefix, prefix);
    }
    Json days = Json::array();
    std::size_t day_number = 0;
    for (const auto& [day, records] : by_day) {
        ++day_number;
        days.push_back({{"date", day}, {"items", items_of(records, "daily-" + std::to_string(day_number), "daily")}});
    }
    draft["daily_details"] = days;

    const Json& range = member(dashboard, "range");
    const Json& report_count = member(range, "report_count");
    const Json& missing = member(range, "missing_dates");
    // report_count is kept only when it is an integer and missing_dates only when it is an array.
    draft["coverage"] = {{"report_count", report_count.is_number_integer() ? report_count : Json(0)},
                         {"missing_dates", missing.is_array() ? missing : Json::array()}};
    // Both stamps are the same UTC instant, written with "+00:00".
    const std::string stamp = now.to_utc().isoformat();
    draft["created_at"] = stamp;
    draft["updated_at"] = stamp;

    BuildNotes notes;
    // Caps come before the id pass so that only kept items compete for ids. build_warnings is
    // present as an empty array while fitting, so the measured draft has the same keys as the one
    // returned.
    for (const BriefSection& section : kBriefSections) cap_section(draft[section.key], section, notes);
    make_item_ids_unique(draft);
    draft["build_warnings"] = Json::array();
    fit_into_store(draft, notes);
    draft["build_warnings"] = notes.to_json();
    return draft;
}

Json validate_brief_patch(const Json& body) {
    // Only these fields may be sent, and revision must always be among them; the returned patch
    // always carries it.
    static const std::set<std::string> editable = {"title",  "summary",   "template", "revision",
                                                   "key_outcomes", "project_outcomes", "progress", "decisions",
                                                   "risks",  "next_steps", "daily_details"};
    if (!body.is_object()) throw ValueError("包含不支持的字段");
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (!editable.contains(it.key())) throw ValueError("包含不支持的字段");
    }
    const Json& revision = member(body, "revision");
    if (!revision.is_number_integer()) throw ValueError("revision 必须是整数");
    // Unsigned values are non-negative by type; signed ones are read as int64 and must not be
    // below 0.
    if (revision.is_number_unsigned() ? false : revision.get<std::int64_t>() < 0) {
        throw ValueError("revision 必须是非负整数");
    }
    if (body.contains("template") && !is_brief_template(body["template"])) throw ValueError("模板无效");
    // Title and summary may be blank; only their type and character length are checked.
    for (const auto& [field, limit] : {std::pair{"title", kMaxBriefTitle}, std::pair{"summary", kMaxBriefSummary}}) {
        if (!body.contains(field)) continue;
        if (!body[field].is_string() || text::length(body[field].get<std::string>()) > limit) {
            throw ValueError(std::string(field) + " 内容无效");
        }
    }

    Json patch = Json::object();
    patch["revision"] = revision;
    for (const char* field : {"template", "title", "summary"}) {
        if (body.contains(field)) patch[field] = body[field];
    }
    std::vector<std::string> ids;
    for (const char* field : {"key_outcomes", "progress", "decisions", "risks", "next_steps"}) {
        if (body.contains(field)) patch[field] = clean_items(body[field], field, ids);
    }
    // Grouped sections come from kBriefSections, so each group's label key is the one the table
    // names.
    for (const BriefSection& section : kBriefSections) {
        if (section.group_label && body.contains(section.key)) patch[section.key] = clean_groups(body[section.key], section, ids);
    }
    // Ids are unique over the whole patch, every section and group together.
    std::sort(ids.begin(), ids.end());
    // After sorting, equal ids sit side by side: "a" in key_outcomes and "a" in a project group
    // refuses the patch.
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) throw ValueError("条目 ID 重复");
    return patch;
}

}  // namespace tallwick
