#pragma once

// Drives one daily run through SCAN, GENERATE, WRITE, COMMIT and NOTIFY to COMPLETE, saving a
// checkpoint after every stage so a run stopped anywhere resumes at the stage where it stopped
// without redoing finished work. Runs exclude one another through the execution lock.

#include "base/replaceable.h"
#include "notify/notifier.h"
#include "pipeline/execution_lock.h"
#include "pipeline/run_pipeline.h"
#include "report/local_report_writer.h"
#include "report/stored_report_service.h"
#include "scan/scan_coordinator.h"
#include "store/run_store.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace tallwick {

// Per-project change summaries of a run, the source of its memory captures.
using MemorySummariesFn = std::function<std::vector<ProjectChangeSummary>(const std::string& run_id)>;

struct StageError {
    const char* code;
    const char* message;
};

// The fixed code and message of each stage that can fail.
std::optional<StageError> stage_error(RunStage stage);

// The redacted text of a stored report that may become part of a memory.
std::string safe_report_narrative(const std::string& markdown);

// The memory content of one project of a completed run.
std::string memory_content(std::int64_t added, std::int64_t modified, std::int64_t deleted,
                           const std::string& report_markdown);

class TallwickOrchestrator : public RunPipeline {
public:
    // `memory_summaries` defaults to the scanner's per-project summaries; `lock_path` to the store's
    // database path with the extension ".lock".
    TallwickOrchestrator(std::shared_ptr<RunStore> store, std::shared_ptr<RunScanner> scanner,
                         std::shared_ptr<ReportGenerator> report_service, std::shared_ptr<ReportWriter> writer,
                         std::shared_ptr<Notifier> notifier, MemorySummariesFn memory_summaries = {},
                         std::filesystem::path lock_path = {});

    RunRecord run(const std::string& report_date, const std::string& trigger) override;
    // The "scheduled" trigger over the given folders only, tolerating folders that fail to scan.
    RunRecord run_selected(const std::string& report_date, const std::vector<std::string>& folder_ids);
    RunRecord resume(const std::string& run_id) override;

    // Marks runs without progress for 10 minutes as recovery_required; 0 while the lock is held.
    std::int64_t recover_interrupted_runs(const NowProvider& now_provider = {});

    // Resends one notification by hand; returns the delivery afterwards.
    Json retry_notification(const std::string& run_id, const std::string& kind = "final");

    // The local report writer is replaced when the output settings change; the next WRITE stage
    // uses the new one.
    void set_writer(std::shared_ptr<ReportWriter> writer);
    std::shared_ptr<ReportWriter> writer() const;

    const ExecutionLock& lock() const { return lock_; }

private:
    RunRecord enter(const RunRecord& run, const std::optional<std::set<std::string>>& selection);
    RunRecord execute(const std::string& run_id, const std::optional<std::set<std::string>>& selection);
    void run_stage(const RunRecord& run, const std::optional<std::set<std::string>>& selection);
    void scan_stage(const RunRecord& run, const std::optional<std::set<std::string>>& selection);
    void generate_stage(const RunRecord& run);
    void write_stage(const RunRecord& run);
    void save_local_report(const RunRecord& run, ReportWriter& writer, const ReportResult& artifact);
    void repair_unrecorded_artifact(const RunRecord& run);
    void send_notification(const std::string& run_id, const std::string& kind, const std::string& error_message,
                           bool force);
    RunRecord finalize(const RunRecord& run);

    // Memory capture.
    void reconcile_queued_captures();
    RunRecord reconcile_completed_run(const RunRecord& run);
    void capture_completed_memories(const RunRecord& run);
    void write_pending_captures(const std::optional<std::string>& run_id);

    std::shared_ptr<RunStore> store_;
    std::shared_ptr<RunScanner> scanner_;
    std::shared_ptr<ReportGenerator> report_service_;
    std::shared_ptr<Notifier> notifier_;
    MemorySummariesFn memory_summaries_;
    ExecutionLock lock_;
    Replaceable<ReportWriter> writer_;
};

}  // namespace tallwick
