/*
 * Records a saved daily report as the completed run of its date. index reads the saved file, not
 * the request's Markdown, and normalises it for viewing. It then creates or reuses the run, makes
 * sure the project exists and stores the Markdown as the run's report artifact. A short memory
 * excerpt is saved and the run is marked complete. reconcile_legacy_reports does this for every
 * listed report whose date no run owns, but only while it holds the daily run's execution lock.
 * The writer sits behind a Replaceable so that set_local_writer can swap it.
 */
#include "library/report_index.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/text.h"
#include "library/report_parser.h"
#include "store/memory_rules.h"

namespace tallwick {

std::string report_memory_id(const std::string& report_date, const std::string& project_id) {
    // Hashing the project id keeps the id short and fixed in length, and the same date and project
    // always give the same id.
    return "report-index:" + report_date + ":" + crypto::sha256_hex(project_id).substr(0, 16);
}

ReportIndexService::ReportIndexService(std::shared_ptr<RunStore> store, std::shared_ptr<FolderRegistry> registry,
                                       std::shared_ptr<LocalReportWriter> local_writer,
                                       std::shared_ptr<const FileLock> execution_lock)
    : store_(std::move(store)),
      registry_(std::move(registry)),
      writer_(std::move(local_writer)),
      execution_lock_(std::move(execution_lock)) {}

void ReportIndexService::set_local_writer(std::shared_ptr<LocalReportWriter> local_writer) {
    writer_.set(std::move(local_writer));
}

std::shared_ptr<LocalReportWriter> ReportIndexService::writer() const { return writer_.get(); }

ReportIndexResult ReportIndexService::index(const ReportIndexRequest& request) {
    // Throws ValueError when the saved report is empty or only whitespace; read errors from the
    // writer propagate.
    const std::string saved = writer()->read(request.report_date);
    if (text::strip(saved).empty()) throw ValueError("local report must contain Markdown");
    const std::string markdown = normalize_report_for_view(saved, request.report_date);

    // Reuses the date's run if one exists, so indexing the same date again updates that run
    // instead of adding one.
    const RunRecord run = store_->get_or_create(request.report_date, request.trigger).first;
    store_->ensure_project(request.project_id, request.project_name, "", "active");
    store_->save_report_artifact(run.run_id, ReportResult{markdown, false, 0, request.added, request.modified,
                                                          request.deleted, request.metadata_known, ""});

    // The memory keeps an excerpt of at most 220 units of the normalised Markdown; if the memory
    // rules reject it, a fixed sentence naming the date is stored instead.
    std::string content = clean_report_excerpt(markdown, 220);
    if (!is_safe_memory_value("content", content)) content = request.report_date + " 工作日报已保存。";
    store_->save_memory(MemoryRecord{report_memory_id(request.report_date, request.project_id), request.project_id,
                                     request.report_date + " 工作日报", content, request.report_date, ""});

    const std::string file_name = request.report_date + ".md";
    // The run is closed as a non-degraded success, with both report fields set to the file name
    // only, and Obsidian sync marked disabled.
    RunUpdate done{RunStatus::kSuccess, RunStage::kComplete};
    done.degraded = false;
    done.degraded_reason = "";
    done.diary_file = file_name;
    done.local_report_path = file_name;
    done.obsidian_sync_state = "disabled";
    done.trigger = request.trigger;
    store_->update_run(run.run_id, done);
    return ReportIndexResult{run.run_id, true, request.project_id};
}

std::vector<ReportIndexResult> ReportIndexService::reconcile_legacy_reports() {
    // When the lock cannot be taken, a daily run is under way and nothing is indexed; the result
    // is an empty list.
    return execution_lock_->with_lock([&](bool acquired) {
        return acquired ? reconcile_unowned_reports() : std::vector<ReportIndexResult>{};
    });
}

std::vector<ReportIndexResult> ReportIndexService::reconcile_unowned_reports() {
    std::string project_id = kUnclassifiedProjectId;
    std::string project_name = kUnclassifiedProjectName;
    const std::vector<FolderRegistry::Folder> folders = registry_->named_folders();
    // Reports are filed under the one named folder only when exactly one exists; with none or
    // several they go to the unclassified history project.
    if (folders.size() == 1) {
        project_id = folders.front().id;
        project_name = folders.front().name;
    }

    std::vector<ReportIndexResult> results;
    // Asks for up to 10000 reports and walks them in the reverse of the order list_reports
    // returns.
    const Json listed = writer()->list_reports(10000);
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
        const std::string date = (*it)["date"].get<std::string>();
        if (const std::optional<RunRecord> run = store_->get_by_date(date)) {
            // Only a completed run without an artifact or a report of its own (an earlier index
            // that stopped half-way) is indexed again; every other run owns its date.
            if (!is_completed(run->status) || !run->local_report_path.empty()) continue;
            try {
                // A found artifact means the run owns its date; only KeyError, meaning no
                // artifact, lets indexing go ahead.
                store_->get_report_artifact(run->run_id);
                continue;
            } catch (const KeyError&) {
            }
        }
        try {
            // Metadata is marked unknown with zero change counts, because a reconciled report
            // carries no scan data.
            ReportIndexRequest request{date, project_id, project_name, "", 0, 0, 0, false, "manual"};
            results.push_back(index(request));
        } catch (const Error&) {
            // One unreadable report never stops the others from being indexed.
        }
    }
    return results;
}

}  // namespace tallwick
