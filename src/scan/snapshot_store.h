#pragma once

// One registered folder's committed snapshots, in its own SQLite database, and the scan and
// compare that tell what changed since the last one. Scanning and comparing never change the
// database; only `commit` does, after the day's report is safely written.

#include "scan/ignore_matcher.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tallwick {

struct FileEntry {
    std::string path;  // relative, forward slashes
    std::int64_t size = 0;
    std::string modified;  // local wall-clock time, ISO 8601 without offset
    std::string label;     // the folder's display name
    std::string sha256;    // empty in snapshots stored before hashes were kept

    bool operator==(const FileEntry&) const = default;
};

struct ChangeSet {
    std::optional<std::string> baseline_date;
    std::vector<FileEntry> added;
    std::vector<FileEntry> modified;
    std::vector<FileEntry> deleted;  // the baseline's entries
    bool is_first_run = false;

    bool operator==(const ChangeSet&) const = default;
};

// The size, modification time and scan rules a snapshot store applies.
struct ScanRules {
    IgnoreMatcher matcher;
    std::vector<std::string> exclude_dirs;
    std::vector<std::string> exclude_extensions;
    std::int64_t max_file_size = 100'000'000;
};

class SnapshotStore {
public:
    SnapshotStore(std::filesystem::path db_path, const ScanRules& rules);

    // The folder's files, labelled `label`, sorted by case-folded path. Throws
    // NotFoundError("scan directory does not exist: {root}") for a missing folder and IoError for
    // any listing, status or read failure.
    // Files walked and bytes hashed so far; called from the scanning threads, often.
    using Progress = std::function<void(std::int64_t files, std::int64_t bytes)>;

    std::vector<FileEntry> scan(const std::filesystem::path& root, const std::string& label,
                                const Progress& progress = {}) const;

    ChangeSet compare(const std::vector<FileEntry>& entries) const;

    void commit(const std::string& snapshot_date, const std::vector<FileEntry>& entries) const;

    std::optional<std::string> latest_snapshot_date() const;

    // Whether today's rules leave this relative path out of every scan and compare.
    bool excluded(const std::string& relative_path) const;

private:
    struct Baseline;
    std::shared_ptr<const Baseline> read_baseline() const;
    void remember_baseline(const std::shared_ptr<const Baseline>& baseline) const;

    std::filesystem::path db_path_;
    IgnoreMatcher matcher_;
    std::vector<std::string> exclude_dirs_;        // case-folded
    std::vector<std::string> exclude_extensions_;  // case-folded
    std::int64_t max_file_size_;
    mutable std::mutex cache_mutex_;
    mutable std::shared_ptr<const Baseline> cached_;
};

// Sorts entries by case-folded path; paths that fold alike are ordered by their exact text.
void sort_entries(std::vector<FileEntry>& entries);

}  // namespace tallwick
