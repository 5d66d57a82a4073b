#pragma once

// Reads any saved daily report (Tallwick's own, older ones, hand-edited ones) into one fact model
// that never carries a local path, and renders a fact model back as one canonical Markdown view.
//
// Fact model: {"date", "summary", "outcomes": [{"source_id", "project", "text", "evidence_labels"}],
//              "progress", "decisions", "risks", "next_steps", "evidence": [{"source_id", "label"}]}

#include "base/json.h"

#include <string>
#include <string_view>

namespace tallwick {

inline constexpr const char* kUnclassifiedGroup = "未归类";

Json parse_daily_report(const std::string& markdown, const std::string& report_date);

// Throws ValueError("parsed report is invalid") for anything but a mapping with a string "date".
std::string render_daily_report_view(const Json& parsed);

// A saved report as the report center shows it: reports with an outcomes section go through parse
// and view; anything else is shown unchanged.
std::string normalize_report_for_view(const std::string& markdown, const std::string& report_date);

// The cleaning steps, exposed for the excerpt-like readers: links to their text, local paths to
// their labels, list and checkbox prefixes, tags, a trailing date and inline marks removed,
// whitespace collapsed, placeholders emptied.
std::string clean_fact_text(std::string_view text);

// The label shown for a local path: its last segment, "本地文件" when there is none.
std::string local_path_label(std::string_view path, bool file_link);

}  // namespace tallwick
