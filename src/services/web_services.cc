/*
 * Builds the web layer's shared services over one runtime root, and swaps the local report writer
 * when the output settings change. build_services derives every path from the normalised root and
 * wires the agent first. It then takes the agent's folder registry, chat client, AI status and
 * output warning, so the routes and the agent work on the same objects.
 */
#include "services/web_services.h"

#include "base/fs.h"
#include "platform/process_runner.h"
#include "library/report_index.h"
#include "scan/scan_coordinator.h"

namespace tallwick {

std::shared_ptr<WebServices> build_services(const std::filesystem::path& root_in, const Config& config,
                                            const WiringOptions& options) {
    auto services = std::make_shared<WebServices>();
    // Making the root absolute and lexically normal gives the agent and the stores one spelling of
    // every path beneath it.
    services->root = std::filesystem::absolute(root_in).lexically_normal();
    services->data_dir = services->root / ".daily-report";
    services->db_dir = services->data_dir / "db";
    fs::ensure_directory(services->db_dir);
    services->config = config;
    services->agent = build_agent(services->root, config, options);
    services->folders = services->agent.scanner->registry();  // one registry, one lock
    services->ai_client.set(services->agent.ai_client);
    services->ai_status.set(std::make_shared<const Json>(services->agent.ai_status));
    services->file_opener = xdg_file_opener(posix_launcher());
    services->notification_peer = options.notification_peer;

    services->output_settings_store =
        std::make_shared<OutputSettingsStore>(services->root, default_report_directory(services->root, config));
    services->output_warning.set(std::make_shared<const std::string>(services->agent.output_warning));
    services->automation_settings_store = std::make_shared<AutomationSettingsStore>(services->root);
    services->brief_export_destinations = std::make_shared<ExportDestinationRegistry>();
    return services;
}

std::shared_ptr<LocalReportWriter> WebServices::output_writer_for(const OutputSettings& settings) const {
    // With local output off, the writer still gets a directory: the store's default one.
    return std::make_shared<LocalReportWriter>(settings.local_enabled ? settings.local_directory
                                                                      : output_settings_store->default_local_directory());
}

void WebServices::install_output_writer(std::shared_ptr<LocalReportWriter> writer) {
    if (agent.orchestrator) agent.orchestrator->set_writer(writer);
    if (agent.report_index_service) agent.report_index_service->set_local_writer(writer);
    // An empty warning tells readers that the saved output settings are now in use.
    output_warning.set(std::make_shared<const std::string>());
}

std::vector<std::string> login_command(const std::filesystem::path& executable, const std::filesystem::path& data_root) {
    if (data_root.empty()) return {executable.string(), "--scheduled-run", "login"};
    // With a data root of /srv/app/data, the command is env with LOCALAPPDATA=/srv/app, followed
    // by the executable and its arguments.
    return {"/usr/bin/env", "LOCALAPPDATA=" + data_root.parent_path().string(), executable.string(), "--scheduled-run",
            "login"};
}

}  // namespace tallwick
