#pragma once

// The daily report document. Every daily report (a run's, an interactive preview, a saved
// preview) is rendered here; the headings, placeholders and file-change lines are a file format
// that the parser, the excerpt, the index and the memory context read back.

#include "base/json.h"
#include "model/report_result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tallwick {

struct ReportItem {
    std::string status{};  // "added", "modified", "deleted"
    std::string path{};    // relative to the scanned folder
    std::string project{};
    std::string user_note{};
    bool ignored = false;
    std::filesystem::path absolute_path{};  // never written into the report
    std::string ai_guess{};
    std::string recognition_state = "record_only";
    std::string recognition_label = "仅记录变更";
    std::string analysis_summary{};
    std::vector<std::string> analysis_keywords{};
};

// One changed file of a run.
struct AgentChange {
    std::int64_t item_id = 0;
    std::string folder_name{};
    std::string status{};
    std::string path{};
    std::filesystem::path absolute_path{};
    std::string recognition_state = "record_only";
    std::string recognition_label = "仅记录变更";
    std::string analysis_summary{};
    std::vector<std::string> analysis_keywords{};
    std::string project_id{};
};

// The free-text sections of a report; each may hold several lines.
struct ReportTexts {
    std::string work_summary{};
    std::string key_progress{};
    std::string decisions{};
    std::string problems{};
    std::string tomorrow_plan{};
};

std::string render_report(const std::string& report_date, const std::vector<ReportItem>& items,
                          const ReportTexts& texts, const std::map<std::size_t, std::string>& descriptions = {},
                          const std::map<std::string, std::string>& project_summaries = {},
                          const std::vector<std::string>& outcome_items = {});

// Renders without descriptions, project summaries or outcomes.
std::string build_fallback_report(const std::string& report_date, const std::vector<ReportItem>& items,
                                  const ReportTexts& texts);

// Validates a run's changes, renders them and counts them. `descriptions` maps item numbers to
// texts (values that are not usable text are dropped). Throws ValueError naming the first broken
// rule.
ReportResult build_daily_report(const std::string& report_date, const std::vector<AgentChange>& changes,
                                 const std::map<std::int64_t, Json>& descriptions = {}, const ReportTexts& texts = {},
                                 const std::vector<std::string>& outcome_items = {});

// Normalises the text, then puts a backslash before every ASCII punctuation character.
std::string escape_markdown(std::string_view text);

// A relative path with forward slashes, no backslash or colon, and no empty, "." or ".." segment.
bool is_safe_relative_path(std::string_view path);

std::string status_label_for(std::string_view status);

}  // namespace tallwick
