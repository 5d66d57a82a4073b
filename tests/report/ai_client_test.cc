/*
 * Tests AIClient against a local FakeChatServer, which records every request and answers through a
 * handler that can be replaced. The tests cover the exact shape of the work-claims request, answer
 * parsing with code fences, retries after bad answers, the bound on memory context, and report
 * previews rendered locally or through the model. client_for builds every client with the same key
 * and models. Its sleep callback records each backoff delay instead of waiting, so retry timing is
 * checked without real delays. Each test calls the client and then inspects server.requests() to
 * see what was actually sent.
 */
#include "report/ai_client.h"

#include "report/ai_prompts.h"
#include "support/fake_chat_server.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tallwick {
namespace {

using tallwick::testing::ChatRequest;
using tallwick::testing::FakeChatServer;

// A fixed key lets the tests check that it appears in the Authorization header and nowhere in any
// request body.
const char* kKey = "sk-test-0123456789";

AIClient client_for(const FakeChatServer& server, std::vector<double>* sleeps = nullptr) {
    // When a vector is given, the sleep callback appends each requested delay to it; otherwise it
    // does nothing. Retry sequences can then be compared as a whole vector. This base URL ends in
    // a slash, while the stored-report tests pass one without, and both reach the fake server.
    return AIClient(kKey, server.base_url() + "/", "chat-model", "prefill-model", 5, curl_http_transport(), [sleeps](double s) {
        if (sleeps) sleeps->push_back(s);
    });
}

// The summary contains a Windows path between two words, so the request test can show the path is
// removed while the surrounding text and non-ASCII characters survive.
Json one_evidence() {
    return Json::array({{{"evidence_id", "0"}, {"folder", "项目"}, {"status", "added"}, {"path", "docs/方案.docx"},
                         {"file_type", "docx"}, {"summary", "方案初稿 C:\\Users\\me\\x.docx 完成"}, {"keywords", {"方案"}}}});
}

TEST(AIClient, ClaimsRequestCarriesTheExactBodyAndPrompt) {
    // The smallest answer with the accepted shape: a context string and an empty claims array.
    FakeChatServer server([](const ChatRequest&) { return std::string(R"({"context": "方案", "claims": []})"); });
    const AIClient client = client_for(server);
    const auto answer = client.generate_work_claims("2025-03-01", one_evidence(), Json::array());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["context"], "方案");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ChatRequest& r = requests[0];
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kKey);
    EXPECT_EQ(r.body["model"], "chat-model");
    EXPECT_EQ(r.body["temperature"], 0.5);
    EXPECT_EQ(r.body["max_tokens"], 4096);
    // Only four top-level fields are sent: model, temperature, max_tokens and the one that carries
    // the messages, so adding any request parameter fails this check.
    EXPECT_EQ(r.body.size(), 4u);
    // The system prompt must be these four prompt constants joined in exactly this order;
    // reordering or editing any of them breaks the comparison.
    EXPECT_EQ(r.system_prompt(), std::string(prompts::kUniversalWorkRole) + prompts::kClaimsA + prompts::kPathInference +
                                     prompts::kClaimsB);
    const Json input = r.user_input();
    EXPECT_EQ(input["report_date"], "2025-03-01");
    // An empty memory array leaves the memory_context field out entirely, rather than sending an
    // empty one.
    EXPECT_FALSE(input.contains("memory_context"));
    // Only the path token is removed, so the spaces on either side of it remain and produce the
    // double space.
    EXPECT_EQ(input["evidence"][0]["summary"], "方案初稿  完成");
    // Non-ASCII travels as itself; nothing of a local path or the key is in the body.
    EXPECT_NE(r.raw_body.find("项目"), std::string::npos);
    // The absence of "Users" shows that the whole path was dropped, not just its drive letter.
    EXPECT_EQ(r.raw_body.find("Users"), std::string::npos);
    EXPECT_EQ(r.raw_body.find(kKey), std::string::npos);
}

TEST(AIClient, FencesAreParsedAndBadAnswersRetried) {
    // An answer may start with a fence with or without a newline, and the tag is matched
    // case-insensitively.
    EXPECT_EQ(*parse_answer_json("```json\n{\"a\": 1}\n```"), Json::parse(R"({"a": 1})"));
    EXPECT_EQ(*parse_answer_json("```JSON {\"a\": 1}"), Json::parse(R"({"a": 1})"));
    // Text before the opening fence makes the answer unparseable.
    EXPECT_FALSE(parse_answer_json("Here it is: ```json {\"a\": 1}```"));

    // The counter is atomic because the handler is called from the fake server's side rather than
    // from the test body.
    std::atomic<int> n{0};
    FakeChatServer server([&](const ChatRequest&) -> std::optional<std::string> {
        // The first three answers each fail differently: a blank body, an HTTP failure and valid
        // JSON with claims as an object. The fourth is a fenced answer with the right shape.
        switch (n++) {
            case 0:
                return std::string("   ");  // blank: a failed attempt
            case 1:
                return std::nullopt;  // HTTP 500
            case 2:
                return std::string(R"({"context": "x", "claims": {}})");  // valid JSON, wrong shape
            default:
                return std::string("```json\n{\"context\": \"x\", \"claims\": []}\n```");
        }
    });
    std::vector<double> sleeps;
    const AIClient client = client_for(server, &sleeps);
    EXPECT_TRUE(client.generate_work_claims("2025-03-01", one_evidence(), Json::array()));
    EXPECT_EQ(server.requests().size(), 4u);
    // One delay is recorded per failed attempt, and it stays at 1.0 instead of growing between
    // attempts.
    EXPECT_EQ(sleeps, (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(AIClient, ThreeWrongShapesGiveNothing) {
    FakeChatServer server([](const ChatRequest&) { return std::string(R"({"context": "x", "claims": {}})"); });
    const AIClient client = client_for(server);
    EXPECT_FALSE(client.generate_work_claims("2025-03-01", one_evidence(), Json::array()));
    // When every answer has the wrong shape, the call returns no result after three requests.
    EXPECT_EQ(server.requests().size(), 3u);
    // Malformed evidence and a disabled client send nothing.
    EXPECT_FALSE(client.generate_work_claims("2025-03-01", Json::array({{{"evidence_id", 1}}}), Json::array()));
    // An empty key gives a disabled client.
    const AIClient disabled("", server.base_url(), "m", "m", 5, curl_http_transport(), [](double) {});
    EXPECT_FALSE(disabled.generate_work_claims("2025-03-01", one_evidence(), Json::array()));
    EXPECT_FALSE(disabled.call(Json::array(), "m"));
    // The count is still three, which shows that neither the malformed evidence nor the disabled
    // client reached the server.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(AIClient, MemoryContextIsBoundedToSevenSafeEntries) {
    Json context = Json::array();
    for (int i = 0; i < 8; ++i) {
        context.push_back({{"report_date", "2025-02-0" + std::to_string(i + 1)}, {"project", "项目"},
                           {"summary", "记录 /home/me/a 内容 " + std::to_string(i)}});
    }
    // A non-object entry is mixed in with eight valid mappings, and only valid entries can
    // survive.
    context.push_back("not a mapping");
    const Json bounded = bound_memory_context(context);
    ASSERT_EQ(bounded.size(), 7u);
    // The first kept entry is the first input entry, so entries are kept from the front. Its path
    // is stripped, which leaves two adjacent spaces.
    EXPECT_EQ(bounded[0]["summary"], "记录  内容 0");
    // Any input that is not an array gives an empty array.
    EXPECT_EQ(bound_memory_context(Json("x")), Json::array());
}

TEST(AIClient, PreviewRendersLocallyWithoutItemsAndRefusesUnsupportedRewrites) {
    FakeChatServer server([](const ChatRequest&) {
        return std::string(R"({"work_summary": "", "key_progress": "", "decisions": "", "problems": "超时问题已解决",
                               "tomorrow_plan": "", "project_summaries": {"项目": "完善方案初稿"},
                               "items": [{"id": 0, "description": "编写方案初稿"}]})");
    });
    const AIClient client = client_for(server);
    ReportItem ignored;
    ignored.status = "added";
    ignored.path = "a.txt";
    ignored.project = "项目";
    ignored.ignored = true;
    ignored.absolute_path = "/x/a.txt";
    // Every item is ignored, so the preview is rendered locally with the empty-outcome line and no
    // request is made.
    const PreviewResult local = generate_report(&client, "2025-03-01", {ignored}, {});
    EXPECT_TRUE(server.requests().empty());
    EXPECT_NE(local.markdown.find("今日没有记录到可汇总的工作成果。"), std::string::npos);

    ReportItem item = ignored;
    item.ignored = false;
    item.path = "方案.docx";
    ReportTexts texts;
    texts.problems = "接口超时问题";
    const PreviewResult preview = generate_report(&client, "2025-03-01", {item}, texts);
    // The user's problems text stays in the markdown even though the answer proposes a different
    // one.
    EXPECT_NE(preview.markdown.find("## 问题与风险\n接口超时问题\n"), std::string::npos);
    // The answer's project summary, by contrast, is taken as given.
    EXPECT_EQ(preview.project_summaries.at("项目"), "完善方案初稿");

    // The handler now fails every request. A real client then throws AIUnavailableError, while a
    // null client still renders locally with the project heading.
    server.set_handler([](const ChatRequest&) { return std::nullopt; });
    EXPECT_THROW(generate_report(&client, "2025-03-01", {item}, texts), AIUnavailableError);
    EXPECT_NE(generate_report(nullptr, "2025-03-01", {item}, texts).markdown.find("### 项目"), std::string::npos);
}

TEST(AIClient, LargePreviewsSendProjectEvidence) {
    FakeChatServer server([](const ChatRequest&) { return std::string(R"({"items": []})"); });
    const AIClient client = client_for(server);
    std::vector<ReportItem> items;
    // 81 items split into 40 for the first project and 41 for the second, and that split is what
    // the project_evidence sizes below check.
    for (int i = 0; i < 81; ++i) {
        ReportItem item;
        item.status = "added";
        item.path = "f" + std::to_string(i) + ".txt";
        item.project = i < 40 ? "甲" : "乙";
        item.absolute_path = "/x/" + item.path;
        items.push_back(item);
    }
    ASSERT_TRUE(client.generate_preview("2025-03-01", items, {}));
    const ChatRequest r = server.requests().at(0);
    const Json input = r.user_input();
    // At this size, the user input groups changes per project instead of listing items, and the
    // system prompt includes kPreviewBig.
    EXPECT_FALSE(input.contains("items"));
    ASSERT_EQ(input["project_evidence"].size(), 2u);
    EXPECT_EQ(input["project_evidence"][1]["changes"].size(), 41u);
    EXPECT_NE(r.system_prompt().find(prompts::kPreviewBig), std::string::npos);
}

}  // namespace
}  // namespace tallwick
