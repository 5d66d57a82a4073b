/*
 * Assembles the desktop program: the configuration, services and web application are built in that
 * order, the data upgrade runs with that build as its health check, and the services then gain the
 * daily task and login launcher.
 */
#include "desktop/desktop_app.h"

#include "desktop/managed_files.h"
#include "desktop/upgrade_error.h"
#include "platform/environment.h"
#include "platform/process_runner.h"
#include "platform/task_scheduler.h"

namespace tallwick {

// For an executable at /opt/tallwick/bin/tallwick this gives /opt/tallwick.
std::filesystem::path application_root(const std::filesystem::path& executable) {
    return executable.parent_path().parent_path();
}

std::vector<std::filesystem::path> portable_roots(const std::filesystem::path& app_root, const DesktopPaths& paths) {
    // The installation root is always first; the data root's config folder joins it only when it
    // holds a `.daily-report` directory that is_plain_directory accepts.
    std::vector<std::filesystem::path> roots = {app_root};
    const auto early = paths.data_root / "config";
    if (upgrade::is_plain_directory(early / ".daily-report")) roots.push_back(early);
    return roots;
}

PreparedApplication create_application(const std::filesystem::path& runtime_root,
                                       const std::filesystem::path& config_path, const web::WebAppOptions& options) {
    PreparedApplication prepared;
    prepared.config = load_config(config_path, process_environment());
    // The order matters: the services are built from the loaded configuration, and the web
    // application from those services.
    prepared.services = build_services(runtime_root, prepared.config);
    prepared.app = std::make_unique<web::WebApplication>(prepared.services, options);
    return prepared;
}

// The scheduled run is given the data root's parent as LOCALAPPDATA, which
// DesktopPaths::from_environment turns back into this root: /home/a/.local/share/Tallwick gives
// /home/a/.local/share, and appending Tallwick restores it.
void attach_desktop_automation(WebServices& services, const DesktopPaths& paths,
                               const std::filesystem::path& executable) {
    std::string suffix;
    try {
        suffix = identity_suffix(current_user_name(process_environment()));
    } catch (const ValueError&) {
        suffix.clear();  // the unsuffixed name still serves a computer of one user
    }
    // The timer and the login entry start Tallwick without this session's environment: they are
    // told this data root, so that they write where the window reads.
    services.task_scheduler =
        systemd_daily_task(default_systemd_unit_dir(), posix_process_runner(), paths.scheduler_log_path(), suffix,
                           {{"LOCALAPPDATA", paths.data_root.parent_path().string()}});
    services.login_launcher = xdg_login_launcher(default_autostart_dir());
    services.scheduled_executable = executable;
    services.scheduled_data_root = paths.data_root;
}

std::pair<UpgradeResult, PreparedApplication> prepare_desktop_upgrade(const std::filesystem::path& app_root,
                                                                      const DesktopPaths& paths,
                                                                      const web::WebAppOptions& options) {
    UpgradeManager manager(paths, portable_roots(app_root, paths), kAppVersion);
    PreparedApplication prepared;
    // The health check assigns into `prepared` by reference, so after prepare returns it holds the
    // application that the check built.
    const UpgradeResult result = manager.prepare(
        app_root / "bin" / "config.default.yaml",
        [&](const std::filesystem::path& root, const std::filesystem::path& config_path) {
            prepared = create_application(root, config_path, options);
        });
    return {result, std::move(prepared)};
}

std::string public_upgrade_message(const std::string& error_code) {
    if (error_code == "upgrade_restore_failed") return "升级未完成，自动恢复失败；升级备份已保留，请联系支持。";
    if (error_code == "upgrade_downgrade_blocked") return "当前数据由更新版本创建，请安装最新版 Tallwick。";
    // Every other code, including an unknown one, gets the generic text saying the original data
    // was restored.
    return "升级未完成，原数据已恢复；请继续使用旧版或联系支持。";
}

}  // namespace tallwick
