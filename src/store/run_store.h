#pragma once

// Everything that outlives one daily run, in one SQLite database (`agent.db`): runs and their
// stage checkpoints, per-folder scan rows, report artifacts, notification deliveries, reviews,
// projects, file analyses, memories and the memory-capture queue.
//
// The store holds no connection and no lock between operations: each operation opens its own
// connection and runs as one transaction, so any thread and any process may call it at any time.

#include "model/file_analysis.h"
#include "base/json.h"
#include "base/time.h"
#include "model/run_vocabulary.h"
#include "model/report_result.h"
#include "model/scan_records.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tallwick {

namespace sql {
class Connection;
class ConnectionPool;
}

// One document analysis as the archive stores it.
struct FileAnalysisRow {
    std::string project_id;
    std::string relative_path;
    std::string sha256;
    std::int64_t size = 0;
    std::string modified;
    FileAnalysis analysis;
};

// A stage checkpoint. Absent optional fields keep their stored value; the error fields are always
// written, so a checkpoint that names no error clears the stored one.
struct RunUpdate {
    RunStatus status;
    RunStage stage;
    std::optional<bool> degraded{};
    std::optional<std::string> degraded_reason{};
    std::optional<std::string> diary_file{};
    std::optional<std::string> local_report_path{};
    std::optional<std::string> obsidian_sync_state{};
    std::optional<std::string> trigger{};
    std::string error_code{};
    std::string error_message{};
};

// What a page shows of a run beside its record, read over one connection.
struct RunOverview {
    bool scan_complete = false;
    std::optional<std::int64_t> pending_count;  // from an artifact whose counts are known
    std::map<std::string, std::pair<std::string, std::int64_t>> deliveries;  // kind -> (state, attempts)
    std::optional<std::pair<std::int64_t, std::int64_t>> progress;           // (files, bytes)
};

// Filters of a memory search; every filter given must match.
struct MemoryQuery {
    std::string query{};
    std::optional<std::string> project_id{};
    std::optional<std::string> date_from{};
    std::optional<std::string> date_to{};
    std::int64_t limit = 20;
};

inline constexpr const char* kStalledRunErrorCode = "run_stalled";
inline constexpr const char* kStalledRunErrorMessage = "该任务超过 10 分钟没有进展，可以从当前阶段重试。";

class RunStore {
public:
    // Opens (creating or migrating) the database. Throws sql::DatabaseError when it stays locked,
    // the disk is full or the file is damaged.
    explicit RunStore(std::filesystem::path path, NowProvider now_provider = {});

    const std::filesystem::path& path() const { return path_; }

    // --- runs -------------------------------------------------------------------------------
    // The run of the date, created (pending, created stage) when missing; `.second` is true when
    // it was created now.
    std::pair<RunRecord, bool> get_or_create(const std::string& report_date, const std::string& trigger);
    RunRecord get(const std::string& run_id);  // KeyError when missing
    std::optional<RunRecord> get_by_date(const std::string& report_date);
    std::vector<RunRecord> list_runs(std::int64_t limit = 30);
    RunRecord update_run(const std::string& run_id, const RunUpdate& update);
    // Pending or running runs last updated at or before `cutoff` become recovery_required.
    std::int64_t fail_stale_active_runs(const std::string& cutoff);
    // Whether fail_stale_active_runs would change anything now (a read, no lock).
    bool has_stale_active_runs(const std::string& cutoff);
    // Completed runs with an artifact whose date lies in the inclusive range, by date.
    Json list_completed_artifacts(const std::string& period_start, const std::string& period_end);

    // --- per-folder scan rows ----------------------------------------------------------------
    void replace_folder_scans(const std::string& run_id, const std::vector<FolderScanRow>& rows);
    bool is_scan_complete(const std::string& run_id);
    Json list_folders(const std::string& run_id);
    // The same rows without their file lists (entries_json), which only the commit needs.
    Json list_folder_changes(const std::string& run_id);
    // The rows whose baselines are not committed yet, with their file lists, by folder id.
    std::vector<FolderScanRow> list_uncommitted_folders(const std::string& run_id);
    void mark_baseline_committed(const std::string& run_id, const std::string& folder_id);

    // --- scan progress (files and bytes done so far, for pages and terminals watching) --------
    void record_progress(const std::string& run_id, std::int64_t files, std::int64_t bytes);
    std::optional<std::pair<std::int64_t, std::int64_t>> get_progress(const std::string& run_id);

    // Throws KeyError for a run id the store does not hold.
    RunOverview run_overview(const std::string& run_id);
    // The overviews of many runs over one connection and one statement; nothing for unknown ids.
    std::vector<std::optional<RunOverview>> run_overviews(const std::vector<std::string>& run_ids);

    // --- report artifact ---------------------------------------------------------------------
    void save_report_artifact(const std::string& run_id, const ReportResult& report);
    ReportResult get_report_artifact(const std::string& run_id);

    // --- notification deliveries ("final", "failure") ----------------------------------------
    std::optional<Json> get_notification(const std::string& run_id, const std::string& kind);
    void begin_notification(const std::string& run_id, const std::string& kind);
    void finish_notification(const std::string& run_id, const std::string& kind, bool sent,
                             const std::string& error = "");

    // --- reviews -----------------------------------------------------------------------------
    Json save_review(const Json& review);
    Json get_review(const std::string& review_id);
    Json list_reviews(std::int64_t limit = 20);
    // The review of exactly this kind and period, whatever its age.
    std::optional<Json> find_review(const std::string& kind, const std::string& period_start,
                                    const std::string& period_end);
    Json list_finalized_reviews(const std::string& kind, const std::string& period_start,
                                const std::string& period_end);

    // --- projects ----------------------------------------------------------------------------
    Json ensure_project(const std::string& project_id, const std::string& name, const std::string& description = "",
                        const std::string& status = "active");
    Json upsert_project(const std::string& project_id, const std::string& name, const std::string& description = "",
                        const std::string& status = "active");
    Json update_project(const std::string& project_id, const std::optional<std::string>& name,
                        const std::optional<std::string>& description, const std::optional<std::string>& status);
    Json list_projects();
    Json list_project_overviews();

    // --- file analyses -----------------------------------------------------------------------
    bool has_file_analysis(const std::string& project_id, const std::string& relative_path,
                           const std::string& sha256);
    std::optional<Json> get_file_analysis(const std::string& project_id, const std::string& relative_path,
                                          const std::string& sha256);
    // The stored analyses of many (relative path, sha256) keys of one project, in the keys' order,
    // read over one connection.
    std::vector<std::optional<Json>> get_file_analyses(const std::string& project_id,
                                                       const std::vector<std::pair<std::string, std::string>>& keys);
    Json save_file_analysis(const std::string& project_id, const std::string& relative_path,
                            const std::string& sha256, std::int64_t size, const std::string& modified,
                            const FileAnalysis& analysis);
    // Stores a batch in one transaction; analyses already stored are kept, rows the store cannot
    // keep (a bad path or hash, invalid metadata) are left out. Returns the rows attempted.
    std::int64_t save_file_analyses(const std::vector<FileAnalysisRow>& rows);
    // (relative path, sha256) of every analysis stored for the project.
    std::set<std::pair<std::string, std::string>> file_analysis_keys(const std::string& project_id);
    Json list_file_analyses(const std::string& project_id, std::int64_t limit = 50);

    // --- memories ----------------------------------------------------------------------------
    Json save_memory(const MemoryRecord& memory);
    Json save_memory(const Json& memory);
    Json search_memories(const MemoryQuery& query);

    // --- memory-capture queue ----------------------------------------------------------------
    void queue_memory_captures(const std::string& run_id, const std::vector<ProjectChangeSummary>& summaries);
    RunRecord finalize_run_with_memory_captures(const std::string& run_id, RunStatus status,
                                                const std::vector<ProjectChangeSummary>& summaries);
    Json list_pending_memory_captures(const std::optional<std::string>& run_id = std::nullopt);
    void finish_memory_capture(const std::string& run_id, const std::string& project_id, bool completed);
    std::int64_t recover_queued_memory_capture_runs();
    std::vector<RunRecord> list_capture_rebuild_runs();

private:
    sql::Connection connect() const;
    std::string now() const;
    Json folder_rows(const std::string& run_id, const char* columns);
    void initialize();

    std::filesystem::path path_;
    NowProvider now_provider_;
    std::shared_ptr<sql::ConnectionPool> connections_;
};

}  // namespace tallwick
