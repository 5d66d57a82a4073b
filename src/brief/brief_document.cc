/*
 * Turns a brief draft into the format-neutral document that the preview and both renderers read.
 * It checks the template and both dates, then walks the template's section order and builds one
 * block for each section that still has content, adding each block list's literal length to a
 * weight that becomes the page estimate. The metrics count the key outcomes that have text, the
 * project groups that keep items, and the coverage report count brought into int64 range. The
 * helpers in the anonymous namespace pick texts and groups out of loosely shaped JSON and skip any
 * shape they do not expect instead of failing.
 */
#include "brief/brief_document.h"

#include "base/text.h"
#include "base/time.h"
#include "brief/brief_model.h"

#include <algorithm>
#include <climits>
#include <map>

namespace tallwick {
namespace {

// Section keys per template, in display order: "compact" shows four and "full" eight. Every key
// other than "summary" must name an entry of kBriefSections, because build_brief_document
// dereferences the lookup directly; at() is reached only after is_brief_template has accepted the
// name.
const std::map<std::string, std::vector<std::string>>& template_orders() {
    static const std::map<std::string, std::vector<std::string>> orders = {
        {"compact", {"summary", "key_outcomes", "risks", "next_steps"}},
        {"full",
         {"summary", "key_outcomes", "project_outcomes", "progress", "decisions", "risks", "next_steps", "daily_details"}},
    };
    return orders;
}

// Linear search of kBriefSections by key; nullptr when no entry matches.
const BriefSection* section_named(const std::string& key) {
    for (const BriefSection& section : kBriefSections) {
        if (key == section.key) return &section;
    }
    return nullptr;
}

// A label or title as text: a string as it is, nothing as "", anything else written as JSON.
std::string as_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.is_null() ? "" : dump(value);
}

// A row counts only when it is an object whose "text" is a string with something left after
// text::strip.
bool has_text(const Json& row) {
    return row.is_object() && member(row, "text").is_string() && !text::strip(row["text"].get<std::string>()).empty();
}

// The texts of a list as stored (untrimmed); rows of any other shape are skipped.
Json texts_of(const Json& rows) {
    Json texts = Json::array();
    if (!rows.is_array()) return texts;
    for (const Json& row : rows) {
        if (has_text(row)) texts.push_back(row["text"]);
    }
    return texts;
}

// Keeps each object group that still has at least one textual item, as {"label", "items"}, with
// the label read from the section's own label key. A group whose items all drop out is left out
// entirely, and a missing label becomes "".
Json groups_of(const Json& rows, const char* label_key) {
    Json groups = Json::array();
    if (!rows.is_array()) return groups;
    for (const Json& group : rows) {
        if (!group.is_object()) continue;
        Json items = texts_of(member(group, "items"));
        if (items.empty()) continue;
        groups.push_back({{"label", as_text(member(group, label_key))}, {"items", std::move(items)}});
    }
    return groups;
}

// The length of a value written as a literal: lists in brackets and objects in braces, elements
// separated by ", ", keys and strings in single quotes with a backslash before a quote or a
// backslash and line breaks written as \n. It weighs a section for the page estimate.
std::size_t literal_length(const Json& value) {
    // Two for the quotes plus one per code point, or two for each of the five escaped characters;
    // "a'b" weighs 2 + 1 + 2 + 1 = 6.
    if (value.is_string()) {
        std::size_t n = 2;
        for (const char32_t cp : text::decode(value.get<std::string>())) {
            n += (cp == U'\'' || cp == U'\\' || cp == U'\n' || cp == U'\r' || cp == U'\t') ? 2 : 1;
        }
        return n;
    }
    if (value.is_array() || value.is_object()) {
        // Brackets or braces weigh 2, each ", " between elements 2, and an object key weighs as a
        // quoted string plus 2 for its separator; ["ab"] weighs 2 + 4 = 6.
        std::size_t n = 2;
        std::size_t index = 0;
        for (auto it = value.begin(); it != value.end(); ++it, ++index) {
            if (index) n += 2;
            if (value.is_object()) n += literal_length(Json(it.key())) + 2;
            n += literal_length(it.value());
        }
        return n;
    }
    // Numbers, booleans and null weigh the code-point length of their JSON text.
    return text::length(dump(value));
}

// Metric values are carried as decimal strings, not numbers.
Json metric(const char* label, std::int64_t value) { return {{"label", label}, {"value", std::to_string(value)}}; }

}  // namespace

// parse_iso_date also takes the basic and week forms, so "20250304" also gives "2025年3月4日"; month
// and day are written without leading zeros.
std::string chinese_date(const std::string& iso_date) {
    const auto date = parse_iso_date(iso_date);
    if (!date) throw ValueError("汇报日期无效");
    return std::to_string(date->year) + "年" + std::to_string(date->month) + "月" + std::to_string(date->day) + "日";
}

Json build_brief_document(const Json& draft) {
    // The shape and template are checked first, then that both dates are strings; chinese_date
    // throws for a string that is not a date.
    if (!draft.is_object() || !is_brief_template(member(draft, "template"))) throw ValueError("汇报草稿无效");
    if (!member(draft, "date_from").is_string() || !member(draft, "date_to").is_string()) throw ValueError("汇报日期无效");
    const std::string subtitle =
        chinese_date(draft["date_from"].get<std::string>()) + " \u2014 " + chinese_date(draft["date_to"].get<std::string>());

    Json sections = Json::array();
    std::size_t weight = 0;
    const Json& summary = member(draft, "summary");
    // Each key either yields exactly one section with one block or is skipped, so no section ever
    // has an empty block.
    for (const std::string& key : template_orders().at(draft["template"].get<std::string>())) {
        Json block;
        // This default title applies only to "summary"; every other key takes its title from the
        // section table.
        std::string title = "总体摘要";
        if (key == "summary") {
            if (!summary.is_string() || text::strip(summary.get<std::string>()).empty()) continue;
            block = {{"kind", "paragraph"}, {"text", summary}};
        } else {
            const BriefSection& section = *section_named(key);
            title = section.title;
            // Grouped sections become "project_group" for project_outcomes and "daily_group" for
            // every other grouped key; flat ones are an ordered list for key_outcomes and a bullet
            // list otherwise.
            if (section.group_label) {
                Json groups = groups_of(member(draft, key), section.group_label);
                if (groups.empty()) continue;
                block = {{"kind", key == "project_outcomes" ? "project_group" : "daily_group"}, {"groups", std::move(groups)}};
            } else {
                Json items = texts_of(member(draft, key));
                if (items.empty()) continue;
                block = {{"kind", key == "key_outcomes" ? "ordered_list" : "bullet_list"}, {"items", std::move(items)}};
            }
        }
        Json blocks = Json::array({std::move(block)});
        weight += literal_length(blocks);
        sections.push_back({{"kind", key}, {"title", title}, {"blocks", std::move(blocks)}});
    }
    // The summary counts again by its character length on top of its block, even when it is blank
    // and its section was skipped.
    if (summary.is_string()) weight += text::length(summary.get<std::string>());

    const Json& key_outcomes = member(draft, "key_outcomes");
    // Uses the same has_text rule as texts_of, so this count equals the length of the key outcomes
    // list.
    const std::int64_t outcome_count =
        key_outcomes.is_array() ? std::count_if(key_outcomes.begin(), key_outcomes.end(), has_text) : 0;
    const std::int64_t active_projects =
        static_cast<std::int64_t>(groups_of(member(draft, "project_outcomes"), "project").size());
    const Json& report_count = member(member(draft, "coverage"), "report_count");
    std::int64_t records = 0;
    // Unsigned counts are capped at INT64_MAX, negative signed counts become 0, and a missing or
    // non-integer count stays 0.
    if (report_count.is_number_unsigned()) {
        records = static_cast<std::int64_t>(std::min<std::uint64_t>(report_count.get<std::uint64_t>(), INT64_MAX));
    } else if (report_count.is_number_integer()) {
        records = std::max<std::int64_t>(0, report_count.get<std::int64_t>());
    }

    Json warnings = Json::array();
    // The missing-outcome warning comes first, then each string build note in order; notes of
    // other types are dropped.
    if (outcome_count == 0) warnings.push_back(kNoKeyOutcomeWarning);
    // What the build had to leave out of the draft, so that the person knows the range held more.
    if (const Json& notes = member(draft, "build_warnings"); notes.is_array()) {
        for (const Json& note : notes) {
            if (note.is_string()) warnings.push_back(note);
        }
    }

    // One page per 1300 units of weight, rounded up: 1300 gives 1 and 1301 gives 2. A weight of 0
    // gives 0, which the clamp lifts to 1, and anything past 99 shows as 99.
    const std::int64_t pages = static_cast<std::int64_t>((weight + 1299) / 1300);
    Json document = Json::object();
    // A missing or null title becomes "".
    document["title"] = as_text(member(draft, "title"));
    document["subtitle"] = subtitle;
    document["metrics"] = Json::array({metric("成果", outcome_count), metric("活跃项目", active_projects), metric("工作记录", records)});
    document["sections"] = std::move(sections);
    document["footer"] = kBriefFooter;
    document["estimated_pages"] = std::clamp<std::int64_t>(pages, 1, 99);
    document["warnings"] = std::move(warnings);
    return document;
}

}  // namespace tallwick
