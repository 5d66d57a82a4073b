// The daily and login tasks as systemd user units, enabled with `systemctl --user`.

#include "platform/task_scheduler.h"

#include "base/fs.h"
#include "platform/user_dirs.h"

#include <cstdio>

namespace tallwick {
namespace {

constexpr double kSystemctlTimeout = 20;

TaskSchedulerError::Reason reason_of(const std::string& output) {
    if (output.find("Failed to connect to bus") != std::string::npos) {
        return TaskSchedulerError::Reason::kServiceUnavailable;
    }
    if (output.find("Access denied") != std::string::npos) return TaskSchedulerError::Reason::kAccessDenied;
    return TaskSchedulerError::Reason::kUnknown;
}

void systemctl(const ProcessRunner& runner, std::vector<std::string> arguments, const char* action) {
    arguments.insert(arguments.begin(), {"systemctl", "--user"});
    ProcessResult result;
    try {
        result = runner(arguments, kSystemctlTimeout);
    } catch (...) {
        throw TaskSchedulerError(action, TaskSchedulerError::Reason::kUnknown);
    }
    if (!result.started) throw TaskSchedulerError(action, TaskSchedulerError::Reason::kServiceUnavailable);
    // The tool's own output only decides the reason: it may name paths and is never shown.
    if (result.timed_out || result.exit_code != 0) throw TaskSchedulerError(action, reason_of(result.output));
}

void write_unit(const std::filesystem::path& path, const std::string& text) {
    try {
        fs::ensure_directory(path.parent_path());
        fs::atomic_write(path, text, fs::Sync::kYes);
    } catch (const Error&) {
        throw TaskSchedulerError("unable to write the unit file", TaskSchedulerError::Reason::kUnknown);
    }
}

std::string service_text(const ScheduledCommand& task, const std::string& type_line, const std::string& extra) {
    std::string text = "[Unit]\nDescription=" + task.description + "\n\n[Service]\n" + type_line;
    if (!task.working_directory.empty()) {
        text += "WorkingDirectory=" + systemd_path_value(task.working_directory.string()) + "\n";
    }
    return text + "ExecStart=" + systemd_exec_line(task.command) + "\n" + extra;
}

void check(const ScheduledCommand& task) {
    validate_task_name(task.name);
    if (task.command.empty()) throw ValueError("invalid task command");
    if (!task.working_directory.empty()) validate_task_path(task.working_directory, "directory");
}

class SystemdTaskScheduler final : public TaskScheduler {
public:
    SystemdTaskScheduler(std::filesystem::path unit_dir, ProcessRunner runner)
        : unit_dir_(std::move(unit_dir)), runner_(std::move(runner)) {}

    void install_daily(const ScheduledCommand& task, const std::string& daily_time) override {
        check(task);
        validate_daily_time(daily_time);
        const std::string unit = systemd_unit_name(task.name);
        write_unit(unit_dir_ / (unit + ".service"), service_text(task, "Type=oneshot\n", ""));
        // The calendar names its zone, so the run starts at the configured time on the China
        // Standard Time clock whatever this machine's own zone is. Not persistent: after a day
        // with the machine off, a persistent timer fires at boot and writes the day's report hours
        // before the chosen time; catching up a missed day is the login entry's job.
        write_unit(unit_dir_ / (unit + ".timer"),
                   "[Unit]\nDescription=" + task.description + "\n\n[Timer]\nOnCalendar=*-*-* " + daily_time +
                       ":00 Asia/Shanghai\nPersistent=false\n\n[Install]\nWantedBy=timers.target\n");
        enable({unit_dir_ / (unit + ".timer"), unit_dir_ / (unit + ".service")}, unit + ".timer");
    }

    void install_logon(const ScheduledCommand& task) override {
        check(task);
        const std::string unit = systemd_unit_name(task.name);
        const std::filesystem::path service = unit_dir_ / (unit + ".service");
        write_unit(service, service_text(task, "", "Restart=on-failure\n\n[Install]\nWantedBy=default.target\n"));
        enable({service}, unit + ".service");
    }

    void remove(const std::string& task_name) override {
        validate_task_name(task_name);
        const std::string unit = systemd_unit_name(task_name);
        std::error_code ec;
        const bool timer = std::filesystem::exists(unit_dir_ / (unit + ".timer"), ec);
        const bool service = std::filesystem::exists(unit_dir_ / (unit + ".service"), ec);
        if (!timer && !service) throw TaskSchedulerError("no such task", TaskSchedulerError::Reason::kUnknown);
        systemctl(runner_, {"disable", "--now", unit + (timer ? ".timer" : ".service")}, "unable to remove the task");
        std::filesystem::remove(unit_dir_ / (unit + ".timer"), ec);
        std::filesystem::remove(unit_dir_ / (unit + ".service"), ec);
        systemctl(runner_, {"daemon-reload"}, "unable to remove the task");
    }

private:
    // Reloads the user manager and enables `target`; on failure the units just written are
    // removed, so a task that could not be enabled leaves nothing behind.
    void enable(const std::vector<std::filesystem::path>& written, const std::string& target) {
        try {
            systemctl(runner_, {"daemon-reload"}, "unable to install the task");
            systemctl(runner_, {"enable", "--now", target}, "unable to install the task");
        } catch (const TaskSchedulerError&) {
            std::error_code ec;
            for (const auto& unit : written) std::filesystem::remove(unit, ec);
            throw;
        }
    }

    std::filesystem::path unit_dir_;
    ProcessRunner runner_;
};

}  // namespace

std::filesystem::path default_systemd_unit_dir() { return user_config_dir() / "systemd" / "user"; }

std::shared_ptr<TaskScheduler> systemd_task_scheduler(std::filesystem::path unit_dir, ProcessRunner runner) {
    return std::make_shared<SystemdTaskScheduler>(std::move(unit_dir), std::move(runner));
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

}  // namespace tallwick
