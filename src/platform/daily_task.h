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

// A regular file (links followed) that this user may execute.
bool is_executable_file(const std::filesystem::path& path);

// Units in `unit_dir`, `systemctl --user` through `runner`; failed calls are appended to
// `log_path` (none: not logged) as one compact JSON line each.
std::shared_ptr<DailyTaskScheduler> systemd_daily_task(std::filesystem::path unit_dir, ProcessRunner runner,
                                                       std::optional<std::filesystem::path> log_path,
                                                       const std::string& identity_suffix);

}  // namespace tallwick
