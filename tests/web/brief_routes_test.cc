// The brief routes over the real server: create from saved reports, edit under the revision
// rule, rebuild, preview, export through a folder grant or as a download, open and reveal.

#include "brief/brief_optimization.h"
#include "pipeline/run_pipeline.h"
#include "support/chat_client.h"
#include "web/web_fixture.h"

#include <gtest/gtest.h>

namespace tallwick::web {
namespace {

// Drives the brief routes over the shared web fixture's loopback server, starting from daily
// reports saved through the orchestrator's report writer. The fixture adds a writer helper, a JSON
// PATCH sender that carries the session cookie, and a helper that saves two reports and creates a
// week brief from them. Every draft carries a revision that PATCH, rebuild and the AI rewrite must
// quote, and a stale revision is answered with a conflict code. An export goes either to a
// single-use folder grant, when the folder dialog is on, or to a managed folder that is then
// fetched as a download. Open and reveal act only on an export that exists under its own draft.
class BriefRoutesTest : public WebAppTest {
protected:
    void save_report(const std::string& date, const std::string& body) {
        // Each body is placed under the fixed report title and outcome heading, so its bullet
        // lines become key outcomes of a brief built from that day.
        services->agent.orchestrator->writer()->write(date, "# 日报\n## 今日成果\n" + body);
    }
    httplib::Result patch(const std::string& path, const Json& body) {
        return client().Patch(path.c_str(), with_cookie(), dump(body), "application/json");
    }
    Json create_week() {
        // The first report has a summary line, a project subheading and a risk section; the second
        // adds a second project. Both dates fall in the Monday-to-Sunday week 2025-03-03 to
        // 2025-03-09, which the created week covers.
        save_report("2025-03-04", "本周推进评审。\n### Alpha\n- 完成接口评审\n## 问题与风险\n- 依赖延期\n");
        save_report("2025-03-06", "### Beta\n- 整理需求\n");
        const auto created = post("/api/briefs", R"({"kind": "week", "template": "full", "date": "2025-03-05"})");
        // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
        // returns void.
        EXPECT_EQ(created->status, 201) << created->body;
        // Only the draft object is returned; callers build the route path from its draft_id.
        return json(created)["draft"];
    }
};

TEST_F(BriefRoutesTest, CreateReadEditAndRebuildFollowTheRevisions) {
    // A scope without a date, a body with an unknown field, and an unknown template are three
    // separate refusals, told apart here by message, by code and by message.
    EXPECT_EQ(json(post("/api/briefs", R"({"kind": "day", "template": "full"})"))["message"], "汇报范围字段无效");
    EXPECT_EQ(json(post("/api/briefs", R"({"kind": "day", "template": "full", "date": "x", "extra": 1})"))["code"],
              "brief_invalid");
    EXPECT_EQ(json(post("/api/briefs", R"({"kind": "day", "template": "long", "date": "2025-03-04"})"))["message"],
              "汇报范围或模板无效");
    // An old month is found however many newer reports exist.
    save_report("2021-02-03", "- 旧成果\n");
    // Twenty-eight February 2025 reports sit between the 2021 report and now, and the month brief
    // for 2021-02 must still find its one outcome.
    for (int day = 1; day <= 28; ++day) save_report(Date{2025, 2, day}.to_string(), "- 近期成果\n");
    const auto old = post("/api/briefs", R"({"kind": "month", "template": "compact", "month": "2021-02"})");
    ASSERT_EQ(old->status, 201) << old->body;
    EXPECT_EQ(json(old)["draft"]["key_outcomes"][0]["text"], "旧成果");
    // A month with no report at all is refused with a code rather than answered with an empty
    // draft.
    EXPECT_EQ(json(post("/api/briefs", R"({"kind": "month", "template": "full", "month": "2020-01"})"))["code"],
              "brief_reports_empty");

    const Json draft = create_week();
    const std::string id = draft["draft_id"];
    const std::string path = "/api/briefs/" + id;
    // 2025-03-05 is a Wednesday, so the week brief starts on Monday 2025-03-03 and counts both
    // saved reports.
    EXPECT_EQ(draft["date_from"], "2025-03-03");
    EXPECT_EQ(draft["coverage"]["report_count"], 2);
    EXPECT_EQ(draft["risks"][0]["text"], "依赖延期");
    // Reading the draft back returns exactly what creation returned.
    EXPECT_EQ(json(get(path))["draft"], draft);
    // A non-hex id and a well-formed id with no draft behind it are both 404.
    EXPECT_EQ(get("/api/briefs/nothex")->status, 404);
    EXPECT_EQ(get("/api/briefs/" + std::string(32, 'a'))->status, 404);
    // The week draft, created after the month draft, comes first in the list.
    EXPECT_EQ(json(get("/api/briefs"))["drafts"][0]["draft_id"], id);

    // Revision 0 is the created draft's; a successful edit sets a new title, clears the risks and
    // moves the revision to 1.
    const auto edited = patch(path, {{"revision", 0}, {"title", "我的周报"}, {"risks", Json::array()}});
    ASSERT_EQ(edited->status, 200) << edited->body;
    EXPECT_EQ(json(edited)["draft"]["revision"], 1);
    // Quoting the old revision again is a conflict, and the first edit's title stays in place.
    EXPECT_EQ(json(patch(path, {{"revision", 0}, {"title", "旧稿"}}))["code"], "brief_conflict");
    // The draft's kind is not an editable field, even with the current revision.
    EXPECT_EQ(json(patch(path, {{"revision", 1}, {"kind", "day"}}))["message"], "汇报修改内容无效");
    // An uppercase id does not name a draft.
    EXPECT_EQ(patch("/api/briefs/ABC", {{"revision", 1}})->status, 404);
    EXPECT_EQ(json(get(path))["draft"]["title"], "我的周报");

    // A rebuild without confirm: true is refused; a revision sent as the string "1" counts as a
    // conflict, not as revision 1.
    EXPECT_EQ(json(post(path + "/rebuild", R"({"revision": 1})"))["code"], "brief_confirmation_required");
    EXPECT_EQ(json(post(path + "/rebuild", R"({"confirm": true, "revision": "1"})"))["code"], "brief_conflict");
    // The rebuild discards the edits: the default title and the risk taken from the report return,
    // and the revision becomes 2.
    const Json rebuilt = json(post(path + "/rebuild", R"({"confirm": true, "revision": 1})"))["draft"];
    EXPECT_EQ(rebuilt["revision"], 2);
    EXPECT_EQ(rebuilt["title"], "Tallwick 周工作汇报");
    EXPECT_EQ(rebuilt["risks"][0]["text"], "依赖延期");

    // Reports deleted since: the rebuild succeeds with empty content.
    std::filesystem::remove(services->agent.orchestrator->writer()->path_for_open("2025-03-04"));
    std::filesystem::remove(services->agent.orchestrator->writer()->path_for_open("2025-03-06"));
    // With both reports gone the rebuild still succeeds, at revision 3, and leaves no key outcome.
    const Json emptied = json(post(path + "/rebuild", R"({"confirm": true, "revision": 2})"))["draft"];
    EXPECT_EQ(emptied["key_outcomes"], Json::array());
    // The preview of the emptied draft warns that a key outcome is missing, and its subtitle spans
    // the Monday-to-Sunday week.
    const Json preview = json(get(path + "/preview"));
    EXPECT_EQ(preview["warnings"], Json::array({"至少补充一项关键成果"}));
    EXPECT_EQ(preview["document"]["subtitle"], "2025年3月3日 \u2014 2025年3月9日");
    // The preview route also answers 404 for an id that names no draft.
    EXPECT_EQ(get("/api/briefs/zz/preview")->status, 404);
}

TEST_F(BriefRoutesTest, InTheBrowserAnExportIsADownloadFromTheManagedFolder) {
    const std::string path = "/api/briefs/" + create_week()["draft_id"].get<std::string>();
    // Without the folder dialog a destination id is refused, and so is a format other than pdf or
    // docx.
    EXPECT_EQ(json(post(path + "/export", R"({"format": "pdf", "destination_id": "x"})"))["code"], "brief_export_invalid");
    EXPECT_EQ(json(post(path + "/export", R"({"format": "txt"})"))["message"], "导出格式无效");
    const auto exported = post(path + "/export", R"({"format": "docx"})");
    ASSERT_EQ(exported->status, 201) << exported->body;
    const Json answer = json(exported)["export"];
    // The file name is built from the default title, and the file is kept under the managed
    // briefs/exports folder.
    EXPECT_EQ(answer["filename"], "Tallwick_周工作汇报.docx");
    EXPECT_TRUE(answer["display_path"].get<std::string>().find("briefs/exports") != std::string::npos);
    // The download URL is fetched with the session cookie; a docx is a zip container, so its bytes
    // begin with PK.
    const auto download = get(answer["download_url"]);
    ASSERT_EQ(download->status, 200);
    EXPECT_EQ(download->body.substr(0, 2), "PK");
    // The name travels percent-encoded; the client library decodes header values.
    EXPECT_NE(download->get_header_value("Content-Disposition").find("filename*=UTF-8''Tallwick_周工作汇报.docx"),
              std::string::npos);
    // The same export id under another draft id is 404, so an export can only be reached through
    // its own draft.
    EXPECT_EQ(get("/api/briefs/" + std::string(32, 'b') + "/exports/" + answer["export_id"].get<std::string>())->status, 404);
}

TEST_F(BriefRoutesTest, InTheWindowAnExportNeedsAFreshFolderGrant) {
    // With the folder dialog on, every export needs a folder grant.
    services->export_folder_dialog = true;
    const Json draft = create_week();
    const std::string path = "/api/briefs/" + draft["draft_id"].get<std::string>();
    std::filesystem::create_directory(dir / "out");
    // Registering the folder yields a grant whose destination id the export body must quote.
    const ExportGrant grant = services->brief_export_destinations->register_folder(dir / "out");
    const std::string body = dump(Json{{"format", "pdf"}, {"destination_id", grant.destination_id}});
    EXPECT_EQ(json(post(path + "/export", R"({"format": "pdf"})"))["code"], "brief_export_invalid");
    const auto exported = post(path + "/export", body);
    ASSERT_EQ(exported->status, 201) << exported->body;
    const Json answer = json(exported)["export"];
    // The answer names the written file inside the canonical granted folder and has no download
    // URL, since nothing is served back.
    EXPECT_EQ(answer["display_path"], (std::filesystem::canonical(dir / "out") / "Tallwick_周工作汇报.pdf").string());
    EXPECT_FALSE(answer.contains("download_url"));
    // The same grant cannot be used twice.
    EXPECT_EQ(json(post(path + "/export", body))["code"], "brief_export_destination_invalid");

    // A brief without a key outcome uses its grant up and writes nothing.
    patch(path, {{"revision", 0}, {"key_outcomes", Json::array()}});
    // A second grant is needed because the first was used up by the successful export.
    const ExportGrant second = services->brief_export_destinations->register_folder(dir / "out");
    // The draft edited to have no key outcome is refused with a message, and the line after shows
    // that this attempt still spent the grant.
    const Json refused = json(post(path + "/export", dump(Json{{"format", "docx"}, {"destination_id", second.destination_id}})));
    EXPECT_EQ(refused["message"], "请至少补充一项关键成果后再导出");
    EXPECT_EQ(json(post(path + "/export", dump(Json{{"format", "docx"}, {"destination_id", second.destination_id}})))["code"],
              "brief_export_destination_invalid");

    // The same export id body is sent to both open and reveal.
    const std::string export_id = dump(Json{{"export_id", answer["export_id"]}});
    ASSERT_EQ(post(path + "/open", export_id)->status, 200);
    ASSERT_EQ(post(path + "/reveal", export_id)->status, 200);
    // Open passes the exported file to the fake opener and reveal passes its folder, so two paths
    // are recorded in that order.
    ASSERT_EQ(opener->opened.size(), 2u);
    EXPECT_EQ(opener->opened[0].filename(), "Tallwick_周工作汇报.pdf");
    EXPECT_EQ(opener->opened[1], std::filesystem::canonical(dir / "out"));
    // A draft id that does not own the export answers brief_export_not_found.
    EXPECT_EQ(json(post("/api/briefs/" + std::string(32, 'c') + "/open", export_id))["code"], "brief_export_not_found");
    // A numeric export_id is 404.
    EXPECT_EQ(post(path + "/open", R"({"export_id": 5})")->status, 404);
    opener->fail = true;
    // A failing opener is reported with its own code.
    EXPECT_EQ(json(post(path + "/open", export_id))["code"], "brief_export_open_failed");
    std::filesystem::remove(dir / "out" / "Tallwick_周工作汇报.pdf");
    // Once the file is deleted, reveal answers not found rather than showing the folder.
    EXPECT_EQ(json(post(path + "/reveal", export_id))["code"], "brief_export_not_found");
}

// A rewrite that lists the key outcomes the other way round and keeps everything else.
std::optional<std::string> reversed_outcomes(const tallwick::testing::ChatRequest& request) {
    // The second chat message carries the brief as JSON text, which the fake parses to build its
    // reply.
    const Json sent = parse_json(request.body["messages"][1]["content"].get<std::string>());
    // Maps each sent item to the reply's form: its text, with its own item_id as the only source
    // id.
    const auto rows = [](const Json& items) {
        Json out = Json::array();
        for (const Json& item : items) out.push_back({{"text", item["text"]}, {"source_item_ids", {item["item_id"]}}});
        return out;
    };
    Json optimized = {{"summary", sent["summary"]}};
    Json outcomes = rows(sent["key_outcomes"]);
    // Only the key outcomes are reversed; every other section keeps its order, so key_outcomes is
    // the one changed field.
    std::reverse(outcomes.begin(), outcomes.end());
    optimized["key_outcomes"] = outcomes;
    Json groups = Json::array();
    for (const Json& group : sent["project_outcomes"]) groups.push_back({{"project", group["project"]}, {"items", rows(group["items"])}});
    optimized["project_outcomes"] = groups;
    for (const char* key : {"progress", "decisions", "risks", "next_steps"}) optimized[key] = rows(sent[key]);
    // The feedback lists one clarity note and leaves focus and completeness empty.
    const Json feedback = {{"focus", Json::array()}, {"completeness", Json::array()}, {"clarity", Json::array({"先写结果"})}};
    return dump(Json{{"feedback", feedback}, {"optimized", optimized}});
}

TEST_F(BriefRoutesTest, ARewriteIsProposedThenAppliedOnce) {
    const Json draft = create_week();
    const std::string path = "/api/briefs/" + draft["draft_id"].get<std::string>();
    Json outcomes = draft["key_outcomes"];
    // A key outcome holding a local path shows that the path is masked before it is sent and
    // restored in the proposal.
    outcomes[0]["text"] = "整理需求文档 /home/me/需求.md";
    // The edit moves the draft to revision 1.
    ASSERT_EQ(patch(path, {{"revision", 0}, {"key_outcomes", outcomes}})->status, 200);

    // A boolean revision, a negative revision and an unknown field are all malformed requests.
    for (const char* body : {R"({"revision": true})", R"({"revision": -1})", R"({"revision": 1, "x": 1})"}) {
        EXPECT_EQ(json(post(path + "/ai-optimize", body))["message"], "AI 优化请求无效") << body;
    }
    // Before an AI client is set, the route asks for the AI settings to be configured.
    EXPECT_EQ(json(post(path + "/ai-optimize", R"({"revision": 1})"))["message"], "请先在设置中完成 AI 服务配置");

    tallwick::testing::FakeChatServer chat(reversed_outcomes);
    services->agent.brief_optimization_service->set_ai_client(tallwick::testing::chat_client_for(chat));
    // The stale revision 0 is refused with brief_ai_conflict, a code separate from the plain edit
    // conflict.
    EXPECT_EQ(json(post(path + "/ai-optimize", R"({"revision": 0})"))["code"], "brief_ai_conflict");
    EXPECT_EQ(json(post("/api/briefs/" + std::string(32, 'd') + "/ai-optimize", R"({"revision": 0})"))["code"],
              "brief_not_found");
    // The reply reverses the outcomes, so the edited outcome, first in the draft, is last in the
    // proposal with its path restored.
    const auto proposed = post(path + "/ai-optimize", R"({"revision": 1})");
    ASSERT_EQ(proposed->status, 200) << proposed->body;
    const Json proposal = json(proposed)["proposal"];
    EXPECT_EQ(proposal["changed_fields"], Json::array({"key_outcomes"}));
    EXPECT_EQ(proposal["optimized"]["key_outcomes"].back()["text"], "整理需求文档 /home/me/需求.md");
    const std::string sent = chat.requests().back().raw_body;
    // The raw request holds a numbered placeholder instead of the home path.
    EXPECT_EQ(sent.find("/home/me"), std::string::npos);
    EXPECT_NE(sent.find("_LOCAL_PATH_0001__"), std::string::npos);

    const std::string apply = path + "/ai-optimize/apply";
    // A numeric proposal_id is a malformed apply request.
    EXPECT_EQ(json(post(apply, R"({"proposal_id": 5, "revision": 1})"))["message"], "AI 优化应用请求无效");
    // Applying against the old revision is a conflict.
    EXPECT_EQ(json(post(apply, dump(Json{{"proposal_id", proposal["proposal_id"]}, {"revision", 0}})))["code"],
              "brief_ai_conflict");
    // Applying with the current revision moves the draft to revision 2 and returns the key
    // outcomes as they were before, as an undo snapshot.
    const auto applied = post(apply, dump(Json{{"proposal_id", proposal["proposal_id"]}, {"revision", 1}}));
    ASSERT_EQ(applied->status, 200) << applied->body;
    EXPECT_EQ(json(applied)["draft"]["revision"], 2);
    EXPECT_EQ(json(applied)["undo_snapshot"]["key_outcomes"], outcomes);
    // A proposal can be applied once; the second apply is refused as expired.
    EXPECT_EQ(json(post(apply, dump(Json{{"proposal_id", proposal["proposal_id"]}, {"revision", 2}})))["message"],
              "优化提案已过期或草稿已更新，请重新运行 AI 优化");

    // The same words again: nothing to propose.
    chat.set_handler([](const tallwick::testing::ChatRequest& request) {
        // The draft's outcomes are already reversed; reversing the fake's reversed reply again
        // gives the same order as the draft, so nothing changes.
        Json reply = parse_json(*reversed_outcomes(request));
        std::reverse(reply["optimized"]["key_outcomes"].begin(), reply["optimized"]["key_outcomes"].end());
        return std::optional<std::string>(dump(reply));
    });
    EXPECT_EQ(json(post(path + "/ai-optimize", R"({"revision": 2})"))["code"], "brief_ai_unchanged");
    // A reply whose feedback is a number and which has no optimized part is refused as invalid.
    chat.set_handler([](const tallwick::testing::ChatRequest&) { return std::optional<std::string>("{\"feedback\": 1}"); });
    EXPECT_EQ(json(post(path + "/ai-optimize", R"({"revision": 2})"))["code"], "brief_ai_invalid");
}

}  // namespace
}  // namespace tallwick::web
