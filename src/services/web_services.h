#pragma once

// What the web application adds to the agent's services: the runtime layout it serves, and the
// collaborators its routes call. Built once per process by `build_services`, then shared by every
// request thread.

#include "base/replaceable.h"
#include "base/time.h"
#include "config/config.h"
#include "platform/daily_task.h"
#include "platform/file_opener.h"
#include "platform/login_launcher.h"
#include "platform/http_transport.h"
#include "preferences/automation_settings.h"
#include "preferences/export_destinations.h"
#include "preferences/output_settings.h"
#include "report/ai_client.h"
#include "report/local_report_writer.h"
#include "scan/folder_registry.h"
#include "services/agent_services.h"
#include "services/agent_wiring.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace tallwick {

struct WebServices {
    std::filesystem::path root;      // the runtime root
    std::filesystem::path data_dir;  // root/.daily-report
    std::filesystem::path db_dir;    // root/.daily-report/db
    Config config;
    AgentServices agent;
    std::shared_ptr<FolderRegistry> folders;
    // The chat client in use and its public status; replaced when provider settings are saved or
    // deleted, while requests read them.
    Replaceable<AIClient> ai_client;
    Replaceable<const Json> ai_status;
    // Test hook: whom the provider connection test trusts (the system's authorities when empty).
    TlsPeerOptions chat_peer;
    // Test hook: whom a notification sent with a new secret trusts.
    TlsPeerOptions notification_peer;
    std::shared_ptr<FileOpener> file_opener;
    NowProvider now_provider;  // empty: the system clock

    // Where reports go. The local writer in use is the orchestrator's (and the report index's);
    // saving output settings builds a new one and installs it.
    std::shared_ptr<OutputSettingsStore> output_settings_store;
    Replaceable<const std::string> output_warning;  // empty text: the saved settings are in use
    std::shared_ptr<AutomationSettingsStore> automation_settings_store;
    std::shared_ptr<ExportDestinationRegistry> brief_export_destinations;
    // True where the page runs inside the window, whose folder dialog grants export folders; a
    // brief export must then present a grant. Elsewhere exports go to the managed folder.
    bool export_folder_dialog = false;
    // The desktop program's scheduled runs; absent in every other program, where the automation
    // routes answer that they are unavailable.
    std::shared_ptr<DailyTaskScheduler> task_scheduler;
    std::shared_ptr<LoginLauncher> login_launcher;
    std::filesystem::path scheduled_executable;
    // The scheduled runs start without this program's environment; they are told the data root
    // this program serves, so that they write where it reads (empty: they find it themselves).
    std::filesystem::path scheduled_data_root;

    // A writer on the settings' local directory (or the default one when local output is off);
    // throws what the writer throws for a directory it cannot use.
    std::shared_ptr<LocalReportWriter> output_writer_for(const OutputSettings& settings) const;
    // Makes `writer` the one the next run and the report index use. Saving output settings builds
    // the writer first and installs it only once the settings are written.
    void install_output_writer(std::shared_ptr<LocalReportWriter> writer);
};

// The name of the login catch-up entry and the command it starts: the executable with
// `--scheduled-run login`, through `env` with LOCALAPPDATA naming the folder that holds
// `data_root` when one is given.
inline constexpr const char* kLoginEntryName = "TallwickLoginCatchup";
std::vector<std::string> login_command(const std::filesystem::path& executable,
                                       const std::filesystem::path& data_root = {});

// Wires the agent (build_agent) and the web layer's own collaborators. Throws what build_agent
// throws.
std::shared_ptr<WebServices> build_services(const std::filesystem::path& root, const Config& config,
                                            const WiringOptions& options = {});

}  // namespace tallwick
