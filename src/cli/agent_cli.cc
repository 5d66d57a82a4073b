/*
 * Turns the agent's arguments into a Command, runs it against the operations in
 * AgentCliOperations, and reduces every outcome to printed lines and an exit code. Parsing comes
 * first; help and usage problems travel as tag exceptions up to run_agent_cli. execute loads the
 * configuration, then dispatches. The task commands and a skipped scheduled run finish before any
 * agent services are built. Test notification, resume and run need the services. During a run,
 * ProgressLine polls the run store on its own thread while the orchestrator works on the calling
 * thread. A scheduled run may then be resumed a few times and followed by review preparation.
 */
#include "cli/agent_cli.h"

#include "base/contains.h"
#include "base/fs.h"
#include "review/review_service.h"
#include "store/run_store.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace tallwick {
namespace {

// Printed for any argument problem, with exit code 2.
constexpr const char* kUsageError = "命令参数无效，请使用 --help 查看用法";
// The only line printed when loading the configuration or executing the command throws; the exit
// code is 2.
constexpr const char* kGuardLine = "操作失败，请检查配置或本地运行环境";

// Printed for -h or --help wherever parse accepts them, with exit code 0.
constexpr const char* kHelp =
    "用法: tallwick-agent [--config PATH] [--root DIR] <命令> [参数]\n"
    "\n"
    "每日工作汇总的命令行入口。\n"
    "\n"
    "全局选项:\n"
    "  -h, --help              显示本帮助并退出\n"
    "  --config PATH           配置文件路径（默认：安装目录下的 config.yaml）\n"
    "  --root DIR              数据目录（默认：配置文件所在目录）\n"
    "\n"
    "命令:\n"
    "  run [--date YYYY-MM-DD] [--trigger manual|scheduled]\n"
    "                          执行指定日期（默认为北京时间今天）的日报任务\n"
    "  resume RUN_ID           恢复一次已停止的日报任务\n"
    "  install-task            安装每日计划任务\n"
    "  remove-task             删除每日计划任务\n"
    "  install-web-task        安装登录时启动网页服务的任务\n"
    "  remove-web-task         删除网页服务启动任务\n"
    "  test-notification       通过已配置的通知渠道发送一条测试通知\n"
    "\n"
    "退出码: 0 成功或按配置跳过；1 任务失败或需要恢复；2 其他问题。\n";

// Empty tag types thrown by parse and take_option, and caught only in run_agent_cli.
struct UsageError {};
struct HelpRequested {};

struct Command {
    std::filesystem::path config_path;
    std::filesystem::path root;  // empty: the directory of the configuration file
    std::string name;
    // Empty means today's date in Asia/Shanghai, filled in by execute.
    std::optional<std::string> date;
    // parse only ever stores "manual" or "scheduled" here.
    std::string trigger = "manual";
    // Set only for the resume command.
    std::string run_id;
};

bool is_help(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// Reads "--name value" or "--name=value" at args[i]; advances i past what it took. A value that
// looks like an option ("--date -h") is a usage error, never the value.
bool take_option(const std::vector<std::string>& args, std::size_t& i, const std::string& name, std::string& value) {
    const std::string& arg = args[i];
    if (arg == name) {
        // The next word must exist and must not look like an option. A single "-" is still taken
        // as a value, while "--date -h" is a usage error.
        if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) throw UsageError{};
        value = args[++i];
        return true;
    }
    // In the "=" form the rest is the value as given: "--date=" gives an empty date and
    // "--date=-h" gives "-h", not help.
    if (arg.starts_with(name + "=")) {
        value = arg.substr(name.size() + 1);
        return true;
    }
    // Leaves i unchanged so the caller can try the next option name at the same position.
    return false;
}

// Left to right, as the grammar reads: "-h" or "--help" is help wherever an option may stand, and
// nowhere else.
Command parse(const std::vector<std::string>& args, const std::filesystem::path& default_config) {
    Command command;
    // A repeated --config overrides the earlier one, so the last one wins.
    std::string config = default_config.string();
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        if (is_help(args[i])) throw HelpRequested{};
        if (take_option(args, i, "--config", config)) continue;
        std::string root;
        if (take_option(args, i, "--root", root)) {
            command.root = root;
            continue;
        }
        // The first word that is neither help nor a global option is the command name, even if it
        // starts with "--". Unknown names are rejected below.
        break;
    }
    // Only global options, or no arguments at all, means there is no command.
    if (i >= args.size()) throw UsageError{};
    command.config_path = config;
    command.name = args[i++];
    static const std::vector<std::string> kNoArgumentCommands = {"install-task", "remove-task", "install-web-task",
                                                                 "remove-web-task", "test-notification"};
    // run takes --date and --trigger in any order; a repeated option overwrites the earlier one.
    if (command.name == "run") {
        for (; i < args.size(); ++i) {
            std::string value;
            if (is_help(args[i])) throw HelpRequested{};
            if (take_option(args, i, "--date", value)) {
                command.date = value;
            } else if (take_option(args, i, "--trigger", value)) {
                if (value != "manual" && value != "scheduled") throw UsageError{};
                command.trigger = value;
            } else {
                throw UsageError{};
            }
        }
    } else if (command.name == "resume") {
        // Exactly one run ID is needed, and it must not look like an option. "resume -h" shows
        // help, "resume a b" is a usage error.
        bool have_id = false;
        for (; i < args.size(); ++i) {
            if (is_help(args[i])) throw HelpRequested{};
            if (have_id || (args[i].size() > 1 && args[i][0] == '-')) throw UsageError{};
            command.run_id = args[i];
            have_id = true;
        }
        if (!have_id) throw UsageError{};
    } else {
        // The remaining commands take nothing but an optional help flag. "install-task -h" shows
        // help; "install-task x" is a usage error.
        if (!contains(kNoArgumentCommands, command.name)) throw UsageError{};
        if (i < args.size() && is_help(args[i])) throw HelpRequested{};
        if (i != args.size()) throw UsageError{};
    }
    return command;
}

// Shows the scan's progress of the date's run on one refreshed line, from the store, as any other
// process watching the run would see it.
class ProgressLine {
public:
    // The polling thread starts only when there is both an output stream and a store. Otherwise
    // the destructor has nothing to join and prints nothing.
    ProgressLine(std::ostream* out, std::shared_ptr<RunStore> store, std::string date)
        : out_(out), store_(std::move(store)), date_(std::move(date)) {
        if (out_ != nullptr && store_) thread_ = std::thread([this] { follow(); });
    }
    // done_ is set under the lock so the waiting thread sees it. notify_all cuts the 500 ms wait
    // short. The join comes before the newline so that newline ends the last progress line.
    ~ProgressLine() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (shown_) *out_ << "\n" << std::flush;
    }

private:
    // The lock is held except inside wait_for, so the destructor may wait for a store query that
    // is in progress. wait_for returns true only once done_ is set, which ends the loop.
    void follow() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; })) {
            // A store read that throws Error skips this tick only; the next poll tries again.
            try {
                const auto run = store_->get_by_date(date_);
                // Nothing is drawn unless the date has a run that is active and in the scan stage.
                if (!run || !is_active(run->status) || run->stage != RunStage::kScan) continue;
                const auto progress = store_->get_progress(run->run_id);
                if (!progress) continue;
                char line[128];
                // "\r" redraws the same line, and the trailing spaces cover the end of a longer
                // earlier line. Sizes are decimal: 5,600,000 bytes shows as 5.6 MB.
                std::snprintf(line, sizeof line, "\r扫描中：%lld 个文件，%.1f MB   ",
                              static_cast<long long>(progress->first), static_cast<double>(progress->second) / 1e6);
                *out_ << line << std::flush;
                // Once a line has been drawn, the destructor ends it with a newline.
                shown_ = true;
            } catch (const Error&) {
            }
        }
    }

    // Not owned; it must outlive the object.
    std::ostream* out_;
    std::shared_ptr<RunStore> store_;
    std::string date_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool shown_ = false;
    std::thread thread_;
};

// Success and degraded map to 0. Failed and recovery-required map to 1. Running and pending map to
// 2.
int report_status(const RunRecord& run, std::ostream& out) {
    switch (run.status) {
        case RunStatus::kSuccess:
            out << "日报任务执行成功\n";
            return kExitOk;
        case RunStatus::kDegraded:
            out << "日报任务已降级完成\n";
            return kExitOk;
        case RunStatus::kFailed:
        case RunStatus::kRecoveryRequired:
            out << "日报任务执行失败，请查看本地运行记录\n";
            return kExitRunFailed;
        case RunStatus::kRunning:
            out << "日报任务正在运行，请稍后重试\n";
            return kExitError;
        case RunStatus::kPending:
            out << "日报任务尚未完成\n";
            return kExitError;
    }
    // Reached only for a status value outside the listed enumerators.
    out << "任务状态异常\n";
    return kExitError;
}

int execute(const Command& command, const std::filesystem::path& config_path, const AgentCliOperations& ops,
            std::ostream& out) {
    const Config config = ops.load_config(config_path);
    // An explicit --root is expanded from "~" and resolved. Otherwise the root is the directory of
    // the configuration file, whose path run_agent_cli has already resolved.
    const std::filesystem::path root =
        command.root.empty() ? config_path.parent_path() : fs::resolve(fs::expand_user(command.root));

    // The task commands return before build_agent, so they need no services.
    if (command.name == "install-task") {
        // Installing is refused while automation is disabled. Removing works regardless of that
        // setting.
        if (!config_flag(config, "automation", "enabled")) {
            out << "请先在 config.yaml 中启用 automation.enabled。\n";
            return kExitError;
        }
        ops.install_task(config_text(config, "automation", "task_name"),
                         config_text(config, "automation", "daily_time"), ops.executable, ops.installation_root,
                         config_path, config_text(config, "automation", "timezone"));
        out << "计划任务安装成功\n";
        return kExitOk;
    }
    if (command.name == "remove-task") {
        ops.remove_task(config_text(config, "automation", "task_name"));
        out << "计划任务删除成功\n";
        return kExitOk;
    }
    if (command.name == "install-web-task") {
        // The web service runs windowless; on this platform that is the web entry beside us.
        ops.install_web_task(config_text(config, "web", "startup_task_name"),
                             ops.executable.parent_path() / "tallwick-web", ops.installation_root);
        out << "网页服务启动任务安装成功\n";
        return kExitOk;
    }
    if (command.name == "remove-web-task") {
        ops.remove_task(config_text(config, "web", "startup_task_name"));
        out << "网页服务启动任务删除成功\n";
        return kExitOk;
    }

    // Checked before the services are built, so a disabled scheduled run touches nothing and exits
    // 0.
    if (command.name == "run" && command.trigger == "scheduled" && !config_flag(config, "automation", "enabled")) {
        out << "自动化已停用，已跳过本次定时执行。\n";
        return kExitOk;
    }

    const AgentServices services = ops.build_agent(root, config);
    // Taken from now_provider; it is both the default run date and the date on the test summary.
    const std::string today = shanghai_today(ops.now_provider).to_string();

    if (command.name == "test-notification") {
        // A missing notifier and a null notifier are both treated as no channel configured.
        if (!services.notifier || services.notifier->is_null()) {
            out << "通知未启用或未正确配置\n";
            return kExitError;
        }
        // A summary for today marked "success", with every count zero.
        services.notifier->send_summary(RunSummary{today, "success", 0, 0, 0, 0, 0, ""});
        out << "QQ 邮箱测试通知发送成功\n";
        return kExitOk;
    }

    // A resume is reported as it stands, with no retries or review preparation.
    if (command.name == "resume") return report_status(services.orchestrator->resume(command.run_id), out);

    const std::string date = command.date.value_or(today);
    RunRecord run;
    {
        ProgressLine progress(ops.progress_out, services.store, date);
        run = services.orchestrator->run(date, command.trigger);
    }
    // Only scheduled runs are retried and trigger reviews.
    if (command.trigger == "scheduled") {
        const Json& retries = member(member(config, "automation"), "retry_count");
        // A missing or non-integer value means no retries; validation keeps it between 0 and 10.
        const std::int64_t retry_count = is_integer(retries) ? retries.get<std::int64_t>() : 0;
        // Each attempt resumes the same run ID only while the run is stopped. With retry_count 2,
        // a failed run whose first resume succeeds stops after one attempt.
        for (std::int64_t attempt = 0; attempt < retry_count; ++attempt) {
            if (!is_stopped(run.status)) break;
            run = services.orchestrator->resume(run.run_id);
        }
        // Reviews are prepared only after a completed run, with reviews enabled and a review
        // service built.
        if (is_completed(run.status) && config_flag(config, "reviews", "enabled") && services.review_service) {
            services.review_service->maybe_prepare(date, config_flag(config, "reviews", "auto_weekly"),
                                                   config_flag(config, "reviews", "auto_monthly"));
        }
    }
    return report_status(run, out);
}

}  // namespace

int run_agent_cli(const std::vector<std::string>& args, const AgentCliOperations& operations, std::ostream& out) {
    Command command;
    try {
        // With no --config, the path is config.yaml in the installation root.
        command = parse(args, operations.installation_root / "config.yaml");
    } catch (const HelpRequested&) {
        out << kHelp;
        return kExitOk;
    } catch (const UsageError&) {
        out << kUsageError << "\n";
        return kExitError;
    }
    // Path resolution sits inside the catch-all as well, so a bad --config path also ends in the
    // single guard line.
    try {
        const std::filesystem::path config_path = fs::resolve(fs::expand_user(command.config_path));
        return execute(command, config_path, operations, out);
    } catch (...) {
        // Whatever went wrong, the user sees one fixed line; the cause stays out of the output.
        out << kGuardLine << "\n";
        return kExitError;
    }
}

}  // namespace tallwick
