#pragma once

// Drives one daily run through SCAN, GENERATE, WRITE, COMMIT and NOTIFY to COMPLETE, saving a
// checkpoint after every stage so a run stopped anywhere resumes at the stage where it stopped
// without redoing finished work. Runs exclude one another through the execution lock.

#include "base/replaceable.h"
#include "notify/notifier.h"
#include "platform/file_lock.h"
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
    // `lock` is the execution lock; `memory_summaries` defaults to the scanner's per-project
    // summaries.
    TallwickOrchestrator(std::shared_ptr<RunStore> store, std::shared_ptr<RunScanner> scanner,
                         std::shared_ptr<ReportGenerator> report_service, std::shared_ptr<ReportWriter> writer,
                         std::shared_ptr<Notifier> notifier, std::shared_ptr<const FileLock> lock,
                         MemorySummariesFn memory_summaries = {});

    RunRecord run(const std::string& report_date, const std::string& trigger) override;
    RunRecord run_selected(const std::string& report_date, const std::vector<std::string>& folder_ids) override;
    RunRecord resume(const std::string& run_id) override;
    std::int64_t recover_interrupted_runs(const NowProvider& now_provider = {}) override;
    Json retry_notification(const std::string& run_id, const std::string& kind = "final") override;
    void set_writer(std::shared_ptr<ReportWriter> writer) override;
    std::shared_ptr<ReportWriter> writer() const override;

    const FileLock& lock() const { return *lock_; }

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
    std::shared_ptr<const FileLock> lock_;
    Replaceable<ReportWriter> writer_;
};

}  // namespace tallwick
