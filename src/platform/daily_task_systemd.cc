// The desktop daily task as a systemd user timer and oneshot service.

#include "platform/daily_task.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"



namespace tallwick {
namespace {

// Seconds the runner allows each systemctl call. A call that runs past it comes back timed out,
// and succeeded() counts that as a failure.
constexpr double kSystemctlTimeout = 20;
using Reason = TaskSchedulerError::Reason;

// Maps a failed systemctl result to a reason. The checks run in order: a result that never started
// is service-unavailable whatever its output, and the access markers win over the bus marker when
// both appear. A plain nonzero exit with none of these markers gives kUnknown.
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

// Each scheduler owns two unit files in unit_dir_ that share one base name. install writes them,
// then runs daemon-reload, enable and restart. remove disables the timer and deletes the files.
// status reads the state back through systemctl. Every call goes through systemctl(), which never
// throws, so each step decides from the returned ProcessResult alone.
class SystemdDailyTask final : public DailyTaskScheduler {
public:
    SystemdDailyTask(std::filesystem::path unit_dir, ProcessRunner runner, std::optional<std::filesystem::path> log,
                     std::string suffix, std::map<std::string, std::string> environment)
        : unit_dir_(std::move(unit_dir)), runner_(std::move(runner)), log_(std::move(log)),
          name_(daily_task_name(suffix)), environment_(std::move(environment)) {}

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
            // is-enabled also exits nonzero for a timer that is missing or disabled, which gives
            // kUnknown, so install goes on. Only a recognised reason or a time-out stops it here,
            // before any file is written.
            if (reason != Reason::kUnknown || inspect.timed_out) {
                log_failure("inspect", name_, inspect, reason);
                throw TaskSchedulerError("unable to inspect scheduled tasks", reason);
            }
        }

        // Both files are named from the same unit string, so unit_exists and remove_unit_files
        // later find exactly these two paths.
        const std::filesystem::path service = unit_dir_ / (unit + ".service");
        const std::filesystem::path timer = unit_dir_ / (unit + ".timer");
        try {
            fs::ensure_directory(unit_dir_);
            // Both files must be on disk before the daemon-reload below, or the manager keeps the
            // old contents. For example, with environment {HOME: /h} and daily_time "07:30", the
            // service gets Environment="HOME=/h" ahead of ExecStart, and the timer gets
            // OnCalendar=*-*-* 07:30:00.
            fs::atomic_write(service,
                             "[Unit]\nDescription=Tallwick daily report\n\n[Service]\nType=oneshot\n" +
                                 environment_lines() + "ExecStart=" +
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
            // Any Error from creating the folder or writing either file becomes one kUnknown
            // failure without a log entry, because no scheduler call was made. If the timer write
            // fails, the service file already written stays in place.
            throw TaskSchedulerError("unable to create scheduled tasks", Reason::kUnknown);
        }
        // The steps run in this order and stop at the first failure. daemon-reload loads the
        // rewritten files, enable ties the timer to timers.target, and restart makes the manager
        // use the new time at once. A failed step is logged as create_daily with its own reason.
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", unit + ".timer"},
              std::vector<std::string>{"restart", unit + ".timer"}}) {
            const ProcessResult result = systemctl(step);
            if (!succeeded(result)) {
                log_failure("create_daily", name_, result, reason_of(result));
                throw TaskSchedulerError("unable to create scheduled tasks", reason_of(result));
            }
        }
        // Legacy cleanup runs only after all three steps succeeded, so a failed install leaves
        // older tasks untouched. Its failures never reach the caller.
        remove_legacy();
    }

    void remove() override {
        const std::string unit = systemd_unit_name(name_);
        // When neither file exists, no systemctl call is made at all, and remove succeeds.
        if (unit_exists(unit)) {
            const ProcessResult result = systemctl({"disable", "--now", unit + ".timer"});
            // A disable that fails for any reason other than a missing unit throws before any file
            // is deleted. The unit therefore stays whole for a later attempt.
            if (!succeeded(result) && !reports_missing(result)) {
                log_failure("delete_daily", name_, result, reason_of(result));
                throw TaskSchedulerError("unable to remove scheduled task", reason_of(result));
            }
            remove_unit_files(unit);
            // The result of this reload is not checked. The files are already gone, so remove
            // counts as done.
            systemctl({"daemon-reload"});
        }
        remove_legacy();
    }

    DailyTaskStatus status() override {
        DailyTaskStatus status;
        const std::string unit = systemd_unit_name(name_);
        // Without either unit file the status stays all false with next_run empty, and systemctl
        // is never asked.
        if (!unit_exists(unit)) return status;
        // A unit file that exists but is disabled reads as not registered, and next_run is not
        // looked up.
        status.daily_registered = succeeded(systemctl({"is-enabled", unit + ".timer"}));
        if (!status.daily_registered) return status;
        const ProcessResult next = systemctl({"show", "--property=NextElapseUSecRealtime", "--value", unit + ".timer"});
        // e.g. "Wed 2026-12-16 16:30:00 CST"; shown as "2026-12-16 16:30".
        const std::size_t at = next.output.find_first_of("0123456789");
        // The stamp is the 16 characters starting at the first digit. Output with no digit, such
        // as "n/a", or too short after that digit leaves next_run empty. So do a bad date, a
        // missing space at offset 10 or an invalid HH:MM at offset 11.
        if (succeeded(next) && at != std::string::npos && next.output.size() >= at + 16) {
            const std::string stamp = next.output.substr(at, 16);
            if (parse_date(stamp.substr(0, 10)) && stamp[10] == ' ' && is_daily_time(stamp.substr(11, 5))) {
                status.next_run = stamp;
            }
        }
        return status;
    }

private:
    // Environment="KEY=value" lines: quoted, with backslashes and quotes escaped and "%" doubled
    // (a specifier otherwise); "$" is no variable here and stays as it is.
    std::string environment_lines() const {
        // Lines come out in the map's key order, and an empty map gives none. For example, key P
        // with value a%b"c becomes Environment="P=a%%b\"c".
        std::string lines;
        for (const auto& [key, value] : environment_) {
            std::string quoted = "\"";
            for (char c : key + "=" + value) {
                if (c == '\\' || c == '"') quoted += '\\';
                if (c == '%') quoted += '%';
                quoted += c;
            }
            lines += "Environment=" + quoted + "\"\n";
        }
        return lines;
    }

    ProcessResult systemctl(std::vector<std::string> arguments) const {
        // Every call is prefixed with "systemctl --user", so it reaches this user's manager and
        // never the system one.
        arguments.insert(arguments.begin(), {"systemctl", "--user"});
        try {
            return runner_(arguments, kSystemctlTimeout);
        } catch (...) {
            // A runner that throws yields a default-constructed ProcessResult, which the callers
            // read by its fields like any other failure.
            return {};
        }
    }

    static bool succeeded(const ProcessResult& r) { return r.started && !r.timed_out && r.exit_code == 0; }

    static bool reports_missing(const ProcessResult& r) {
        // The output is lower-cased first, so the markers match in any case. This is used only
        // where a missing unit means the work is already done.
        const std::string out = text::to_lower(r.output);
        return out.find("not found") != std::string::npos || out.find("does not exist") != std::string::npos ||
               out.find("no such file") != std::string::npos || out.find("not loaded") != std::string::npos;
    }

    bool unit_exists(const std::string& unit) const {
        std::error_code ec;
        // Either file counts as the unit existing, so a service written without its timer is still
        // found and removed. An error while checking reads as absent.
        return std::filesystem::exists(unit_dir_ / (unit + ".timer"), ec) ||
               std::filesystem::exists(unit_dir_ / (unit + ".service"), ec);
    }

    void remove_unit_files(const std::string& unit) const {
        std::error_code ec;
        // Errors are discarded, and a file that is already gone is not an error here.
        std::filesystem::remove(unit_dir_ / (unit + ".timer"), ec);
        std::filesystem::remove(unit_dir_ / (unit + ".service"), ec);
    }

    // Older task names are only cleaned up: a failure is logged and never fails the caller.
    void remove_legacy() {
        for (const std::string& legacy : legacy_task_names()) {
            // The current name is skipped, so cleanup never disables the timer that was just
            // installed.
            if (legacy == name_) continue;
            const std::string unit = systemd_unit_name(legacy);
            if (!unit_exists(unit)) continue;
            std::error_code ec;
            const bool timer = std::filesystem::exists(unit_dir_ / (unit + ".timer"), ec);
            // A legacy unit may have only a service file. In that case the service itself is
            // disabled.
            const ProcessResult result = systemctl({"disable", "--now", unit + (timer ? ".timer" : ".service")});
            if (!succeeded(result) && !reports_missing(result)) {
                log_failure("delete_legacy", legacy, result, reason_of(result));
                // The files are kept on failure, so the next install or remove tries again.
                continue;
            }
            remove_unit_files(unit);
            systemctl({"daemon-reload"});
        }
    }

    void log_failure(const char* operation, const std::string& task, const ProcessResult& result,
                     Reason reason) const {
        // With no log path the failure goes unrecorded, though the caller still throws where it
        // would have.
        if (log_) append_scheduler_log(*log_, operation, task, result, reason);
    }

    std::filesystem::path unit_dir_;
    ProcessRunner runner_;
    std::optional<std::filesystem::path> log_;
    // Fixed at construction from the suffix; an empty suffix gives the unsuffixed name.
    std::string name_;
    // Used only to write Environment lines into the service file.
    std::map<std::string, std::string> environment_;
};

}  // namespace

std::shared_ptr<DailyTaskScheduler> systemd_daily_task(std::filesystem::path unit_dir, ProcessRunner runner,
                                                       std::optional<std::filesystem::path> log_path,
                                                       const std::string& identity_suffix,
                                                       std::map<std::string, std::string> environment) {
    // The suffix is turned into the task name in the constructor; nothing else runs until a method
    // is called.
    return std::make_shared<SystemdDailyTask>(std::move(unit_dir), std::move(runner), std::move(log_path),
                                              identity_suffix, std::move(environment));
}

}  // namespace tallwick
