#pragma once

// The operating system's scheduler of this user's tasks: a command started every day at a fixed
// time on the China Standard Time clock, or at every login. On Linux these are systemd user units
// (a timer with a oneshot service, or a service wanted by the default target); the Task Scheduler
// commands of Windows (schtasks.exe, tzutil.exe) are built here too, as pure functions over an
// injected process runner, so that their exact form is tested on every platform.

#include "base/errors.h"
#include "platform/process_runner.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tallwick {

// Why the scheduler refused; the caller picks its message by the reason.
class TaskSchedulerError : public Error {
public:
    enum class Reason { kAccessDenied, kServiceUnavailable, kTimezone, kUnknown };
    TaskSchedulerError(const std::string& message, Reason reason) : Error(message), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// One scheduled command. `command[0]` is the executable; every element is passed as one argument,
// never through a shell.
struct ScheduledCommand {
    std::string name;                       // the task's name; see validate_task_name
    std::string description;
    std::vector<std::string> command;
    std::filesystem::path working_directory;  // empty: the scheduler's default
};

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;
    // Installs (or replaces) a task that starts `task.command` every day at `daily_time` ("HH:MM",
    // China Standard Time). A task the scheduler could not enable leaves nothing behind.
    virtual void install_daily(const ScheduledCommand& task, const std::string& daily_time) = 0;
    // Installs (or replaces) a task that starts `task.command` when this user logs in.
    virtual void install_logon(const ScheduledCommand& task) = 0;
    // Removes the task; throws TaskSchedulerError when there is none or the scheduler refuses.
    virtual void remove(const std::string& task_name) = 0;
};

// Value checks, each a ValueError raised before any process runs.
void validate_task_name(const std::string& task_name);
void validate_daily_time(const std::string& daily_time);
// Absolute, free of NUL, CR, LF and double quotes; then resolved. `must_be` "file", "directory"
// or "" (need not exist).
std::filesystem::path validate_task_path(const std::filesystem::path& path, const std::string& must_be);

// --- systemd user units ----------------------------------------------------------------------

// $XDG_CONFIG_HOME/systemd/user.
std::filesystem::path default_systemd_unit_dir();

// Writes units into `unit_dir` and drives `systemctl --user` through `runner`.
std::shared_ptr<TaskScheduler> systemd_task_scheduler(std::filesystem::path unit_dir, ProcessRunner runner);

// The text of the systemd units (exposed for tests).
std::string systemd_unit_name(const std::string& task_name);
std::string systemd_exec_line(const std::vector<std::string>& arguments);
std::string systemd_path_value(const std::string& path);

// --- Windows Task Scheduler ------------------------------------------------------------------

// Standard Windows command-line quoting: an argument holding a blank or tab is enclosed in double
// quotes.
std::string windows_command_line(const std::vector<std::string>& arguments);

std::vector<std::string> build_create_command(const std::string& task_name, const std::string& daily_time,
                                              const std::vector<std::string>& action);
std::vector<std::string> build_delete_command(const std::string& task_name);
std::vector<std::string> build_web_create_command(const std::string& task_name,
                                                  const std::vector<std::string>& action);

// `tzutil /g` must answer "China Standard Time": schtasks reads the daily time on the host clock.
void validate_host_timezone(const ProcessRunner& runner);

// schtasks.exe through `runner`.
std::shared_ptr<TaskScheduler> windows_task_scheduler(ProcessRunner runner);

}  // namespace tallwick
