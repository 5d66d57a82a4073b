/*
 * Runs the daily pipeline without a window and records how each scheduled attempt ended.
 * run_scheduled first rejects an unknown trigger, then applies the optional upgrade hook. It then
 * walks a fixed order of skip checks: no selected folders, before the daily time on login, a
 * report that already exists, no selected folder still registered. Only after those does it call
 * run_selected. Each outcome past the trigger check leaves through the record lambda, which writes
 * the store and calls announce. build_silent_run_services is the default factory; its closure
 * shares ownership of the wired agent.
 */
#include "desktop/silent_run.h"

#include "config/config.h"
#include "desktop/upgrade_error.h"
#include "platform/environment.h"
#include "report/local_report_writer.h"
#include "scan/folder_registry.h"
#include "scan/scan_coordinator.h"
#include "services/agent_wiring.h"

#include <fmt/format.h>

#include <set>

namespace tallwick {
namespace {

// The status and error code a finished run is recorded with.
std::pair<std::string, std::string> outcome_of(const RunRecord& run) {
    // Degradation is checked before status, so a degraded run is "partial" whatever its status;
    // any degraded reason other than folder_scan_failed is recorded as ai_report_degraded.
    if (run.degraded && run.degraded_reason == "folder_scan_failed") return {"partial", "folder_scan_failed"};
    if (run.degraded) {
        return {"partial", run.degraded_reason == "ai_report_degraded" ? run.degraded_reason : "ai_report_degraded"};
    }
    // A still-active run is recorded as skipped with already_running, not as a failure.
    if (is_active(run.status)) return {"skipped", "already_running"};
    if (is_completed(run.status)) return {"success", ""};
    // Any status neither active nor completed ends here.
    return {"failed", "scheduled_run_failed"};
}

}  // namespace

SilentRunServices build_silent_run_services(const std::filesystem::path& root, const std::filesystem::path& config_path) {
    const Config config = load_config(config_path, process_environment());
    // The bundle lives as long as the closures that use it.
    auto agent = std::make_shared<AgentServices>(build_agent(root, config));
    SilentRunServices services;
    services.folders = agent->scanner->registry();
    services.writer = agent->orchestrator->writer();
    // The closure copies the shared_ptr, so the agent stays alive as long as run_selected does,
    // after this function returns.
    services.run_selected = [agent](const std::string& date, const std::vector<std::string>& ids) {
        return agent->orchestrator->run_selected(date, ids);
    };
    return services;
}

int run_scheduled(const std::filesystem::path& data_root, const std::filesystem::path& config_path,
                  AutomationSettings settings, const std::string& trigger, const SilentRunHooks& hooks) {
    // An unknown trigger exits with 1 before the store is opened, so nothing is recorded or
    // announced for it.
    if (trigger != "daily" && trigger != "login") return 1;
    const AutomationSettingsStore store(data_root);
    // report_date comes from the same instant as the login time check, so the existence check and
    // the run use one date.
    const DateTime now = hooks.clock ? hooks.clock() : local_now();
    const std::string report_date = now.date.to_string();
    // Both the store write and announce are best effort, so the returned exit status always
    // survives; announce is still called when the store write threw.
    const auto record = [&](const std::string& status, const std::string& code, int exit_status) {
        const AutomationResult result{status, code, trigger, report_date};
        try {
            store.record_result(status, code, trigger, report_date);
        } catch (const std::exception&) {
            // Nothing else can report it: the exit status still does.
        }
        if (hooks.announce) {
            try {
                hooks.announce(result);
            } catch (...) {
            }
        }
        return exit_status;
    };

    // The hook may replace the passed settings; nullopt keeps them. Only upgrade_in_progress keeps
    // its own code; every other error is recorded as upgrade_failed.
    if (hooks.upgrade) {
        try {
            if (auto upgraded = hooks.upgrade()) settings = *upgraded;
        } catch (const UpgradeError& e) {
            return record("failed", e.code() == "upgrade_in_progress" ? "upgrade_in_progress" : "upgrade_failed", 1);
        } catch (const std::exception&) {
            return record("failed", "upgrade_failed", 1);
        }
    }
    // Checked after the upgrade so the upgraded selection decides.
    if (settings.folder_ids.empty()) return record("skipped", "no_folders_selected", 0);
    if (trigger == "login") {
        // Zero padding makes the string comparison order like clock times when daily_time has the
        // same HH:MM form, e.g. login at "07:05" with "07:30" set is skipped.
        const std::string clock_time = fmt::format("{:02d}:{:02d}", now.hour, now.minute);
        if (clock_time < settings.daily_time) return record("skipped", "before_scheduled_time", 0);
    }

    SilentRunServices services;
    try {
        // Any exception while building services is recorded as scheduled_service_unavailable with
        // exit 1.
        services = hooks.services ? hooks.services(data_root, config_path) : build_silent_run_services(data_root, config_path);
    } catch (const std::exception&) {
        return record("failed", "scheduled_service_unavailable", 1);
    }
    if (services.writer) {
        try {
            // Returning normally means the day's report exists; without a writer this check is
            // skipped.
            services.writer->path_for_open(report_date);
            return record("skipped", "report_already_exists", 0);
        } catch (const NotFoundError&) {
            // No report of the day yet.
        } catch (const std::exception&) {
            // A report path the center refuses (a link) is not a report: the run decides.
        }
    }
    // Only folders listed with a string "id" count; selected ids not registered are dropped,
    // keeping the settings' order. Without a registry, none remain and the run is skipped as
    // no_folders_selected.
    std::set<std::string> registered;
    if (services.folders) {
        for (const Json& folder : services.folders->list()) {
            if (is_string(member(folder, "id"))) registered.insert(folder["id"].get<std::string>());
        }
    }
    std::vector<std::string> ids;
    for (const std::string& id : settings.folder_ids) {
        if (registered.contains(id)) ids.push_back(id);
    }
    if (ids.empty()) return record("skipped", "no_folders_selected", 0);

    RunRecord run;
    try {
        // Only an exception gives exit 1; a completed call exits 0 even when outcome_of records
        // "failed".
        run = services.run_selected(report_date, ids);
    } catch (const std::exception&) {
        return record("failed", "scheduled_run_failed", 1);
    }
    const auto [status, code] = outcome_of(run);
    return record(status, code, 0);
}

}  // namespace tallwick
