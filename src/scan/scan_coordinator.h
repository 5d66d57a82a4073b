#pragma once

// The bridge between the folders on disk and a run in the run store: the SCAN stage scans every
// registered folder and saves each folder's files and changes as scan rows; the COMMIT stage
// makes each saved scan the folder's new baseline. Changed documents are analysed once per
// project, path and content hash, right after the scan.

#include "model/file_analysis.h"
#include "model/scan_records.h"
#include "scan/folder_registry.h"
#include "scan/snapshot_store.h"
#include "store/run_store.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace tallwick {

// (absolute path, relative path, sha256, character limit) -> analysis.
using FileAnalyzerFn = std::function<FileAnalysis(const std::filesystem::path&, const std::string&,
                                                  const std::string&, std::size_t)>;

// The bounded document analysis of the analysis module, as a FileAnalyzerFn.
FileAnalyzerFn document_analyzer();

// The decoded form of the rows this process saved last, so that the stages after the scan do not
// decode the same text again. A row is used only when the stored text is still exactly the text it
// was decoded from; anything else (a run resumed by another process) is decoded afresh.
class DecodedScanRows {
public:
    void clear();
    void remember(const std::string& folder_id, const FolderScanRow& row, std::vector<FileEntry> entries,
                  ChangeSet changes);
    std::shared_ptr<const std::vector<FileEntry>> entries(const std::string& folder_id, const std::string& json) const;
    std::shared_ptr<const ChangeSet> changes(const std::string& folder_id, const std::string& json) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::shared_ptr<const std::vector<FileEntry>>>> entries_;
    std::map<std::string, std::pair<std::string, std::shared_ptr<const ChangeSet>>> changes_;
};

// What the daily run asks of the scanner; the scan coordinator is the one implementation.
class RunScanner {
public:
    virtual ~RunScanner() = default;
    // Files walked and bytes hashed so far over every folder of the scan.
    using Progress = SnapshotStore::Progress;

    virtual ScanSummary scan_all(const std::string& run_id, const std::string& report_date,
                                 const std::optional<std::set<std::string>>& folder_ids = std::nullopt,
                                 bool continue_on_error = false, const Progress& progress = {}) = 0;
    virtual void commit_pending(const std::string& run_id, const std::string& report_date) = 0;
    // Stores the analysis of every changed document of the run's saved scan that has none yet.
    virtual void archive_changed_documents(const std::string& run_id) = 0;
    virtual ScanSummary summary_from_store(const std::string& run_id) const = 0;
    virtual std::vector<ProjectChangeSummary> completed_folder_summaries(const std::string& run_id) const = 0;
};

class ScanCoordinator : public RunScanner {
public:
    ScanCoordinator(std::shared_ptr<FolderRegistry> registry, std::shared_ptr<RunStore> store,
                    std::filesystem::path snapshot_dir, ScanRules rules, FileAnalyzerFn file_analyzer,
                    std::size_t analysis_max_chars = 2000);

    const std::shared_ptr<FolderRegistry>& registry() const { return registry_; }
    const std::shared_ptr<RunStore>& store() const { return store_; }
    const IgnoreMatcher& matcher() const { return rules_.matcher; }
    const ScanRules& rules() const { return rules_; }

    SnapshotStore snapshot_store(const std::string& folder_id) const;
    // The same store, to be kept beyond one call (a scan session commits it later).
    std::shared_ptr<const SnapshotStore> shared_snapshot_store(const std::string& folder_id) const;

    // Scans the registered folders (or only `folder_ids`) in id order and saves their rows. Without
    // `continue_on_error` the first failing folder fails the call and nothing is saved.
    ScanSummary scan_all(const std::string& run_id, const std::string& report_date,
                         const std::optional<std::set<std::string>>& folder_ids = std::nullopt,
                         bool continue_on_error = false, const Progress& progress = {}) override;

    // Commits every saved scan of the run not yet committed, never replacing a baseline dated on or
    // after the report date.
    void commit_pending(const std::string& run_id, const std::string& report_date) override;

    void archive_changed_documents(const std::string& run_id) override;

    ScanSummary summary_from_store(const std::string& run_id) const override;
    std::vector<ProjectChangeSummary> completed_folder_summaries(const std::string& run_id) const override;

    // Every registered folder becomes a project; existing projects keep the user's edits.
    void reconcile_projects();

private:
    void archive_folder(const FolderScanRow& row);

    std::shared_ptr<FolderRegistry> registry_;
    std::shared_ptr<RunStore> store_;
    std::filesystem::path snapshot_dir_;
    ScanRules rules_;
    FileAnalyzerFn analyzer_;
    std::size_t analysis_max_chars_;
    DecodedScanRows decoded_;
};

}  // namespace tallwick
