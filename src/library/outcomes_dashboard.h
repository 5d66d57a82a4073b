#pragma once

// Summarises the saved daily reports of a date range: how many outcomes, on which days and in
// which projects, the outcomes themselves, the summaries, and the period's progress, decisions,
// risks and next steps. It counts only what the reports say.

#include "base/json.h"
#include "base/time.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tallwick {

class ReportWriter;

// "last7": the seven days ending on the reference day; "week": Monday to Sunday around it. An
// empty anchor means `today`.
std::pair<Date, Date> resolve_outcome_range(const std::string& kind, const std::string& anchor, const Date& today);

// `reports` maps report dates to (view-normalised) Markdown; entries outside the range or not
// text are ignored.
Json build_outcomes_dashboard(const std::string& kind, const std::string& date_from, const std::string& date_to,
                              const Json& reports);

// The dates of saved reports within [from, to] (an empty bound is open), newest first. Every
// date-named file is listed and then filtered by the range, so an old range is found however many
// newer reports there are.
std::vector<std::string> report_dates_in_range(ReportWriter& writer, const std::string& from, const std::string& to);

// The saved reports of [from, to] as the dashboard reads them: report date to view-normalised
// Markdown. One report that cannot be read fails the whole range (what the writer throws).
Json reports_in_range(ReportWriter& writer, const std::string& from, const std::string& to);

}  // namespace tallwick
