/*
 * Checks the values of this platform's scheduled tasks, then installs or removes them through a
 * TaskScheduler, which does the work. Each entry validates the task name, time and paths before
 * the scheduler is asked. It builds a ScheduledCommand whose working directory is the validated
 * project root, and turns any TaskSchedulerError into a SchedulerError carrying one fixed message.
 */
#include "services/legacy_tasks.h"

namespace tallwick {

void install_task(const std::string& task_name, const std::string& daily_time, const std::filesystem::path& executable,
                  const std::filesystem::path& project_root, const std::filesystem::path& config_path,
                  const std::string& configured_timezone, TaskScheduler& scheduler) {
    // The timezone is compared with the exact name before any other check, so a wrong timezone is
    // reported even when the other values are also bad.
    if (configured_timezone != "Asia/Shanghai") throw SchedulerError(kTimezoneError);
    validate_task_name(task_name);
    validate_daily_time(daily_time);
    const auto exe = validate_task_path(executable, "file");
    const auto root = validate_task_path(project_root, "directory");
    const auto config = validate_task_path(config_path, "");
    const ScheduledCommand task{task_name, "Tallwick daily work report",
                                {exe.string(), "--config", config.string(), "run", "--trigger", "scheduled"}, root};
    try {
        scheduler.install_daily(task, daily_time);
    } catch (const TaskSchedulerError& e) {
        // Only a scheduler failure whose reason is the timezone keeps the timezone message; every
        // other reason becomes the general install message.
        throw SchedulerError(e.reason() == TaskSchedulerError::Reason::kTimezone ? kTimezoneError : kDailyInstallError);
    }
}

void remove_task(const std::string& task_name, TaskScheduler& scheduler) {
    validate_task_name(task_name);
    try {
        scheduler.remove(task_name);
    } catch (const TaskSchedulerError&) {
        throw SchedulerError(kRemovalError);
    }
}

void install_web_task(const std::string& task_name, const std::filesystem::path& launcher,
                      const std::filesystem::path& project_root, TaskScheduler& scheduler) {
    validate_task_name(task_name);
    const auto exe = validate_task_path(launcher, "file");
    const auto root = validate_task_path(project_root, "directory");
    const ScheduledCommand task{task_name, "Tallwick web service", {exe.string(), "--root", root.string(), "--no-browser"},
                                root};
    try {
        scheduler.install_logon(task);
    } catch (const TaskSchedulerError&) {
        throw SchedulerError(kWebInstallError);
    }
}

}  // namespace tallwick
