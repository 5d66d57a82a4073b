// The web application over a real loopback server, real services on a temporary root, and the
// HTTP client of the server library.

#include "brief/brief_optimization.h"
#include "support/chat_client.h"
#include "web/web_fixture.h"

#include <gtest/gtest.h>

namespace tallwick::web {
namespace {

// Exercises the web application through the fixture's loopback server and cookie-carrying client:
// request guards, body rules, folders, the scan flow, reports, projects, provider settings, runs
// and notifications. The scan flow runs in order: a scan returns a single-use token, generate
// builds a preview from the scanned items, and confirm_write writes the report and makes that scan
// the folder's new baseline. Run records are set up directly in the run store to reach states,
// such as running, stalled or awaiting recovery, that the routes must respect. Plain tests call
// the session store, change-item formatters and validators directly, and one runs the built
// program to check its command line.
TEST_F(WebAppTest, GuardsRefuseWhatComesWithoutTheSessionOrFromElsewhere) {
    httplib::Client anonymous = client();
    // Health is the only route open without the session cookie.
    EXPECT_EQ(anonymous.Get("/health")->status, 200);
    // Known routes, static files and an unknown path all give the same 403 body, so an anonymous
    // caller cannot tell which routes exist.
    for (const char* path : {"/", "/static/app.js", "/api/status", "/no/such/route"}) {
        const auto r = anonymous.Get(path);
        EXPECT_EQ(r->status, 403) << path;
        EXPECT_EQ(json(r), (Json{{"status", "error"}, {"code", "desktop_session_required"}})) << path;
    }
    EXPECT_EQ(anonymous.Get("/", httplib::Headers{{"Cookie", "tallwick_desktop=wrong"}})->status, 403);

    // A DNS-rebinding page reaches the server under a foreign name: refused even with the cookie.
    const auto rebound = get("/api/status", {{"Host", "attacker.example:" + std::to_string(port)}});
    EXPECT_EQ(rebound->status, 403);
    EXPECT_EQ(json(rebound)["code"], "origin_rejected");
    // The Host port must match as well; with the next port even the health route is refused.
    EXPECT_EQ(get("/health", {{"Host", "localhost:" + std::to_string(port + 1)}})->status, 403);

    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    // An Origin equal to the server's own address is allowed with or without a trailing slash; the
    // literal "null" origin and another port are not.
    EXPECT_EQ(get("/api/status", {{"Origin", self}})->status, 200);
    EXPECT_EQ(get("/api/status", {{"Origin", self + "/"}})->status, 200);
    for (const std::string& origin : {std::string("null"), "http://127.0.0.1:" + std::to_string(port + 1)}) {
        const auto r = get("/api/status", {{"Origin", origin}});
        EXPECT_EQ(r->status, 403) << origin;
        EXPECT_EQ(json(r)["message"], "请求来源不受信任");
    }
}

TEST_F(WebAppTest, TheBootstrapRouteSetsTheCookieOnlyForTheRightToken) {
    httplib::Client anonymous = client();
    // A wrong bootstrap token is refused and sets no cookie.
    const auto wrong = anonymous.Get("/_desktop/bootstrap/not-the-token");
    EXPECT_EQ(wrong->status, 403);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
    // The right token redirects to the page and sets the session cookie as HttpOnly and
    // SameSite=Strict.
    const auto right = anonymous.Get(("/_desktop/bootstrap/" + token).c_str());
    EXPECT_EQ(right->status, 302);
    EXPECT_EQ(right->get_header_value("Location"), "/");
    EXPECT_EQ(right->get_header_value("Set-Cookie"), "tallwick_desktop=" + token + "; Path=/; HttpOnly; SameSite=Strict");

    const auto page = get("/");
    EXPECT_EQ(page->status, 200);
    // The page is served with its template placeholder filled in.
    EXPECT_EQ(page->body.find("{{ report_date }}"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(get("/static/app.js")->body, "console.log(1)");
    // A browser accepts Brotli too; answers are gzip, which the server writes in milliseconds.
    const auto compressed = get("/static/app.js", {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(compressed->get_header_value("Content-Encoding"), "gzip");
    // API answers are never cached.
    EXPECT_EQ(get("/api/status")->get_header_value("Cache-Control"), "no-store");
}

TEST_F(WebAppTest, BodiesAreReadAsJsonObjectsWithinTheirBound) {
    struct Case {
        std::string body, type;
        int status;
        const char* code;
    };
    // Any JSON media type, including a vendor +json type with a charset, is accepted; other types
    // get 415, and a body that is not a JSON object gets invalid_json.
    const Case cases[] = {
        {"{}", "application/json", 200, ""},
        {"{}", "application/vnd.tallwick+json; charset=utf-8", 200, ""},
        {"{}", "text/plain", 415, "json_required"},
        {"[1]", "application/json", 400, "invalid_json"},
        {"\"x\"", "application/json", 400, "invalid_json"},
        {"{broken", "application/json", 400, "invalid_json"},
    };
    for (const Case& c : cases) {
        // A route without side effects that reads its body first.
        const auto r = post("/api/automation/notification/test", c.body, c.type);
        if (c.status == 200) {
            // An accepted body reaches the handler, whose own code shows the body was read.
            EXPECT_EQ(json(r)["code"], "notification_not_configured") << c.body;
        } else {
            EXPECT_EQ(r->status, c.status) << c.body << " " << c.type;
            EXPECT_EQ(json(r)["code"], c.code);
        }
    }
    // An eight-megabyte string inside the body exceeds the body bound and is refused with 413.
    EXPECT_EQ(post("/api/automation/notification/test", "{\"x\": \"" + std::string(8 * 1024 * 1024, 'a') + "\"}")->status,
              413);
    const auto boom = get("/boom");
    EXPECT_EQ(boom->status, 500);
    // The server library's default exception handler would put the exception text in an
    // EXCEPTION_WHAT header; neither that header nor the text appears here.
    EXPECT_EQ(boom->body.find("secret"), std::string::npos);
    EXPECT_FALSE(boom->has_header("EXCEPTION_WHAT"));
}

TEST_F(WebAppTest, FoldersAreAddedOnceAndRemovedWithTheirBaselines) {
    std::filesystem::create_directories(dir / "second");
    // The folder name is trimmed before it is stored.
    const Json added = json(post("/api/folders", Json{{"name", " 第二 "}, {"path", (dir / "second").string()}}.dump()));
    EXPECT_EQ(added["folder"]["name"], "第二");
    const std::string id = added["folder"]["id"];
    // The same folder with a trailing slash is the same folder: the existing id comes back, and
    // the list still holds only the fixture's folder and this one.
    const auto again = post("/api/folders", Json{{"name", "other"}, {"path", (dir / "second").string() + "/"}}.dump());
    EXPECT_EQ(again->status, 201);
    EXPECT_EQ(json(again)["folder"]["id"], id);
    EXPECT_EQ(json(get("/api/folders"))["folders"].size(), 2u);

    struct Case {
        Json body;
        const char* code;
        const char* message;
    };
    // A blank name, a name of 101 characters (100 is the limit), a blank path, a path to a file,
    // and a relative path.
    const Case bad[] = {
        {{{"name", "  "}, {"path", "/tmp"}}, "invalid_name", "文件夹名称不能为空且不能超过 100 字"},
        {{{"name", std::string(101, 'n')}, {"path", "/tmp"}}, "invalid_name", "文件夹名称不能为空且不能超过 100 字"},
        {{{"name", "n"}, {"path", " "}}, "invalid_path", "文件夹路径不能为空"},
        {{{"name", "n"}, {"path", (dir / "work" / "notes.txt").string()}}, "invalid_path", "路径不存在或不是文件夹"},
        {{{"name", "n"}, {"path", "relative/dir"}}, "invalid_path", "路径不存在或不是文件夹"},
    };
    for (const Case& c : bad) {
        const auto r = post("/api/folders", c.body.dump());
        EXPECT_EQ(r->status, 400) << c.body;
        EXPECT_EQ(json(r), (Json{{"status", "error"}, {"code", c.code}, {"message", c.message}}));
    }

    // A baseline database for the folder is placed where the service keeps it, so the delete can
    // be seen to remove it.
    dir.write("root/.daily-report/db/" + id + ".db", "baseline");
    const auto removed = client().Delete(("/api/folders/" + id).c_str(), with_cookie(), "{}", "application/json");
    EXPECT_EQ(removed->status, 200);
    EXPECT_FALSE(std::filesystem::exists(services->db_dir / (id + ".db")));
    // A deleted id, an encoded parent path and an unknown id are all 404, and the agent database
    // beside the baselines is left alone.
    for (const std::string& gone : {id, std::string("..%2Fagent"), std::string("ffffffff")}) {
        const auto r = client().Delete(("/api/folders/" + gone).c_str(), with_cookie(), "{}", "application/json");
        EXPECT_EQ(r->status, 404) << gone;
    }
    EXPECT_TRUE(std::filesystem::exists(services->data_dir / "agent.db"));
}

TEST_F(WebAppTest, ACrashedPipelineTaskFailsOnlyARunThatIsStillActive) {
    RunStore& store = *services->agent.store;
    const RunRecord active = store.get_or_create("2025-03-03", "manual").first;
    store.update_run(active.run_id, RunUpdate{RunStatus::kRunning, RunStage::kGenerate});
    const RunRecord finished = store.get_or_create("2025-03-04", "manual").first;
    store.update_run(finished.run_id, RunUpdate{RunStatus::kSuccess, RunStage::kComplete});
    for (const RunRecord& run : {active, finished}) {
        // Both tasks throw a message holding a local path; only the still-running run is failed,
        // with the generic message, and it keeps its stage.
        app->background().start("manual_run", [] { throw std::runtime_error("disk gone at /home/me"); }, run.run_id);
    }
    wait_for_idle();
    const RunRecord failed = store.get(active.run_id);
    EXPECT_EQ(failed.status, RunStatus::kFailed);
    EXPECT_EQ(failed.stage, RunStage::kGenerate);
    EXPECT_EQ(failed.error_code, "background_task_failed");
    EXPECT_EQ(failed.error_message, "后台任务执行失败，请查看运行记录。");
    EXPECT_EQ(store.get(finished.run_id).status, RunStatus::kSuccess);
}

TEST_F(WebAppTest, AFolderIsScannedPreviewedAndConfirmedOnce) {
    const std::string folder_id = services->folders->list()[0]["id"];
    const std::string scan = "/api/scan/" + folder_id;
    // The first scan only builds the baseline, counted here as one file, and gives no token
    // because there is nothing to confirm.
    const Json first = json(post(scan));
    EXPECT_EQ(first["status"], "first_run");
    EXPECT_EQ(first["message"], "基线已建立（1 个文件）");
    EXPECT_FALSE(first.contains("scan_token"));
    const Json unchanged = json(post(scan));
    EXPECT_EQ(unchanged["status"], "ok");
    EXPECT_TRUE(unchanged["items"].empty());
    // A scan with no change still issues a token.
    EXPECT_EQ(unchanged["scan_token"].get<std::string>().size(), 43u);

    // One file is added and one is modified; 2500 bytes show as 2.5 KB, since sizes use thousands.
    dir.write("work/docs/plan.docx", std::string(2500, 'x'));
    dir.write("work/notes.txt", "hello again");
    const Json scanned = json(post(scan));
    ASSERT_EQ(scanned["items"].size(), 2u);
    // The times and recognition fields are copied from the answer itself, so only the other fields
    // are compared.
    EXPECT_EQ(scanned["items"][0], (Json{{"id", 0}, {"status", "added"}, {"path", "docs/plan.docx"}, {"project", "docs"},
                                        {"label", "工作"}, {"category", "Word"}, {"size", "2.5 KB"},
                                        {"modified", scanned["items"][0]["modified"]}, {"ai_guess", ""},
                                        {"recognition_state", scanned["items"][0]["recognition_state"]},
                                        {"recognition_label", scanned["items"][0]["recognition_label"]}}));
    // The file at the folder's top level has no project directory and falls under Root.
    EXPECT_EQ(scanned["items"][1]["project"], "Root");
    // Without a chat service, descriptions come from the fallback.
    EXPECT_EQ(scanned["ai_status"], "fallback");
    const std::string token = scanned["scan_token"];

    struct Case {
        Json body;
        int status;
        const char* code;
        const char* message;
    };
    // With two items the valid ids are 0 and 1, so a repeated 0 and an id of 2 are refused; notes
    // stop at 4000 characters and the work summary at 2000.
    const Case bad[] = {
        {{{"items", Json::array()}}, 409, "scan_token_required", "请重新扫描后再生成日报"},
        {{{"scan_token", "nope"}, {"items", Json::array()}}, 409, "scan_conflict", "unknown scan token"},
        {{{"scan_token", token}, {"items", Json::object()}}, 400, "invalid_items", "items 必须是数组"},
        {{{"scan_token", token}, {"items", {{{"id", true}}}}}, 400, "invalid_item_id", "项目编号必须是整数"},
        {{{"scan_token", token}, {"items", {{{"id", 0}}, {{"id", 0}}}}}, 400, "invalid_item_id", "项目编号超出范围或重复"},
        {{{"scan_token", token}, {"items", {{{"id", 2}}}}}, 400, "invalid_item_id", "项目编号超出范围或重复"},
        {{{"scan_token", token}, {"items", {{{"id", 0}, {"user_note", std::string(4001, 'n')}}}}}, 400, "invalid_note",
         "项目说明必须是 4000 字以内文本"},
        {{{"scan_token", token}, {"items", {{{"id", 0}, {"ignored", 1}}}}}, 400, "invalid_ignored", "ignored 必须是布尔值"},
        {{{"scan_token", token}, {"items", Json::array()}, {"extra_notes", {{"work_summary", std::string(2001, 'w')}}}},
         400, "invalid_extra_notes", "文本长度超出限制"},
        {{{"scan_token", token}, {"items", Json::array()}, {"extra_notes", {{"problems", 3}}}}, 400,
         "invalid_extra_notes", "问题和计划必须是文本"},
    };
    for (const Case& c : bad) {
        const auto r = post("/api/generate", c.body.dump());
        EXPECT_EQ(r->status, c.status) << c.body;
        EXPECT_EQ(json(r), (Json{{"status", "error"}, {"code", c.code}, {"message", c.message}})) << c.body;
    }
    // Confirming before any preview is refused.
    EXPECT_EQ(json(post("/api/confirm_write", Json{{"scan_token", token}}.dump()))["code"], "preview_required");

    // Item 1 is kept with a note, item 0 is ignored, and the work summary sits exactly at its
    // 2000-character limit.
    const Json preview = json(post("/api/generate", Json{{"scan_token", token},
                                                         {"items", {{{"id", 1}, {"user_note", "整理了笔记"}}, {{"id", 0}, {"ignored", true}}}},
                                                         {"extra_notes", {{"work_summary", std::string(2000, 'w')}}}}
                                                        .dump()));
    EXPECT_NE(preview["preview"].get<std::string>().find("notes.txt"), std::string::npos);
    EXPECT_EQ(preview["preview"].get<std::string>().find("plan.docx"), std::string::npos);  // ignored

    // A report of the day already exists (the daily run's): confirming asks before replacing it.
    const std::string today = local_now().date.to_string();
    // A report for today already exists, so confirming without replace: true is refused.
    services->agent.orchestrator->writer()->write(today, "# 已有的日报\n");
    EXPECT_EQ(json(post("/api/confirm_write", Json{{"scan_token", token}}.dump()))["code"], "report_exists");
    const Json confirmed = json(post("/api/confirm_write", Json{{"scan_token", token}, {"replace", true}}.dump()));
    EXPECT_EQ(confirmed["status"], "ok");
    EXPECT_EQ(confirmed["diary_file"], today + ".md");
    EXPECT_EQ(confirmed["output_status"]["local"], "已写入本地目录");
    EXPECT_TRUE(confirmed["report_indexed"]);
    EXPECT_NE(services->agent.orchestrator->writer()->read(today).find("整理了笔记"), std::string::npos);
    // A confirmed token cannot be used again.
    EXPECT_EQ(json(post("/api/confirm_write", Json{{"scan_token", token}}.dump()))["message"],
              "scan token already consumed");
    // The scan became the baseline: the next scan finds nothing.
    EXPECT_TRUE(json(post(scan))["items"].empty());
}

TEST_F(WebAppTest, APartlyFailedConfirmCarriesOnWhereItStopped) {
    const std::string folder_id = services->folders->list()[0]["id"];
    post("/api/scan/" + folder_id);
    dir.write("work/new.txt", "new");
    const std::string token = json(post("/api/scan/" + folder_id))["scan_token"];
    // One item is previewed so the confirm has something to write.
    post("/api/generate", Json{{"scan_token", token}, {"items", {{{"id", 0}}}}}.dump());
    // The folder's snapshot database cannot be written: a directory stands in its place.
    const std::filesystem::path db = services->db_dir / (folder_id + ".db");
    // A directory put in place of the folder's snapshot database makes the snapshot commit fail
    // after the report is written, hence 207 with diary_written.
    std::filesystem::rename(db, dir / "saved.db");
    std::filesystem::create_directories(db);
    const auto partial = post("/api/confirm_write", Json{{"scan_token", token}}.dump());
    EXPECT_EQ(partial->status, 207);
    EXPECT_EQ(json(partial)["code"], "snapshot_commit_failed");
    EXPECT_TRUE(json(partial)["diary_written"]);
    // The database is restored, so the retried confirm can finish.
    std::filesystem::remove(db);
    std::filesystem::rename(dir / "saved.db", db);
    // Removed meanwhile: the report is indexed under the unclassified history.
    services->folders->remove(folder_id);
    // The partial confirm did not consume the token, so the same token finishes the job.
    const Json done = json(post("/api/confirm_write", Json{{"scan_token", token}}.dump()));
    EXPECT_EQ(done["status"], "ok");
    // Both output fields are empty because the report was written by the first confirm.
    EXPECT_EQ(done["output_status"], (Json{{"local", ""}, {"obsidian", ""}}));  // written by the first confirm
    // With its folder removed, the report is indexed under the unclassified project.
    bool unclassified = false;
    for (const Json& project : services->agent.store->list_projects()) {
        unclassified = unclassified || project["project_id"] == kUnclassifiedProjectId;
    }
    EXPECT_TRUE(unclassified);
}

TEST_F(WebAppTest, ConfirmNeverRunsBesideAnUnfinishedDailyRun) {
    const std::string folder_id = services->folders->list()[0]["id"];
    post("/api/scan/" + folder_id);
    dir.write("work/new.txt", "new");
    const std::string token = json(post("/api/scan/" + folder_id))["scan_token"];
    post("/api/generate", Json{{"scan_token", token}, {"items", {{{"id", 0}}}}}.dump());
    const std::string today = local_now().date.to_string();
    RunStore& store = *services->agent.store;
    const RunRecord run = store.get_or_create(today, "scheduled").first;
    // Today's scheduled run stopped at its commit stage with a report path and waits for recovery,
    // so a confirm is refused.
    RunUpdate stopped{RunStatus::kRecoveryRequired, RunStage::kCommit};
    stopped.local_report_path = today + ".md";
    store.update_run(run.run_id, stopped);
    EXPECT_EQ(json(post("/api/confirm_write", Json{{"scan_token", token}}.dump()))["code"], "daily_run_unfinished");
    // While the execution lock is held, as during a daily run, confirm answers that a run is in
    // progress.
    services->agent.execution_lock->with_lock([&](bool acquired) {
        ASSERT_TRUE(acquired);
        EXPECT_EQ(json(post("/api/confirm_write", Json{{"scan_token", token}}.dump()))["code"], "daily_run_in_progress");
    });
    EXPECT_EQ(store.get(run.run_id).status, RunStatus::kRecoveryRequired);  // untouched
    EXPECT_FALSE(services->agent.orchestrator->writer()->read_reports({today})[0]);  // nothing written
}

TEST_F(WebAppTest, WithAChatServiceThePreviewComesFromItOrNotAtAll) {
    bool usable = true;
    // The fake returns a valid description for item 0, or text that is not JSON once usable is
    // false.
    tallwick::testing::FakeChatServer chat([&](const tallwick::testing::ChatRequest&) -> std::optional<std::string> {
        if (!usable) return std::string("this is not JSON");
        return std::string(R"({"items": [{"id": 0, "description": "更新了笔记"}], "project_summaries": {}})");
    });
    services->ai_client.set(tallwick::testing::chat_client_for(chat, "chat-model", "chat-model"));
    const std::string folder_id = services->folders->list()[0]["id"];
    post("/api/scan/" + folder_id);
    dir.write("work/notes.txt", "hello, edited");
    const Json scanned = json(post("/api/scan/" + folder_id));
    // With a chat client set, the scan reports the AI as ready.
    EXPECT_EQ(scanned["ai_status"], "ready");
    const std::string body = Json{{"scan_token", scanned["scan_token"]}, {"items", {{{"id", 0}}}}}.dump();
    const auto generated = post("/api/generate", body);
    EXPECT_EQ(generated->status, 200);
    EXPECT_NE(json(generated)["preview"].get<std::string>().find("notes.txt"), std::string::npos);
    ASSERT_FALSE(chat.requests().empty());
    // What reaches the chat service carries no local path.
    EXPECT_EQ(chat.requests().back().raw_body.find(dir.path().string()), std::string::npos);

    usable = false;
    const auto failed = post("/api/generate", body);
    // A bad chat reply makes generate answer 503 instead of falling back to a preview without AI.
    EXPECT_EQ(failed->status, 503);
    EXPECT_EQ(json(failed)["message"], "AI 暂时不可用，请重新生成");
}

TEST_F(WebAppTest, ReportsAreListedSearchedReadAndDownloadedWhateverTheirAge) {
    ReportWriter& writer = *services->agent.orchestrator->writer();
    // This report's file-change line is split by full-width bars into status, path and label.
    writer.write("2023-01-05", "# 2023-01-05 工作日报\n\n## 今日成果\n\n- 旧项目收尾\n\n## 文件变更\n- 新增｜ABC-plan.txt｜仅记录变更\n");
    // 105 daily reports from 2024-01-01 run to 2024-04-14 in the leap year, so 106 reports exist
    // in all.
    for (int day = 0; day < 105; ++day) {
        const std::string date = (Date{2024, 1, 1}.add_days(day)).to_string();
        writer.write(date, "# " + date + " 工作日报\n\n## 今日成果\n\n- 第 " + std::to_string(day) + " 天\n");
    }
    // Invalid UTF-8 makes the 1 February 2024 report unreadable as text.
    dir.write("root/.daily-report/reports/2024-02-01.md", "broken \xff text");  // unreadable as text

    EXPECT_EQ(json(get("/api/reports?limit=0"))["code"], "invalid_limit");
    // The default page holds 30 reports and limit=100 holds 100.
    EXPECT_EQ(json(get("/api/reports"))["reports"].size(), 30u);
    EXPECT_EQ(json(get("/api/reports?limit=100"))["reports"].size(), 100u);
    // The oldest report lies behind more than 100 newer ones and is still found, by any case.
    const Json old = json(get("/api/reports?q=abc&from=2023-01-01&to=2023-12-31"))["reports"];
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0]["date"], "2023-01-05");
    EXPECT_EQ(old[0]["excerpt"], "旧项目收尾");
    EXPECT_EQ(json(get("/api/reports?from=2024-02-01&to=2024-02-01"))["reports"].size(), 0u);  // skipped, no 500
    // A range that ends before it starts is refused; memory search uses its own code for the same
    // range.
    EXPECT_EQ(json(get("/api/reports?from=2024-02-02&to=2024-02-01"))["code"], "invalid_date_range");
    EXPECT_EQ(json(get("/api/memories/search?from=2024-02-02&to=2024-02-01"))["code"], "invalid_date");
    // A tab in the query is refused.
    EXPECT_EQ(json(get("/api/memories/search?q=a%09b"))["code"], "invalid_query");

    // 30 February is not a date; a valid date with no report is unavailable, and the unreadable
    // report is 404.
    EXPECT_EQ(json(get("/api/reports/2024-02-30"))["code"], "invalid_report_date");
    EXPECT_EQ(json(get("/api/reports/2022-01-01"))["code"], "report_unavailable");
    EXPECT_EQ(get("/api/reports/2024-02-01")->status, 404);
    // Opening a report that does not exist is 409.
    EXPECT_EQ(post("/api/reports/2022-01-01/open")->status, 409);
    const auto download = get("/api/reports/2023-01-05/download");
    EXPECT_EQ(download->body, writer.read("2023-01-05"));
    EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"2023-01-05.md\"");
    const Json detail = json(get("/api/reports/2023-01-05"));
    EXPECT_EQ(detail["view"]["outcomes"][0]["text"], "旧项目收尾");
    EXPECT_EQ(detail["file_changes"],
              (Json::array({{{"status", "新增"}, {"path", "ABC-plan.txt"}, {"label", "仅记录变更"}}})));

    const Json calendar = json(get("/api/reports/calendar?month=2024-02"));
    EXPECT_EQ(calendar["days"].size(), 29u);  // a leap year; the unreadable file still names a day
    EXPECT_EQ(calendar["days"][0]["date"], "2024-02-01");

    // The outcome dashboard does not take a month range.
    EXPECT_EQ(json(get("/api/outcomes?range=month"))["code"], "invalid_outcome_range");
    // 2024-01-10 is a Wednesday, so the week runs from Monday the 8th to Sunday the 14th.
    const Json week = json(get("/api/outcomes?range=week&anchor=2024-01-10"))["dashboard"];
    EXPECT_EQ(week["range"]["date_from"], "2024-01-08");
    EXPECT_EQ(week["range"]["date_to"], "2024-01-14");
    // The week of 2024-02-01 runs from 29 January to 4 February and includes the unreadable
    // report, so the dashboard reports that reports cannot be read.
    EXPECT_EQ(json(get("/api/outcomes?range=week&anchor=2024-02-01"))["message"], "本地日报暂时无法读取");
}

TEST_F(WebAppTest, ProjectsAreListedAndEditedWithinTheirRules) {
    const Json projects = json(get("/api/projects"))["projects"];
    ASSERT_EQ(projects.size(), 1u);  // the registered folder became a project
    const std::string id = projects[0]["project_id"];
    auto patch = [&](const std::string& body) {
        return client().Patch(("/api/projects/" + id).c_str(), with_cookie(), body, "application/json");
    };
    // An unknown status, an empty body and a field that cannot be edited are refused.
    EXPECT_EQ(json(patch(R"({"status": "done"})"))["code"], "invalid_status");
    EXPECT_EQ(json(patch("{}"))["code"], "invalid_project_fields");
    EXPECT_EQ(json(patch(R"({"owner": "x"})"))["code"], "invalid_project_fields");
    // The name is trimmed and archived is an accepted status.
    const Json renamed = json(patch(R"({"name": "  新名字  ", "status": "archived"})"));
    EXPECT_EQ(renamed["project"]["name"], "新名字");
    EXPECT_EQ(renamed["project"]["status"], "archived");
    // A project with no archive lists none; an unknown project id is not found.
    EXPECT_EQ(json(get("/api/projects/" + id + "/archive"))["archives"], Json::array());
    EXPECT_EQ(json(get("/api/projects/nope/archive"))["code"], "project_not_found");
}

TEST_F(WebAppTest, ProviderSettingsAreTestedBeforeTheyAreSavedAndTakeEffectAtOnce) {
    bool answers = false;
    std::filesystem::create_directories(dir / "tls");
    const auto certificate = tallwick::testing::write_test_certificate(dir / "tls");
    tallwick::testing::FakeChatServer chat(
        [&](const tallwick::testing::ChatRequest&) -> std::optional<std::string> {
            if (!answers) return std::nullopt;  // HTTP 500
            return std::string("OK");
        },
        certificate);
    // The chat peer's certificate is trusted for this wiring, and the credential store seals the
    // key with a key file of this test.
    services->chat_peer = TlsPeerOptions{certificate.cert.string(), ""};
    // The preset points at the loopback peer; the key is sealed with a key of this test's own.
    services->config["ai"]["deepseek_base_url"] = chat.base_url();
    services->agent.provider_store = std::make_shared<CredentialStore>(
        services->root, std::make_shared<UserKeyProtector>(dir / "keys" / "secret.key"),
        provider_presets(chat.base_url(), ""));
    const Json settings{{"provider", "deepseek"}, {"model", "deepseek-chat"}, {"base_url", chat.base_url()},
                        {"api_key", "sk-test-1234567890"}};
    const std::string saved_file = (services->data_dir / "provider-settings.json").string();
    auto put = [&](const Json& body) { return client().Put("/api/ai/settings", with_cookie(), body.dump(), "application/json"); };

    // Saving tests the settings first: the failed test keeps nothing, after a single request.
    const auto failed = put(settings);
    EXPECT_EQ(failed->status, 502);
    EXPECT_EQ(json(failed)["code"], "provider_test_failed");
    EXPECT_EQ(chat.requests().size(), 1u);  // one attempt, not two
    EXPECT_FALSE(std::filesystem::exists(saved_file));

    // A field outside the settings form makes the body invalid.
    Json extra = settings;
    extra["temperature"] = 1;
    EXPECT_EQ(json(post("/api/ai/settings/test", extra.dump()))["code"], "invalid_provider_settings");
    answers = true;
    EXPECT_EQ(post("/api/ai/settings/test", settings.dump())->status, 200);

    // Once the peer answers, the settings are saved, sealed on disk and never echoed.
    const auto saved = put(settings);
    EXPECT_EQ(saved->status, 200);
    EXPECT_EQ(saved->body.find("sk-test"), std::string::npos);
    const Json status = json(saved);
    EXPECT_TRUE(status["configured"]);
    EXPECT_EQ(status["source"], "encrypted");
    // The masked key shows only its last four characters.
    EXPECT_EQ(status["key_masked"], "••••••••••••7890");
    EXPECT_EQ(status["presets"]["deepseek"]["base_url"], chat.base_url());
    EXPECT_EQ(fs::read_file(saved_file).find("sk-test"), std::string::npos);
    // Without a restart: the page, the interactive flow and the daily run use the new client.
    EXPECT_TRUE(json(get("/api/status"))["ai_enabled"]);
    EXPECT_TRUE(services->agent.report_service->ai_client());
    EXPECT_TRUE(services->agent.brief_optimization_service->ai_client());

    // Deleting the settings removes the client from all three consumers at once.
    const Json removed = json(client().Delete("/api/ai/settings", with_cookie()));
    EXPECT_FALSE(removed["configured"]);
    EXPECT_FALSE(json(get("/api/status"))["ai_enabled"]);
    EXPECT_FALSE(services->agent.report_service->ai_client());
    EXPECT_FALSE(services->agent.brief_optimization_service->ai_client());
}

TEST(ScanSessions, TokensExpireAreSingleUseAndTheStoreIsBounded) {
    double now = 1000;
    // Sessions live 7200 seconds on the injected clock, and at most three are kept.
    SessionStore store(7200, [&] { return now; }, 3);
    const std::string token = store.create(ScanSession{});
    // At exactly 7200 seconds the token still works; one second later it has expired.
    now += 7200;
    EXPECT_NO_THROW(store.get(token));
    now += 1;
    EXPECT_EQ(error_of([&] { store.get(token); }), "scan token expired");
    const std::string used = store.create(ScanSession{});
    // Consuming marks a token as used rather than letting it be read again.
    store.consume(used);
    EXPECT_EQ(error_of([&] { store.get(used); }), "scan token already consumed");
    // Five more sessions on top of the existing ones still leave three live.
    for (int i = 0; i < 5; ++i) store.create(ScanSession{});
    EXPECT_EQ(store.live(), 3u);
}

TEST(ChangeItems, PublicMembersReadAsDocumented) {
    // Sizes step at 1000: 999 stays in bytes, 1000 is 1.0 KB and 2,500,000 is 2.5 MB.
    EXPECT_EQ(change_size(999), "999 B");
    EXPECT_EQ(change_size(1000), "1.0 KB");
    EXPECT_EQ(change_size(2'500'000), "2.5 MB");
    // The project is the first path segment, with backslash also a separator; a bare file name
    // falls under Root.
    EXPECT_EQ(change_project("docs/plan.docx"), "docs");
    EXPECT_EQ(change_project("plan.docx"), "Root");
    EXPECT_EQ(change_project("a\\b.txt"), "a");
    // The category follows the extension without regard to case.
    EXPECT_EQ(change_category("X.DOCX"), "Word");
    EXPECT_EQ(change_category("model.gbq6"), "GLD");
    EXPECT_EQ(change_time("2025-03-01T09:15:02"), "09:15");
    EXPECT_EQ(change_time("2025-03-01"), "");  // too short to hold a time, never an error
}

TEST(Validators, BoundsAndFormsAsDocumented) {
    // The limit is a plain decimal from 1 to 100; 007 passes while 0100, signs, fractions, the
    // empty string and non-ASCII digits do not.
    EXPECT_EQ(bounded_decimal_limit("1"), 1);
    EXPECT_EQ(bounded_decimal_limit("100"), 100);
    EXPECT_EQ(bounded_decimal_limit("007"), 7);
    for (const char* bad : {"0", "101", "0100", "-1", "1.5", "", "+5", "١٢"}) EXPECT_FALSE(bounded_decimal_limit(bad)) << bad;
    // Counts must be non-negative integers or integer strings within kMaxPublicCount; anything
    // else reads as 0.
    EXPECT_EQ(safe_count(Json(true)), 0);
    EXPECT_EQ(safe_count(Json("12")), 12);
    EXPECT_EQ(safe_count(Json(12.0)), 0);
    EXPECT_EQ(safe_count(Json(-1)), 0);
    EXPECT_EQ(safe_count(Json(kMaxPublicCount + 1)), 0);
    EXPECT_EQ(safe_count(Json(std::string(400, '9'))), 0);  // many digits never overflow
    // An ISO time without a UTC offset reads as empty.
    EXPECT_EQ(safe_iso(Json("2024-05-01T18:00:00+08:00")), "2024-05-01T18:00:00+08:00");
    EXPECT_EQ(safe_iso(Json("2024-05-01T18:00:00")), "");
    // A project id must be non-empty, without a leading space, and at most 255 characters.
    EXPECT_FALSE(valid_project_id(Json(" a")));
    EXPECT_FALSE(valid_project_id(Json("")));
    EXPECT_FALSE(valid_project_id(Json(std::string(256, 'a'))));
    EXPECT_TRUE(valid_project_id(Json(std::string(255, 'a'))));
    // Dates must be real calendar days in ASCII digits: 29 February 2024 passes, the 30th does
    // not.
    EXPECT_TRUE(valid_iso_date(Json("2024-02-29")));
    EXPECT_FALSE(valid_iso_date(Json("2024-02-30")));
    EXPECT_FALSE(valid_iso_date(Json("２０２４-02-01")));
}

// Sets a run's stored times directly, as a run of another process would have left them.
void set_times(const std::filesystem::path& db_path, const std::string& run_id, const std::string& created,
               const std::string& updated) {
    sql::Connection db(db_path, 5000);
    // The runs table is written directly, bypassing the run store, so a test can give a run any
    // age.
    db.prepare("UPDATE runs SET created_at = ?, updated_at = ? WHERE run_id = ?").bind_all(created, updated, run_id).run();
}

TEST_F(WebAppTest, RunsAreShownWithTheirDiagnosisAndOnlyPublicTexts) {
    // The clock is fixed at 12:00 UTC on 10 March 2025.
    services->now_provider = [] { return *parse_iso_datetime("2025-03-10T12:00:00+00:00"); };
    RunStore& store = *services->agent.store;
    const std::filesystem::path db = services->data_dir / "agent.db";

    const RunRecord working = store.get_or_create("2025-03-10", "manual").first;
    RunUpdate scanning{RunStatus::kRunning, RunStage::kScan};
    store.update_run(working.run_id, scanning);
    set_times(db, working.run_id, "2025-03-10T11:55:00+00:00", "2025-03-10T11:59:00+00:00");
    Json shown = serialize_run(store.get(working.run_id), services->agent, services->now_provider());
    EXPECT_EQ(shown["diagnostic_kind"], "working");
    EXPECT_EQ(shown["diagnostic_message"], "当前正在进行：扫描。");
    // Created at 11:55, the run has lasted 300 seconds.
    EXPECT_EQ(shown["duration_seconds"], 300);
    // Not yet written is not a write failure.
    EXPECT_EQ(shown["output_status"]["local"], "尚未写入本地目录");
    // From 29 January to 10 March is 40 days, yet 2678400 seconds, exactly 31 days, is shown: the
    // duration is bounded.
    set_times(db, working.run_id, "2025-01-29T11:55:00+00:00", "2025-03-10T11:59:00+00:00");
    EXPECT_EQ(serialize_run(store.get(working.run_id), services->agent, services->now_provider())["duration_seconds"],
              2678400);

    const RunRecord old = store.get_or_create("2025-03-01", "scheduled").first;
    RunUpdate done{RunStatus::kSuccess, RunStage::kComplete};
    done.local_report_path = "2025-03-01.md";
    // A success whose report file is missing is shown as failed, and its unsafe name, unknown code
    // and private message are blanked.
    done.diary_file = "..";
    done.error_code = "legacy_code_of_an_older_version";
    done.error_message = "/home/me/secret";
    store.update_run(old.run_id, done);
    shown = serialize_run(store.get(old.run_id), services->agent, services->now_provider());
    EXPECT_FALSE(shown["report_saved"]);  // the file was never there
    EXPECT_EQ(shown["diagnostic_kind"], "failed");
    EXPECT_EQ(shown["diagnostic_message"], "任务执行失败，请检查设置后重试。");
    EXPECT_EQ(shown["error_code"], "");
    EXPECT_EQ(shown["error_message"], "");
    EXPECT_EQ(shown["diary_name"], "");
    EXPECT_TRUE(shown["diary_written"]);
    EXPECT_EQ(dump(shown).find("/home/me"), std::string::npos);

    // With the report file now present and the run degraded, the report counts as saved and the
    // degraded message is shown.
    services->agent.orchestrator->writer()->write("2025-03-01", "# 2025-03-01 工作日报\n");
    RunUpdate degraded{RunStatus::kDegraded, RunStage::kComplete};
    degraded.degraded = true;
    degraded.degraded_reason = "ai_report_degraded";
    store.update_run(old.run_id, degraded);
    shown = serialize_run(store.get(old.run_id), services->agent, services->now_provider());
    EXPECT_TRUE(shown["report_saved"]);
    EXPECT_EQ(shown["diagnostic_kind"], "degraded");
    EXPECT_EQ(shown["diagnostic_message"], "部分支持文件未能识别，日报已使用其余信息生成。");

    // The run list recovers stalled runs first: the working run was last updated 11 minutes ago.
    set_times(db, working.run_id, "2025-03-10T11:40:00+00:00", "2025-03-10T11:49:00+00:00");
    const Json runs = json(get("/api/automation/runs?limit=10"))["runs"];
    ASSERT_EQ(runs.size(), 2u);
    const Json& stalled = runs[0]["run_id"] == working.run_id ? runs[0] : runs[1];
    EXPECT_EQ(stalled["status"], "recovery_required");
    EXPECT_TRUE(stalled["stalled"]);
    EXPECT_EQ(stalled["error_message"], "该任务超过 10 分钟没有进展，可以从当前阶段重试。");
    // The run list uses the same limit rule, so 0100 is refused.
    EXPECT_EQ(json(get("/api/automation/runs?limit=0100"))["code"], "invalid_limit");
}

TEST_F(WebAppTest, StartingTodaysRunTwiceGivesOneRunThatFinishes) {
    const Json first = json(post("/api/automation/run"));
    EXPECT_EQ(first["status"], "accepted");
    EXPECT_TRUE(first["created"]);
    // A second start for today returns the same run and does not create another.
    const Json second = json(post("/api/automation/run"));
    EXPECT_EQ(second["run_id"], first["run_id"]);
    EXPECT_FALSE(second["created"]);
    wait_for_idle();
    const Json status = json(get("/api/automation/status"));
    EXPECT_EQ(status["latest_run"]["run_id"], first["run_id"]);
    EXPECT_EQ(status["latest_run"]["status"], "success");
    EXPECT_TRUE(status["latest_run"]["report_saved"]);
    EXPECT_FALSE(status["notification_enabled"]);
    EXPECT_EQ(status["notification_channel"], "none");
    EXPECT_EQ(status["next_run"], "");
    // The one fixture file was scanned: one file of 5 bytes.
    EXPECT_EQ(status["latest_run"]["progress_files"], 1);  // the scan recorded how far it came
    EXPECT_EQ(status["latest_run"]["progress_bytes"], 5);

    const std::string run_id = first["run_id"];
    // A successful run cannot be retried, and an unknown run is 404.
    EXPECT_EQ(json(post("/api/automation/runs/" + run_id + "/retry"))["code"], "run_not_retryable");
    EXPECT_EQ(post("/api/automation/runs/no-such-run/retry")->status, 404);
    // Only a final notification can be retried, and this run never attempted one.
    EXPECT_EQ(json(post("/api/automation/runs/" + run_id + "/notification/retry", R"({"kind": "weekly"})"))["code"],
              "invalid_notification_kind");
    EXPECT_EQ(json(post("/api/automation/runs/" + run_id + "/notification/retry", R"({"kind": "final"})"))["code"],
              "notification_not_retryable");

    // Opening passes the run's report file to the opener; a failing opener gets its own code.
    const auto opened = post("/api/automation/runs/" + run_id + "/open");
    EXPECT_EQ(opened->status, 200);
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened[0].filename(), first["report_date"].get<std::string>() + ".md");
    opener->fail = true;
    EXPECT_EQ(json(post("/api/automation/runs/" + run_id + "/open"))["code"], "report_open_failed");
}

TEST_F(WebAppTest, NotificationRetryFollowsTheDeliveryState) {
    RunStore& store = *services->agent.store;
    const RunRecord run = store.get_or_create("2025-03-02", "manual").first;
    store.update_run(run.run_id, RunUpdate{RunStatus::kSuccess, RunStage::kComplete});
    // A delivery that was begun but not finished may have been sent, so no retry is offered.
    store.begin_notification(run.run_id, "final");
    const std::string path = "/api/automation/runs/" + run.run_id + "/notification/retry";
    EXPECT_EQ(json(post(path, R"({"kind": "final"})"))["code"], "notification_delivery_uncertain");
    store.finish_notification(run.run_id, "final", false, "x");
    // A failed delivery can be retried; the retry runs in the background and is accepted with 202.
    EXPECT_EQ(post(path, R"({"kind": "final"})")->status, 202);
    wait_for_idle();
    // Once delivered, the notification is no longer retryable.
    store.finish_notification(run.run_id, "final", true);
    EXPECT_EQ(json(post(path, R"({"kind": "final"})"))["code"], "notification_not_retryable");
}

}  // namespace
}  // namespace tallwick::web

namespace tallwick::web {
namespace {

TEST(WebProgram, AnswersItsCommandLineAsDocumented) {
    TempDir dir;
    const ProcessRunner run = posix_process_runner();
    const std::string program = TALLWICK_WEB_BIN;
    // Each call runs the built program with a 30-second limit and captures its exit code and
    // output.
    const ProcessResult help = run({program, "--help"}, 30);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.output.find("--no-browser"), std::string::npos);
    EXPECT_EQ(run({program, "--bogus"}, 30).output, "命令参数无效，请使用 --help 查看用法\n");
    // Port 70000 is above 65535, so the program exits with code 2.
    const ProcessResult port = run({program, "--root", dir.path().string(), "--port", "70000", "--no-browser"}, 30);
    EXPECT_EQ(port.exit_code, 2);
    EXPECT_EQ(port.output, "port must be between 1 and 65535\n");
    // Asking to open the page when no server is running exits with code 1.
    const ProcessResult not_running = run({program, "--root", dir.path().string(), "--open"}, 30);
    EXPECT_EQ(not_running.exit_code, 1);
    EXPECT_EQ(not_running.output, "Tallwick 网页服务没有在运行。\n");
}

}  // namespace
}  // namespace tallwick::web
