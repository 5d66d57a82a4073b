#include "desktop/desktop_main.h"

#include "desktop/desktop_app.h"
#include "desktop/local_server.h"
#include "desktop/silent_run.h"
#include "desktop/tallwick_window.h"
#include "desktop/upgrade_error.h"
#include "platform/desktop_notification.h"
#include "platform/file_opener.h"
#include "platform/process_runner.h"
#include "platform/single_instance.h"
#include "platform/web_window.h"
#include "web/browser_launch.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tallwick {
namespace {

bool has_display() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

void announce(const AutomationResult& result) {
    std::string body;
    if (result.status == "success") body = "今日日报已生成（" + result.report_date + "）。";
    if (result.status == "partial") body = "今日日报已生成，部分文件夹未能处理（" + result.report_date + "）。";
    if (result.status == "failed") body = "自动日报未能完成，请打开 Tallwick 查看。";
    if (body.empty()) return;  // a run that did nothing is not news
    gdbus_desktop_notifier(posix_process_runner())("Tallwick", body);
}

// In a dialog where there is a display, else on standard error.
void present_upgrade_error(const std::string& code) {
    if (!show_error_dialog("Tallwick", public_upgrade_message(code))) {
        std::cerr << public_upgrade_message(code) << std::endl;
    }
}

// Opens the browser on the server; the token travels through a private page, never a command line.
void show_in_browser(const std::string& bootstrap, FileOpener& opener) {
    if (!has_display()) return;
    try {
        const auto page = web::open_browser_on(bootstrap, opener);
        (void)page;  // removed by the next open once the browser has read it
    } catch (const Error&) {
        std::cout << "无法自动打开浏览器，请手动打开上面的地址。" << std::endl;
    }
}

}  // namespace

bool is_silent_command(const std::vector<std::string>& arguments) {
    return arguments.size() == 2 && arguments[0] == "--scheduled-run" &&
           (arguments[1] == "daily" || arguments[1] == "login");
}

int run_silent(const std::filesystem::path& executable, const DesktopPaths& paths, const std::string& trigger) {
    const std::filesystem::path app_root = application_root(executable);
    const AutomationSettings settings = AutomationSettingsStore(paths.data_root).load();
    SilentRunHooks hooks;
    hooks.upgrade = [&]() -> std::optional<AutomationSettings> {
        // The application it builds is the health check's proof; the run wires its own services.
        prepare_desktop_upgrade(app_root, paths, web::default_web_options(executable));
        return AutomationSettingsStore(paths.data_root).load();
    };
    hooks.announce = announce;
    return run_scheduled(paths.data_root, paths.config_path(), settings, trigger, hooks);
}

int run_desktop(const std::filesystem::path& executable, const DesktopPaths& paths) {
    // With a display and WebKitGTK the application gets its window; otherwise the browser.
    std::unique_ptr<WebViewFacility> window = gtk_web_view_facility();

    // Browser mode: interrupts are taken by the main thread only, so that the server and the
    // services stop in order; every thread started from here on inherits the mask. (The window
    // takes them through its event loop instead.)
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (!window) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    SingleInstance instance("TallwickDesktop", paths.data_root);
    if (!instance.acquire()) {
        instance.notify_existing();
        std::cout << "Tallwick 已在运行，已为你显示它。" << std::endl;
        return 0;
    }

    web::WebAppOptions options = web::default_web_options(executable);
    options.log_requests = true;
    PreparedApplication prepared;
    try {
        prepared = prepare_desktop_upgrade(application_root(executable), paths, options).second;
    } catch (const UpgradeError& e) {
        present_upgrade_error(e.code());
        return 1;
    }
    attach_desktop_automation(*prepared.services, paths, executable);
    prepared.services->export_folder_dialog = window != nullptr;

    LocalServer server(*prepared.app);
    server.start();
    const std::string bootstrap = server.bootstrap_url();
    if (window) {
        const auto picker =
            create_tallwick_window(*window, bootstrap, prepared.services->brief_export_destinations);
        // A second start brings this window to the front.
        instance.on_activate([&window] { window->present(); });
        window->run();
    } else {
        const std::shared_ptr<FileOpener> opener = xdg_file_opener(posix_launcher());
        std::cout << "Tallwick 已启动。在浏览器中打开（仅限本次运行）：" << std::endl << bootstrap << std::endl;
        std::cout << "按 Ctrl+C 停止。" << std::endl;
        show_in_browser(bootstrap, *opener);
        // A second start asks this one to show itself again.
        instance.on_activate([bootstrap, opener] { show_in_browser(bootstrap, *opener); });
        int signal = 0;
        sigwait(&stop_signals, &signal);
    }

    const bool joined = server.stop();
    instance.close();
    std::cout << "Tallwick 已停止。" << std::endl;
    // A run still going is left to the stalled-run recovery of the next start: its files are
    // replaced atomically, so ending here never leaves half of one. Threads that may still hold
    // the services rule out running their destructors, and so does the window toolkit, whose
    // web processes end with this one.
    const bool idle = prepared.app->background().wait_idle(std::chrono::seconds(5));
    std::fflush(nullptr);
    if (window || !joined || !idle) std::_Exit(0);
    return 0;
}

}  // namespace tallwick
