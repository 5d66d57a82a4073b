#pragma once

// The words in which every module speaks about a daily run: its status and stage with the labels
// users see, and the record shapes the run store hands out.

#include <optional>
#include <string>
#include <string_view>

namespace tallwick {

enum class RunStatus { kPending, kRunning, kSuccess, kDegraded, kFailed, kRecoveryRequired };

// Stages in the order a run passes through them.
enum class RunStage { kCreated, kScan, kGenerate, kWrite, kCommit, kNotify, kComplete };

// Stored values ("pending", "scan", ...).
std::string_view to_string(RunStatus status);
std::string_view to_string(RunStage stage);

// Reads a stored value; nullopt for anything outside the table.
std::optional<RunStatus> parse_run_status(std::string_view value);
std::optional<RunStage> parse_run_stage(std::string_view value);

// The Chinese label of a member, or of its stored value. A value outside the table throws
// KeyError; there is no fallback label.
std::string_view status_label(RunStatus status);
std::string_view status_label(std::string_view stored_value);
std::string_view stage_label(RunStage stage);
std::string_view stage_label(std::string_view stored_value);

inline bool is_completed(RunStatus s) { return s == RunStatus::kSuccess || s == RunStatus::kDegraded; }
inline bool is_stopped(RunStatus s) { return s == RunStatus::kFailed || s == RunStatus::kRecoveryRequired; }
inline bool is_active(RunStatus s) { return s == RunStatus::kPending || s == RunStatus::kRunning; }

// One row of the runs table.
struct RunRecord {
    std::string run_id;
    std::string report_date;
    std::string trigger;  // "manual" or "scheduled"
    RunStatus status = RunStatus::kPending;
    RunStage stage = RunStage::kCreated;
    bool degraded = false;
    std::string diary_file;
    std::string error_code;
    std::string error_message;
    std::string created_at;
    std::string updated_at;
    std::string local_report_path;
    std::string obsidian_sync_state = "disabled";
    std::string degraded_reason;

    bool operator==(const RunRecord&) const = default;
};

struct ProjectRecord {
    std::string project_id;
    std::string name;
    std::string description;
    std::string status;
    std::string created_at;
    std::string updated_at;

    bool operator==(const ProjectRecord&) const = default;
};

struct MemoryRecord {
    std::string id;
    std::string project_id;
    std::string title;
    std::string content;
    std::string report_date;
    std::string created_at;

    bool operator==(const MemoryRecord&) const = default;
};

}  // namespace tallwick
