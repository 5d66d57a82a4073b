#pragma once

// The desktop automation preferences: the daily time and the registered folders that the silent
// scheduled run processes, and the outcome of the last silent run. Both live as small JSON files in
// the data root, are validated before every write, replaced atomically and read on every use. The
// settings hold folder ids only: the silent run takes the paths from the folder registry, so an
// altered file can select nothing outside the registered folders.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tallwick {

struct AutomationSettings {
    bool enabled = true;  // always true; kept for the file format
    std::string daily_time = "16:30";
    std::vector<std::string> folder_ids;
};

// The outcome of the last silent run; every member empty when none was recorded.
struct AutomationResult {
    std::string status;      // "failed", "partial", "skipped", "success"
    std::string error_code;  // [a-z0-9_]{0,80}
    std::string trigger;     // "", "daily", "login"
    std::string report_date; // "" or YYYY-MM-DD
};

// Checks the settings (throws ValueError "invalid daily_time", "invalid folder_id", "unknown
// folder_id") and returns them with repeated ids dropped, first occurrence kept. Without
// `known_ids` any non-empty id passes.
AutomationSettings validate_automation_settings(const AutomationSettings& settings,
                                                const std::set<std::string>* known_ids = nullptr);

class AutomationSettingsStore {
public:
    explicit AutomationSettingsStore(std::filesystem::path data_root) : data_root_(std::move(data_root)) {}

    std::filesystem::path settings_path() const { return data_root_ / "automation_settings.json"; }
    std::filesystem::path result_path() const { return data_root_ / "automation_last_result.json"; }

    // Never fails: an absent, unreadable or invalid file gives the defaults.
    AutomationSettings load() const;
    // Validates against the registered folder ids, writes the file and returns what was written.
    AutomationSettings save(const AutomationSettings& settings, const std::set<std::string>& known_ids) const;

    // Throws ValueError "invalid status", "invalid error_code", "invalid trigger" or "invalid
    // report_date" before writing anything.
    void record_result(const std::string& status, const std::string& error_code = "", const std::string& trigger = "",
                       const std::string& report_date = "") const;
    // The last recorded result, or the empty one when none is valid.
    AutomationResult last_result() const;

private:
    std::filesystem::path data_root_;
};

}  // namespace tallwick
