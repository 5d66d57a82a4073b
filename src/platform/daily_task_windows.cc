// The daily task with schtasks.exe. Nothing here calls the operating system: every command is an
// argument list handed to the injected runner, so the exact commands and the reading of the
// scheduler's answers are tested on every platform.

#include "platform/daily_task.h"

#include "base/errors.h"
#include "base/text.h"
#include "base/time.h"

namespace tallwick {
namespace {

// Seconds the runner allows each schtasks call before the result comes back timed out.
constexpr double kSchtasksTimeout = 20;
using Reason = TaskSchedulerError::Reason;

// This is a plain substring match. Markers must be written in lower case, because they are
// compared against lowered output.
bool contains_any(const std::string& text, std::initializer_list<const char*> markers) {
    for (const char* marker : markers) {
        if (text.find(marker) != std::string::npos) return true;
    }
    return false;
}

// Standard output and error, lower-cased, as the markers are written.
std::string lowered(const ProcessResult& result) { return text::to_lower(result.output); }

bool reports_missing(const ProcessResult& result) {
    // This decides when a failed query or delete means the task is simply absent. It is used by
    // install, remove and the legacy cleanup.
    return contains_any(lowered(result),
                        {"cannot find", "not found", "does not exist", "doesn't exist", "找不到指定的文件"});
}

Reason reason_of(const ProcessResult& result) {
    const std::string out = lowered(result);
    // The access markers are tested before the service markers, so output holding both counts as
    // access denied. Output matching neither, including empty output from a runner that threw,
    // gives kUnknown.
    if (contains_any(out, {"access is denied", "access denied", "0x80070005", "拒绝访问"})) return Reason::kAccessDenied;
    if (contains_any(out, {"task scheduler service is not available", "service has not been started", "0x80041315",
                           "任务计划程序服务", "服务尚未启动", "服务未运行"})) {
        return Reason::kServiceUnavailable;
    }
    return Reason::kUnknown;
}

bool succeeded(const ProcessResult& r) { return r.started && !r.timed_out && r.exit_code == 0; }

class WindowsDailyTask final : public DailyTaskScheduler {
public:
    WindowsDailyTask(ProcessRunner runner, std::optional<std::filesystem::path> log, std::string identity)
        : runner_(std::move(runner)), log_(std::move(log)) {
        // A blank identity is rejected here, before it is hashed. name_ is then fixed for the
        // object's life.
        if (text::strip(identity).empty()) throw ValueError("invalid Windows identity");
        name_ = daily_task_name(identity_suffix(identity));
    }

    std::string task_name() const override { return name_; }

    void install(const std::filesystem::path& executable, const std::string& daily_time) override {
        if (!is_daily_time(daily_time)) throw ValueError("invalid daily_time");
        std::error_code ec;
        // The extension is compared lower-cased, so "App.EXE" passes. Unlike the systemd form, no
        // absolute-path check is made.
        if (!std::filesystem::is_regular_file(executable, ec) || text::to_lower(executable.extension().string()) != ".exe") {
            throw ValueError("invalid executable");
        }
        // This query only separates an unreachable or refusing scheduler from a task that is
        // merely absent. The task's XML itself is not read.
        const ProcessResult inspect = schtasks({"/Query", "/TN", name_, "/XML"});
        if (!succeeded(inspect) && !reports_missing(inspect)) {
            log("inspect", name_, inspect);
            throw TaskSchedulerError("unable to inspect scheduled tasks", reason_of(inspect));
        }
        // /F replaces an existing task of the same name, which makes install create-or-replace.
        // The quotes keep a path with spaces as one program name, so C:\A B\t.exe becomes "C:\A
        // B\t.exe" --scheduled-run daily.
        const ProcessResult create =
            schtasks({"/Create", "/F", "/TN", name_, "/SC", "DAILY", "/ST", daily_time, "/RL", "LIMITED", "/TR",
                      "\"" + executable.string() + "\" --scheduled-run daily"});
        if (!succeeded(create)) {
            log("create_daily", name_, create);
            throw TaskSchedulerError("unable to create scheduled tasks", reason_of(create));
        }
        remove_legacy();
    }

    void remove() override {
        const ProcessResult deleted = schtasks({"/Delete", "/F", "/TN", name_});
        // A task that is already gone counts as removed.
        if (!succeeded(deleted) && !reports_missing(deleted)) {
            log("delete_daily", name_, deleted);
            throw TaskSchedulerError("unable to remove scheduled task", reason_of(deleted));
        }
        remove_legacy();
    }

    DailyTaskStatus status() override {
        DailyTaskStatus status;
        const ProcessResult query = schtasks({"/Query", "/TN", name_, "/FO", "LIST"});
        // Any failure, including a missing task, reads as not registered. status never throws.
        status.daily_registered = succeeded(query);
        if (!status.daily_registered) return status;
        for (const std::string& line : text::split_lines(query.output)) {
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            // Only the text before the first colon is the key, so a time such as 16:30:00 stays
            // whole in the value. Lower-casing lets "Next Run Time" match.
            const std::string key = text::to_lower(text::strip(line.substr(0, colon)));
            if (key == "下次运行时间" || key == "next run time") {
                // The value is copied verbatim, without the date and time check that the systemd
                // form applies.
                status.next_run = text::strip(line.substr(colon + 1));
                break;
            }
        }
        return status;
    }

private:
    ProcessResult schtasks(std::vector<std::string> arguments) const {
        // As with the systemd wrapper, a runner that throws yields a default ProcessResult, so
        // callers never see an exception from here.
        arguments.insert(arguments.begin(), "schtasks.exe");
        try {
            return runner_(arguments, kSchtasksTimeout);
        } catch (...) {
            return {};
        }
    }

    void log(const char* operation, const std::string& task, const ProcessResult& result) const {
        if (log_) append_scheduler_log(*log_, operation, task, result, reason_of(result));
    }

    void remove_legacy() {
        for (const std::string& legacy : legacy_task_names()) {
            if (legacy == name_) continue;
            const ProcessResult deleted = schtasks({"/Delete", "/F", "/TN", legacy});
            // Every legacy name is deleted without checking first. An absent one is silent, and
            // any other failure is only logged.
            if (!succeeded(deleted) && !reports_missing(deleted)) log("delete_legacy", legacy, deleted);
        }
    }

    ProcessRunner runner_;
    std::optional<std::filesystem::path> log_;
    std::string name_;
};

}  // namespace

std::shared_ptr<DailyTaskScheduler> windows_daily_task(ProcessRunner runner,
                                                       std::optional<std::filesystem::path> log_path,
                                                       const std::string& identity) {
    // A blank identity throws ValueError from the constructor, before any object is returned.
    return std::make_shared<WindowsDailyTask>(std::move(runner), std::move(log_path), identity);
}

}  // namespace tallwick
