#pragma once

// Where the desktop program keeps this user's data, and the version values the data upgrade
// compares. Every location derives from the data root:
//
//   config/config.yaml   logs/scheduler.log   backups/upgrade-*/   upgrade-state.json
//   .dailyreportignore   automation_settings.json   automation_last_result.json
//   output-settings.json   .daily-report/ (folders, runs, snapshots, reports, provider settings)

#include <filesystem>
#include <map>
#include <string>

namespace tallwick {

inline constexpr const char* kAppVersion = "1.1.3";
inline constexpr int kDataSchemaVersion = 1;

struct DesktopPaths {
    std::filesystem::path data_root;

    // $LOCALAPPDATA/Tallwick when LOCALAPPDATA is set and not blank (a leading "~" expanded), else
    // $XDG_DATA_HOME/Tallwick, else ~/.local/share/Tallwick. Creates nothing. Throws ValueError
    // "LOCALAPPDATA is required for Tallwick desktop data" when no base directory is known.
    static DesktopPaths from_environment(const std::map<std::string, std::string>& environment);

    std::filesystem::path config_path() const { return data_root / "config" / "config.yaml"; }
    std::filesystem::path logs_root() const { return data_root / "logs"; }
    std::filesystem::path backups_root() const { return data_root / "backups"; }
    std::filesystem::path upgrade_backups_root() const { return backups_root(); }
    std::filesystem::path upgrade_state_path() const { return data_root / "upgrade-state.json"; }
    std::filesystem::path upgrade_lock_path() const { return data_root / "upgrade.lock"; }
    std::filesystem::path scheduler_log_path() const { return logs_root() / "scheduler.log"; }

    // Creates the data root (0700: it holds this user's work record and sealed secrets), config,
    // logs and backups.
    void ensure() const;
    // After ensure: copies `source` to config_path only when no file is there; true when it did.
    bool seed_config(const std::filesystem::path& source) const;
};

}  // namespace tallwick
