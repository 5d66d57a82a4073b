#pragma once

// `upgrade-state.json`: where the last upgrade of the data root stands. "running" while one is in
// progress (a start that finds it rolls back first), "ready" after success, "failed" after a
// failure that was cleanly put back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tallwick {

struct UpgradeState {
    std::int64_t schema_version = 1;
    std::string app_version;
    std::string status;       // "ready", "failed", "running"
    std::string source_kind;  // "fresh", "current", "portable"
    std::string started_at;   // ISO 8601 with offset, or empty
    std::string completed_at;
    std::string backup_name;  // "", or upgrade-YYYYmmdd-HHMMSS-ffffff
    std::string error_code;
};

class UpgradeStateStore {
public:
    explicit UpgradeStateStore(std::filesystem::path path) : path_(std::move(path)) {}

    // Nothing when the file is absent; throws UpgradeError("upgrade_source_invalid") for a file
    // that is not a regular file or breaks any rule.
    std::optional<UpgradeState> load() const;
    // Validates (ValueError), then replaces the file atomically.
    void save(const UpgradeState& state) const;

private:
    std::filesystem::path path_;
};

}  // namespace tallwick
