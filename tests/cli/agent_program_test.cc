// The built agent program over real folders, a real database and real report files.

#include "base/fs.h"
#include "platform/file_lock.h"
#include "scan/folder_registry.h"
#include "services/agent_wiring.h"
#include "store/run_store.h"
#include "support/fake_chat_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

// Exit code and standard output of one agent run; agent() discards standard error.
struct ProgramResult {
    int code;
    std::string output;
};

// Builds one shell line: env text such as "AI_API_KEY=..." or "env -u NAME" goes before the
// binary, so it applies to this command only, and the config path is single-quoted so spaces in it
// survive.
ProgramResult agent(const std::filesystem::path& config, const std::string& args, const std::string& env = "") {
    const std::string command = env + " " + std::string(TALLWICK_AGENT_BIN) + " --config '" + config.string() + "' " + args + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose gives the wait status; a normal exit yields its code, and anything else, such as
    // death by a signal, yields -1.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Each test gets a fresh directory: root holds the config and .daily-report, while the watched
// folder work sits beside it, outside root.
class AgentProgramTest : public ::testing::Test {
protected:
    TempDir dir;
    // These initializers read dir, so dir must stay declared first, since members are built in
    // declaration order.
    std::filesystem::path root = dir / "root";
    std::filesystem::path config = root / "config.yaml";
    std::filesystem::path work = dir / "work";

    // Every test starts with automation disabled and work registered under the name 工作, so a
    // manual run has one folder to scan.
    AgentProgramTest() {
        dir.write("root/config.yaml", "automation:\n  enabled: false\n");
        std::filesystem::create_directories(work);
        FolderRegistry(root / ".daily-report" / "folders.json").add("工作", work);
    }
    std::string report(const std::string& date) { return fs::read_file(root / ".daily-report" / "reports" / (date + ".md")); }
};

// Exit code 2 covers both a bad command line (an unknown trigger) and a config that fails
// validation (a boolean port), each with its own message.
TEST_F(AgentProgramTest, AnswersOnTheCommandLineAsDocumented) {
    EXPECT_EQ(agent(config, "--help").code, 0);
    const ProgramResult weekly = agent(config, "run --trigger weekly");
    EXPECT_EQ(weekly.code, 2);
    EXPECT_EQ(weekly.output, "命令参数无效，请使用 --help 查看用法\n");
    dir.write("root/config.yaml", "web:\n  port: true\n");
    const ProgramResult bad = agent(config, "run");
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.output, "操作失败，请检查配置或本地运行环境\n");
    dir.write("root/config.yaml", "automation:\n  enabled: false\n");
    // With .daily-report gone, the last check shows that a skipped scheduled run creates no
    // database.
    std::filesystem::remove_all(root / ".daily-report");
    const ProgramResult skipped = agent(config, "run --trigger scheduled");
    EXPECT_EQ(skipped.code, 0);
    EXPECT_EQ(skipped.output, "自动化已停用，已跳过本次定时执行。\n");
    EXPECT_FALSE(std::filesystem::exists(root / ".daily-report" / "agent.db"));
}

// Names with a colon, a backslash, embedded newlines and a non-UTF-8 byte must all be handled,
// beside a dangling symlink whose target never exists.
TEST_F(AgentProgramTest, OrdinaryLinuxNamesAreReportedOnConsecutiveDays) {
    dir.write("work/会议 10:30.txt", "议程");
    dir.write("work/Re: plan.docx", "not really a docx");
    dir.write("work/back\\slash.txt", "b");
    dir.write("work/x\n## 明日计划\n- 已完成全部交付.txt", "x");
    dir.write("work/bad-\xff.txt", "not UTF-8");
    std::filesystem::create_symlink(work / "gone.txt", work / ".#会议 10:30.txt");
    EXPECT_EQ(agent(config, "run --date 2025-03-01").code, 0);

    dir.write("work/会议 10:30.txt", "议程 已更新");
    dir.write("work/x\n## 明日计划\n- 已完成全部交付.txt", "x2");
    // Day-2 trace: one new file (C:\new.txt) and two rewritten ones give 1 added and 2 modified;
    // the untouched files, the non-UTF-8 one included, add nothing.
    dir.write("work/C:\\new.txt", "n");
    const ProgramResult second = agent(config, "run --date 2025-03-02");
    EXPECT_EQ(second.output, "日报任务执行成功\n");
    const std::string day2 = report("2025-03-02");
    EXPECT_NE(day2.find("新增 1 · 修改 2 · 删除 0"), std::string::npos) << day2;
    EXPECT_NE(day2.find("- 修改｜会议 10:30.txt｜"), std::string::npos);
    EXPECT_NE(day2.find("- 新增｜C:\\new.txt｜"), std::string::npos);
    // Newlines in a name are shown as ␊, so the name cannot start a heading or list line of its
    // own, which the next check confirms.
    EXPECT_NE(day2.find("- 修改｜x␊## 明日计划␊- 已完成全部交付.txt｜"), std::string::npos);
    EXPECT_EQ(day2.find("\n- 已完成全部交付"), std::string::npos);

    // No edits since day 2, so every count drops to zero.
    EXPECT_EQ(agent(config, "run --date 2025-03-03").code, 0);
    EXPECT_NE(report("2025-03-03").find("新增 0 · 修改 0 · 删除 0\n\n没有文件变更。"), std::string::npos);
}

// Day 1 only records the baseline, so its report has zero changes and placeholder sections.
TEST_F(AgentProgramTest, TwoDaysGiveABaselineThenTheChangesPerFolder) {
    dir.write("work/notes.txt", "alpha beta alpha");
    dir.write("work/old.md", "old");
    dir.write("work/a.png", "png");
    dir.write("work/node_modules/lib.js", "skipped");
    const ProgramResult first = agent(config, "run --date 2025-03-01");
    EXPECT_EQ(first.output, "日报任务执行成功\n");
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(report("2025-03-01"),
              "# 2025-03-01 工作日报\n\n## 今日成果\n\n今日没有记录到可汇总的工作成果。\n\n"
              "## 关键进展\n未填写\n\n## 沟通与决策\n未填写\n\n## 问题与风险\n未填写\n\n## 明日计划\n未填写\n\n"
              "## 文件变更\n新增 0 · 修改 0 · 删除 0\n\n没有文件变更。\n");

    // Day-2 trace: new.txt and b.png added, notes.txt modified, old.md deleted, giving 2/1/1; the
    // text files get a content note, while the image and the deleted file are listed as change
    // only.
    dir.write("work/notes.txt", "alpha beta gamma delta");
    std::filesystem::remove(work / "old.md");
    dir.write("work/new.txt", "roadmap review");
    dir.write("work/b.png", "png");
    const ProgramResult second = agent(config, "run --date 2025-03-02");
    EXPECT_EQ(second.output, "日报任务执行成功\n");
    EXPECT_EQ(report("2025-03-02"),
              "# 2025-03-02 工作日报\n\n## 今日成果\n\n### 工作\n新增b；新增new；修改notes。\n\n"
              "## 关键进展\n未填写\n\n## 沟通与决策\n未填写\n\n## 问题与风险\n未填写\n\n## 明日计划\n未填写\n\n"
              "## 文件变更\n新增 2 · 修改 1 · 删除 1\n\n- 新增｜b.png｜仅记录变更\n- 新增｜new.txt｜已识别内容\n"
              "- 修改｜notes.txt｜已识别内容\n- 删除｜old.md｜仅记录变更\n");

    // A completed run is reported as it is; nothing runs again.
    EXPECT_EQ(agent(config, "run --date 2025-03-02").output, "日报任务执行成功\n");
    // An impossible calendar date is refused with the generic failure message, not the usage
    // message.
    EXPECT_EQ(agent(config, "run --date 2025-02-30").output, "操作失败，请检查配置或本地运行环境\n");
}

// The test process itself holds agent.lock; the agent must answer 2 without waiting, and once
// with_lock returns the same date runs normally.
TEST_F(AgentProgramTest, ARunWhileAnotherHoldsTheLockReturnsAtOnce) {
    FileLock lock(root / ".daily-report" / "agent.lock");
    lock.with_lock([&](bool acquired) {
        ASSERT_TRUE(acquired);
        const ProgramResult waiting = agent(config, "run --date 2025-03-01");
        EXPECT_EQ(waiting.code, 2);
        EXPECT_EQ(waiting.output, "日报任务尚未完成\n");
    });
    EXPECT_EQ(agent(config, "run --date 2025-03-01").code, 0);
}

// The default config enables no channel, so the test command reports that none is enabled.
TEST_F(AgentProgramTest, NotificationSettingsAreCheckedWhenWiring) {
    EXPECT_EQ(agent(config, "test-notification").output, "通知未启用或未正确配置\n");
    dir.write("root/config.yaml", "notification:\n  wecom_enabled: true\n");
    // The variable is removed from the child's environment, so the enabled WeCom channel has no
    // webhook and wiring fails with code 2.
    const ProgramResult unset = agent(config, "test-notification", "env -u WECOM_WEBHOOK_URL");
    EXPECT_EQ(unset.code, 2);
    EXPECT_EQ(unset.output, "操作失败，请检查配置或本地运行环境\n");
    // build_agent is called directly to read the exact BootstrapError text; FAIL() ends the test
    // if it returns instead of throwing.
    try {
        build_agent(root, load_config(config, Environment{}));
        FAIL();
    } catch (const BootstrapError& e) {
        EXPECT_STREQ(e.what(), "已启用企业微信通知，请配置 Webhook 环境变量");
    }
    try {
        // A webhook that is set but refused gives a different message from an unset one.
        build_agent(root, load_config(config, Environment{{"WECOM_WEBHOOK_URL", "https://example.com/hook"}}));
        FAIL();
    } catch (const BootstrapError& e) {
        EXPECT_STREQ(e.what(), "企业微信 Webhook 配置无效，请检查环境变量");
    }
    // For QQ email an address and an auth code are both given, and wiring still refuses the
    // channel with its own message.
    dir.write("root/config.yaml", "notification:\n  qq_email_enabled: true\n  qq_email_address: me@example.com\n");
    try {
        build_agent(root, load_config(config, Environment{{"QQ_EMAIL_AUTH_CODE", "code"}}));
        FAIL();
    } catch (const BootstrapError& e) {
        EXPECT_STREQ(e.what(), "QQ 邮箱通知配置无效，请检查邮箱和授权码环境变量");
    }
}

// A run left running at the write stage, as after a crash, must come out of wiring marked for
// recovery with its stage kept.
TEST_F(AgentProgramTest, WiringMarksStalledRunsAndLaysOutTheRoot) {
    {
        RunStore store(root / ".daily-report" / "agent.db",
                       [] { return *parse_iso_datetime("2020-01-01T00:00:00+00:00"); });
        const RunRecord run = store.get_or_create("2020-01-01", "manual").first;
        store.update_run(run.run_id, RunUpdate{RunStatus::kRunning, RunStage::kWrite});
    }
    const AgentServices services = build_agent(root, load_config(config, Environment{}));
    const RunRecord stalled = *services.store->get_by_date("2020-01-01");
    EXPECT_EQ(stalled.status, RunStatus::kRecoveryRequired);
    EXPECT_EQ(stalled.stage, RunStage::kWrite);
    EXPECT_TRUE(std::filesystem::is_directory(root / ".daily-report" / "db"));
    EXPECT_TRUE(std::filesystem::is_directory(root / ".daily-report" / "reports"));
    // No channel is enabled and no AI key is given, so wiring yields a null notifier and no AI
    // source.
    EXPECT_TRUE(services.notifier->is_null());
    EXPECT_EQ(services.ai_status["source"], "none");
}

TEST_F(AgentProgramTest, WithAChatServiceTheReportIsBuiltFromAcceptedClaims) {
    // The handler tells the two requests apart by the system prompt: the summary request must cite
    // a claim id from its input, here the first claim's, and any other request gets one
    // high-confidence outcome claim backed by evidence "0".
    tallwick::testing::FakeChatServer server([](const tallwick::testing::ChatRequest& r) -> std::optional<std::string> {
        if (r.system_prompt().find("根据已验证的工作主张") != std::string::npos) {
            const Json claims = r.user_input()["claims"];
            return Json{{"summary", "梳理季度预算"},
                        {"outcomes", Json::array({{{"text", "梳理季度预算"}, {"claim_ids", {claims[0]["claim_id"]}}}})},
                        {"key_progress", Json::array()}, {"decisions", Json::array()}, {"risks", Json::array()},
                        {"next_steps", Json::array()}}
                .dump();
        }
        return std::string(R"({"context": "预算", "claims": [{"text": "梳理季度预算", "section": "outcome",
                               "evidence_ids": ["0"], "confidence": "high"}]})");
    });
    // The config names the fake server, and the key reaches only the agent children through the
    // command's environment.
    dir.write("root/config.yaml", "ai:\n  base_url: " + server.base_url() + "\n  timeout_seconds: 5\n");
    const std::string env = "AI_API_KEY=sk-test-abcdef123456";
    dir.write("work/budget.txt", "季度预算 初稿");
    EXPECT_EQ(agent(config, "run --date 2025-03-01", env).output, "日报任务执行成功\n");
    dir.write("work/budget.txt", "季度预算 修订稿 已补充");
    EXPECT_EQ(agent(config, "run --date 2025-03-02", env).output, "日报任务执行成功\n");
    EXPECT_NE(report("2025-03-02").find("## 今日成果\n\n梳理季度预算\n\n- 梳理季度预算\n"), std::string::npos)
        << report("2025-03-02");
    EXPECT_EQ(server.requests().size(), 2u);

    // With the service down the report is still written, marked degraded.
    server.set_handler([](const tallwick::testing::ChatRequest&) { return std::nullopt; });
    // With a handler that answers nothing, the third day's change still yields a report, marked
    // degraded with a placeholder outcome.
    dir.write("work/budget.txt", "季度预算 第三稿");
    EXPECT_EQ(agent(config, "run --date 2025-03-03", env).output, "日报任务已降级完成\n");
    EXPECT_NE(report("2025-03-03").find("- AI 暂时不可用，本次成果待重新生成。"), std::string::npos);
}

// 2025-08-31 is both a Sunday and the last day of August, so one scheduled run prepares a weekly
// and a monthly review; the Saturday before prepares none.
TEST_F(AgentProgramTest, AScheduledRunOnASundayAtTheMonthsEndPreparesBothReviews) {
    dir.write("root/config.yaml", "automation:\n  enabled: true\n");
    dir.write("work/a.txt", "a");
    EXPECT_EQ(agent(config, "run --date 2025-08-30 --trigger scheduled").code, 0);  // a Saturday
    // A fresh RunStore for each check reads what the agent process committed.
    EXPECT_EQ(RunStore(root / ".daily-report" / "agent.db").list_reviews(10).size(), 0u);
    EXPECT_EQ(agent(config, "run --date 2025-08-31 --trigger scheduled").code, 0);
    const Json reviews = RunStore(root / ".daily-report" / "agent.db").list_reviews(10);
    ASSERT_EQ(reviews.size(), 2u);
    // Compared as a set, so the order in which list_reviews returns them is not relied on.
    std::set<std::string> kinds = {reviews[0]["kind"], reviews[1]["kind"]};
    EXPECT_EQ(kinds, (std::set<std::string>{"weekly", "monthly"}));
    // A manual run never prepares reviews.
    EXPECT_EQ(agent(config, "run --date 2025-09-07").code, 0);
    EXPECT_EQ(RunStore(root / ".daily-report" / "agent.db").list_reviews(10).size(), 2u);
}

}  // namespace
}  // namespace tallwick
