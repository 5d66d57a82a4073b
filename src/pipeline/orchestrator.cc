/*
 * Runs one daily run through its stages using the store as the only shared state. The public entry
 * points check their input, reconcile queued memory captures, then fetch or create the run and
 * pass it to enter. enter sends completed runs to memory reconciliation, runs already at COMPLETE
 * straight to finalize, and all others to execute under the execution lock. execute loops: it
 * saves a running checkpoint, runs the current stage, then re-reads the run, and each stage method
 * stores the next stage itself. A stage failure with a fixed StageError stops the run and sends a
 * failure notification; any other failure propagates.
 */
#include "pipeline/orchestrator.h"

#include "base/errors.h"
#include "base/failpoint.h"
#include "base/regex.h"
#include "base/time.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace tallwick {
namespace {

// Rejects a bad date with ValueError before any store or lock access.
void check_date(const std::string& report_date) {
    // Exactly four digits, hyphen, two digits, hyphen, two digits, naming a real date.
    if (!parse_date(report_date)) throw ValueError("invalid report date");
}

// Sets status and stage only; the other RunUpdate fields keep their defaults unless a caller fills
// them.
RunUpdate checkpoint(RunStatus status, RunStage stage) { return RunUpdate{status, stage}; }

// run_stage uses this only for CREATED and COMPLETE. NOTIFY and COMPLETE both lead to COMPLETE,
// and the final return covers values outside the listed cases.
RunStage next_stage(RunStage stage) {
    switch (stage) {
        case RunStage::kCreated:
            return RunStage::kScan;
        case RunStage::kScan:
            return RunStage::kGenerate;
        case RunStage::kGenerate:
            return RunStage::kWrite;
        case RunStage::kWrite:
            return RunStage::kCommit;
        case RunStage::kCommit:
            return RunStage::kNotify;
        case RunStage::kNotify:
        case RunStage::kComplete:
            return RunStage::kComplete;
    }
    return RunStage::kComplete;
}

// A missing artifact (KeyError) becomes nullopt; any other error propagates.
std::optional<ReportResult> artifact_of(RunStore& store, const std::string& run_id) {
    try {
        return store.get_report_artifact(run_id);
    } catch (const KeyError&) {
        return std::nullopt;
    }
}

// Counts matches of the pending-marker pattern; repair_unrecorded_artifact uses the count to
// rebuild pending_count.
std::int64_t count_pending_markers(const std::string& markdown) {
    static const Regex marker(R"(\s—\s待补充(?:\s|$))");
    return static_cast<std::int64_t>(marker.find_all(markdown).size());
}

}  // namespace

// Only SCAN, GENERATE, WRITE and COMMIT have a fixed code and message; execute rethrows failures
// of any other stage.
std::optional<StageError> stage_error(RunStage stage) {
    switch (stage) {
        case RunStage::kScan:
            return StageError{"scan_failed", "目录扫描失败，请检查目录是否存在及访问权限。"};
        case RunStage::kGenerate:
            return StageError{"report_failed", "日报生成失败，已保留本次扫描结果。"};
        case RunStage::kWrite:
            return StageError{"local_report_write_failed", "本地日报写入失败，请检查报告目录、磁盘空间和权限。"};
        case RunStage::kCommit:
            return StageError{"baseline_commit_failed", "日报已写入，但部分扫描基线尚未更新。"};
        default:
            return std::nullopt;
    }
}

TallwickOrchestrator::TallwickOrchestrator(std::shared_ptr<RunStore> store, std::shared_ptr<RunScanner> scanner,
                                           std::shared_ptr<ReportGenerator> report_service,
                                           std::shared_ptr<ReportWriter> writer, std::shared_ptr<Notifier> notifier,
                                           std::shared_ptr<const FileLock> lock, MemorySummariesFn memory_summaries)
    : store_(std::move(store)),
      scanner_(std::move(scanner)),
      report_service_(std::move(report_service)),
      notifier_(std::move(notifier)),
      memory_summaries_(std::move(memory_summaries)),
      lock_(std::move(lock)),
      writer_(std::move(writer)) {
    // The default captures the scanner pointer by value, so the lambda keeps the scanner alive.
    if (!memory_summaries_) {
        memory_summaries_ = [scanner = scanner_](const std::string& run_id) {
            return scanner->completed_folder_summaries(run_id);
        };
    }
    // A null notifier is replaced by NullNotifier, so later calls use notifier_ without checking
    // it.
    if (!notifier_) notifier_ = std::make_shared<NullNotifier>();
}

void TallwickOrchestrator::set_writer(std::shared_ptr<ReportWriter> writer) { writer_.set(std::move(writer)); }

std::shared_ptr<ReportWriter> TallwickOrchestrator::writer() const { return writer_.get(); }

RunRecord TallwickOrchestrator::run(const std::string& report_date, const std::string& trigger) {
    check_date(report_date);
    // Only these two triggers pass; anything else throws before the store is touched.
    if (trigger != "scheduled" && trigger != "manual") throw ValueError("invalid trigger");
    reconcile_queued_captures();
    // get_or_create returns a pair; only the run record is used.
    return enter(store_->get_or_create(report_date, trigger).first, std::nullopt);
}

RunRecord TallwickOrchestrator::run_selected(const std::string& report_date, const std::vector<std::string>& folder_ids) {
    check_date(report_date);
    // Every id must be non-empty, and duplicates collapse in the set passed on; the run is
    // recorded with the "scheduled" trigger.
    if (folder_ids.empty()) throw ValueError("invalid folder_ids");
    for (const std::string& id : folder_ids) {
        if (id.empty()) throw ValueError("invalid folder_ids");
    }
    reconcile_queued_captures();
    const RunRecord run = store_->get_or_create(report_date, "scheduled").first;
    return enter(run, std::set<std::string>(folder_ids.begin(), folder_ids.end()));
}

RunRecord TallwickOrchestrator::resume(const std::string& run_id) {
    reconcile_queued_captures();
    // store_->get throws KeyError for an unknown run id.
    return enter(store_->get(run_id), std::nullopt);
}

RunRecord TallwickOrchestrator::enter(const RunRecord& run, const std::optional<std::set<std::string>>& selection) {
    // A run at COMPLETE whose status is not yet completed is finalized here without taking the
    // lock.
    if (is_completed(run.status)) return reconcile_completed_run(run);
    if (run.stage == RunStage::kComplete) return finalize(run);
    return lock_->with_lock([&](bool acquired) {
        // Another run holds the lock: report this one as it stands, without waiting.
        if (!acquired) return store_->get(run.run_id);
        return execute(run.run_id, selection);
    });
}

RunRecord TallwickOrchestrator::execute(const std::string& run_id, const std::optional<std::set<std::string>>& selection) {
    RunRecord run = store_->get(run_id);
    // A fresh run moves from CREATED to SCAN before the loop starts.
    if (run.stage == RunStage::kCreated) run = store_->update_run(run_id, checkpoint(RunStatus::kRunning, RunStage::kScan));
    // WRITE, COMMIT and NOTIFY read the stored artifact, so an artifact without known metadata is
    // repaired before they run.
    if (run.stage == RunStage::kWrite || run.stage == RunStage::kCommit || run.stage == RunStage::kNotify) {
        repair_unrecorded_artifact(run);
    }
    while (run.stage != RunStage::kComplete) {
        // Status is stored as running at the current stage before the stage runs, so a failed or
        // recovery_required run that resumes shows as running again.
        run = store_->update_run(run_id, checkpoint(RunStatus::kRunning, run.stage));
        try {
            run_stage(run, selection);
        } catch (...) {
            const auto error = stage_error(run.stage);
            // Rethrows the original exception when the stage has no fixed error.
            if (!error) throw;
            // The exception's own text is neither shown nor stored: only the stage's fixed message.
            RunUpdate failed = checkpoint(run.stage == RunStage::kCommit ? RunStatus::kRecoveryRequired : RunStatus::kFailed,
                                          run.stage);
            failed.error_code = error->code;
            failed.error_message = error->message;
            const RunRecord stopped = store_->update_run(run_id, failed);
            // Not forced, so a failure delivery already recorded for the run is not sent again.
            send_notification(run_id, "failure", error->message, false);
            return stopped;
        }
        // Each stage method stores the next stage itself; this re-read picks it up, and a stage
        // that did not advance would run again.
        run = store_->get(run_id);
    }
    return finalize(run);
}

void TallwickOrchestrator::run_stage(const RunRecord& run, const std::optional<std::set<std::string>>& selection) {
    // A failpoint named after the stage fires before the stage does any work.
    failpoint("stage." + std::string(to_string(run.stage)));
    switch (run.stage) {
        case RunStage::kScan:
            scan_stage(run, selection);
            break;
        case RunStage::kGenerate:
            generate_stage(run);
            break;
        case RunStage::kWrite:
            write_stage(run);
            break;
        case RunStage::kCommit:
            // Baselines are committed before the stage moves to NOTIFY, so a crash between the two
            // repeats the commit.
            scanner_->commit_pending(run.run_id, run.report_date);
            store_->update_run(run.run_id, checkpoint(RunStatus::kRunning, RunStage::kNotify));
            break;
        case RunStage::kNotify:
            // Sending is skipped if a final delivery is already recorded, so a resumed NOTIFY does
            // not send twice.
            send_notification(run.run_id, "final", "", false);
            store_->update_run(run.run_id, checkpoint(RunStatus::kRunning, RunStage::kComplete));
            break;
        case RunStage::kCreated:
        case RunStage::kComplete:
            store_->update_run(run.run_id, checkpoint(RunStatus::kRunning, next_stage(run.stage)));
            break;
    }
}

namespace {

// Records a scan's progress at most twice a second, so that a page watching from another process
// sees it move, without the scanning threads ever waiting for the store.
class ProgressRecorder {
public:
    ProgressRecorder(RunStore& store, std::string run_id) : store_(store), run_id_(std::move(run_id)) {}

    // The latest counts are always stored. The mutex is only tried, so a thread that finds it held
    // returns at once. The holder writes only if 500 ms have passed since the last write: calls at
    // 0, 200 and 600 ms write at 0 and 600, since last_ starts at the clock's epoch.
    void operator()(std::int64_t files, std::int64_t bytes) {
        files_ = files;
        bytes_ = bytes;
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(500)) return;
        last_ = now;
        record(files, bytes);
    }

    // Waits for the mutex and writes the last stored counts, so the final totals are recorded even
    // when the last callback was throttled.
    void finish() {
        std::lock_guard lock(mutex_);
        record(files_.load(), bytes_.load());
    }

private:
    // Only tallwick Error is swallowed; other exceptions reach the scan.
    void record(std::int64_t files, std::int64_t bytes) {
        try {
            store_.record_progress(run_id_, files, bytes);
        } catch (const Error&) {
            // Progress is a courtesy to onlookers; the scan never fails for it.
        }
    }

    RunStore& store_;
    std::string run_id_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_{};
    std::atomic<std::int64_t> files_{0};
    std::atomic<std::int64_t> bytes_{0};
};

}  // namespace

void TallwickOrchestrator::scan_stage(const RunRecord& run, const std::optional<std::set<std::string>>& selection) {
    // A scan already complete is not repeated when the stage resumes.
    if (!store_->is_scan_complete(run.run_id)) {
        ProgressRecorder recorder(*store_, run.run_id);
        const auto progress = [&recorder](std::int64_t files, std::int64_t bytes) { recorder(files, bytes); };
        if (selection) {
            // A selected scan passes true and survives folder failures; if any folder failed, the
            // run is marked degraded with a reason while still at SCAN.
            const ScanSummary summary = scanner_->scan_all(run.run_id, run.report_date, selection, true, progress);
            if (summary.failed_folder_count > 0) {
                RunUpdate degraded = checkpoint(RunStatus::kRunning, RunStage::kScan);
                degraded.degraded = true;
                degraded.degraded_reason = "folder_scan_failed";
                store_->update_run(run.run_id, degraded);
            }
        } else {
            scanner_->scan_all(run.run_id, run.report_date, std::nullopt, false, progress);
        }
        recorder.finish();
    } else {
        // A run stopped while it archived the day's documents finishes the archive first, so that
        // its report never lists a document as unrecognised only because it was interrupted.
        scanner_->archive_changed_documents(run.run_id);
    }
    store_->update_run(run.run_id, checkpoint(RunStatus::kRunning, RunStage::kGenerate));
}

// The stored artifact is reused unless it is missing or its metadata is unknown, so a resumed
// GENERATE does not regenerate a complete report. Degraded is sticky: it is the OR of the run's
// flag and the report's, and a reason is set only when none exists yet.
void TallwickOrchestrator::generate_stage(const RunRecord& run) {
    std::optional<ReportResult> report = artifact_of(*store_, run.run_id);
    if (!report || !report->metadata_known) {
        report = report_service_->generate(run.run_id, run.report_date);
        store_->save_report_artifact(run.run_id, *report);
    }
    const RunRecord current = store_->get(run.run_id);
    RunUpdate next = checkpoint(RunStatus::kRunning, RunStage::kWrite);
    next.degraded = current.degraded || report->degraded;
    if (report->degraded && current.degraded_reason.empty()) next.degraded_reason = "ai_report_degraded";
    store_->update_run(run.run_id, next);
}

void TallwickOrchestrator::write_stage(const RunRecord& run) {
    const ReportResult artifact = store_->get_report_artifact(run.run_id);
    // The writer is read once, so a set_writer call during the stage does not switch writers part
    // way.
    const std::shared_ptr<ReportWriter> writer = this->writer();
    bool local_failed = false;
    if (writer) {
        try {
            save_local_report(run, *writer, artifact);
        } catch (const Error&) {
            local_failed = true;
        }
    }
    const RunRecord current = store_->get(run.run_id);
    // The vault copy is never made in this build, so a failed local write fails the stage unless
    // an earlier attempt already synced the vault.
    if ((local_failed || !writer) && current.obsidian_sync_state != "synced") throw IoError("local report not written");
    RunUpdate next = checkpoint(RunStatus::kRunning, RunStage::kCommit);
    next.diary_file = current.diary_file;
    // An empty stored path is passed on as nullopt.
    next.local_report_path = current.local_report_path.empty() ? std::nullopt
                                                                : std::optional<std::string>(current.local_report_path);
    next.obsidian_sync_state = current.obsidian_sync_state;
    next.degraded = current.degraded || local_failed;
    if (local_failed && current.degraded_reason.empty()) next.degraded_reason = "local_report_write_failed";
    store_->update_run(run.run_id, next);
}

// Does nothing when the stored path already equals "<date>.md". Otherwise it opens an existing
// report for the date or, if that throws Error, writes a new one. The returned file name must be a
// valid date file name, and only the name is recorded, with the stage left at WRITE.
void TallwickOrchestrator::save_local_report(const RunRecord& run, ReportWriter& writer, const ReportResult& artifact) {
    const std::string expected = run.report_date + ".md";
    if (store_->get(run.run_id).local_report_path == expected) return;
    std::filesystem::path path;
    try {
        // A report already saved for the date (by hand, or by the interactive flow) is kept.
        path = writer.path_for_open(run.report_date);
    } catch (const Error&) {
        path = writer.write(run.report_date, artifact.markdown);
    }
    const std::string name = path.filename().string();
    require_valid_date(check_date_file_name(name), "local report writer returned an invalid report path",
                       "local report writer returned an invalid report date");
    RunUpdate update = checkpoint(RunStatus::kRunning, RunStage::kWrite);
    update.local_report_path = name;
    store_->update_run(run.run_id, update);
}

// Only an artifact whose metadata is unknown is rebuilt: it takes the stored markdown, the marker
// count and the stored scan counts, and is marked known. The run keeps its status, stage and error
// fields but becomes degraded.
void TallwickOrchestrator::repair_unrecorded_artifact(const RunRecord& run) {
    const std::optional<ReportResult> artifact = artifact_of(*store_, run.run_id);
    if (!artifact || artifact->metadata_known) return;
    const ScanSummary summary = scanner_->summary_from_store(run.run_id);
    ReportResult repaired{artifact->markdown, true, count_pending_markers(artifact->markdown), summary.added,
                          summary.modified, summary.deleted, true, ""};
    store_->save_report_artifact(run.run_id, repaired);
    const RunRecord current = store_->get(run.run_id);
    RunUpdate update = checkpoint(current.status, current.stage);
    update.error_code = current.error_code;
    update.error_message = current.error_message;
    update.degraded = true;
    if (current.degraded_reason.empty()) update.degraded_reason = "ai_report_degraded";
    store_->update_run(run.run_id, update);
}

void TallwickOrchestrator::send_notification(const std::string& run_id, const std::string& kind,
                                             const std::string& error_message, bool force) {
    // Unless forced, a kind already recorded for the run is not sent again; this check sits
    // outside the try, so its errors propagate.
    if (!force && store_->get_notification(run_id, kind)) return;
    try {
        store_->begin_notification(run_id, kind);
        const ScanSummary summary = scanner_->summary_from_store(run_id);
        const std::optional<ReportResult> artifact = artifact_of(*store_, run_id);
        const RunRecord run = store_->get(run_id);
        // A failure reports the run's stored status; a final reports degraded or success.
        const std::string status = kind == "failure" ? std::string(to_string(run.status))
                                                     : (run.degraded ? "degraded" : "success");
        notifier_->send_summary(RunSummary{run.report_date, status, summary.folder_count, summary.added,
                                           summary.modified, summary.deleted, artifact ? artifact->pending_count : 0,
                                           kind == "failure" ? error_message : ""});
    } catch (...) {
        try {
            store_->finish_notification(run_id, kind, false, "通知发送失败");
        } catch (...) {
        }
        return;
    }
    try {
        store_->finish_notification(run_id, kind, true, "");
    } catch (...) {
    }
}

RunRecord TallwickOrchestrator::finalize(const RunRecord& run) {
    failpoint("finalize");
    // The outcome depends only on the degraded flag; finalizing also queues the captures for the
    // summaries computed here.
    const RunStatus status = run.degraded ? RunStatus::kDegraded : RunStatus::kSuccess;
    const RunRecord done = store_->finalize_run_with_memory_captures(run.run_id, status, memory_summaries_(run.run_id));
    capture_completed_memories(done);
    return done;
}

std::int64_t TallwickOrchestrator::recover_interrupted_runs(const NowProvider& now_provider) {
    const DateTime now = checked_now(now_provider);
    // Ten minutes before now in UTC, in ISO form: a check at 12:10:00 gives a cutoff of 12:00:00.
    const std::string cutoff = now.to_utc().add_seconds(-600).isoformat();
    // Pages ask for this on every look at the runs: a plain read answers the usual "nothing".
    if (!store_->has_stale_active_runs(cutoff)) return 0;
    return lock_->with_lock([&](bool acquired) -> std::int64_t {
        // A run being executed is never marked stalled, however long its stage takes.
        if (!acquired) return 0;
        // Runs only while this process holds the lock, so no run is executing when runs are marked
        // stalled.
        return store_->fail_stale_active_runs(cutoff);
    });
}

// The checks run once before the lock, to reject early, and again under the lock on a fresh read,
// since the run or delivery may have changed in between. If the lock is not acquired nothing is
// sent and the current delivery is returned. The send is forced past the already-recorded check,
// and a failure resend uses the run's stored error message.
Json TallwickOrchestrator::retry_notification(const std::string& run_id, const std::string& kind) {
    if (kind != "final" && kind != "failure") throw ValueError("unknown notification kind");
    auto check_allowed = [&](const RunRecord& run) {
        if (kind == "failure" && !is_stopped(run.status)) {
            throw ValueError("failure notification requires a failed or recovery run");
        }
        if (kind == "final" && !(run.stage == RunStage::kComplete && is_completed(run.status))) {
            throw ValueError("final notification requires a completed run");
        }
        const std::optional<Json> delivery = store_->get_notification(run_id, kind);
        if (!delivery) throw ValueError("retry requires an existing " + kind + " delivery");
        const std::string state = (*delivery)["state"].get<std::string>();
        if (state == "sent") throw ValueError("notification was already sent");
        if (state == "sending") throw ValueError("notification delivery outcome is uncertain");
        if (state != "pending" && state != "failed") throw ValueError("notification delivery is not retryable");
    };
    check_allowed(store_->get(run_id));
    lock_->with_lock([&](bool acquired) {
        if (!acquired) return;
        const RunRecord run = store_->get(run_id);
        check_allowed(run);
        send_notification(run_id, kind, kind == "failure" ? run.error_message : "", true);
    });
    return *store_->get_notification(run_id, kind);
}

}  // namespace tallwick
