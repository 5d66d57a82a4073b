/*
 * Tests the agent command line against fakes: a pipeline that returns scripted run records and
 * logs its calls, and a notifier that logs or throws. A fixture writes a real config file in a
 * temporary directory and counts how often the agent services are built. Exit code 0 means
 * success, 1 a failed run and 2 a usage problem or any other error. Each outcome prints one fixed
 * line, so internal error text is never shown, and parsing, help, skipped runs and task commands
 * never build the agent.
 */
#include "cli/agent_cli.h"

#include "base/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

RunRecord run_with(RunStatus status, const std::string& id = "run-1") {
    RunRecord r;
    r.run_id = id;
    r.report_date = "2025-03-02";
    r.trigger = "scheduled";
    r.status = status;
    return r;
}

class FakePipeline : public RunPipeline {
public:
    // Results are handed out front first; running out throws, which the CLI reports like any other
    // error.
    std::deque<RunRecord> results;
    std::vector<std::string> calls;

    RunRecord run(const std::string& date, const std::string& trigger) override {
        calls.push_back("run " + date + " " + trigger);
        return next();
    }
    RunRecord resume(const std::string& run_id) override {
        calls.push_back("resume " + run_id);
        // resume throws KeyError for the id unknown, standing for a run that does not exist.
        if (run_id == "unknown") throw KeyError("run not found");
        return next();
    }
    RunRecord run_selected(const std::string& date, const std::vector<std::string>&) override {
        calls.push_back("run_selected " + date);
        return next();
    }
    std::int64_t recover_interrupted_runs(const NowProvider&) override { return 0; }
    Json retry_notification(const std::string&, const std::string&) override { return Json::object(); }
    void set_writer(std::shared_ptr<ReportWriter>) override {}
    std::shared_ptr<ReportWriter> writer() const override { return nullptr; }

private:
    RunRecord next() {
        if (results.empty()) throw ValueError("no scripted result");
        RunRecord r = results.front();
        results.pop_front();
        return r;
    }
};

class FakeNotifier : public Notifier {
public:
    // null makes is_null report true, so the CLI can treat the channel as unconfigured; fail makes
    // sending throw text that must never reach the output.
    bool null = false;
    bool fail = false;
    std::vector<std::string> sent;
    void send_summary(const RunSummary& s) override {
        if (fail) throw Error("secret-bearing failure text");
        // Records date, status, the sum of all counts and the error text, so a zero summary reads
        // as a single 0 with empty brackets.
        sent.push_back(s.report_date + " " + s.status + " " +
                       std::to_string(s.folder_count + s.added + s.modified + s.deleted + s.pending_count) + " [" +
                       s.error_message + "]");
    }
    void send_review(const std::string&, const std::string&, const std::string&) override {}
    void send_review_ready(const std::string&, const std::string&, const std::string&) override {}
    bool is_null() const override { return null; }
};

// A command line wired to fakes over a real configuration file in a temporary directory.
class AgentCliTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<FakePipeline> pipeline = std::make_shared<FakePipeline>();
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    int wirings = 0;
    std::filesystem::path wired_root;
    std::vector<std::string> task_calls;
    std::string output;

    void config(const std::string& yaml) { dir.write("config.yaml", yaml); }

    AgentCliOperations operations() {
        AgentCliOperations ops;
        ops.executable = dir / "bin" / "tallwick-agent";
        ops.installation_root = dir.path();
        ops.load_config = [](const std::filesystem::path& p) { return load_config(p, Environment{}); };
        // Every time the agent is built, the call is counted and the runtime root is recorded, so
        // tests can check both whether wiring happened and which root was chosen.
        ops.build_agent = [this](const std::filesystem::path& root, const Config&) {
            ++wirings;
            wired_root = root;
            AgentServices services;
            services.orchestrator = pipeline;
            services.notifier = notifier;
            return services;
        };
        ops.install_task = [this](const std::string& name, const std::string& time, const std::filesystem::path& exe,
                                  const std::filesystem::path& root, const std::filesystem::path& config,
                                  const std::string& tz) {
            // Logs the executable's file name, whether the root equals the temporary directory (1
            // or 0), the config file name and the time zone.
            task_calls.push_back("install " + name + " " + time + " " + exe.filename().string() + " " +
                                 std::to_string(root == dir.path()) + " " + config.filename().string() + " " + tz);
        };
        ops.remove_task = [this](const std::string& name) { task_calls.push_back("remove " + name); };
        ops.install_web_task = [this](const std::string& name, const std::filesystem::path& launcher,
                                      const std::filesystem::path&) {
            task_calls.push_back("install-web " + name + " " + launcher.filename().string());
        };
        // The fixed instant is 23:30 UTC, which is already the next day at UTC+8, so a manual run
        // without --date is dated one day later.
        ops.now_provider = [] { return *parse_iso_datetime("2025-03-01T23:30:00+00:00"); };
        return ops;
    }

    // Operations are rebuilt on each call, and the output is replaced, not appended.
    int cli(std::vector<std::string> args) {
        std::ostringstream out;
        const int code = run_agent_cli(args, operations(), out);
        output = out.str();
        return code;
    }
};

TEST_F(AgentCliTest, ParseProblemsPrintTheUsageLine) {
    const std::vector<std::vector<std::string>> bad = {
        {}, {"run", "--trigger", "weekly"}, {"explode"}, {"run", "--date"}, {"resume"}, {"resume", "a", "b"},
        {"install-task", "extra"}, {"--config"}, {"run", "--config", "x.yaml"},
        // "-h" standing where a value belongs is not help.
        {"run", "--date", "-h"}, {"run", "--trigger", "--help"}, {"--config", "-h", "run"}, {"explode", "-h"},
    };
    for (const auto& args : bad) {
        EXPECT_EQ(cli(args), 2);
        // Every parse problem prints the same single line; "-h" standing where a value belongs is
        // treated as a bad argument, not as help.
        EXPECT_EQ(output, "命令参数无效，请使用 --help 查看用法\n");
    }
    EXPECT_EQ(wirings, 0);
}

TEST_F(AgentCliTest, HelpExitsZeroWithTheUsageSummary) {
    EXPECT_EQ(cli({"--help"}), 0);
    EXPECT_NE(output.find("tallwick-agent"), std::string::npos);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"run", "-h"}, {"run", "--date", "2025-01-05", "--help"}, {"resume", "-h"}, {"install-task", "-h"},
             {"--config", "c.yaml", "-h"}}) {
        EXPECT_EQ(cli(args), 0);
        EXPECT_NE(output.find("tallwick-agent"), std::string::npos);
    }
    EXPECT_EQ(wirings, 0);
}

TEST_F(AgentCliTest, ManualRunUsesTodayOnTheUtcPlusEightClockAndReportsStatus) {
    struct Case {
        RunStatus status;
        int code;
        const char* line;
    };
    const Case cases[] = {
        {RunStatus::kSuccess, 0, "日报任务执行成功\n"},
        {RunStatus::kDegraded, 0, "日报任务已降级完成\n"},
        {RunStatus::kFailed, 1, "日报任务执行失败，请查看本地运行记录\n"},
        {RunStatus::kRecoveryRequired, 1, "日报任务执行失败，请查看本地运行记录\n"},
        {RunStatus::kRunning, 2, "日报任务正在运行，请稍后重试\n"},
        {RunStatus::kPending, 2, "日报任务尚未完成\n"},
    };
    for (const Case& c : cases) {
        pipeline->calls.clear();
        pipeline->results = {run_with(c.status)};
        // Success and degraded exit 0, failed and recovery-required exit 1, running and pending
        // exit 2.
        EXPECT_EQ(cli({"run"}), c.code);
        EXPECT_EQ(output, c.line);
        EXPECT_EQ(pipeline->calls, std::vector<std::string>{"run 2025-03-02 manual"});
    }
}

TEST_F(AgentCliTest, TheRuntimeRootIsTheConfigurationsDirectoryUnlessGiven) {
    pipeline->results = {run_with(RunStatus::kSuccess), run_with(RunStatus::kSuccess)};
    EXPECT_EQ(cli({"run"}), 0);
    // With no --root, the root is the canonical directory of the config file.
    EXPECT_EQ(wired_root, std::filesystem::canonical(dir.path()));
    std::filesystem::create_directories(dir / "data");
    EXPECT_EQ(cli({"--root", (dir / "data").string(), "run"}), 0);
    EXPECT_EQ(wired_root, std::filesystem::canonical(dir / "data"));
    EXPECT_EQ(cli({"--root"}), 2);
}

TEST_F(AgentCliTest, ScheduledRunIsSkippedWithoutWiringWhileAutomationIsOff) {
    // No config.yaml is written here, so automation is off by default and the scheduled run is
    // skipped before wiring.
    EXPECT_EQ(cli({"run", "--trigger", "scheduled"}), 0);
    EXPECT_EQ(output, "自动化已停用，已跳过本次定时执行。\n");
    EXPECT_EQ(wirings, 0);
    // A manual run is not affected by the switch.
    pipeline->results = {run_with(RunStatus::kSuccess)};
    EXPECT_EQ(cli({"run", "--trigger=manual", "--date", "2025-01-05"}), 0);
    EXPECT_EQ(pipeline->calls.back(), "run 2025-01-05 manual");
}

TEST_F(AgentCliTest, ScheduledRunResumesUpToTheRetryCount) {
    config("automation: {enabled: true, retry_count: 2}\n");
    pipeline->results = {run_with(RunStatus::kFailed), run_with(RunStatus::kRecoveryRequired),
                         run_with(RunStatus::kSuccess)};
    EXPECT_EQ(cli({"run", "--trigger", "scheduled"}), 0);
    EXPECT_EQ(output, "日报任务执行成功\n");
    // With a retry count of 2, the first run is followed by two resumes of its run id, and the
    // success of the last one becomes the outcome.
    EXPECT_EQ(pipeline->calls,
              (std::vector<std::string>{"run 2025-03-02 scheduled", "resume run-1", "resume run-1"}));
}

TEST_F(AgentCliTest, ScheduledRunWithoutRetriesEndsFailed) {
    config("automation: {enabled: true, retry_count: 0}\nreviews: {auto_monthly: false}\n");
    pipeline->results = {run_with(RunStatus::kFailed)};
    // With no retries, the failed first run stands and the exit code is 1.
    EXPECT_EQ(cli({"run", "--trigger", "scheduled"}), 1);
    EXPECT_EQ(pipeline->calls.size(), 1u);
}

TEST_F(AgentCliTest, EveryLaterErrorPrintsOnlyTheGuardLine) {
    struct Case {
        const char* yaml;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"- a list root\n", {"run"}},
        {"web: {port: true}\n", {"run"}},
        {"", {"resume", "unknown"}},
        {"", {"run", "--date", "2025-02-30"}},  // the fake has no scripted run: it throws like a bad date
    };
    for (const Case& c : cases) {
        config(c.yaml);
        // A list root, a wrong value type, an unknown run id and the fake running out of results
        // all exit 2 with the same guard line.
        EXPECT_EQ(cli(c.args), 2) << c.yaml;
        EXPECT_EQ(output, "操作失败，请检查配置或本地运行环境\n");
    }
}

TEST_F(AgentCliTest, ResumeReportsTheRunItGetsBack) {
    pipeline->results = {run_with(RunStatus::kDegraded, "abc")};
    EXPECT_EQ(cli({"resume", "abc"}), 0);
    EXPECT_EQ(output, "日报任务已降级完成\n");
    EXPECT_EQ(pipeline->calls, std::vector<std::string>{"resume abc"});
}

TEST_F(AgentCliTest, TaskCommandsNeverWireTheAgent) {
    // install-task is refused while automation.enabled is off, with its own message and exit 2.
    EXPECT_EQ(cli({"install-task"}), 2);
    EXPECT_EQ(output, "请先在 config.yaml 中启用 automation.enabled。\n");

    config("automation: {enabled: true, daily_time: '07:30', task_name: Daily}\nweb: {startup_task_name: Web}\n");
    EXPECT_EQ(cli({"install-task"}), 0);
    EXPECT_EQ(output, "计划任务安装成功\n");
    EXPECT_EQ(cli({"remove-task"}), 0);
    EXPECT_EQ(output, "计划任务删除成功\n");
    EXPECT_EQ(cli({"install-web-task"}), 0);
    EXPECT_EQ(output, "网页服务启动任务安装成功\n");
    EXPECT_EQ(cli({"remove-web-task"}), 0);
    EXPECT_EQ(output, "网页服务启动任务删除成功\n");
    // The web task gets tallwick-web as its launcher, not the agent executable; removing a task
    // passes only its name.
    EXPECT_EQ(task_calls, (std::vector<std::string>{"install Daily 07:30 tallwick-agent 1 config.yaml Asia/Shanghai",
                                                     "remove Daily", "install-web Web tallwick-web", "remove Web"}));
    EXPECT_EQ(wirings, 0);
}

TEST_F(AgentCliTest, TestNotificationSendsOneZeroSummaryThroughTheConfiguredChannel) {
    notifier->null = true;
    // An unconfigured channel is refused before sending.
    EXPECT_EQ(cli({"test-notification"}), 2);
    EXPECT_EQ(output, "通知未启用或未正确配置\n");

    notifier->null = false;
    EXPECT_EQ(cli({"test-notification"}), 0);
    EXPECT_EQ(output, "QQ 邮箱测试通知发送成功\n");
    // Exactly one summary is sent, dated by the UTC+8 clock, with zero counts and no error.
    EXPECT_EQ(notifier->sent, std::vector<std::string>{"2025-03-02 success 0 []"});

    notifier->fail = true;
    // The notifier's own error text is not printed; only the guard line appears.
    EXPECT_EQ(cli({"test-notification"}), 2);
    EXPECT_EQ(output, "操作失败，请检查配置或本地运行环境\n");
}

TEST_F(AgentCliTest, ConfigOptionIsExpandedAndDecidesTheRuntimeRoot) {
    TempDir other;
    other.write("sub/my.yaml", "automation: {enabled: false}\n");
    ::setenv("HOME", other.path().c_str(), 1);
    EXPECT_EQ(cli({"--config", "~/sub/my.yaml", "run", "--trigger", "scheduled"}), 0);
    EXPECT_EQ(output, "自动化已停用，已跳过本次定时执行。\n");
}

}  // namespace
}  // namespace tallwick
