#pragma once

// The scheduled tasks of a source-tree installation: a daily task that starts the agent command
// line with "run --trigger scheduled", and a log-on task that starts the web service.
//
// The Task Scheduler command lines (schtasks.exe, tzutil.exe) are built and checked here exactly
// as that platform expects, with the process runner injected. On Linux the same promise is kept
// with a systemd user timer (Persistent=true, so a day missed while the machine was off is caught
// up) and a user service started at login.

#include "base/errors.h"
#include "platform/process_runner.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tallwick {

class SchedulerError : public Error {
public:
    using Error::Error;
};

inline constexpr const char* kTimezoneError = "计划任务安装失败：Windows 时区必须设置为 China Standard Time";
inline constexpr const char* kPlatformError = "计划任务仅支持 Windows 系统";
inline constexpr const char* kDailyInstallError = "计划任务安装失败，请检查系统权限和任务配置";
inline constexpr const char* kRemovalError = "计划任务删除失败，请确认任务存在并检查系统权限";
inline constexpr const char* kWebInstallError = "网页服务启动任务安装失败，请检查系统权限";
inline constexpr const char* kMissingRunner = "scheduled runner is unavailable";

// Value checks, each a ValueError raised before any process runs.
void validate_task_name(const std::string& task_name);
void validate_daily_time(const std::string& daily_time);
// Absolute, free of NUL, CR, LF and double quotes; then resolved. `must_be` "file", "directory"
// or "" (need not exist).
std::filesystem::path validate_task_path(const std::filesystem::path& path, const std::string& must_be);

// Standard Windows command-line quoting: an argument holding a blank or tab is enclosed in double
// quotes.
std::string windows_command_line(const std::vector<std::string>& arguments);

// Windows command builders. `scheduled_runner` and `web_launcher` are entry files the
// executable is given first; empty when the executable is its own entry.
std::vector<std::string> build_create_command(const std::string& task_name, const std::string& daily_time,
                                              const std::filesystem::path& executable,
                                              const std::filesystem::path& scheduled_runner,
                                              const std::filesystem::path& config_path);
std::vector<std::string> build_delete_command(const std::string& task_name);
std::vector<std::string> build_web_create_command(const std::string& task_name, const std::filesystem::path& executable,
                                                  const std::filesystem::path& web_launcher);

// The time-zone check of the Windows installer: platform, configured zone, then `tzutil /g`.
void validate_host_timezone(const std::string& configured_timezone, const std::string& platform,
                            const ProcessRunner& runner);

// Where and how the tasks are installed on this machine.
struct TaskEnvironment {
    std::string platform = "linux";          // "windows" uses the Task Scheduler commands
    std::filesystem::path systemd_unit_dir;  // default: $XDG_CONFIG_HOME/systemd/user
    ProcessRunner runner;                    // default: the real process runner
};

TaskEnvironment default_task_environment();

// Installs (or replaces) the daily task that runs `executable --config CONFIG run --trigger
// scheduled` at `daily_time`, Asia/Shanghai time.
void install_task(const std::string& task_name, const std::string& daily_time, const std::filesystem::path& executable,
                  const std::filesystem::path& project_root, const std::filesystem::path& config_path,
                  const std::string& configured_timezone, const TaskEnvironment& environment);
void remove_task(const std::string& task_name, const TaskEnvironment& environment);
// Installs (or replaces) the log-on task that starts `launcher`.
void install_web_task(const std::string& task_name, const std::filesystem::path& launcher,
                      const std::filesystem::path& project_root, const TaskEnvironment& environment);

// The text of the systemd units (exposed for tests).
std::string systemd_unit_name(const std::string& task_name);
std::string systemd_exec_line(const std::vector<std::string>& arguments);
std::string systemd_path_value(const std::string& path);

}  // namespace tallwick
