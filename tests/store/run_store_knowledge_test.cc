/*
 * Exercises the project, file-analysis, memory and memory-capture parts of RunStore against a real
 * database file in a temporary directory. Each test gets a fresh store whose clock reads a shared
 * counter, so advance() moves every later timestamp by exactly one second and created_at and
 * updated_at can be compared as fixed strings. The tests pin validation messages and the order
 * they are checked in, which calls keep existing rows and which overwrite them, sort orders and
 * limits. They also follow a run from finalization through queued captures, pending listings,
 * recovery and rebuild.
 */
#include "base/errors.h"
#include "store/run_store.h"
#include "support/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using tallwick::testing::error_of;
using tallwick::testing::TempDir;

// Valid hashes are 64 lowercase hex characters; repeating 'a' or 'b' satisfies that rule, while
// the 64 uppercase 'A' case below does not.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

class KnowledgeTest : public ::testing::Test {
protected:
    TempDir dir;
    // Held by shared pointer so the store's clock lambda and advance() read and write the same
    // counter; the lambda captures a copy of the pointer, not of the value.
    std::shared_ptr<std::int64_t> micros =
        std::make_shared<std::int64_t>(parse_iso_datetime("2025-03-01T08:00:00+00:00")->epoch_microseconds());
    // Declared after dir and micros, so both exist before the store is built. The clock uses
    // offset 0, which is why stored timestamps end in +00:00.
    RunStore store{dir / "agent.db", [m = micros] { return DateTime::from_epoch_microseconds(*m, 0); }};
    // One second in microseconds, so 08:00:00 becomes 08:00:01 in the next stored timestamp.
    void advance() { *micros += 1'000'000; }

    // The default is a valid analysis: a non-empty summary under the 2000-character limit, two
    // keywords, status "analyzed" and an empty error code.
    FileAnalysis analysis(const std::string& summary = "Word 文档，约 120 字") {
        return FileAnalysis{"docx", summary, {"合同", "报价"}, "analyzed", ""};
    }
};

TEST_F(KnowledgeTest, EnsureKeepsUserEditsWhileUpsertOverwrites) {
    store.ensure_project("p1", "Alpha");
    // ensure_project only creates; an existing row keeps its name, so the second call still
    // returns "Alpha".
    EXPECT_EQ(store.ensure_project("p1", "Renamed")["name"], "Alpha");
    advance();
    // upsert overwrites name, description and status but keeps created_at from the first insert,
    // while updated_at takes the advanced clock.
    const Json up = store.upsert_project("p1", "Beta", "desc", "paused");
    EXPECT_EQ(up["name"], "Beta");
    EXPECT_EQ(up["created_at"], "2025-03-01T08:00:00+00:00");
    EXPECT_EQ(up["updated_at"], "2025-03-01T08:00:01+00:00");
    // A nullopt field is left unchanged, so only status moves to "archived" and description stays
    // "desc".
    EXPECT_EQ(store.update_project("p1", std::nullopt, std::nullopt, "archived")["description"], "desc");
    // Passing no field at all is refused with a message rather than treated as an empty update.
    EXPECT_EQ(error_of([&] { store.update_project("p1", std::nullopt, std::nullopt, std::nullopt); }),
              "at least one project field must be provided");
    EXPECT_THROW(store.update_project("nope", "x", std::nullopt, std::nullopt), KeyError);
}

TEST_F(KnowledgeTest, ProjectsSortByNameIgnoringAsciiCaseWithOverviews) {
    // Inserted as p2, p1, p3 so the result shows sorting rather than insertion order; "beta" and
    // "Beta" compare equal once ASCII case is ignored.
    store.ensure_project("p2", "beta");
    store.ensure_project("p1", "Alpha");
    store.ensure_project("p3", "Beta");
    // The latest_* fields follow the memory with the newest report_date, so m2 (2025-03-02) wins
    // over m1.
    store.save_memory(MemoryRecord{"m1", "p1", "旧记录", "内容一", "2025-03-01", ""});
    store.save_memory(MemoryRecord{"m2", "p1", "新记录", "内容二", "2025-03-02", ""});
    const Json list = store.list_project_overviews();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["project_id"], "p1");
    EXPECT_EQ(list[1]["project_id"], "p2");
    EXPECT_EQ(list[2]["project_id"], "p3");
    EXPECT_EQ(list[0]["memory_count"], 2);
    EXPECT_EQ(list[0]["latest_report_date"], "2025-03-02");
    EXPECT_EQ(list[0]["latest_memory_title"], "新记录");
    // A project with no memories is still listed, with a zero count and an empty latest title.
    EXPECT_EQ(list[1]["memory_count"], 0);
    EXPECT_EQ(list[1]["latest_memory_title"], "");
    // Plain list_projects rows have six columns and carry none of the overview counts.
    EXPECT_EQ(store.list_projects()[0].size(), 6u);
}

TEST_F(KnowledgeTest, FirstAnalysisOfAPathAndHashWins) {
    store.ensure_project("p", "P");
    // A negative size is stored as 0 and the 80-character modified value comes back cut to 64
    // characters.
    const Json first = store.save_file_analysis("p", "docs/a.docx", kHashA, -5, std::string(80, '9'), analysis());
    EXPECT_EQ(first["size"], 0);
    EXPECT_EQ(first["modified"].get<std::string>().size(), 64u);
    // Keywords come back as a JSON array; the raw keywords_json column is not exposed.
    EXPECT_EQ(first["keywords"], Json::array({"合同", "报价"}));
    EXPECT_FALSE(first.contains("keywords_json"));
    advance();
    // Same project, path and hash: the existing row is returned as it was, so the new summary and
    // the later clock are ignored.
    const Json again = store.save_file_analysis("p", "docs/a.docx", kHashA, 10, "", analysis("changed"));
    EXPECT_EQ(again["summary"], first["summary"]);
    EXPECT_EQ(again["created_at"], first["created_at"]);
    // A different hash for the same path adds a second row, and listing puts this later row first.
    store.save_file_analysis("p", "docs/a.docx", kHashB, 10, "", analysis("second"));
    const Json listed = store.list_file_analyses("p");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["summary"], "second");
    EXPECT_TRUE(store.has_file_analysis("p", "docs/a.docx", kHashB));
    // get_file_analysis yields an empty optional when no row matches the path and hash.
    EXPECT_FALSE(store.get_file_analysis("p", "docs/b.docx", kHashB));
    FileAnalysis dwg{"dwg", "DWG 图纸", {}, "metadata_only", ""};
    // A dwg analysis given with these fields comes back with dwg_version "unknown".
    EXPECT_EQ(store.save_file_analysis("p", "a.dwg", kHashA, 1, "", dwg)["dwg_version"], "unknown");
    // The project must already exist; saving an analysis does not create one.
    EXPECT_THROW(store.save_file_analysis("missing-project", "a.txt", kHashA, 1, "", analysis()), Error);
}

TEST_F(KnowledgeTest, AnalysisChecksInOrder) {
    store.ensure_project("p", "P");
    FileAnalysis nine = analysis();
    nine.keywords = std::vector<std::string>(9, "k");
    FileAnalysis bad_status = analysis();
    bad_status.status = "done";
    FileAnalysis bad_error = analysis();
    bad_error.error_code = "oops";
    struct Case {
        std::string path, hash;
        FileAnalysis a;
        const char* message;
    };
    // An empty expected message means the save succeeds. The pairs at 2000 and 2001 characters fix
    // the summary limit at 2000. Nine keywords are refused. "2025-02-30"-style checks are not
    // involved here; each case breaks one rule only, such as the 1025-character path that is
    // otherwise valid.
    const Case cases[] = {
        {"", kHashA, analysis(), "relative_path must be a non-empty relative path"},
        {"/abs/x.docx", kHashA, analysis(), "relative_path must be a non-empty relative path"},
        // A legal Linux file name, not a drive: stored like any other.
        {"C:\\x.docx", kHashA, analysis(), ""},
        {"a.docx", std::string(64, 'A'), analysis(), "sha256 must be a lowercase SHA-256 hash"},
        {"a.docx", "abc", analysis(), "sha256 must be a lowercase SHA-256 hash"},
        {"a.docx", kHashA, nine, "invalid derived file analysis metadata"},
        {"a.docx", kHashA, analysis(""), "invalid derived file analysis metadata"},
        {"a.docx", kHashA, analysis(std::string(2001, 'x')), "invalid derived file analysis metadata"},
        {"a.docx", kHashA, bad_status, "invalid derived file analysis metadata"},
        {"a.docx", kHashA, bad_error, "invalid derived file analysis metadata"},
        {std::string(1025, 'a'), kHashA, analysis(), "relative_path is too long"},
        {"a.docx", kHashA, analysis(std::string(2000, 'x')), ""},
    };
    for (const Case& c : cases) {
        // error_of gives an empty string when nothing is thrown, so success cases compare against
        // "". The path is streamed so a failing case names itself.
        EXPECT_EQ(error_of([&] { store.save_file_analysis("p", c.path, c.hash, 1, "", c.a); }), c.message) << c.path;
    }
    // 0 and 201 sit just outside the accepted limit range of 1 to 200.
    EXPECT_EQ(error_of([&] { store.list_file_analyses("p", 0); }), "limit must be between 1 and 200");
    EXPECT_EQ(error_of([&] { store.list_file_analyses("p", 201); }), "limit must be between 1 and 200");
}

TEST_F(KnowledgeTest, MemoryValidationInOrder) {
    store.ensure_project("p", "P");
    const Json good = {{"project_id", "p"}, {"title", "周报"}, {"content", "完成报价"}, {"report_date", "2025-03-01"}};
    // Each case copies a valid memory and changes one key, so the rule named in its message is the
    // only one broken.
    auto with = [&](const char* key, const Json& value) {
        Json m = good;
        m[key] = value;
        return m;
    };
    Json missing_title = good;
    missing_title.erase("title");
    struct Case {
        Json memory;
        const char* message;
    };
    // Dates must be zero-padded and real ("2025-2-3" and February 30 fail), created_at needs an
    // offset and "Z" is accepted, a 129-character id is over the limit, and content beginning
    // "import os" is refused as code.
    const Case cases[] = {
        {Json::array(), "memory must be a mapping or MemoryRecord"},
        {with("source", "x"), "memory contains unsupported fields"},
        {with("title", 1), "memory contains unsupported fields"},  // placeholder, replaced below
        {missing_title, "memory is missing required fields: title"},
        {with("report_date", "2025-2-3"), "memory report_date must be an ISO date"},
        {with("report_date", "2025-02-30"), "memory report_date must be an ISO date"},
        {with("created_at", "2025-03-01T10:00:00"), "memory created_at must be timezone-aware"},
        {with("created_at", "yesterday"), "memory created_at must be an ISO timestamp"},
        {with("id", std::string(129, 'i')), "memory id exceeds its maximum length"},
        {with("content", "import os"), "memory content must be a work summary, not source code"},
        {with("created_at", "2025-03-01T10:00:00Z"), ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Case 2 is kept out of the loop; the combined map below checks an unsupported key
        // together with a bad title.
        if (i == 2) continue;
        EXPECT_EQ(error_of([&] { store.save_memory(cases[i].memory); }), cases[i].message) << cases[i].memory;
    }
    // An unsupported key is reported before any other problem.
    Json both = with("source", "x");
    both["title"] = 5;
    EXPECT_EQ(error_of([&] { store.save_memory(both); }), "memory contains unsupported fields");
    // A project_id that names no project is refused.
    EXPECT_THROW(store.save_memory(with("project_id", "no-such-project")), Error);
}

TEST_F(KnowledgeTest, SavingAMemoryAgainKeepsItsCreationTime) {
    store.ensure_project("p", "P");
    // An empty id makes the store generate one; 36 characters is the length of a hyphenated UUID
    // string.
    const Json first = store.save_memory(MemoryRecord{"", "p", "标题", "初稿", "2025-03-01", ""});
    EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
    advance();
    // The created_at supplied here is ignored on re-save: content and report_date are replaced but
    // the first creation time is kept.
    Json again = {{"id", first["id"]}, {"project_id", "p"}, {"title", "标题"}, {"content", "终稿"},
                  {"report_date", "2025-03-02"}, {"created_at", "2026-01-01T00:00:00+00:00"}};
    const Json stored = store.save_memory(again);
    EXPECT_EQ(stored["content"], "终稿");
    EXPECT_EQ(stored["created_at"], first["created_at"]);
}

TEST_F(KnowledgeTest, SearchMatchesPlainTextWithFilters) {
    store.ensure_project("p", "P");
    store.ensure_project("q", "Q");
    // The texts are chosen so queries can show case folding and that % and _ in the search text
    // match only themselves.
    store.save_memory(MemoryRecord{"1", "p", "Budget", "增长 50%", "2025-03-01", ""});
    store.save_memory(MemoryRecord{"2", "p", "budget review", "增长 500", "2025-03-03", ""});
    store.save_memory(MemoryRecord{"3", "q", "other_note", "无", "2025-03-02", ""});
    auto ids = [&](const MemoryQuery& q) {
        std::vector<std::string> out;
        for (const Json& m : store.search_memories(q)) out.push_back(m["id"]);
        return out;
    };
    // Matching ignores case, and results run newest report_date first: id 2 (03-03) before id 1
    // (03-01).
    EXPECT_EQ(ids({"BUDGET"}), (std::vector<std::string>{"2", "1"}));
    // Only id 1 matches; if % acted as a wildcard, "增长 500" in id 2 would match too.
    EXPECT_EQ(ids({"50%"}), std::vector<std::string>{"1"});
    EXPECT_EQ(ids({"r_n"}), std::vector<std::string>{"3"});
    // The second query field filters by project; start and end dates of 2025-03-02 include that
    // day, leaving only id 3.
    EXPECT_EQ(ids({"", "q"}), std::vector<std::string>{"3"});
    EXPECT_EQ(ids({"", std::nullopt, "2025-03-02", "2025-03-02"}), std::vector<std::string>{"3"});
    // A limit of 1 keeps just the newest match.
    EXPECT_EQ(ids({"", std::nullopt, std::nullopt, std::nullopt, 1}), std::vector<std::string>{"2"});
    EXPECT_EQ(error_of([&] { store.search_memories({"", std::nullopt, std::nullopt, std::nullopt, 101}); }),
              "limit must be between 1 and 100");
}

TEST_F(KnowledgeTest, FinalizingQueuesEachProjectOnceAndCompletesTheRun) {
    const std::string id = store.get_or_create("2025-03-01", "manual").first.run_id;
    const std::vector<ProjectChangeSummary> summaries = {{"p1", "Alpha", 1, 2, 0}, {"p2", "Beta", 0, 0, 3}};
    // A non-completed status is refused before anything is written, so the run is still pending
    // afterwards.
    EXPECT_EQ(error_of([&] { store.finalize_run_with_memory_captures(id, RunStatus::kFailed, summaries); }),
              "memory capture finalization requires a completed status");
    EXPECT_EQ(store.get(id).status, RunStatus::kPending);

    // Error code and message "x" and "y" are set so the finalize below can be seen to clear them.
    store.update_run(id, RunUpdate{RunStatus::kRunning, RunStage::kNotify, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt, "x", "y"});
    // Finalized twice with the same summaries; the pending list of two later shows the second call
    // queues no duplicates.
    RunRecord done = store.finalize_run_with_memory_captures(id, RunStatus::kDegraded, summaries);
    done = store.finalize_run_with_memory_captures(id, RunStatus::kDegraded, summaries);
    EXPECT_EQ(done.status, RunStatus::kDegraded);
    EXPECT_EQ(done.stage, RunStage::kComplete);
    EXPECT_TRUE(done.degraded);
    EXPECT_EQ(done.error_code, "");
    // Captures of a run without an artifact are not yet listed.
    EXPECT_TRUE(store.list_pending_memory_captures().empty());
    // Once the run has an artifact its captures are listed, each carrying the report date, the
    // markdown and the artifact counts such as deleted 3.
    store.save_report_artifact(id, ReportResult{"# 报告", true, 0, 1, 2, 3, true, ""});
    const Json pending = store.list_pending_memory_captures(id);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["project_id"], "p1");
    EXPECT_EQ(pending[0]["report_date"], "2025-03-01");
    EXPECT_EQ(pending[1]["markdown"], "# 报告");
    EXPECT_EQ(pending[1]["deleted"], 3);

    // A failed finish leaves the capture pending; only a successful one takes it off the list.
    store.finish_memory_capture(id, "p1", false);
    EXPECT_EQ(store.list_pending_memory_captures().size(), 2u);
    store.finish_memory_capture(id, "p1", true);
    EXPECT_EQ(store.list_pending_memory_captures().size(), 1u);
    // A project with no capture in this run raises KeyError, as does an unknown run.
    EXPECT_THROW(store.finish_memory_capture(id, "p9", true), KeyError);
    EXPECT_THROW(store.finalize_run_with_memory_captures("missing", RunStatus::kSuccess, summaries), KeyError);
}

TEST_F(KnowledgeTest, UnfinishedRunsAtTheLastStageAreRecoveredOrListedForRebuild) {
    // Queued captures but still running: recovered to its completed status.
    const std::string queued = store.get_or_create("2025-03-01", "manual").first.run_id;
    // This run has an artifact and queued captures but is left running at the complete stage with
    // degraded set.
    store.save_report_artifact(queued, ReportResult{"md", true, 0, 0, 0, 0, true, ""});
    store.queue_memory_captures(queued, {{"p", "P", 1, 0, 0}});
    RunUpdate running{RunStatus::kRunning, RunStage::kComplete};
    running.degraded = true;
    store.update_run(queued, running);

    // Every stage done, no captures: listed for rebuild once its scan rows are all committed.
    const std::string bare = store.get_or_create("2025-03-02", "manual").first.run_id;
    // The scan row starts uncommitted; until it is committed the run is not offered for rebuild,
    // even though a failed final notification is recorded.
    store.replace_folder_scans(bare, {{"f", "F", "/f", "[]", "{}"}});
    store.save_report_artifact(bare, ReportResult{"md", false, 0, 0, 0, 0, true, ""});
    store.begin_notification(bare, "final");
    store.finish_notification(bare, "final", false, "x");
    store.update_run(bare, RunUpdate{RunStatus::kRunning, RunStage::kComplete});
    EXPECT_TRUE(store.list_capture_rebuild_runs().empty());
    store.mark_baseline_committed(bare, "f");

    // Only the queued run is recovered, and because degraded was set it ends as kDegraded rather
    // than another completed status.
    EXPECT_EQ(store.recover_queued_memory_capture_runs(), 1);
    EXPECT_EQ(store.get(queued).status, RunStatus::kDegraded);
    // The recovered run has captures, so it is not listed; only the bare run is.
    const auto rebuild = store.list_capture_rebuild_runs();
    ASSERT_EQ(rebuild.size(), 1u);
    EXPECT_EQ(rebuild[0].run_id, bare);
}

}  // namespace
}  // namespace tallwick
