#pragma once

// The desktop program's daily task: this user's scheduler starts `<executable> --scheduled-run
// daily` every day at the chosen time on this computer's clock. On Linux it is a systemd user timer
// with a oneshot service, named per user, so that several users of one computer each own theirs.
// Failures carry a reason the settings screen chooses its message by; the scheduler's own output
// goes only to the diagnostic log.

#include "platform/process_runner.h"
#include "platform/task_scheduler.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallwick {

struct DailyTaskStatus {
    bool daily_registered = false;
    bool login_registered = false;  // always false here; the login entry is asked separately
    std::string next_run;           // "YYYY-MM-DD HH:MM", or empty when not registered or unknown
};

class DailyTaskScheduler {
public:
    virtual ~DailyTaskScheduler() = default;
    // Creates or replaces the task. Throws ValueError "invalid daily_time" or "invalid executable",
    // TaskSchedulerError "unable to inspect scheduled tasks" or "unable to create scheduled tasks".
    virtual void install(const std::filesystem::path& executable, const std::string& daily_time) = 0;
    // A missing task is success. Throws TaskSchedulerError "unable to remove scheduled task".
    virtual void remove() = 0;
    virtual DailyTaskStatus status() = 0;
    virtual std::string task_name() const = 0;
};

// The first 12 hex digits of SHA-256 over the trimmed, case-folded user name; throws ValueError
// "invalid user identity" for a blank name.
std::string identity_suffix(const std::string& user_name);
// $USER (or $LOGNAME), trimmed, else the name the password database gives this user.
std::string current_user_name(const std::map<std::string, std::string>& environment);

// "TallwickDailyReport-<suffix>", or "TallwickDailyReport" without one.
std::string daily_task_name(const std::string& suffix);

// Task names of earlier versions, removed on every install and removal (except the current one).
const std::vector<std::string>& legacy_task_names();

// A regular file (links followed) that this user may execute.
bool is_executable_file(const std::filesystem::path& path);

// Appends one compact JSON line for a failed scheduler call to `log_path` (the log is bounded: past
// 256 KiB it starts again, keeping one older generation). Never fails.
void append_scheduler_log(const std::filesystem::path& log_path, const std::string& operation,
                          const std::string& task_name, const ProcessResult& result, TaskSchedulerError::Reason reason);

// The Windows identity of USERNAME and USERDOMAIN: "DOMAIN\user", or the user alone. Throws
// ValueError "invalid Windows identity" without a user name.
std::string windows_identity(const std::map<std::string, std::string>& environment);

// The same task on Windows: schtasks.exe through `runner`, with its output markers deciding the
// reason. Nothing here calls the operating system, so its exact commands are tested everywhere.
std::shared_ptr<DailyTaskScheduler> windows_daily_task(ProcessRunner runner,
                                                       std::optional<std::filesystem::path> log_path,
                                                       const std::string& identity);

// The Run value data of the login catch-up on Windows: the executable in double quotes, then
// `--scheduled-run login`.
std::string windows_run_value_data(const std::filesystem::path& executable);

// Units in `unit_dir`, `systemctl --user` through `runner`; failed calls are appended to
// `log_path` (none: not logged) as one compact JSON line each. `environment` is set for the
// started program (the user manager's own environment is not the desktop session's).
std::shared_ptr<DailyTaskScheduler> systemd_daily_task(std::filesystem::path unit_dir, ProcessRunner runner,
                                                       std::optional<std::filesystem::path> log_path,
                                                       const std::string& identity_suffix,
                                                       std::map<std::string, std::string> environment = {});

}  // namespace tallwick
