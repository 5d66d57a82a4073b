#pragma once

// What a scan leaves behind for the rest of a run: each folder's saved rows, the run's change
// counts, and the per-project counts that memories are captured from.

#include <cstdint>
#include <string>

namespace tallwick {

// One folder's scan result as the SCAN stage saves it.
struct FolderScanRow {
    std::string folder_id;
    std::string folder_name;
    std::string folder_path;
    std::string entries_json;
    std::string changes_json;
};

// Per-project change counts of a run; the memory-capture queue is built from these.
struct ProjectChangeSummary {
    std::string project_id;
    std::string project_name;
    std::int64_t added = 0;
    std::int64_t modified = 0;
    std::int64_t deleted = 0;
};

// The change counts of a run's scan.
struct ScanSummary {
    std::int64_t folder_count = 0;
    std::int64_t added = 0;  // change counts leave out folders on their first run
    std::int64_t modified = 0;
    std::int64_t deleted = 0;
    std::int64_t bootstrap_folder_count = 0;
    std::int64_t failed_folder_count = 0;

    bool operator==(const ScanSummary&) const = default;
};

}  // namespace tallwick
