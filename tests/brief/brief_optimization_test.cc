// The chat service's rewrite of a brief against a fake OpenAI-compatible peer on loopback: what is
// sent (paths as tokens), which replies are refused or fall back to the sources, and applying.

#include "base/errors.h"
#include "base/regex.h"
#include "brief/brief_optimization.h"
#include "brief/brief_store.h"
#include "report/ai_client.h"
#include "report/ai_prompts.h"
#include "support/chat_client.h"
#include "support/errors.h"
#include "support/fake_chat_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using testing::ChatRequest;
using testing::error_of;
using testing::FakeChatServer;
using testing::TempDir;

// Builds one draft entry as the store holds it, an item_id with its text, the shape the proposal's
// own fields are compared against.
Json item(const std::string& id, const std::string& text) { return {{"item_id", id}, {"text", text}}; }
// Builds one rewritten entry as the model is expected to return it: text plus the list of source
// item ids it claims to rest on.
Json row(const std::string& text, const Json& ids) { return {{"text", text}, {"source_item_ids", ids}}; }

// The draft every test starts from has exactly two local paths, a Windows one in summary and a
// POSIX one in k2, so two tokens are expected in the request. Every item id is unique across
// sections, p1 repeats k1's text, d1 sits only in daily_details, and decisions is empty; the
// refusal cases depend on these ids.
Json sample_draft() {
    return {{"kind", "week"},
            {"template", "full"},
            {"date_from", "2025-03-03"},
            {"date_to", "2025-03-09"},
            {"title", "周报"},
            {"summary", "本周推进支付平台项目接口评审，文档见 C:\\Users\\me\\方案 v2.docx。"},
            {"key_outcomes", Json::array({item("k1", "完成接口评审"), item("k2", "整理需求文档 /home/me/需求.md")})},
            {"project_outcomes", Json::array({{{"project", "支付平台"}, {"items", Json::array({item("p1", "完成接口评审")})}}})},
            {"progress", Json::array({item("g1", "联调进度 60%")})},
            {"decisions", Json::array()},
            {"risks", Json::array({item("r1", "第三方依赖待解决")})},
            {"next_steps", Json::array({item("n1", "联调支付回调")})},
            {"daily_details", Json::array({{{"date", "2025-03-04"}, {"items", Json::array({item("d1", "接口评审")})}}})},
            {"coverage", {{"report_count", 2}, {"missing_dates", Json::array()}}}};
}

// The tokens of the request, in order of appearance.
std::vector<std::string> tokens_of(const ChatRequest& request) {
    // Matches the token shape the service puts in place of a path: a fixed prefix, 32 lowercase
    // hex digits, then a four-digit counter. Four digits is what bounds the path count in the
    // crowded-draft case. Static, so it is compiled once for all calls.
    static const Regex token(R"(__TALLWICK_[a-f0-9]{32}_LOCAL_PATH_\d{4}__)");
    std::vector<std::string> out;
    // The second message is the user message that carries the draft; the system prompt is checked
    // separately through system_prompt().
    const std::string sent = request.body["messages"][1]["content"];
    // find_all yields matches left to right, so tokens[0] is the summary's path and tokens[1] is
    // k2's path.
    for (const RegexMatch& m : token.find_all(sent)) out.push_back(m.str());
    return out;
}

// The focus entry has a doubled space on purpose; the first test expects it back with a single
// space, so the service normalises white space inside feedback.
Json feedback() { return {{"focus", Json::array({"突出  结果"})}, {"completeness", Json::array()}, {"clarity", Json::array()}}; }

// A rewrite of the sample draft: summary and key outcomes reworded, progress given a percentage
// its source lacks, a risk said to be resolved.
Json good_reply(const ChatRequest& request) {
    // tokens.at throws if fewer than two tokens were sent. Putting the tokens back into the reply
    // is what lets the proposal restore the real paths. The 95% progress and the resolved risk are
    // claims the sources lack, so they are meant to fall back.
    const auto tokens = tokens_of(request);
    return {{"feedback", feedback()},
            {"optimized",
             {{"summary", "支付平台项目接口评审推进中，文档见 " + tokens.at(0) + "。"},
              {"key_outcomes", Json::array({row("完成接口评审，整理需求文档 " + tokens.at(1), {"k1", "k2"})})},
              {"project_outcomes",
               Json::array({{{"project", "支付平台"}, {"items", Json::array({row("完成接口评审", {"p1"})})}}})},
              {"progress", Json::array({row("联调进度达到 95%", {"g1"})})},
              {"decisions", Json::array()},
              {"risks", Json::array({row("第三方依赖已解决", {"r1"})})},
              {"next_steps", Json::array({row("联调支付回调接口", {"n1"})})}}}};
}

// Fixture: a store in a temporary directory, a clock the tests advance by hand, and a fake chat
// server whose answers come from the replaceable reply member. The default answer is wrapped in a
// json code fence, which shows fenced replies are accepted.
class BriefOptimizationTest : public ::testing::Test {
protected:
    TempDir dir;
    // Only the drafts directory is given, so the store runs on its default clock; the service's
    // own clock is the member below.
    std::shared_ptr<BriefStore> store = std::make_shared<BriefStore>(dir / "drafts");
    double clock = 100;
    std::function<std::optional<std::string>(const ChatRequest&)> reply = [](const ChatRequest& r) {
        return "```json\n" + dump(good_reply(r)) + "\n```";
    };
    // The server calls through this, so reassigning reply changes later answers without rebuilding
    // the server. Members initialise in declaration order, so reply must stay declared before
    // chat, chat before client, and store and client before service.
    FakeChatServer chat{[this](const ChatRequest& r) { return reply(r); }};
    std::shared_ptr<AIClient> client = testing::chat_client_for(chat);
    // The clock lambda reads the member on every call, so clock += n moves proposal expiry in the
    // tests.
    BriefOptimizationService service{store, client, [this] { return clock; }};

    // The reply to the sample draft, changed by `edit`.
    void reply_with(const std::function<void(Json&, const std::vector<std::string>&)>& edit) {
        // The edit receives the tokens of the same request it answers. The answer is dumped
        // without a code fence, so plain JSON is exercised as well.
        reply = [edit](const ChatRequest& r) {
            Json answer = good_reply(r);
            edit(answer, tokens_of(r));
            return std::optional<std::string>(dump(answer));
        };
    }
};

TEST_F(BriefOptimizationTest, SendsTokensForPathsAndOffersACheckedProposal) {
    const Json draft = store->create(sample_draft());
    // The second argument is the revision the caller believes the draft has; 0 matches a fresh
    // draft.
    const Json proposal = service.optimize(draft["draft_id"], 0);

    const ChatRequest request = chat.requests().at(0);
    // The system prompt is the shared work role followed directly by the brief optimisation
    // prompt, with nothing in between.
    EXPECT_EQ(request.system_prompt(), std::string(prompts::kUniversalWorkRole) + kBriefOptimizationPrompt);
    const std::string sent = request.body["messages"][1]["content"];
    EXPECT_EQ(sent.find("C:\\"), std::string::npos);
    EXPECT_EQ(sent.find("/home/me"), std::string::npos);
    // The draft's own id is kept out of what the model sees, along with both raw paths.
    EXPECT_EQ(sent.find("draft_id"), std::string::npos);
    EXPECT_EQ(tokens_of(request).size(), 2u);
    // Pins the serialisation style: keys in the draft's order, with ", " and ": " separators on
    // one line.
    EXPECT_NE(sent.find("\"kind\": \"week\", \"template\": \"full\""), std::string::npos);
    EXPECT_NE(sent.find("\"daily_details\""), std::string::npos);

    // The token in the reply has been mapped back to the original Windows path.
    EXPECT_EQ(proposal["optimized"]["summary"], "支付平台项目接口评审推进中，文档见 C:\\Users\\me\\方案 v2.docx。");
    EXPECT_EQ(proposal["optimized"]["key_outcomes"], Json::array({item("k1", "完成接口评审，整理需求文档 /home/me/需求.md")}));
    // Claims the sources do not hold fall back to the sources' own texts.
    EXPECT_EQ(proposal["optimized"]["progress"], Json::array({item("g1", "联调进度 60%")}));
    EXPECT_EQ(proposal["optimized"]["risks"], Json::array({item("r1", "第三方依赖待解决")}));
    // progress claims 95% against a 60% source and risks says resolved against a pending source,
    // so both take the source texts and are listed here.
    EXPECT_EQ(proposal["fallback_fields"], Json::array({"progress", "risks"}));
    // Lists only fields whose final text differs from the draft, in draft order. project_outcomes
    // repeats its source, progress and risks fell back, and decisions stayed empty, so none of
    // them appear.
    EXPECT_EQ(proposal["changed_fields"], Json::array({"summary", "key_outcomes", "next_steps"}));
    EXPECT_EQ(proposal["feedback"]["focus"], Json::array({"突出 结果"}));
    EXPECT_EQ(proposal["dropped_items"], Json::array());
    EXPECT_EQ(proposal["unsent"]["item_count"], 0);
    EXPECT_EQ(proposal["base_revision"], 0);
    // 900 seconds is the service's default proposal lifetime, since the fixture passes no lifetime
    // of its own.
    EXPECT_EQ(proposal["expires_in_seconds"], 900);
    // optimize only builds the proposal; the revision stays 0 until apply.
    EXPECT_EQ(store->read(draft["draft_id"])["revision"], 0);  // nothing is written until applied

    const Json applied = service.apply(draft["draft_id"], proposal["proposal_id"], 0);
    EXPECT_EQ(applied["draft"]["revision"], 1);
    EXPECT_EQ(applied["draft"]["next_steps"][0]["text"], "联调支付回调接口");
    // daily_details is never sent for rewriting and comes through apply untouched.
    EXPECT_EQ(applied["draft"]["daily_details"], draft["daily_details"]);
    EXPECT_EQ(applied["undo_snapshot"]["key_outcomes"], draft["key_outcomes"]);
    // The undo snapshot holds the seven rewritable fields: summary plus the six item lists.
    EXPECT_EQ(applied["undo_snapshot"].size(), 7u);
    // Even at the new revision 1 the same proposal is refused as invalidated, so applying a
    // proposal uses it up.
    EXPECT_EQ(error_of([&] { service.apply(draft["draft_id"], proposal["proposal_id"], 1); }), "AI 优化提案已失效");
}

TEST_F(BriefOptimizationTest, RefusesRepliesThatCannotBeOfferedSafely) {
    const Json draft = store->create(sample_draft());
    using Edit = std::function<void(Json&, const std::vector<std::string>&)>;
    struct Case {
        const char* what;
        Edit edit;
        std::string error;
    };
    // Each case edits the good reply in one way and names the exact refusal message. Errors that
    // concern one field carry that field's name first.
    const std::vector<Case> cases = {
        {"extra key", [](Json& a, auto&) { a["note"] = 1; }, "AI 优化结果字段无效"},
        {"feedback key", [](Json& a, auto&) { a["feedback"].erase("clarity"); }, "AI 反馈字段无效"},
        {"two sections", [](Json& a, auto&) { a["optimized"]["key_outcomes"][0]["source_item_ids"] = {"k1", "k2", "n1"}; },
         "key_outcomes 不能引用其他栏目的来源条目"},
        {"a day's item", [](Json& a, auto&) { a["optimized"]["next_steps"][0]["source_item_ids"] = {"d1"}; },
         "next_steps 不能引用其他栏目的来源条目"},
        {"unknown id", [](Json& a, auto&) { a["optimized"]["next_steps"][0]["source_item_ids"] = {"zz"}; },
         "next_steps 来源条目无效"},
        {"21 ids", [](Json& a, auto&) { a["optimized"]["next_steps"][0]["source_item_ids"] = Json(std::vector<std::string>(21, "n1")); },
         "next_steps 来源条目无效"},
        {"twice in a row", [](Json& a, auto&) { a["optimized"]["next_steps"][0]["source_item_ids"] = {"n1", "n1"}; },
         "next_steps 包含重复来源条目"},
        {"two rows", [](Json& a, auto&) { a["optimized"]["next_steps"].push_back(row("再联调", {"n1"})); },
         "next_steps 包含重复来源条目"},
        {"dropped token", [](Json& a, auto&) { a["optimized"]["key_outcomes"][0]["text"] = "完成接口评审，整理需求文档"; },
         "key_outcomes 包含未经引用来源支持的本地路径标记"},
        {"invented token",
         [](Json& a, const std::vector<std::string>& t) {
             // Strips the four-digit counter and the trailing two underscores (six characters) and
             // appends a different counter. The result is a well-formed token, but next_steps
             // cites n1, which has no path, so the token is unsupported.
             a["optimized"]["next_steps"][0]["text"] = "联调 " + t[0].substr(0, t[0].size() - 6) + "0099__";
         },
         "next_steps 包含未经引用来源支持的本地路径标记"},
        {"summary token", [](Json& a, auto&) { a["optimized"]["summary"] = "支付平台项目接口评审推进中。"; },
         "summary 包含未经引用来源支持的本地路径标记"},
        {"unknown project", [](Json& a, auto&) { a["optimized"]["project_outcomes"][0]["project"] = "数据看板"; },
         "AI 优化稿包含未知项目"},
        {"no key outcome", [](Json& a, auto&) { a["optimized"]["key_outcomes"] = Json::array(); }, "AI 优化稿必须保留关键成果"},
        {"blank text", [](Json& a, auto&) { a["optimized"]["next_steps"][0]["text"] = "  "; }, "next_steps 内容无效"},
    };
    for (const Case& c : cases) {
        reply_with(c.edit);
        // Each case is run twice, once for the message and once for the exception type; each call
        // sends a new request, and reply_with has already swapped the answer in.
        EXPECT_EQ(error_of([&] { service.optimize(draft["draft_id"], 0); }), c.error) << c.what;
        EXPECT_THROW(service.optimize(draft["draft_id"], 0), BriefOptimizationInvalid) << c.what;
    }
    reply = [](const ChatRequest&) { return std::optional<std::string>("not json"); };
    EXPECT_EQ(error_of([&] { service.optimize(draft["draft_id"], 0); }), "AI 优化结果不是有效 JSON");

    // The same texts with other white space and other ids change nothing.
    reply = [](const ChatRequest& r) {
        const Json sent = parse_json(r.body["messages"][1]["content"].get<std::string>());
        Json optimized = {{"summary", "  " + sent["summary"].get<std::string>() + " "},
                          {"key_outcomes", Json::array({row("完成接口评审", {"k1"}), row(sent["key_outcomes"][1]["text"], {"k2"})})},
                          {"project_outcomes", Json::array({{{"project", "支付平台"}, {"items", Json::array({row(" 完成接口评审\n", {"p1"})})}}})},
                          {"progress", Json::array({row("联调进度 60%", {"g1"})})},
                          {"decisions", Json::array()},
                          {"risks", Json::array({row("第三方依赖待解决", {"r1"})})},
                          {"next_steps", Json::array({row("联调支付回调", {"n1"})})}};
        return std::optional<std::string>(dump(Json{{"feedback", feedback()}, {"optimized", optimized}}));
    };
    EXPECT_THROW(service.optimize(draft["draft_id"], 0), BriefOptimizationUnchanged);

    // A null answer makes the fake server fail the request. As the comment says, the service tries
    // twice and then reports Failed.
    reply = [](const ChatRequest&) { return std::nullopt; };  // HTTP 500 on both attempts
    EXPECT_THROW(service.optimize(draft["draft_id"], 0), BriefOptimizationFailed);
    // The draft is at revision 0, so claiming revision 3 is refused as a conflict.
    EXPECT_THROW(service.optimize(draft["draft_id"], 3), BriefOptimizationConflict);
    BriefOptimizationService without_client(store, nullptr);
    // Without an AI client, optimize reports Unavailable rather than failing on a null pointer.
    EXPECT_THROW(without_client.optimize(draft["draft_id"], 0), BriefOptimizationUnavailable);
    // The fourth constructor argument is the proposal lifetime, and 0 is refused at construction;
    // the empty clock is not what fails here.
    EXPECT_EQ(error_of([&] { BriefOptimizationService(store, client, {}, 0); }), "提案有效期无效");
}

TEST_F(BriefOptimizationTest, AppliesOnlyAFreshProposalOfTheSameDraftAndRevision) {
    const Json draft = store->create(sample_draft());
    const Json other = store->create(sample_draft());
    const Json first = service.optimize(draft["draft_id"], 0);
    // A proposal carries the id of the draft it was made for and is refused for any other draft.
    EXPECT_EQ(error_of([&] { service.apply(other["draft_id"], first["proposal_id"], 0); }), "AI 优化提案不属于当前草稿");
    store->update(draft["draft_id"], 0, {{"title", "改过"}});
    // The title edit moved the draft to revision 1, so a proposal based on revision 0 is stale
    // even though the caller passes 0.
    EXPECT_EQ(error_of([&] { service.apply(draft["draft_id"], first["proposal_id"], 0); }), "草稿已更新，请重新运行 AI 优化");
    // The refused apply leaves the user's own edit in place.
    EXPECT_EQ(store->read(draft["draft_id"])["title"], "改过");

    const Json second = service.optimize(draft["draft_id"], 1);
    const Json third = service.optimize(draft["draft_id"], 1);
    // Both proposals were made at clock 100 with a 900-second lifetime. At clock 1000 the expiry
    // instant itself still counts as valid.
    clock += 900;  // exactly at the expiry instant it still applies
    EXPECT_EQ(service.apply(draft["draft_id"], second["proposal_id"], 1)["draft"]["revision"], 2);
    // Applying second moved the draft to revision 2, which makes third, made at revision 1, stale.
    EXPECT_EQ(error_of([&] { service.apply(draft["draft_id"], third["proposal_id"], 1); }), "草稿已更新，请重新运行 AI 优化");

    const Json late = service.optimize(other["draft_id"], 0);
    // late was made at clock 1000, and 900.001 seconds later is just past its lifetime.
    clock += 900.001;
    EXPECT_EQ(error_of([&] { service.apply(other["draft_id"], late["proposal_id"], 0); }), "AI 优化提案已过期");
    // An expired apply writes nothing.
    EXPECT_EQ(store->read(other["draft_id"])["revision"], 0);

    // The table of proposals is bounded: the oldest gives way.
    const Json oldest = service.optimize(other["draft_id"], 0);
    // After 64 newer proposals the oldest has been evicted, so the table holds no more than 64
    // proposals; eviction reports the same message as a used proposal.
    for (int i = 0; i < 64; ++i) service.optimize(other["draft_id"], 0);
    EXPECT_EQ(error_of([&] { service.apply(other["draft_id"], oldest["proposal_id"], 0); }), "AI 优化提案已失效");
}

TEST_F(BriefOptimizationTest, BoundsWhatIsSentAndNamesWhatTheRewriteDrops) {
    Json draft = sample_draft();
    // Adds k3 to k120, each forty x's plus its number, so 120 key outcomes in all, which is more
    // than the request bound lets through.
    for (int i = 3; i <= 120; ++i) draft["key_outcomes"].push_back(item("k" + std::to_string(i), std::string(40, 'x') + std::to_string(i)));
    const Json stored = store->create(draft);
    reply_with([](Json& a, auto&) {
        // The rewrite cites only k1, so every other key outcome that was sent counts as dropped.
        // The other lists are emptied, but they were never sent.
        a["optimized"]["key_outcomes"] = Json::array({row("完成接口评审", {"k1"})});  // k2 and the rest sent are dropped
        for (const char* unsent : {"project_outcomes", "progress", "risks", "next_steps"}) a["optimized"][unsent] = Json::array();
    });
    const Json proposal = service.optimize(stored["draft_id"], 0);
    const Json sent = parse_json(chat.requests().back().body["messages"][1]["content"].get<std::string>());
    const std::size_t sent_outcomes = sent["key_outcomes"].size();
    EXPECT_LT(sent_outcomes, 120u);
    // The bound was reached inside key_outcomes, so later lists such as next_steps are held back
    // whole rather than sent.
    EXPECT_TRUE(sent["next_steps"].empty());  // beyond the bound: kept, not sent
    // Unsent items are the key outcomes past the bound plus one item each in project_outcomes,
    // progress, risks and next_steps. With 50 outcomes sent, that is 70 + 4 = 74.
    EXPECT_EQ(proposal["unsent"]["item_count"], 120 - sent_outcomes + 4);
    // Field names here are sorted alphabetically, not in draft order.
    EXPECT_EQ(proposal["unsent"]["fields"], Json::array({"key_outcomes", "next_steps", "progress", "project_outcomes", "risks"}));
    const Json& outcomes = proposal["optimized"]["key_outcomes"];
    // Unsent items are kept and appended after the rewritten rows in their original order, so k120
    // ends the list.
    EXPECT_EQ(outcomes.size(), 1 + 120 - sent_outcomes);
    EXPECT_EQ(outcomes.back(), item("k120", std::string(40, 'x') + "120"));
    EXPECT_EQ(proposal["optimized"]["next_steps"], Json::array({item("n1", "联调支付回调")}));
    // Dropped items are the sent outcomes that no row cites, k2 through the last one sent, each
    // reported with its section and with its real path restored.
    EXPECT_EQ(proposal["dropped_items"][0], Json({{"item_id", "k2"}, {"section", "key_outcomes"}, {"text", "整理需求文档 /home/me/需求.md"}}));
    EXPECT_EQ(proposal["dropped_items"].size(), sent_outcomes - 1);

    // More paths than four digits can number: refused before anything is sent.
    Json paths = sample_draft();
    std::string many;
    for (int i = 0; i < 10000; ++i) many += "/p" + std::to_string(i) + "，";
    // Ten thousand paths in summary plus the one in k2 make 10001, one more than the counter's
    // 0000 to 9999 can number.
    paths["summary"] = many;
    const Json crowded = store->create(paths);
    const std::size_t before = chat.requests().size();
    EXPECT_THROW(service.optimize(crowded["draft_id"], 0), BriefOptimizationTooManyPaths);
    // The refusal happens before any request reaches the chat server.
    EXPECT_EQ(chat.requests().size(), before);
}

TEST(BriefSourceFacts, HoldsEachRewriteToItsSources) {
    struct Case {
        std::string candidate, sources, failure;
    };
    const std::vector<Case> cases = {
        {"接口评审完成", "接口评审已完成", ""},
        {"完成 95% 的联调", "联调进行中", "f 包含未经来源支持的事实状态"},
        {"第三方依赖已解决", "第三方依赖待解决", "f 包含未经来源支持的事实状态"},
        {"需求文档已完成", "接口评审已完成；需求文档编写中", "f 改变了事实状态与事项的关联"},
        {"评审定于 3月5日", "评审待定", "f 包含未经来源支持的日期"},
        {"联调进度 95 %", "联调进度 60%", "f 包含未经来源支持的百分比"},
        {"预算 5万元", "预算待批", "f 包含未经来源支持的金额"},
        {"完成 3 个模块", "完成模块", "f 包含未经来源支持的数字"},
        {"进度 95%", "进度 95 ％", "f 包含未经来源支持的百分比"},
        {"进度 60 %", "进度 60%", ""},
        {"推进 Beta 项目", "推进 Alpha 项目", "f 包含未知项目"},
        {"推进 Alpha 项目", "推进 Alpha 项目", ""},
    };
    for (const Case& c : cases) {
        // check_source_facts returns an empty string when the candidate is supported, and
        // otherwise a message prefixed with the field name. Reordering a phrase passes. Changing a
        // status, moving a status to another item, or adding dates, percentages, amounts, counts
        // or unknown projects fails. White space before % is ignored, but a full-width ％ in the
        // source does not support the same number written with an ASCII %.
        EXPECT_EQ(check_source_facts("f", c.candidate, c.sources, {"Alpha"}), c.failure) << c.candidate;
    }
    // Project names come out in order of appearance, both from the form ending in 项目 and from the
    // list after 项目：, split on 与.
    EXPECT_EQ(named_projects("本周推进支付平台项目，项目：Gamma-2 与 Alpha 项目"),
              (std::vector<std::string>{"支付平台", "Gamma-2", "Alpha"}));
}

}  // namespace
}  // namespace tallwick
