#include "services/legacy_tasks.h"

#include "base/fs.h"
#include "base/text.h"

#include <cstdio>
#include <cstdlib>

namespace tallwick {
namespace {

constexpr double kSchedulerTimeout = 20;

void run_or_fail(const ProcessRunner& runner, const std::vector<std::string>& argv, const char* error) {
    ProcessResult result;
    try {
        result = runner(argv, kSchedulerTimeout);
    } catch (...) {
        throw SchedulerError(error);
    }
    // The tool's own output is discarded: it may name paths and is never shown.
    if (!result.started || result.timed_out || result.exit_code != 0) throw SchedulerError(error);
}

bool has_forbidden(const std::string& value, bool allow_del) {
    for (char c : value) {
        if (c == '\0' || c == '\r' || c == '\n' || c == '"' || (!allow_del && c == '\x7f')) return true;
    }
    return false;
}

std::filesystem::path unit_dir(const TaskEnvironment& env) {
    if (!env.systemd_unit_dir.empty()) return env.systemd_unit_dir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        return std::filesystem::path(xdg) / "systemd" / "user";
    }
    return fs::expand_user("~/.config/systemd/user");
}

ProcessRunner runner_of(const TaskEnvironment& env) { return env.runner ? env.runner : default_process_runner(); }

// Reloads the user manager and enables `target`; on failure the units just written are removed,
// so a task that could not be enabled leaves nothing behind.
void enable_units(const ProcessRunner& runner, const std::vector<std::filesystem::path>& written,
                  const std::string& target, const char* error) {
    try {
        run_or_fail(runner, {"systemctl", "--user", "daemon-reload"}, error);
        run_or_fail(runner, {"systemctl", "--user", "enable", "--now", target}, error);
    } catch (const SchedulerError&) {
        std::error_code ec;
        for (const auto& unit : written) std::filesystem::remove(unit, ec);
        throw;
    }
}

void write_unit(const std::filesystem::path& path, const std::string& text, const char* error) {
    try {
        fs::ensure_directory(path.parent_path());
        fs::atomic_write(path, text, fs::Sync::kYes);
    } catch (const Error&) {
        throw SchedulerError(error);
    }
}

}  // namespace

void validate_task_name(const std::string& task_name) {
    if (text::strip(task_name).empty() || text::length(task_name) > 100 || has_forbidden(task_name, false)) {
        throw ValueError("invalid task name");
    }
}

void validate_daily_time(const std::string& t) {
    const bool digits = t.size() == 5 && std::isdigit(static_cast<unsigned char>(t[0])) &&
                        std::isdigit(static_cast<unsigned char>(t[1])) && t[2] == ':' &&
                        std::isdigit(static_cast<unsigned char>(t[3])) && std::isdigit(static_cast<unsigned char>(t[4]));
    if (!digits || (t[0] - '0') * 10 + (t[1] - '0') > 23 || (t[3] - '0') * 10 + (t[4] - '0') > 59) {
        throw ValueError("invalid daily time");
    }
}

std::filesystem::path validate_task_path(const std::filesystem::path& path, const std::string& must_be) {
    const std::string text_path = path.string();
    if (!path.is_absolute() || has_forbidden(text_path, true)) throw ValueError("invalid task path");
    const std::filesystem::path resolved = fs::resolve(path);
    std::error_code ec;
    if (must_be == "file" && !std::filesystem::is_regular_file(resolved, ec)) throw ValueError("invalid task path");
    if (must_be == "directory" && !std::filesystem::is_directory(resolved, ec)) throw ValueError("invalid task path");
    return resolved;
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& arg : arguments) {
        if (!line.empty()) line += ' ';
        if (arg.find_first_of(" \t") != std::string::npos || arg.empty()) {
            line += '"' + arg + '"';
        } else {
            line += arg;
        }
    }
    return line;
}

std::vector<std::string> build_create_command(const std::string& task_name, const std::string& daily_time,
                                              const std::filesystem::path& executable,
                                              const std::filesystem::path& scheduled_runner,
                                              const std::filesystem::path& config_path) {
    validate_task_name(task_name);
    validate_daily_time(daily_time);
    const auto exe = validate_task_path(executable, "file");
    const auto config = validate_task_path(config_path, "");
    std::vector<std::string> action_args{exe.string()};
    if (!scheduled_runner.empty()) {
        if (!std::filesystem::is_regular_file(scheduled_runner)) throw SchedulerError(kMissingRunner);
        action_args.push_back(validate_task_path(scheduled_runner, "file").string());
    }
    for (const char* arg : {"--config"}) action_args.emplace_back(arg);
    action_args.push_back(config.string());
    for (const char* arg : {"run", "--trigger", "scheduled"}) action_args.emplace_back(arg);
    const std::string action = windows_command_line(action_args);
    return {"schtasks.exe", "/Create", "/F", "/SC", "DAILY", "/ST", daily_time, "/TN", task_name, "/TR", action, "/RL",
            "LIMITED"};
}

std::vector<std::string> build_delete_command(const std::string& task_name) {
    validate_task_name(task_name);
    return {"schtasks.exe", "/Delete", "/F", "/TN", task_name};
}

std::vector<std::string> build_web_create_command(const std::string& task_name, const std::filesystem::path& executable,
                                                  const std::filesystem::path& web_launcher) {
    validate_task_name(task_name);
    const auto exe = validate_task_path(executable, "file");
    std::vector<std::string> action_args{exe.string()};
    if (!web_launcher.empty()) action_args.push_back(validate_task_path(web_launcher, "file").string());
    return {"schtasks.exe", "/Create", "/F", "/SC", "ONLOGON", "/TN", task_name,
            "/TR", windows_command_line(action_args), "/RL", "LIMITED"};
}

void validate_host_timezone(const std::string& configured_timezone, const std::string& platform,
                            const ProcessRunner& runner) {
    if (platform != "windows") throw SchedulerError(kPlatformError);
    if (configured_timezone != "Asia/Shanghai") throw SchedulerError(kTimezoneError);
    ProcessResult result;
    try {
        result = runner({"tzutil.exe", "/g"}, 10);
    } catch (...) {
        throw SchedulerError(kTimezoneError);
    }
    if (!result.started || result.timed_out || result.exit_code != 0 || text::strip(result.output) != "China Standard Time") {
        throw SchedulerError(kTimezoneError);
    }
}

std::string systemd_unit_name(const std::string& task_name) {
    // Unit names take letters, digits, ":", "_", "." and "-"; anything else is escaped as \xNN,
    // the way systemd-escape writes it.
    std::string name;
    for (unsigned char c : task_name) {
        if (std::isalnum(c) || c == ':' || c == '_' || c == '.' || c == '-') {
            name.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            name += buf;
        }
    }
    if (!name.empty() && name[0] == '.') name = "\\x2e" + name.substr(1);
    return name;
}

std::string systemd_path_value(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

std::string systemd_exec_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& arg : arguments) {
        if (!line.empty()) line += ' ';
        line += '"';
        for (char c : arg) {
            if (c == '\\' || c == '"') line += '\\';
            if (c == '%') line += '%';  // "%%" is a literal percent sign
            if (c == '$') line += '$';  // "$$" is a literal dollar sign
            line += c;
        }
        line += '"';
    }
    return line;
}

void install_task(const std::string& task_name, const std::string& daily_time, const std::filesystem::path& executable,
                  const std::filesystem::path& project_root, const std::filesystem::path& config_path,
                  const std::string& configured_timezone, const TaskEnvironment& env) {
    const ProcessRunner runner = runner_of(env);
    if (env.platform == "windows") {
        validate_host_timezone(configured_timezone, env.platform, runner);
        validate_task_path(project_root, "directory");
        // The agent program is its own scheduled entry: no separate runner file.
        run_or_fail(runner, build_create_command(task_name, daily_time, executable, {}, config_path), kDailyInstallError);
        return;
    }
    if (configured_timezone != "Asia/Shanghai") throw SchedulerError(kTimezoneError);
    validate_task_name(task_name);
    validate_daily_time(daily_time);
    const auto exe = validate_task_path(executable, "file");
    const auto root = validate_task_path(project_root, "directory");
    const auto config = validate_task_path(config_path, "");
    const std::string unit = systemd_unit_name(task_name);
    const std::filesystem::path dir = unit_dir(env);
    write_unit(dir / (unit + ".service"),
               "[Unit]\nDescription=Tallwick daily work report\n\n[Service]\nType=oneshot\nWorkingDirectory=" +
                   systemd_path_value(root.string()) + "\nExecStart=" +
                   systemd_exec_line({exe.string(), "--config", config.string(), "run", "--trigger", "scheduled"}) +
                   "\n",
               kDailyInstallError);
    // The calendar names its zone, so the run starts at the configured time on the China Standard
    // Time clock whatever this machine's own zone is.
    write_unit(dir / (unit + ".timer"),
               "[Unit]\nDescription=Tallwick daily work report at " + daily_time +
                   "\n\n[Timer]\nOnCalendar=*-*-* " + daily_time + ":00 Asia/Shanghai\nPersistent=true\n\n"
                   "[Install]\nWantedBy=timers.target\n",
               kDailyInstallError);
    enable_units(runner, {dir / (unit + ".timer"), dir / (unit + ".service")}, unit + ".timer", kDailyInstallError);
}

void remove_task(const std::string& task_name, const TaskEnvironment& env) {
    const ProcessRunner runner = runner_of(env);
    if (env.platform == "windows") {
        run_or_fail(runner, build_delete_command(task_name), kRemovalError);
        return;
    }
    validate_task_name(task_name);
    const std::string unit = systemd_unit_name(task_name);
    const std::filesystem::path dir = unit_dir(env);
    std::error_code ec;
    const bool timer = std::filesystem::exists(dir / (unit + ".timer"), ec);
    const bool service = std::filesystem::exists(dir / (unit + ".service"), ec);
    if (!timer && !service) throw SchedulerError(kRemovalError);
    run_or_fail(runner, {"systemctl", "--user", "disable", "--now", unit + (timer ? ".timer" : ".service")},
                kRemovalError);
    std::filesystem::remove(dir / (unit + ".timer"), ec);
    std::filesystem::remove(dir / (unit + ".service"), ec);
    run_or_fail(runner, {"systemctl", "--user", "daemon-reload"}, kRemovalError);
}

void install_web_task(const std::string& task_name, const std::filesystem::path& launcher,
                      const std::filesystem::path& project_root, const TaskEnvironment& env) {
    const ProcessRunner runner = runner_of(env);
    if (env.platform == "windows") {
        validate_task_path(project_root, "directory");
        run_or_fail(runner, build_web_create_command(task_name, launcher, {}), kWebInstallError);
        return;
    }
    validate_task_name(task_name);
    const auto exe = validate_task_path(launcher, "file");
    const auto root = validate_task_path(project_root, "directory");
    const std::string unit = systemd_unit_name(task_name);
    const std::filesystem::path service = unit_dir(env) / (unit + ".service");
    write_unit(service,
               "[Unit]\nDescription=Tallwick web service\n\n[Service]\nWorkingDirectory=" +
                   systemd_path_value(root.string()) + "\nExecStart=" +
                   systemd_exec_line({exe.string(), "--root", root.string(), "--no-browser"}) +
                   "\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n",
               kWebInstallError);
    enable_units(runner, {service}, unit + ".service", kWebInstallError);
}

TaskEnvironment default_task_environment() { return TaskEnvironment{}; }

}  // namespace tallwick
