#pragma once

// Turns the scan rows a run saved into that run's daily report. It reads only what is stored
// (scan rows, archived file analyses) and never opens the user's files.

#include "report/report_markdown.h"
#include "report/report_result.h"
#include "store/run_store.h"

#include <memory>
#include <string>
#include <vector>

namespace tallwick {

// What the GENERATE stage asks of a report generator.
class ReportGenerator {
public:
    virtual ~ReportGenerator() = default;
    virtual ReportResult generate(const std::string& run_id, const std::string& report_date) = 0;
};

class StoredReportService : public ReportGenerator {
public:
    explicit StoredReportService(std::shared_ptr<RunStore> store);

    // Without a chat service the report groups the changes per folder, from local analysis
    // alone. Raises the validation errors of the report, the decoding errors of the scan rows
    // and the store's errors.
    ReportResult generate(const std::string& run_id, const std::string& report_date) override;

    // The changed files of the run, numbered from 0 across folders in folder-id order; folders on
    // their first scan contribute nothing.
    std::vector<AgentChange> collect_changes(const std::string& run_id) const;

private:
    std::shared_ptr<RunStore> store_;
};

}  // namespace tallwick
