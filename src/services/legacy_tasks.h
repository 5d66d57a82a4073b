#pragma once

// The scheduled tasks of a source-tree installation: a daily task that starts the agent command
// line with "run --trigger scheduled", and a log-on task that starts the web service. The
// scheduler of this platform does the work; these functions check the values first and turn
// every scheduler failure into one fixed message.

#include "base/errors.h"
#include "platform/task_scheduler.h"

#include <filesystem>
#include <string>

namespace tallwick {

class SchedulerError : public Error {
public:
    using Error::Error;
};

inline constexpr const char* kTimezoneError = "计划任务安装失败：Windows 时区必须设置为 China Standard Time";
inline constexpr const char* kDailyInstallError = "计划任务安装失败，请检查系统权限和任务配置";
inline constexpr const char* kRemovalError = "计划任务删除失败，请确认任务存在并检查系统权限";
inline constexpr const char* kWebInstallError = "网页服务启动任务安装失败，请检查系统权限";

// Installs (or replaces) the daily task that runs `executable --config CONFIG run --trigger
// scheduled` at `daily_time`, Asia/Shanghai time. Values are checked (ValueError) before the
// scheduler is asked.
void install_task(const std::string& task_name, const std::string& daily_time, const std::filesystem::path& executable,
                  const std::filesystem::path& project_root, const std::filesystem::path& config_path,
                  const std::string& configured_timezone, TaskScheduler& scheduler);
void remove_task(const std::string& task_name, TaskScheduler& scheduler);
// Installs (or replaces) the log-on task that starts `launcher --root ROOT --no-browser`.
void install_web_task(const std::string& task_name, const std::filesystem::path& launcher,
                      const std::filesystem::path& project_root, TaskScheduler& scheduler);

}  // namespace tallwick
