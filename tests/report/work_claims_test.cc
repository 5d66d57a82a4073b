/*
 * Tests the path from a scanned file change to checked report text. The helper below fills an
 * AgentChange and turns it into evidence with build_evidence. The tests then check path clean-up,
 * tier classification and batching, and the scrubbing of machine paths from text sent to the
 * model. They also check acceptance of model-proposed claims against their batch's evidence, final
 * synthesis limited to cited claims, the local fallback synthesis and the guards on rewritten
 * sections.
 */
#include "report/work_claims.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

// The id must be a decimal string because std::stoll parses it into item_id, and evidence_id reads
// back as the same text ("199" at the batch check). Status defaults to "added" and the summary to
// empty.
WorkEvidence evidence(const std::string& id, const std::string& path, const std::string& summary = "",
                      const std::string& status = "added") {
    AgentChange c;
    c.item_id = std::stoll(id);
    c.folder_name = "项目";
    c.status = status;
    c.path = path;
    c.absolute_path = "/data/" + path;
    c.analysis_summary = summary;
    return build_evidence(c);
}

TEST(WorkEvidence, PathsTiersAndBatches) {
    // Backslashes become forward slashes and a "C:/" drive prefix is dropped, so both spellings
    // give the same relative path.
    EXPECT_EQ(evidence("1", "docs\\plan.md").path, "docs/plan.md");
    EXPECT_EQ(evidence("1", "C:/docs/plan.md").path, "docs/plan.md");
    // Noise names match any path component case-insensitively ("Build", "__PYCACHE__"), including
    // a bare "dist", and a non-empty summary does not lift such a path out of noise.
    for (const char* noise : {"node_modules/x/a.js", "src/Build/out.docx", "dist", "a/__PYCACHE__/b.pyc"}) {
        EXPECT_EQ(classify_evidence(noise, "总结"), "noise") << noise;
    }
    // An image is only supporting until it has a summary, which makes it high.
    EXPECT_EQ(classify_evidence("photo.png", ""), "supporting");
    EXPECT_EQ(classify_evidence("photo.png", "会议白板"), "high");
    // A bare ".env" stays supporting, while "local.env" is classified high.
    EXPECT_EQ(classify_evidence(".env", ""), "supporting");
    EXPECT_EQ(classify_evidence("local.env", ""), "high");
    // file_type is the lower-cased extension.
    EXPECT_EQ(evidence("1", "a/B.DOCX").file_type, "docx");

    // Here 250 high-tier documents come before 10 images. The default limits give five batches,
    // and the last one ends at evidence 199, so the later documents and the images are not
    // selected.
    std::vector<WorkEvidence> items;
    for (int i = 0; i < 250; ++i) items.push_back(evidence(std::to_string(i), "f" + std::to_string(i) + ".docx"));
    for (int i = 250; i < 260; ++i) items.push_back(evidence(std::to_string(i), "p" + std::to_string(i) + ".png"));
    const auto batches = select_evidence_batches(items);
    ASSERT_EQ(batches.size(), 5u);
    EXPECT_EQ(batches[4].back().evidence_id, "199");
    // A limit of zero yields no batches rather than one empty batch.
    EXPECT_TRUE(select_evidence_batches(items, 0).empty());
}

TEST(WorkEvidence, SafeTextDropsMachinePathsAndSafeProseDropsSlashes) {
    // Only the path is removed, so the spaces on both sides of it remain.
    EXPECT_EQ(safe_text("见 C:\\Users\\me\\a.docx 的内容", 100), "见  的内容");
    EXPECT_EQ(safe_text("docs/plan.md", 100), "docs/plan.md");
    // Parenthesised absolute paths and "//server" runs are removed up to the next space or
    // bracket.
    EXPECT_EQ(safe_text("(/etc/passwd) and //server/x y", 100), "( and  y");
    // The URL is cut after its scheme word, because the "://…" run is stripped like a path.
    EXPECT_EQ(safe_text("see https://x.org/a b", 100), "see http b");
    // safe_prose replaces each slash with a full-width colon.
    EXPECT_EQ(safe_prose("a/b", 100), "a：b");
    AgentChange c;
    c.path = "a/b.txt";
    // Twelve keywords are capped at eight, and each goes through the prose rule. The path keeps
    // its slash, and the internal tier is not exposed in the model-facing dict.
    c.analysis_keywords = std::vector<std::string>(12, "k/w");
    const Json safe = build_evidence(c).to_ai_dict();
    EXPECT_EQ(safe["keywords"].size(), 8u);
    EXPECT_EQ(safe["keywords"][0], "k：w");
    EXPECT_EQ(safe["path"], "a/b.txt");
    EXPECT_FALSE(safe.contains("tier"));
}

TEST(WorkClaims, BatchClaimsAreAcceptedOnlyWithTheirEvidence) {
    const std::map<std::string, WorkEvidence> batch = {
        {"0", evidence("0", "报价/312单.xlsx", "报价单已更新，新增 5 条")},
        {"1", evidence("1", "已完成/说明.docx", "")},
    };
    // Builds one claim object with high confidence; the section defaults to "outcome".
    auto claim = [](const std::string& text, Json ids, const std::string& section = "outcome") {
        return Json{{"text", text}, {"section", section}, {"evidence_ids", ids}, {"confidence", "high"}};
    };
    // Each of the first eight claims fails for the reason in its trailing comment. The completion
    // claim cites evidence "1", whose summary is empty, so the "已完成" folder in its path does not
    // support it. The "12" claim passes only because "12" is a substring of "312" in the cited
    // path.
    const Json payload = {{"context", "报价"},
                          {"claims", Json::array({
                                         claim("更新报价/附件", {"0"}),                 // a slash
                                         claim(std::string(601, 'x'), {"0"}),           // too long
                                         claim("整理报价单", {"9"}),                    // another batch
                                         claim("整理报价单", {0}),                      // not a string
                                         claim("已完成报价单", {"1"}),                  // unsupported completion
                                         claim("报价增长 15%", {"0"}),                  // unsupported number
                                         claim("新增 3 个文件", {"0"}),                 // generic count
                                         claim("核对 12 项报价", {"0", "0"}),           // 12 in "312"
                                         claim("报价单已更新", {"0"}, "progress"),
                                     })}};
    const auto accepted = normalize_batch_claims(payload, batch);
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0].text, "核对 12 项报价");
    // The duplicated evidence id is collapsed to one.
    EXPECT_EQ(accepted[0].evidence_ids, std::vector<std::string>{"0"});
    // Claim ids are 22 characters long and derived from the claim, so the same payload gives the
    // same ids.
    EXPECT_EQ(accepted[0].claim_id.size(), 22u);
    EXPECT_EQ(normalize_batch_claims(payload, batch), accepted);  // equal answers give equal ids
    // A payload that is an array rather than an object yields no claims.
    EXPECT_TRUE(normalize_batch_claims(Json::array(), batch).empty());
}

// A clause is generic when a verb plus a count names only generic things (files, documents,
// versions, items, materials), with or without spaces. One such clause marks the whole text as
// generic.
TEST(WorkClaims, GenericCountOutcomes) {
    for (const char* generic : {"新增 3 个文件", "新增 3 个文件，修改 2 个文档", "更新 2 个版本", "修改 12 项",
                                "处理 3 份相关材料", "新增3个文件，更新报价单"}) {
        EXPECT_TRUE(is_generic_count_outcome(generic)) << generic;
    }
    // A concrete noun, even alongside a generic count, an ordinal such as "第3版", or having no
    // number at all keeps an outcome concrete.
    for (const char* concrete : {"完成 2 份合同审核", "整理第3版方案", "修改 2 个文件和 3 张客户照片", "整理一些文件"}) {
        EXPECT_FALSE(is_generic_count_outcome(concrete)) << concrete;
    }
}

// A synthesis line survives only if its claim_ids cite a claim of the same section. "推进合同谈判" under
// outcomes cites a progress claim and is dropped. "整理报价单 3 份" cites a claim that says 2 and is
// dropped.
TEST(WorkClaims, FinalSynthesisCitesClaimsOfItsOwnSection) {
    const std::vector<WorkClaim> claims = {{"claim-a", "整理报价单 2 份", "outcome", {"0"}, "high"},
                                           {"claim-b", "推进合同谈判", "progress", {"1"}, "medium"}};
    const Json payload = {
        {"summary", "整理报价单"},
        {"outcomes", Json::array({{{"text", "整理报价单"}, {"claim_ids", {"claim-a"}}},
                                  {{"text", "推进合同谈判"}, {"claim_ids", {"claim-b"}}},
                                  {{"text", "整理报价单 3 份"}, {"claim_ids", {"claim-a"}}}})},
        {"key_progress", Json::array({{{"text", "推进合同谈判"}, {"claim_ids", {"claim-b"}}}})}};
    const auto s = normalize_final_synthesis(payload, claims);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->outcomes, std::vector<std::string>{"整理报价单"});
    EXPECT_EQ(s->key_progress, std::vector<std::string>{"推进合同谈判"});
    // A summary with no surviving outcomes is refused (nullopt).
    EXPECT_FALSE(normalize_final_synthesis({{"summary", "空"}, {"outcomes", Json::array()}}, claims));
    // An empty summary is accepted as an empty synthesis rather than refused.
    EXPECT_EQ(normalize_final_synthesis({{"summary", ""}}, claims), WorkSynthesis{});
    // Wrong JSON types for outcomes or summary are refused.
    EXPECT_FALSE(normalize_final_synthesis({{"outcomes", "x"}}, claims));
    EXPECT_FALSE(normalize_final_synthesis({{"summary", 3}}, claims));
}

// With no claims, outcomes are the status verb plus the file stem for added, modified and deleted
// items. Noise items are skipped, and the summary joins the outcomes with "；".
TEST(WorkClaims, LocalSynthesisFallsBackToPathPhrases) {
    const std::vector<WorkEvidence> items = {
        evidence("0", "需求说明.docx", "已分析 Word 文件，读取 30 个字符，主要内容涉及：需求。"),
        evidence("1", "报价单.xlsx", "已分析 Excel 文件，读取 20 个字符，主要内容涉及：报价。", "modified"),
        evidence("2", "old.txt", "", "deleted"),
        evidence("3", "node_modules/x.js", "忽略"),
    };
    const WorkSynthesis s = local_synthesis(items);
    EXPECT_EQ(s.outcomes, (std::vector<std::string>{"新增需求说明", "修改报价单", "删除old"}));
    EXPECT_EQ(s.summary, "新增需求说明；修改报价单；删除old");
    // When an outcome claim is given, its text replaces the path phrases entirely.
    const WorkSynthesis with_claims = local_synthesis(items, {{"claim-x", "确认需求范围", "outcome", {"0"}, "high"}});
    EXPECT_EQ(with_claims.outcomes, std::vector<std::string>{"确认需求范围"});
}

TEST(RewriteAcceptance, FactTokensAndSections) {
    // Versions, dates, currency amounts with thousands separators, percentages and bare counts are
    // extracted in order of appearance.
    EXPECT_EQ(protected_fact_tokens("v2.1 上线 2025-03-01 ¥1,200 提升 15% 共 3"),
              (std::vector<std::string>{"v2.1", "2025-03-01", "¥1,200", "15%", "3"}));
    // An empty original accepts nothing.
    EXPECT_EQ(accept_section_rewrite("", "新的决定", 100, "decisions"), "");
    // A rewrite that turns an open problem into a solved one is refused, and the original is
    // returned.
    EXPECT_EQ(accept_section_rewrite("接口超时问题", "接口超时问题已解决", 100, "problems"), "接口超时问题");
    // Changing a protected number (3 to 4) also keeps the original.
    EXPECT_EQ(accept_section_rewrite("整理 3 份合同", "整理 4 份合同", 100, "key_progress"), "整理 3 份合同");
    // A rewrite that keeps every fact token is accepted, trimmed and with its inner spaces
    // collapsed.
    EXPECT_EQ(accept_section_rewrite("整理 3 份合同", "  完善并整理 3 份  合同 ", 100, "key_progress"), "完善并整理 3 份 合同");
    // An inference containing a drive path is refused.
    EXPECT_EQ(accept_path_inference("更新 C:\\x 的内容", "", 100), "");
    // The inference is accepted when its count matches the number in the path hint.
    EXPECT_EQ(accept_path_inference("整理 2 份报价", "报价 2", 100), "整理 2 份报价");
    // The same text with an added "共 2 版" clause is refused.
    EXPECT_EQ(accept_path_inference("整理 2 份报价，共 2 版", "报价 2", 100), "");
}

}  // namespace
}  // namespace tallwick
