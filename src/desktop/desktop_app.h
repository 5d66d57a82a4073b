#pragma once

// The desktop program's application: the data root prepared by the upgrade, the web application
// built once by the upgrade's health check, and the collaborators only this program has (the
// daily task, the login entry, its own executable for both).

#include "config/config.h"
#include "desktop/desktop_paths.h"
#include "desktop/upgrade_manager.h"
#include "services/web_services.h"
#include "web/web_app.h"

#include <filesystem>
#include <memory>
#include <utility>

namespace tallwick {

// The installation root: the parent of the directory that holds the executable.
std::filesystem::path application_root(const std::filesystem::path& executable);

// Where earlier layouts may have left data: beside the program, and the configuration folder of
// the data root where an early `make run` kept `.daily-report/`.
std::vector<std::filesystem::path> portable_roots(const std::filesystem::path& app_root, const DesktopPaths& paths);

struct PreparedApplication {
    std::unique_ptr<web::WebApplication> app;
    std::shared_ptr<WebServices> services;
    Config config;
};

// Loads the configuration, builds the services and the web application. Throws what loading and
// wiring throw.
PreparedApplication create_application(const std::filesystem::path& runtime_root,
                                       const std::filesystem::path& config_path, const web::WebAppOptions& options);

// Gives the services the daily task, the login launcher and the executable they register.
void attach_desktop_automation(WebServices& services, const DesktopPaths& paths,
                               const std::filesystem::path& executable);

// Runs the data upgrade with a health check that builds the whole application, and returns both.
// Throws UpgradeError.
std::pair<UpgradeResult, PreparedApplication> prepare_desktop_upgrade(const std::filesystem::path& app_root,
                                                                      const DesktopPaths& paths,
                                                                      const web::WebAppOptions& options);

// The text a person sees for an upgrade that failed; the code itself is never shown.
std::string public_upgrade_message(const std::string& error_code);

}  // namespace tallwick
