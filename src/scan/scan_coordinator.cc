/*
 * Scans each registered folder through its own SnapshotStore, saves every folder's entries and
 * change set as JSON rows in the run store, and then stores an analysis of each changed document.
 * commit_pending later makes each saved row that folder's new snapshot. Both steps read back what
 * the run store holds, so a resumed run follows the same path. DecodedScanRows is the state shared
 * between stages: scan_all fills it, and later stages reuse a decoded row only while the stored
 * JSON text still matches. The summary methods rebuild their counts from the stored rows rather
 * than from the scan.
 */
#include "scan/scan_coordinator.h"

#include "analysis/file_analyzer.h"
#include "base/errors.h"
#include "base/failpoint.h"
#include "base/text.h"
#include "scan/scan_codec.h"
#include "store/memory_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace tallwick {
namespace {

// The project name of a folder: its registered name unless that would leak into memories.
std::string safe_project_name(const std::string& id, const std::string& name) {
    // A name that fails the memory check is replaced by "Project " followed by the id, so the id
    // must itself be safe to show.
    return is_safe_memory_value("content", name) ? name : "Project " + id;
}

// Counts one folder's change set into a summary: first runs as bootstraps, others by their changes.
void count_folder(ScanSummary& summary, const ChangeSet& changes) {
    ++summary.folder_count;
    // A first run has no baseline to compare against, so its lists hold nothing worth counting and
    // only the bootstrap count rises.
    if (changes.is_first_run) {
        ++summary.bootstrap_folder_count;
        return;
    }
    summary.added += static_cast<std::int64_t>(changes.added.size());
    summary.modified += static_cast<std::int64_t>(changes.modified.size());
    summary.deleted += static_cast<std::int64_t>(changes.deleted.size());
}

// Stands in when the analyzer throws, so the batch slot is still filled and the batch can still be
// saved.
FileAnalysis analysis_failed() { return FileAnalysis{"unknown", "File was not analyzed.", {}, "unavailable", "analysis_failed"}; }

}  // namespace

void DecodedScanRows::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    changes_.clear();
}

void DecodedScanRows::remember(const std::string& folder_id, const FolderScanRow& row, std::vector<FileEntry> entries,
                               ChangeSet changes) {
    std::lock_guard lock(mutex_);
    // The JSON text is kept beside the decoded value; entries() and changes() compare against it
    // before reusing anything.
    entries_[folder_id] = {row.entries_json, std::make_shared<const std::vector<FileEntry>>(std::move(entries))};
    changes_[folder_id] = {row.changes_json, std::make_shared<const ChangeSet>(std::move(changes))};
}

std::shared_ptr<const std::vector<FileEntry>> DecodedScanRows::entries(const std::string& folder_id,
                                                                      const std::string& json) const {
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(folder_id);
        // The lock is released before decoding on a miss, so a slow decode never blocks other
        // readers. Misses are not cached, and each one decodes again.
        if (found != entries_.end() && found->second.first == json) return found->second.second;
    }
    // decode_entries throws ValueError on text it does not accept, and that error reaches the
    // caller.
    return std::make_shared<const std::vector<FileEntry>>(decode_entries(json));
}

std::shared_ptr<const ChangeSet> DecodedScanRows::changes(const std::string& folder_id, const std::string& json) const {
    {
        std::lock_guard lock(mutex_);
        const auto found = changes_.find(folder_id);
        if (found != changes_.end() && found->second.first == json) return found->second.second;
    }
    return std::make_shared<const ChangeSet>(decode_changes(json));
}

FileAnalyzerFn document_analyzer() {
    return [](const std::filesystem::path& path, const std::string& relative, const std::string& sha,
              std::size_t limit) { return analyze_file(path, relative, sha, static_cast<std::int64_t>(limit)); };
}

ScanCoordinator::ScanCoordinator(std::shared_ptr<FolderRegistry> registry, std::shared_ptr<RunStore> store,
                                 std::filesystem::path snapshot_dir, ScanRules rules, FileAnalyzerFn file_analyzer,
                                 std::size_t analysis_max_chars)
    : registry_(std::move(registry)),
      store_(std::move(store)),
      snapshot_dir_(std::move(snapshot_dir)),
      rules_(std::move(rules)),
      analyzer_(std::move(file_analyzer)),
      analysis_max_chars_(analysis_max_chars) {
    // archive_folder calls the analyzer without checking it, so an empty function is rejected
    // here.
    if (!analyzer_) throw ValueError("scan coordinator needs a file analyzer");
}

SnapshotStore ScanCoordinator::snapshot_store(const std::string& folder_id) const {
    // The id becomes the file name "<id>.db". An id that fails is_folder_id is treated as corrupt
    // recovery data.
    if (!is_folder_id(folder_id)) throw ValueError("corrupt recovery data: folder id must be 8 hexadecimal digits");
    return SnapshotStore(snapshot_dir_ / (folder_id + ".db"), rules_);
}

std::shared_ptr<const SnapshotStore> ScanCoordinator::shared_snapshot_store(const std::string& folder_id) const {
    if (!is_folder_id(folder_id)) throw ValueError("corrupt recovery data: folder id must be 8 hexadecimal digits");
    return std::make_shared<const SnapshotStore>(snapshot_dir_ / (folder_id + ".db"), rules_);
}

ScanSummary ScanCoordinator::scan_all(const std::string& run_id, const std::string&,
                                      const std::optional<std::set<std::string>>& folder_ids, bool continue_on_error,
                                      const Progress& progress) {
    ScanSummary summary;
    std::int64_t files_before = 0;
    std::int64_t bytes_before = 0;
    std::vector<FolderScanRow> rows;
    // Starts empty so rows decoded by an earlier call cannot be served for this run.
    decoded_.clear();
    for (const FolderRegistry::Folder& folder : registry_->named_folders()) {
        if (folder_ids && folder_ids->count(folder.id) == 0) continue;
        try {
            struct stat st {};
            // This check sits inside the try, so with continue_on_error a missing folder only adds
            // to failed_folder_count.
            if (::stat(folder.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                throw NotFoundError("scan directory does not exist: " + folder.path);
            }
            const SnapshotStore snapshots = snapshot_store(folder.id);
            // The callback runs on the scanning threads. The last value it reports becomes the
            // base for the next folder's progress: if earlier folders walked 1000 files and this
            // one reports 50, progress shows 1050.
            std::atomic<std::int64_t> files_here{0};  // told from the scanning threads
            std::atomic<std::int64_t> bytes_here{0};
            const std::vector<FileEntry> entries =
                snapshots.scan(folder.path, folder.name, [&](std::int64_t files, std::int64_t bytes) {
                    files_here = files;
                    bytes_here = bytes;
                    if (progress) progress(files_before + files, bytes_before + bytes);
                });
            files_before += files_here.load();
            bytes_before += bytes_here.load();
            const ChangeSet changes = snapshots.compare(entries);
            rows.push_back({folder.id, folder.name, folder.path, encode_entries(entries), encode_changes(changes)});
            // rows.back() holds the encoded text, so the cache is keyed to exactly what will be
            // stored.
            decoded_.remember(folder.id, rows.back(), entries, changes);
            count_folder(summary, changes);
        } catch (const Error&) {
            if (!continue_on_error) throw;
            ++summary.failed_folder_count;
        }
    }
    // All rows are saved in one call after the loop, so an error thrown without continue_on_error
    // leaves the run's stored rows untouched.
    store_->replace_folder_scans(run_id, rows);
    failpoint("scan.saved");
    // Archiving reads the rows back from the store, which lets a resumed run repeat exactly this
    // step.
    archive_changed_documents(run_id);
    return summary;
}

void ScanCoordinator::archive_changed_documents(const std::string& run_id) {
    for (const Json& row : store_->list_folder_changes(run_id)) {
        try {
            // The entries text is left empty because archiving uses only the change set.
            archive_folder(FolderScanRow{row["folder_id"].get<std::string>(), row["folder_name"].get<std::string>(),
                                         row["folder_path"].get<std::string>(), "",
                                         row["changes_json"].get<std::string>()});
        } catch (const std::exception&) {
            // Archiving is best effort: the rest of this folder is skipped, the scan stands.
        }
    }
}

void ScanCoordinator::archive_folder(const FolderScanRow& row) {
    const std::shared_ptr<const ChangeSet> decoded = decoded_.changes(row.folder_id, row.changes_json);
    const ChangeSet& changes = *decoded;
    // A first-run folder has no added or modified lists, so no project is ensured and nothing is
    // analysed.
    if (changes.is_first_run) return;
    store_->ensure_project(row.folder_id, row.folder_name);
    // Analyses already stored (by an earlier attempt of this run, or an earlier run) are skipped,
    // so a run stopped in the middle of its archive finishes it when it resumes.
    const auto stored = store_->file_analysis_keys(row.folder_id);
    std::vector<const FileEntry*> pending;
    // Deleted files are never analysed; only added and modified ones are.
    for (const auto* list : {&changes.added, &changes.modified}) {
        for (const FileEntry& entry : *list) {
            if (entry.sha256.empty() || !is_archivable_extension(file_extension(entry.path))) continue;
            // The key is the pair of path and hash, so the same path with new content is analysed
            // again.
            if (stored.count({entry.path, entry.sha256}) != 0) continue;
            pending.push_back(&entry);
        }
    }
    // Each batch is analysed on every core, then stored in one transaction: one sync per batch
    // instead of several per document.
    constexpr std::size_t kBatch = 256;
    // hardware_concurrency may return 0, and the max keeps at least one worker.
    const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t start = 0; start < pending.size(); start += kBatch) {
        // For example, 600 pending files are handled as batches of 256, 256 and 88.
        const std::size_t count = std::min(kBatch, pending.size() - start);
        std::vector<FileAnalysisRow> batch(count);
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            // The shared counter hands out each index once, and each thread writes only its own
            // slot of batch, so no lock is needed.
            for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                const FileEntry& entry = *pending[start + i];
                FileAnalysis analysis;
                try {
                    analysis = analyzer_(std::filesystem::path(row.folder_path) / entry.path, entry.path, entry.sha256,
                                         analysis_max_chars_);
                } catch (...) {
                    analysis = analysis_failed();
                }
                batch[i] = FileAnalysisRow{row.folder_id, entry.path, entry.sha256, entry.size, entry.modified,
                                           std::move(analysis)};
            }
        };
        std::vector<std::thread> threads;
        // The calling thread works too, so only min(workers, count) - 1 extra threads start: eight
        // cores and three files give two extra threads.
        for (std::size_t t = 1; t < std::min(workers, count); ++t) threads.emplace_back(work);
        work();
        for (std::thread& thread : threads) thread.join();
        // The batch is saved only after every thread has joined. A stop after this save leaves the
        // batch's keys stored, and the resumed run skips them.
        store_->save_file_analyses(batch);
        failpoint("archive.batch");
    }
}

void ScanCoordinator::commit_pending(const std::string& run_id, const std::string& report_date) {
    // The date is checked before any folder is touched, so a bad date commits nothing.
    if (!parse_iso_date(report_date)) throw ValueError("corrupt recovery data: report date must be an ISO date");
    for (const FolderScanRow& row : store_->list_uncommitted_folders(run_id)) {
        const std::string& folder_id = row.folder_id;
        const SnapshotStore snapshots = snapshot_store(folder_id);
        if (const auto latest = snapshots.latest_snapshot_date()) {
            const auto latest_date = parse_iso_date(*latest);
            if (!latest_date) throw ValueError("corrupt recovery data: snapshot date must be an ISO date");
            // A snapshot dated on or after the report date is kept as it is. The folder is still
            // marked committed, so it is not tried again.
            if (*latest_date >= *parse_iso_date(report_date)) {
                store_->mark_baseline_committed(run_id, folder_id);
                continue;
            }
        }
        // In the process that scanned, the cached entries are reused; after a resume they are
        // decoded from the stored text.
        snapshots.commit(report_date, *decoded_.entries(folder_id, row.entries_json));
        store_->mark_baseline_committed(run_id, folder_id);
    }
}

ScanSummary ScanCoordinator::summary_from_store(const std::string& run_id) const {
    ScanSummary summary;
    for (const Json& row : store_->list_folder_changes(run_id)) {
        // Counts come from the stored rows, so a resumed run reports the same summary as the run
        // that scanned.
        count_folder(summary, *decoded_.changes(row["folder_id"].get<std::string>(), row["changes_json"].get<std::string>()));
    }
    return summary;
}

std::vector<ProjectChangeSummary> ScanCoordinator::completed_folder_summaries(const std::string& run_id) const {
    std::map<std::string, std::string> names;
    for (const FolderRegistry::Folder& folder : registry_->named_folders()) names.emplace(folder.id, folder.name);
    std::vector<ProjectChangeSummary> summaries;
    for (const Json& row : store_->list_folder_changes(run_id)) {
        const std::string id = row["folder_id"].get<std::string>();
        const auto registered = names.find(id);
        // Folders no longer registered, and ids that fail the memory check, are left out of the
        // summaries.
        if (registered == names.end() || !is_safe_memory_value("content", id)) continue;
        const std::shared_ptr<const ChangeSet> decoded = decoded_.changes(id, row["changes_json"].get<std::string>());
        const ChangeSet& changes = *decoded;
        ProjectChangeSummary s{id, safe_project_name(id, registered->second), 0, 0, 0};
        // A first-run folder is listed with all three counts left at zero.
        if (!changes.is_first_run) {
            s.added = static_cast<std::int64_t>(changes.added.size());
            s.modified = static_cast<std::int64_t>(changes.modified.size());
            s.deleted = static_cast<std::int64_t>(changes.deleted.size());
        }
        summaries.push_back(std::move(s));
    }
    return summaries;
}

void ScanCoordinator::reconcile_projects() {
    std::vector<std::pair<std::string, Json>> elements;
    for (const Json& f : registry_->list()) {
        if (!f.is_object()) continue;
        const Json& id = member(f, "id");
        // Only object rows with a string id that passes the memory check become projects.
        if (!id.is_string() || !is_safe_memory_value("content", id.get<std::string>())) continue;
        elements.emplace_back(id.get<std::string>(), f);
    }
    // The stable sort calls ensure_project in id order, and any duplicate ids keep their registry
    // order.
    std::stable_sort(elements.begin(), elements.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, folder] : elements) {
        const Json& name = member(folder, "name");
        // A missing or non-string name becomes empty, and safe_project_name then decides the name
        // the project gets.
        const std::string text_name = name.is_string() ? name.get<std::string>() : std::string();
        store_->ensure_project(id, safe_project_name(id, text_name), "", "active");
    }
}

}  // namespace tallwick
