#pragma once

// The run without a window: started by the daily timer (`--scheduled-run daily`) or by the login
// entry (`--scheduled-run login`, which catches up a day whose time passed while the computer was
// off). It brings the data up to date, runs the daily pipeline for the selected registered
// folders unless there is nothing to do, and records one result for the settings screen.

#include "base/time.h"
#include "pipeline/run_pipeline.h"
#include "preferences/automation_settings.h"
#include "services/agent_services.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallwick {

class FolderRegistry;
class ReportWriter;

// What the silent run needs of the wired services.
struct SilentRunServices {
    std::shared_ptr<FolderRegistry> folders;
    std::shared_ptr<ReportWriter> writer;  // the local report center; may be absent
    std::function<RunRecord(const std::string& report_date, const std::vector<std::string>& folder_ids)> run_selected;
};

struct SilentRunHooks {
    std::function<DateTime()> clock;  // local wall-clock time; default: the computer's
    // Builds the services; default: load the configuration and wire the agent.
    std::function<SilentRunServices(const std::filesystem::path& root, const std::filesystem::path& config)> services;
    // Prepares the data and returns the automation settings as they are afterwards; throws
    // UpgradeError.
    std::function<std::optional<AutomationSettings>()> upgrade;
    // Called with the recorded result (a desktop notification, where one can be shown).
    std::function<void(const AutomationResult&)> announce;
};

// Returns the exit status; every outcome is recorded in the automation store of `data_root`.
int run_scheduled(const std::filesystem::path& data_root, const std::filesystem::path& config_path,
                  AutomationSettings settings, const std::string& trigger, const SilentRunHooks& hooks);

// The default service factory.
SilentRunServices build_silent_run_services(const std::filesystem::path& root, const std::filesystem::path& config);

}  // namespace tallwick
