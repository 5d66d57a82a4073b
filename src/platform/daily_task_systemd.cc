// The desktop daily task as a systemd user timer and oneshot service.

#include "platform/daily_task.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>

namespace tallwick {
namespace {

constexpr double kSystemctlTimeout = 20;
constexpr std::uintmax_t kLogLimitBytes = 256 * 1024;
constexpr const char* kTaskBase = "TallwickDailyReport";
// Task names of earlier versions, removed on every install and removal.
constexpr const char* kLegacyNames[] = {"TallwickDailyReport", "TallwickLoginCatchup", "TallwickAutoReport",
                                        "TallwickAgent", "TallwickWeb"};

using Reason = TaskSchedulerError::Reason;

Reason reason_of(const ProcessResult& result) {
    if (!result.started) return Reason::kServiceUnavailable;  // no systemctl at all
    // Access first, as with the scheduler's own markers.
    if (result.output.find("Access denied") != std::string::npos ||
        result.output.find("Permission denied") != std::string::npos) {
        return Reason::kAccessDenied;
    }
    if (result.output.find("Failed to connect to bus") != std::string::npos) return Reason::kServiceUnavailable;
    return Reason::kUnknown;
}

const char* reason_text(Reason reason) {
    switch (reason) {
        case Reason::kAccessDenied: return "access_denied";
        case Reason::kServiceUnavailable: return "service_unavailable";
        default: return "unknown";
    }
}

class SystemdDailyTask final : public DailyTaskScheduler {
public:
    SystemdDailyTask(std::filesystem::path unit_dir, ProcessRunner runner, std::optional<std::filesystem::path> log,
                     std::string suffix)
        : unit_dir_(std::move(unit_dir)), runner_(std::move(runner)), log_(std::move(log)),
          name_(daily_task_name(suffix)) {}

    std::string task_name() const override { return name_; }

    void install(const std::filesystem::path& executable, const std::string& daily_time) override {
        if (!is_daily_time(daily_time)) throw ValueError("invalid daily_time");
        if (!executable.is_absolute() || !is_executable_file(executable)) throw ValueError("invalid executable");
        const std::string unit = systemd_unit_name(name_);

        // Asking for the timer's state first tells a user manager that cannot be reached (no
        // session bus) from a timer that is merely missing or disabled.
        const ProcessResult inspect = systemctl({"is-enabled", unit + ".timer"});
        if (!inspect.started || inspect.timed_out || inspect.exit_code != 0) {
            const Reason reason = reason_of(inspect);
            if (reason != Reason::kUnknown || inspect.timed_out) {
                log_failure("inspect", name_, inspect, reason);
                throw TaskSchedulerError("unable to inspect scheduled tasks", reason);
            }
        }

        const std::filesystem::path service = unit_dir_ / (unit + ".service");
        const std::filesystem::path timer = unit_dir_ / (unit + ".timer");
        try {
            fs::ensure_directory(unit_dir_);
            fs::atomic_write(service,
                             "[Unit]\nDescription=Tallwick daily report\n\n[Service]\nType=oneshot\nExecStart=" +
                                 systemd_exec_line({executable.string(), "--scheduled-run", "daily"}) + "\n",
                             fs::Sync::kYes);
            // The computer's own clock, as the person reads it. Not persistent: after a day with
            // the computer off, a persistent timer fires at boot and writes the day's report hours
            // before the chosen time; catching up is the login entry's job.
            fs::atomic_write(timer,
                             "[Unit]\nDescription=Tallwick daily report\n\n[Timer]\nOnCalendar=*-*-* " + daily_time +
                                 ":00\nPersistent=false\n\n[Install]\nWantedBy=timers.target\n",
                             fs::Sync::kYes);
        } catch (const Error&) {
            throw TaskSchedulerError("unable to create scheduled tasks", Reason::kUnknown);
        }
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", unit + ".timer"},
              std::vector<std::string>{"restart", unit + ".timer"}}) {
            const ProcessResult result = systemctl(step);
            if (!succeeded(result)) {
                log_failure("create_daily", name_, result, reason_of(result));
                throw TaskSchedulerError("unable to create scheduled tasks", reason_of(result));
            }
        }
        remove_legacy();
    }

    void remove() override {
        const std::string unit = systemd_unit_name(name_);
        if (unit_exists(unit)) {
            const ProcessResult result = systemctl({"disable", "--now", unit + ".timer"});
            if (!succeeded(result) && !reports_missing(result)) {
                log_failure("delete_daily", name_, result, reason_of(result));
                throw TaskSchedulerError("unable to remove scheduled task", reason_of(result));
            }
            remove_unit_files(unit);
            systemctl({"daemon-reload"});
        }
        remove_legacy();
    }

    DailyTaskStatus status() override {
        DailyTaskStatus status;
        const std::string unit = systemd_unit_name(name_);
        if (!unit_exists(unit)) return status;
        status.daily_registered = succeeded(systemctl({"is-enabled", unit + ".timer"}));
        if (!status.daily_registered) return status;
        const ProcessResult next = systemctl({"show", "--property=NextElapseUSecRealtime", "--value", unit + ".timer"});
        // e.g. "Wed 2026-12-16 16:30:00 CST"; shown as "2026-12-16 16:30".
        const std::size_t at = next.output.find_first_of("0123456789");
        if (succeeded(next) && at != std::string::npos && next.output.size() >= at + 16) {
            const std::string stamp = next.output.substr(at, 16);
            if (parse_date(stamp.substr(0, 10)) && stamp[10] == ' ' && is_daily_time(stamp.substr(11, 5))) {
                status.next_run = stamp;
            }
        }
        return status;
    }

private:
    ProcessResult systemctl(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"systemctl", "--user"});
        try {
            return runner_(arguments, kSystemctlTimeout);
        } catch (...) {
            return {};
        }
    }

    static bool succeeded(const ProcessResult& r) { return r.started && !r.timed_out && r.exit_code == 0; }

    static bool reports_missing(const ProcessResult& r) {
        const std::string out = text::to_lower(r.output);
        return out.find("not found") != std::string::npos || out.find("does not exist") != std::string::npos ||
               out.find("no such file") != std::string::npos || out.find("not loaded") != std::string::npos;
    }

    bool unit_exists(const std::string& unit) const {
        std::error_code ec;
        return std::filesystem::exists(unit_dir_ / (unit + ".timer"), ec) ||
               std::filesystem::exists(unit_dir_ / (unit + ".service"), ec);
    }

    void remove_unit_files(const std::string& unit) const {
        std::error_code ec;
        std::filesystem::remove(unit_dir_ / (unit + ".timer"), ec);
        std::filesystem::remove(unit_dir_ / (unit + ".service"), ec);
    }

    // Older task names are only cleaned up: a failure is logged and never fails the caller.
    void remove_legacy() {
        for (const char* legacy : kLegacyNames) {
            if (legacy == name_) continue;
            const std::string unit = systemd_unit_name(legacy);
            if (!unit_exists(unit)) continue;
            std::error_code ec;
            const bool timer = std::filesystem::exists(unit_dir_ / (unit + ".timer"), ec);
            const ProcessResult result = systemctl({"disable", "--now", unit + (timer ? ".timer" : ".service")});
            if (!succeeded(result) && !reports_missing(result)) {
                log_failure("delete_legacy", legacy, result, reason_of(result));
                continue;
            }
            remove_unit_files(unit);
            systemctl({"daemon-reload"});
        }
    }

    void log_failure(const char* operation, const std::string& task, const ProcessResult& result,
                     Reason reason) const {
        if (!log_) return;
        try {
            Json line = Json::object();
            line["timestamp"] = utc_now().isoformat();
            line["operation"] = operation;
            line["task_name"] = task;
            line["return_code"] = result.exit_code;
            line["reason"] = reason_text(reason);
            line["output"] = text::cut(text::strip(text::to_valid_utf8(result.output)), 2000);
            fs::ensure_directory(log_->parent_path());
            // Bounded: past its limit the log starts again, keeping one older generation.
            std::error_code ec;
            if (std::filesystem::file_size(*log_, ec) > kLogLimitBytes && !ec) {
                std::filesystem::rename(*log_, log_->string() + ".1", ec);
            }
            std::ofstream out(*log_, std::ios::app | std::ios::binary);
            out << dump(line) << '\n';
        } catch (...) {
            // A diagnostic that cannot be written never changes the outcome.
        }
    }

    std::filesystem::path unit_dir_;
    ProcessRunner runner_;
    std::optional<std::filesystem::path> log_;
    std::string name_;
};

}  // namespace

std::string identity_suffix(const std::string& user_name) {
    const std::string trimmed = text::strip(user_name);
    if (trimmed.empty()) throw ValueError("invalid user identity");
    return crypto::sha256_hex(text::casefold(trimmed)).substr(0, 12);
}

std::string current_user_name(const std::map<std::string, std::string>& environment) {
    for (const char* key : {"USER", "LOGNAME"}) {
        const auto it = environment.find(key);
        if (it != environment.end() && !text::strip(it->second).empty()) return text::strip(it->second);
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) return entry->pw_name;
    return "";
}

std::string daily_task_name(const std::string& suffix) {
    return suffix.empty() ? std::string(kTaskBase) : std::string(kTaskBase) + "-" + suffix;
}

bool is_executable_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::shared_ptr<DailyTaskScheduler> systemd_daily_task(std::filesystem::path unit_dir, ProcessRunner runner,
                                                       std::optional<std::filesystem::path> log_path,
                                                       const std::string& identity_suffix) {
    return std::make_shared<SystemdDailyTask>(std::move(unit_dir), std::move(runner), std::move(log_path),
                                              identity_suffix);
}

}  // namespace tallwick
