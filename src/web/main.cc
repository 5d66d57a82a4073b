// tallwick-web: serves the web application in the user's browser.
//
//   tallwick-web [--root DIR] [--config PATH] [--port N] [--no-browser] [--open]
//
// The runtime root is DIR (default: the installation root, the parent of bin/), its configuration
// PATH (default DIR/config.yaml). The one-time bootstrap URL is printed on its own line and kept
// in a 0600 file in DIR/.daily-report while the server runs; `--open` opens the browser on the
// server already running for DIR and exits.

#include "base/errors.h"
#include "base/fs.h"
#include "platform/environment.h"
#include "platform/file_opener.h"
#include "platform/process_runner.h"
#include "services/web_services.h"
#include "web/browser_launch.h"
#include "web/web_app.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tallwick;

constexpr const char* kUsage =
    "用法: tallwick-web [--root DIR] [--config PATH] [--port N] [--no-browser] [--open]\n"
    "\n"
    "每日工作汇总\n"
    "\n"
    "  --root DIR      数据目录（默认：安装目录）\n"
    "  --config PATH   配置文件（默认：DIR/config.yaml）\n"
    "  --port N        覆盖配置中的服务端口\n"
    "  --no-browser    不自动打开浏览器\n"
    "  --open          在已运行的服务上打开浏览器后退出\n";

struct Options {
    std::filesystem::path root;
    std::filesystem::path config;
    long port = 0;  // 0: web.port applies; checked after wiring, before listening
    bool no_browser = false;
    bool open_running = false;
};

std::optional<Options> parse(const std::vector<std::string>& args, const std::filesystem::path& installation_root) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size() || args[i + 1].starts_with("-")) return std::nullopt;
            return args[++i];
        };
        if (arg == "--root" || arg == "--config") {
            const auto v = value();
            if (!v) return std::nullopt;
            (arg == "--root" ? options.root : options.config) = *v;
        } else if (arg == "--port") {
            const auto v = value();
            if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
            // Digits beyond any port are read as "too large", never overflowed.
            options.port = v->size() > 6 ? 1'000'000 : std::stol(*v);
        } else if (arg == "--no-browser") {
            options.no_browser = true;
        } else if (arg == "--open") {
            options.open_running = true;
        } else {
            return std::nullopt;
        }
    }
    options.root = fs::resolve(fs::expand_user(options.root.empty() ? installation_root : options.root));
    options.config = options.config.empty() ? options.root / "config.yaml" : fs::resolve(fs::expand_user(options.config));
    return options;
}

std::filesystem::path running_executable(const char* argv0) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? fs::resolve(argv0) : self;
}

bool is_loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

int open_running(const Options& options, FileOpener& opener) {
    std::string url;
    try {
        url = fs::read_file(options.root / ".daily-report" / "web-bootstrap-url");
    } catch (const Error&) {
        std::cout << "Tallwick 网页服务没有在运行。" << std::endl;
        return 1;
    }
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    try {
        web::open_browser_on(url, opener);
    } catch (const Error&) {
        std::cout << "无法打开浏览器，请在浏览器中打开网页服务启动时显示的地址。" << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path executable = running_executable(argv[0]);
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& arg : args) {
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
    }
    const auto parsed = parse(args, executable.parent_path().parent_path());
    if (!parsed) {
        std::cout << "命令参数无效，请使用 --help 查看用法" << std::endl;
        return 2;
    }
    const Options options = *parsed;
    const std::shared_ptr<FileOpener> opener = xdg_file_opener(posix_launcher());
    if (options.open_running) return open_running(options, *opener);

    // Interrupts are taken by one thread that stops the server, so that the server thread and the
    // services end in order.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::shared_ptr<WebServices> services;
    Config config;
    try {
        config = load_config(options.config, process_environment());
        services = build_services(options.root, config);
    } catch (const BootstrapError& e) {
        std::cout << e.what() << std::endl;  // a fixed text meant for the user
        return 1;
    } catch (const ConfigError&) {
        std::cout << "配置文件无效，请检查 " << options.config.filename().string() << std::endl;
        return 1;
    } catch (...) {
        std::cout << "启动失败，请检查配置或本地运行环境" << std::endl;
        return 1;
    }

    if (options.port != 0 && (options.port < 1 || options.port > 65535)) {
        std::cout << "port must be between 1 and 65535" << std::endl;
        return 2;
    }
    const std::string host = config_text(config, "web", "host", "127.0.0.1");
    int port = static_cast<int>(options.port);
    if (port == 0) {
        const Json& configured = member(member(config, "web"), "port");
        if (is_integer(configured)) port = static_cast<int>(configured.get<std::int64_t>());
    }

    web::WebAppOptions web_options = web::default_web_options(executable);
    web_options.log_requests = true;
    web_options.shutdown_route = true;
    if (!is_loopback_host(host)) web_options.extra_host = host;
    auto app = std::make_unique<web::WebApplication>(services, web_options);
    httplib::Server& live = app->server();

    const int bound = port == 0 ? live.bind_to_any_port(host) : (live.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        std::cout << "无法在 " << host << ":" << port << " 上启动服务，端口可能已被占用。" << std::endl;
        return 1;
    }
    app->set_port(bound);
    const std::string token = web::new_session_token();
    app->attach_session(token);

    if (!is_loopback_host(host)) std::cout << "[安全提醒] 服务正在监听非本机地址，请确认网络环境可信。" << std::endl;
    const std::string shown_host = host == "::1" ? "[::1]" : host;
    const std::string bootstrap =
        "http://" + (is_loopback_host(host) ? shown_host : std::string("127.0.0.1")) + ":" + std::to_string(bound) +
        "/_desktop/bootstrap/" + token;
    const std::filesystem::path url_file = services->data_dir / "web-bootstrap-url";
    try {
        fs::atomic_write(url_file, bootstrap + "\n", fs::Sync::kNo, 0600);
    } catch (const Error&) {
        std::cout << "无法写入启动地址文件，请检查数据目录权限。" << std::endl;
        return 1;
    }
    std::cout << "日报系统已启动：http://" << shown_host << ":" << bound << std::endl;
    std::cout << "在浏览器中打开（仅限本次运行）：" << std::endl << bootstrap << std::endl;
    std::cout << "按 Ctrl+C 或网页底部“关闭服务”停止。" << std::endl;

    std::optional<std::filesystem::path> redirect_page;
    if (config_flag(config, "web", "auto_open") && !options.no_browser) {
        try {
            redirect_page = web::open_browser_on(bootstrap, *opener);
        } catch (const Error&) {
            std::cout << "无法自动打开浏览器，请手动打开上面的地址。" << std::endl;
        }
    }

    std::thread signal_waiter([&live, stop_signals] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        live.stop();
    });
    std::thread server_thread([&live] { live.listen_after_bind(); });
    server_thread.join();
    // Wake the signal waiter if the server stopped another way (the shutdown route).
    pthread_kill(signal_waiter.native_handle(), SIGTERM);
    signal_waiter.join();

    std::error_code ec;
    std::filesystem::remove(url_file, ec);
    if (redirect_page) std::filesystem::remove(*redirect_page, ec);
    std::cout << "服务已停止。" << std::endl;
    // A run still going is left to the stalled-run recovery of the next start: its files are
    // replaced atomically, so stopping here never leaves half of one.
    if (!app->background().wait_idle(std::chrono::seconds(5))) {
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
