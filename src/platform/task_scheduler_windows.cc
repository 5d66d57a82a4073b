// The Task Scheduler commands of Windows. Nothing here calls the operating system: the commands
// are built as argument lists and handed to the injected process runner, so they compile and are
// tested on every platform.

#include "platform/task_scheduler.h"

#include "base/text.h"

namespace tallwick {
namespace {

// The time limit handed to the runner for each schtasks call.
constexpr double kSchedulerTimeout = 20;

// Every failure becomes a TaskSchedulerError whose message is the caller's action. A runner
// exception is kUnknown and a process that never started is kServiceUnavailable. A timeout or
// non-zero exit is kAccessDenied only when the output contains "Access is denied", else kUnknown.
void run_schtasks(const ProcessRunner& runner, const std::vector<std::string>& argv, const char* action) {
    ProcessResult result;
    try {
        result = runner(argv, kSchedulerTimeout);
    } catch (...) {
        throw TaskSchedulerError(action, TaskSchedulerError::Reason::kUnknown);
    }
    if (!result.started) throw TaskSchedulerError(action, TaskSchedulerError::Reason::kServiceUnavailable);
    if (result.timed_out || result.exit_code != 0) {
        const bool denied = result.output.find("Access is denied") != std::string::npos;
        throw TaskSchedulerError(action, denied ? TaskSchedulerError::Reason::kAccessDenied
                                                : TaskSchedulerError::Reason::kUnknown);
    }
}

// Copies the action and replaces its executable with the resolved path, which must be an existing
// regular file; the other arguments pass unchanged. An empty action throws before any command is
// built.
std::vector<std::string> checked_action(const std::vector<std::string>& action) {
    if (action.empty()) throw ValueError("invalid task command");
    std::vector<std::string> checked = action;
    checked[0] = validate_task_path(action[0], "file").string();
    return checked;
}

class WindowsTaskScheduler final : public TaskScheduler {
public:
    explicit WindowsTaskScheduler(ProcessRunner runner) : runner_(std::move(runner)) {}

    void install_daily(const ScheduledCommand& task, const std::string& daily_time) override {
        // The zone is checked before schtasks runs, so a host on another zone gets no daily task
        // at all.
        validate_host_timezone(runner_);
        run_schtasks(runner_, build_create_command(task.name, daily_time, task.command), "unable to create the task");
    }

    void install_logon(const ScheduledCommand& task) override {
        // No timezone check here, because a logon task has no clock time.
        run_schtasks(runner_, build_web_create_command(task.name, task.command), "unable to create the task");
    }

    void remove(const std::string& task_name) override {
        run_schtasks(runner_, build_delete_command(task_name), "unable to remove the task");
    }

private:
    ProcessRunner runner_;
};

}  // namespace

// Example: {"C:\Program Files\a.exe", "--x", ""} gives "C:\Program Files\a.exe" in quotes, then
// --x, then "". The empty argument is quoted so it stays a separate argument.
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
                                              const std::vector<std::string>& action) {
    validate_task_name(task_name);
    validate_daily_time(daily_time);
    // /F replaces an existing task of the same name, and /RL LIMITED runs it without elevated
    // rights. The whole action goes to /TR as one command-line string.
    return {"schtasks.exe", "/Create", "/F", "/SC", "DAILY", "/ST", daily_time, "/TN", task_name, "/TR",
            windows_command_line(checked_action(action)), "/RL", "LIMITED"};
}

std::vector<std::string> build_delete_command(const std::string& task_name) {
    validate_task_name(task_name);
    return {"schtasks.exe", "/Delete", "/F", "/TN", task_name};
}

std::vector<std::string> build_web_create_command(const std::string& task_name,
                                                  const std::vector<std::string>& action) {
    validate_task_name(task_name);
    // The same form as build_create_command, but with /SC ONLOGON and no /ST.
    return {"schtasks.exe", "/Create", "/F", "/SC", "ONLOGON", "/TN", task_name,
            "/TR", windows_command_line(checked_action(action)), "/RL", "LIMITED"};
}

// A runner exception, a failed or timed-out run, and any other zone name all raise kTimezone. The
// output is stripped, so a trailing newline still matches.
void validate_host_timezone(const ProcessRunner& runner) {
    ProcessResult result;
    try {
        result = runner({"tzutil.exe", "/g"}, 10);
    } catch (...) {
        throw TaskSchedulerError("unable to read the time zone", TaskSchedulerError::Reason::kTimezone);
    }
    if (!result.started || result.timed_out || result.exit_code != 0 ||
        text::strip(result.output) != "China Standard Time") {
        throw TaskSchedulerError("the host time zone is not China Standard Time", TaskSchedulerError::Reason::kTimezone);
    }
}

std::shared_ptr<TaskScheduler> windows_task_scheduler(ProcessRunner runner) {
    return std::make_shared<WindowsTaskScheduler>(std::move(runner));
}

}  // namespace tallwick
