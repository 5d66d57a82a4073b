/*
 * Runs StoredReportService end to end over a RunStore in a temporary directory. A run's single
 * folder gets encoded added files and stored analyses for them. A FakeChatServer then answers the
 * claims requests and, after those, the synthesis request. Handlers tell the two kinds of request
 * apart with is_claims, which checks whether the system prompt holds kClaimsA. The tests cover how
 * accepted claims and the synthesis merge into markdown, the degraded output when every claims
 * batch fails, claim answers with nothing acceptable, noise-only changes, the eight-outcome cap,
 * and how stored memories become summaries and are selected.
 */
#include "report/ai_prompts.h"
#include "report/stored_report_service.h"
#include "scan/scan_codec.h"
#include "support/fake_chat_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using tallwick::testing::ChatRequest;
using tallwick::testing::FakeChatServer;
using tallwick::testing::TempDir;

bool is_claims(const ChatRequest& r) { return r.system_prompt().find(prompts::kClaimsA) != std::string::npos; }

// A run whose one folder added the given files, with stored analyses for some of them.
class ClaimsReportTest : public ::testing::Test {
protected:
    TempDir dir;
    // Members initialise in declaration order. The store is declared after dir, so its database
    // sits inside dir, and before run_id, so run_id can be read from it.
    std::shared_ptr<RunStore> store = std::make_shared<RunStore>(dir / "agent.db");
    // get_or_create returns a pair whose first member is the run record; only its ID is kept.
    std::string run_id = store->get_or_create("2025-03-02", "manual").first.run_id;

    // Replaces the run's scans with one folder, f1, whose change set lists every given path as
    // added. The same fixed 64-character value and size 10 are used for both the scan entry and
    // the saved analysis, so each analysis matches its change.
    void changes(const std::vector<std::string>& paths) {
        ChangeSet set{"2025-03-01", {}, {}, {}, false};
        for (const std::string& p : paths) {
            set.added.push_back(FileEntry{p, 10, "2025-03-02T09:00:00", "项目", std::string(64, 'a')});
        }
        store->replace_folder_scans(run_id, {{"f1", "项目", (dir / "work").string(), "[]", encode_changes(set)}});
        store->ensure_project("f1", "项目");
        for (const std::string& p : paths) {
            // Paths under node_modules get no stored analysis, so a noise-only run has nothing to
            // analyse.
            if (p.find("node_modules") == std::string::npos) {
                store->save_file_analysis("f1", p, std::string(64, 'a'), 10, "",
                                          FileAnalysis{"docx", "方案 说明", {"方案"}, "analyzed", ""});
            }
        }
    }

    // A fresh client is built for each call, and its no-op sleep means retries do not wait.
    ReportResult generate(const FakeChatServer& server) {
        auto client = std::make_shared<AIClient>("sk-key-123456789", server.base_url(), "m", "m", 5, curl_http_transport(),
                                                 [](double) {});
        return StoredReportService(store, client).generate(run_id, "2025-03-02");
    }
};

// The two files become evidence IDs "0" and "1", in the order they are added.
TEST_F(ClaimsReportTest, AcceptedClaimsAndSynthesisBecomeTheReport) {
    changes({"docs/方案.docx", "docs/报价.docx"});
    FakeChatServer server([](const ChatRequest& r) {
        if (is_claims(r)) {
            // Of the three claims, the one stating a percentage must not appear in the report
            // (checked below), even though its evidence exists.
            return std::string(R"({"context": "方案", "claims": [
                {"text": "编写方案说明", "section": "outcome", "evidence_ids": ["0"], "confidence": "high"},
                {"text": "报价增长 15%", "section": "outcome", "evidence_ids": ["1"], "confidence": "high"},
                {"text": "继续完善报价", "section": "next_step", "evidence_ids": ["1"], "confidence": "medium"}]})");
        }
        // The synthesis handler cites the claim_id that the service assigned to the first claim it
        // forwarded, so the outcome is tied to a real claim.
        const Json claims = r.user_input()["claims"];
        const std::string outcome_id = claims[0]["claim_id"];
        return Json{{"summary", "编写方案说明"},
                    {"outcomes", Json::array({{{"text", "编写方案说明"}, {"claim_ids", {outcome_id}}}})},
                    {"key_progress", Json::array()}, {"decisions", Json::array()}, {"risks", Json::array()},
                    {"next_steps", Json::array()}}
            .dump();
    });
    const ReportResult result = generate(server);
    EXPECT_FALSE(result.degraded);
    EXPECT_EQ(result.added, 2);
    // The final outcome first, then the local synthesis: recognised summaries of the evidence.
    EXPECT_NE(result.markdown.find("## 今日成果\n\n编写方案说明\n\n- 编写方案说明\n- 方案 说明\n\n"), std::string::npos)
        << result.markdown;
    // The next_step claim becomes a next-day plan bullet even though the synthesis returned no
    // next_steps. In the outcome section, the stored analysis text of the first file follows the
    // synthesised outcome.
    EXPECT_NE(result.markdown.find("## 明日计划\n- 继续完善报价\n"), std::string::npos);
    EXPECT_EQ(result.markdown.find("15%"), std::string::npos);
    // Exactly one claims request and one synthesis request are made for two files.
    ASSERT_EQ(server.requests().size(), 2u);
    for (const ChatRequest& r : server.requests()) {
        // Neither the folder's absolute root nor the key appears in any request body.
        EXPECT_EQ(r.raw_body.find((dir / "work").string()), std::string::npos);
        EXPECT_EQ(r.raw_body.find("sk-key-123456789"), std::string::npos);
    }
}

// When every request fails, the result is degraded, and the unavailable line is shown both as the
// summary and as the single outcome bullet.
TEST_F(ClaimsReportTest, EveryBatchFailingGivesTheUnavailableReport) {
    changes({"a.docx"});
    FakeChatServer server([](const ChatRequest&) { return std::nullopt; });
    const ReportResult result = generate(server);
    EXPECT_TRUE(result.degraded);
    EXPECT_NE(result.markdown.find("## 今日成果\n\nAI 暂时不可用，本次成果待重新生成。\n\n- AI 暂时不可用，本次成果待重新生成。\n"),
              std::string::npos)
        << result.markdown;
    // Synthesis is skipped after the claims batches fail.
    for (const ChatRequest& r : server.requests()) EXPECT_TRUE(is_claims(r));  // no synthesis was asked for
}

TEST_F(ClaimsReportTest, AnswersWithoutAcceptableClaimsAreNotADegradation) {
    changes({"a.docx"});
    // The only claim restates a file count, which is not accepted as an outcome.
    FakeChatServer server([](const ChatRequest&) {
        return std::string(R"({"context": "x", "claims": [{"text": "新增 1 个文件", "section": "outcome",
                               "evidence_ids": ["0"], "confidence": "high"}]})");
    });
    const ReportResult result = generate(server);
    EXPECT_FALSE(result.degraded);
    // Finding no acceptable claim still counts as an answer, so the report asks for regeneration
    // instead of being marked degraded.
    EXPECT_NE(result.markdown.find("- AI 未提炼出可确认的成果，请重新生成。"), std::string::npos);
}

// The only change is under node_modules, so nothing is sent, nothing is degraded, and the outcome
// section falls back to its placeholder.
TEST_F(ClaimsReportTest, NoiseOnlyChangesSendNothing) {
    changes({"node_modules/lib/index.js"});
    FakeChatServer server([](const ChatRequest&) { return std::nullopt; });
    const ReportResult result = generate(server);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(result.degraded);
    EXPECT_NE(result.markdown.find("## 今日成果\n\n- 未填写\n"), std::string::npos) << result.markdown;
}

TEST_F(ClaimsReportTest, FinalAndLocalOutcomesMergeFinalFirstUpToEight) {
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) paths.push_back("docs/d" + std::to_string(i) + ".docx");
    changes(paths);
    FakeChatServer server([](const ChatRequest& r) {
        if (is_claims(r)) {
            Json claims = Json::array();
            for (int i = 0; i < 6; ++i) {
                // Claims are labelled A to F by adding i to 'A', so their order in the markdown
                // can be read off directly.
                claims.push_back({{"text", "整理第" + std::string(1, static_cast<char>('A' + i)) + "部分方案"},
                                  {"section", "outcome"}, {"evidence_ids", {std::to_string(i)}}, {"confidence", "high"}});
            }
            return Json{{"context", "方案"}, {"claims", claims}}.dump();
        }
        const Json claims = r.user_input()["claims"];
        Json outcomes = Json::array();
        const char* texts[] = {"汇总方案甲稿", "汇总方案乙稿"};
        // Only the first two claims are cited by the synthesis, and these two final outcomes must
        // come before all six local ones.
        for (int i = 0; i < 2; ++i) outcomes.push_back({{"text", texts[i]}, {"claim_ids", {claims[i]["claim_id"]}}});
        return Json{{"summary", ""}, {"outcomes", outcomes}, {"key_progress", Json::array()},
                    {"decisions", Json::array()}, {"risks", Json::array()}, {"next_steps", Json::array()}}
            .dump();
    });
    const ReportResult result = generate(server);
    EXPECT_NE(result.markdown.find("- 汇总方案甲稿\n- 汇总方案乙稿\n- 整理第A部分方案\n"), std::string::npos)
        << result.markdown;
    // Two final and six local outcomes: the cap of eight leaves out the rest.
    EXPECT_NE(result.markdown.find("- 整理第F部分方案\n\n## 关键进展"), std::string::npos);
}

TEST(MemorySummaries, ReadTheNarrativeOfStoredMemories) {
    const std::string content =
        "## Change summary\n\n- Added: 1\n- Modified: 0\n- Deleted: 0\n\n## Stored daily report\n\n# 日报\n"
        "- 完成报价\n* PDF analysis: 3 characters reviewed; topics: a, b.\n见 /home/u/x 的内容\n## 文件变更\n- 新增｜a｜b\n";
    // Only the narrative lines of the stored daily report are kept. The change-summary section,
    // headings and everything from the file-change heading onward are dropped. The English PDF
    // analysis line is rewritten, the path is removed, and the lines are joined with "；".
    EXPECT_EQ(memory_summary(content), "完成报价；已分析 PDF 文件，读取 3 个字符，主要内容涉及：a、b。；见  的内容");
    TempDir dir;
    RunStore store(dir / "agent.db");
    store.ensure_project("p", "P");
    // Nine memories dated the first to the ninth, one per day, all for project p.
    for (int day = 1; day <= 9; ++day) {
        store.save_memory(MemoryRecord{"m" + std::to_string(day), "p", "t", "- 报价 第" + std::to_string(day) + "天",
                                       "2025-03-0" + std::to_string(day), ""});
    }
    // Selection is capped at seven and returned newest first.
    const Json selected = select_relevant_memories(store, {{"p", "P"}}, {}, "2025-03-09");
    ASSERT_EQ(selected.size(), 7u);
    EXPECT_EQ(selected[0]["report_date"], "2025-03-08");  // never the report date itself
    EXPECT_TRUE(select_relevant_memories(store, {{"p", "P"}}, {}, "2025-03-09", 2).empty());
}

}  // namespace
}  // namespace tallwick
