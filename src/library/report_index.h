#pragma once

// Makes a daily report saved outside the daily run known to the rest of the system: it becomes the
// completed run of its date with a report artifact, its project exists, and a short memory of it
// is kept. The index always reads the report as saved in the report center.

#include "base/replaceable.h"
#include "platform/file_lock.h"
#include "report/local_report_writer.h"
#include "scan/folder_registry.h"
#include "store/run_store.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tallwick {

inline constexpr const char* kUnclassifiedProjectId = "tallwick-unclassified-history";
inline constexpr const char* kUnclassifiedProjectName = "未归类历史日报";

struct ReportIndexRequest {
    std::string report_date;
    std::string project_id;
    std::string project_name;
    std::string markdown;  // as the caller has it; the saved file is what gets indexed
    std::int64_t added = 0;
    std::int64_t modified = 0;
    std::int64_t deleted = 0;
    bool metadata_known = true;
    std::string trigger = "manual";
};

struct ReportIndexResult {
    std::string run_id;
    bool report_saved = true;
    std::string project_id;

    bool operator==(const ReportIndexResult&) const = default;
};

// "report-index:{date}:{first 16 hex digits of SHA-256(project id)}".
std::string report_memory_id(const std::string& report_date, const std::string& project_id);

class ReportIndexService {
public:
    // `execution_lock` is the daily run's: reconciliation never runs beside a run.
    ReportIndexService(std::shared_ptr<RunStore> store, std::shared_ptr<FolderRegistry> registry,
                       std::shared_ptr<LocalReportWriter> local_writer, std::shared_ptr<const FileLock> execution_lock);

    void set_local_writer(std::shared_ptr<LocalReportWriter> local_writer);

    ReportIndexResult index(const ReportIndexRequest& request);

    // Indexes every saved report that no daily run owns as a completed run with an artifact; each
    // report is indexed or skipped by itself. A report whose date has a run is left to that run
    // (it may be running, or stopped after writing its report and waiting to commit its
    // baselines), unless the run completed without an artifact and without a report of its own.
    // Nothing is indexed while a run holds the execution lock.
    std::vector<ReportIndexResult> reconcile_legacy_reports();

private:
    std::shared_ptr<LocalReportWriter> writer() const;
    std::vector<ReportIndexResult> reconcile_unowned_reports();

    std::shared_ptr<RunStore> store_;
    std::shared_ptr<FolderRegistry> registry_;
    Replaceable<LocalReportWriter> writer_;
    std::shared_ptr<const FileLock> execution_lock_;
};

}  // namespace tallwick
