/*
 * Turns a day's file changes into the Markdown daily report. build_daily_report validates agent
 * changes and descriptions, maps them to ReportItem values and calls render_report, which groups
 * non-ignored items by project in first-seen order and writes outcomes, four text sections, change
 * counts and a file list. Each project's outcome text comes from project_result, which prefers a
 * project summary, then per-item texts, and finally fallback_project_result's image counts, notes
 * or file names. UniqueTexts removes duplicates at every stage while keeping first-seen order.
 */
#include "report/report_markdown.h"

#include "analysis/file_analyzer.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>

namespace tallwick {
namespace {

constexpr const char* kNoOutcomes = "今日没有记录到可汇总的工作成果。";
constexpr const char* kPlaceholder = "未填写";

bool is_image(const std::string& path) {
    static const std::set<std::string> kImages = {".bmp", ".gif", ".jpg", ".png", ".tif", ".jpeg", ".tiff", ".webp"};
    return kImages.count(file_extension(path)) != 0;
}

const Regex& generic_image_result() {
    // Matches the text fallback_project_result builds for all-image projects, such as 新增 2
    // 个图片文件、删除 1 个图片文件，已记录文件变更。, with the final punctuation optional.
    static const Regex re(
        R"((?:(?:新增|修改|删除) \d+ 个图片文件)(?:、(?:新增|修改|删除) \d+ 个图片文件)*，已记录文件变更[。！？]?)");
    return re;
}

// Distinct non-empty texts in the order first seen; a day can hold thousands of them.
class UniqueTexts {
public:
    void add(std::string value) {
        // Empty strings are ignored; the hash set keeps duplicate checks cheap even with thousands
        // of values.
        if (!value.empty() && seen_.insert(value).second) values_.push_back(std::move(value));
    }
    const std::vector<std::string>& values() const { return values_; }

private:
    std::vector<std::string> values_;
    std::unordered_set<std::string> seen_;
};

// The file name without its last extension, in its visible form.
std::string stem_of(const std::string& path) {
    const std::string name = text::visible_form(std::filesystem::path(path).filename().string());
    const std::size_t dot = name.rfind('.');
    // No dot, or only a leading one, keeps the whole name; a/report.final.md gives report.final.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string fallback_project_result(const std::vector<const ReportItem*>& items) {
    // Counters for added, modified and deleted images, indexed like the labels below.
    std::int64_t images[3] = {0, 0, 0};
    bool all_images = true;
    for (const ReportItem* item : items) {
        if (!is_image(item->path)) {
            all_images = false;
            continue;
        }
        if (item->status == "added") ++images[0];
        if (item->status == "modified") ++images[1];
        if (item->status == "deleted") ++images[2];
    }
    // Image counts are used only when every item is an image and at least one has a counted
    // status; a single non-image item moves on to the text sources.
    if (all_images && images[0] + images[1] + images[2] > 0) {
        std::vector<std::string> parts;
        const char* labels[3] = {"新增", "修改", "删除"};
        for (int i = 0; i < 3; ++i) {
            if (images[i] > 0) parts.push_back(std::string(labels[i]) + " " + std::to_string(images[i]) + " 个图片文件");
        }
        return text::join(parts, "、", SIZE_MAX) + "，已记录文件变更。";
    }
    UniqueTexts values;
    for (const ReportItem* item : items) {
        // For each item the first non-empty of note, guess and local summary decides; if it is
        // analysis metadata the item contributes nothing rather than trying the next source.
        for (const std::string* candidate : {&item->user_note, &item->ai_guess, &item->analysis_summary}) {
            const std::string value = text::strip(*candidate);
            if (value.empty()) continue;
            if (!is_analysis_metadata_summary(value)) values.add(value);
            break;
        }
    }
    // Joins the distinct texts with 3 as the join limit and ends with a full stop.
    if (!values.values().empty()) return text::join(values.values(), "；", 3) + "。";
    UniqueTexts names;
    for (const ReportItem* item : items) {
        // Any status other than added or deleted is labelled as modified, then prefixed to the
        // file stem.
        const std::string label = item->status == "added" || item->status == "deleted" ? status_label_for(item->status)
                                                                                        : "修改";
        const std::string stem = text::strip(stem_of(item->path));
        if (!stem.empty()) names.add(label + stem);
    }
    if (!names.values().empty()) return text::join(names.values(), "；", 3) + "。";
    // Reached only when no item gives a usable text or stem.
    return "已记录文件变更，具体内容请确认。";
}

std::string project_result(const std::string& project, const std::vector<std::pair<std::size_t, const ReportItem*>>& items,
                           const std::map<std::size_t, std::string>& descriptions,
                           const std::map<std::string, std::string>& project_summaries) {
    // A non-blank project summary wins outright.
    if (const auto it = project_summaries.find(project); it != project_summaries.end()) {
        const std::string summary = text::strip(it->second);
        if (!summary.empty()) return summary;
    }
    // Set when any item has a recognized, non-metadata local summary; used below to drop generic
    // image lines.
    bool has_recognized_summary = false;
    for (const auto& [number, item] : items) {
        const std::string summary = text::strip(item->analysis_summary);
        if (item->recognition_state == "recognized" && !summary.empty() && !is_analysis_metadata_summary(summary)) {
            has_recognized_summary = true;
        }
    }
    UniqueTexts values;
    for (const auto& [number, item] : items) {
        std::string description;
        if (const auto d = descriptions.find(number); d != descriptions.end()) description = text::strip(d->second);
        std::string local = text::strip(item->analysis_summary);
        if (is_analysis_metadata_summary(local)) local.clear();
        std::string value;
        // Per item, the first non-empty of description, local summary, note and guess is taken;
        // metadata summaries were cleared just before, so they are skipped.
        for (const std::string& candidate : {description, local, text::strip(item->user_note), text::strip(item->ai_guess)}) {
            if (!candidate.empty()) {
                value = candidate;
                break;
            }
        }
        if (value.empty()) continue;
        // An image whose description is the generic count text is dropped when some item has a
        // real recognized summary, so the generic line does not sit beside it.
        if (is_image(item->path) && has_recognized_summary && generic_image_result().matches(description)) continue;
        values.add(std::move(value));
    }
    // Joins distinct texts with 8 as the join limit; with none, the whole project falls back to
    // counts, notes or names.
    if (!values.values().empty()) return text::join(values.values(), "；", 8) + "。";
    std::vector<const ReportItem*> plain;
    for (const auto& entry : items) plain.push_back(entry.second);
    return fallback_project_result(plain);
}

std::string section_or_placeholder(const std::string& value) {
    const std::string trimmed = text::strip(value);
    return trimmed.empty() ? kPlaceholder : trimmed;
}

}  // namespace

std::string status_label_for(std::string_view status) {
    if (status == "added") return "新增";
    if (status == "modified") return "修改";
    if (status == "deleted") return "删除";
    return std::string(status);
}

std::string render_report(const std::string& report_date, const std::vector<ReportItem>& items, const ReportTexts& texts,
                          const std::map<std::size_t, std::string>& descriptions,
                          const std::map<std::string, std::string>& project_summaries,
                          const std::vector<std::string>& outcome_items) {
    std::vector<std::pair<std::size_t, const ReportItem*>> included;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Keeps original indexes, because descriptions are keyed by item position.
        if (!items[i].ignored) included.emplace_back(i, &items[i]);
    }
    std::vector<std::string> project_order;
    std::map<std::string, std::vector<std::pair<std::size_t, const ReportItem*>>> by_project;
    for (const auto& entry : included) {
        // project_order records first appearance; the map alone would order projects by name.
        if (by_project.find(entry.second->project) == by_project.end()) project_order.push_back(entry.second->project);
        by_project[entry.second->project].push_back(entry);
    }
    UniqueTexts unique_outcomes;
    // Outcomes are trimmed and deduplicated, so blank ones vanish.
    for (const std::string& outcome : outcome_items) unique_outcomes.add(text::strip(outcome));
    const std::vector<std::string>& outcomes = unique_outcomes.values();

    std::vector<std::string> lines = {"# " + report_date + " 工作日报", "", "## 今日成果", ""};
    const std::string summary = text::strip(texts.work_summary);
    if (!summary.empty()) {
        lines.push_back(summary);
        lines.push_back("");
    }
    // Explicit outcomes replace the per-project blocks; with neither outcomes nor items, the
    // no-outcomes line appears only when the summary is also blank.
    if (!outcomes.empty()) {
        for (const std::string& outcome : outcomes) lines.push_back("- " + outcome);
        lines.push_back("");
    } else if (!included.empty()) {
        for (const std::string& project : project_order) {
            lines.push_back("### " + project);
            lines.push_back(project_result(project, by_project[project], descriptions, project_summaries));
            lines.push_back("");
        }
    } else if (summary.empty()) {
        lines.push_back(kNoOutcomes);
        lines.push_back("");
    }
    for (const auto& [heading, value] : {std::pair{"## 关键进展", &texts.key_progress},
                                         std::pair{"## 沟通与决策", &texts.decisions},
                                         std::pair{"## 问题与风险", &texts.problems},
                                         std::pair{"## 明日计划", &texts.tomorrow_plan}}) {
        lines.push_back(heading);
        // A blank section shows the placeholder text, so every heading has a body.
        lines.push_back(section_or_placeholder(*value));
        lines.push_back("");
    }
    // Only included items with one of the three statuses are counted.
    std::int64_t counts[3] = {0, 0, 0};
    for (const auto& entry : included) {
        if (entry.second->status == "added") ++counts[0];
        if (entry.second->status == "modified") ++counts[1];
        if (entry.second->status == "deleted") ++counts[2];
    }
    lines.push_back("## 文件变更");
    lines.push_back("新增 " + std::to_string(counts[0]) + " · 修改 " + std::to_string(counts[1]) + " · 删除 " +
                    std::to_string(counts[2]));
    lines.push_back("");
    if (included.empty()) {
        lines.push_back("没有文件变更。");
    } else {
        for (const auto& entry : included) {
            const ReportItem& item = *entry.second;
            lines.push_back("- " + status_label_for(item.status) + "｜" + text::visible_form(item.path) + "｜" +
                            (item.recognition_label.empty() ? "仅记录变更" : item.recognition_label));
        }
    }
    lines.push_back("");
    // The last line is empty, so the joined text ends with a newline.
    return text::join(lines, "\n");
}

std::string build_fallback_report(const std::string& report_date, const std::vector<ReportItem>& items,
                                  const ReportTexts& texts) {
    return render_report(report_date, items, texts);
}

bool is_safe_relative_path(std::string_view raw) { return paths::is_plain_relative_path(text::normalize_text(raw)); }

std::string escape_markdown(std::string_view raw) {
    const std::string normalized = text::normalize_text(raw);
    std::string out;
    out.reserve(normalized.size() + 8);
    for (char c : normalized) {
        const auto u = static_cast<unsigned char>(c);
        // Printable ASCII punctuation gets a backslash; letters, digits, space, control bytes and
        // non-ASCII bytes pass unchanged.
        if (u > 0x20 && u < 0x7F && !std::isalnum(u)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

ReportResult build_daily_report(const std::string& report_date, const std::vector<AgentChange>& changes,
                                const std::map<std::int64_t, Json>& descriptions, const ReportTexts& texts,
                                const std::vector<std::string>& outcome_items) {
    require_valid_date(check_date_text(report_date), "report_date must be an ISO date in YYYY-MM-DD form",
                       "report_date must be a valid ISO date");
    // All changes are checked before any counting, so invalid input throws without a partial
    // result.
    std::set<std::int64_t> ids;
    for (const AgentChange& change : changes) {
        if (change.item_id < 0) throw ValueError("change item_id must be a non-negative integer");
        if (!ids.insert(change.item_id).second) throw ValueError("change item IDs must be unique");
        if (change.status != "added" && change.status != "modified" && change.status != "deleted") {
            throw ValueError("unsupported change status");
        }
        if (text::normalize_text(change.folder_name).empty()) throw ValueError("folder_name must be a non-empty string");
        if (!is_safe_relative_path(change.path)) throw ValueError("path must be a safe relative POSIX path");
        if (!change.absolute_path.is_absolute()) throw ValueError("absolute_path must be an absolute Path");
    }
    // A description for an unknown ID is an error, not ignored.
    for (const auto& [key, value] : descriptions) {
        if (ids.count(key) == 0) throw ValueError("description keys must be known integer item IDs");
    }
    ReportResult result;
    for (const AgentChange& change : changes) {
        if (change.status == "added") ++result.added;
        if (change.status == "modified") ++result.modified;
        if (change.status == "deleted") ++result.deleted;
    }
    result.work_summary = texts.work_summary;
    // With no changes the report is rendered from texts and outcomes alone, and pending_count
    // stays 0.
    if (changes.empty()) {
        result.markdown = render_report(report_date, {}, texts, {}, {}, outcome_items);
        return result;
    }
    std::vector<ReportItem> items;
    std::map<std::size_t, std::string> kept;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const AgentChange& c = changes[i];
        // Positional initialization must follow ReportItem's member order; items built here are
        // never marked ignored.
        items.push_back(ReportItem{c.status, c.path, c.folder_name, "", false, c.absolute_path, "", c.recognition_state,
                                   c.recognition_label, c.analysis_summary, c.analysis_keywords});
        const auto d = descriptions.find(c.item_id);
        if (d != descriptions.end() && d->second.is_string()) {
            const std::string normalized = text::normalize_text(d->second.get<std::string>());
            // Only a non-blank string of at most 200 characters is kept, keyed by position for
            // render_report; anything else is dropped silently.
            if (!normalized.empty() && text::length(normalized) <= 200) kept[i] = normalized;
        }
        // A failed recognition without a kept description counts as pending, and any pending item
        // marks the result degraded.
        if (c.recognition_state == "failed" && kept.count(i) == 0) ++result.pending_count;
    }
    result.markdown = render_report(report_date, items, texts, kept, {}, outcome_items);
    result.degraded = result.pending_count > 0;
    return result;
}

}  // namespace tallwick
