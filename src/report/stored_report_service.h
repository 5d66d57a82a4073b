#pragma once

// Turns the scan rows a run saved into that run's daily report. It reads only what is stored
// (scan rows, archived file analyses) and never opens the user's files.

#include "base/replaceable.h"
#include "report/ai_client.h"
#include "report/report_markdown.h"
#include "report/work_claims.h"
#include "model/report_result.h"
#include "store/run_store.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tallwick {

// What the GENERATE stage asks of a report generator.
class ReportGenerator {
public:
    virtual ~ReportGenerator() = default;
    virtual ReportResult generate(const std::string& run_id, const std::string& report_date) = 0;
};

inline constexpr const char* kAIUnavailableOutcome = "AI 暂时不可用，本次成果待重新生成。";
inline constexpr const char* kNoAcceptableClaims = "AI 未提炼出可确认的成果，请重新生成。";

class StoredReportService : public ReportGenerator {
public:
    explicit StoredReportService(std::shared_ptr<RunStore> store, std::shared_ptr<AIClient> ai_client = nullptr);

    // With a chat client: evidence-bound claims per batch, a final synthesis, both under the fact
    // guards, merged with the local synthesis. Without one: one group per folder from local
    // analysis alone. A chat failure never raises; it makes the result degraded. Raises the
    // validation errors of the report, the decoding errors of the scan rows and the store's errors.
    ReportResult generate(const std::string& run_id, const std::string& report_date) override;

    // Saving provider settings replaces the client; the next generation uses the new one.
    void set_ai_client(std::shared_ptr<AIClient> client);
    std::shared_ptr<AIClient> ai_client() const;

    // The changed files of the run, numbered from 0 across folders in folder-id order; folders on
    // their first scan contribute nothing.
    std::vector<AgentChange> collect_changes(const std::string& run_id) const;

private:
    ReportResult generate_with_claims(const AIClient& client, const std::string& report_date,
                                      const std::vector<AgentChange>& changes);

    std::shared_ptr<RunStore> store_;
    Replaceable<AIClient> ai_client_;
};

// The memory context of a report: memories of the changed projects dated before the report date,
// most relevant to the day's evidence first, at most `max_items` and `max_chars` of summaries.
Json select_relevant_memories(RunStore& store, const std::map<std::string, std::string>& projects,
                              const std::vector<WorkEvidence>& evidence, const std::string& report_date,
                              std::int64_t max_items = 7, std::int64_t max_chars = 2400);

// A memory's content as a short summary line ("；"-joined), at most `limit` characters.
std::string memory_summary(const std::string& content, std::size_t limit = 500);

}  // namespace tallwick
