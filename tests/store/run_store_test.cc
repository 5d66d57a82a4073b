/*
 * Tests the run lifecycle side of RunStore: one run per report date under thread and process
 * contention, ordered listings, checkpoint updates with validation, stall recovery, folder scan
 * sets, report artifacts, notification delivery states and reviews. It also pins the schema of a
 * fresh database and the migration of an older layout. A TestClock shares a microsecond counter
 * with the store's now-provider, so stored timestamps are exact strings. Most tests use
 * RunStoreTest with a fresh file each; the migration and clock tests build their own store so they
 * control what exists before it opens.
 */
#include "store/run_store.h"

#include "base/errors.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

// A clock the test moves by hand.
struct TestClock {
    // Shared so every provider made from this clock reads the same counter, and advance_seconds
    // affects a store built earlier.
    std::shared_ptr<std::int64_t> micros =
        std::make_shared<std::int64_t>(parse_iso_datetime("2025-03-01T08:00:00+00:00")->epoch_microseconds());
    // The returned lambda captures the pointer, not the current value; offset 0 yields UTC
    // "+00:00" timestamps.
    NowProvider provider() const {
        auto m = micros;
        return [m] { return DateTime::from_epoch_microseconds(*m, 0); };
    }
    void advance_seconds(std::int64_t s) const { *micros += s * 1'000'000; }
};

// clock is declared before store so its provider exists when the store is built; db_path is kept
// so other connections can open the same file.
class RunStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    TestClock clock;
    std::filesystem::path db_path = dir / "agent.db";
    RunStore store{db_path, clock.provider()};

    // get_or_create returns the record and whether it was created; only the record's id is used
    // here.
    std::string new_run(const std::string& date = "2025-03-01") { return store.get_or_create(date, "manual").first.run_id; }
};

TEST_F(RunStoreTest, GetOrCreateKeepsOneRunPerDate) {
    const auto [first, created] = store.get_or_create("2025-03-01", "manual");
    EXPECT_TRUE(created);
    EXPECT_EQ(first.status, RunStatus::kPending);
    EXPECT_EQ(first.stage, RunStage::kCreated);
    EXPECT_EQ(first.created_at, "2025-03-01T08:00:00+00:00");
    EXPECT_EQ(first.created_at, first.updated_at);
    EXPECT_EQ(first.run_id.size(), 36u);
    // A second call with another trigger returns the existing run without writing, so its trigger
    // stays "manual".
    const auto [again, created_again] = store.get_or_create("2025-03-01", "scheduled");
    EXPECT_FALSE(created_again);
    EXPECT_EQ(again.run_id, first.run_id);
    EXPECT_EQ(again.trigger, "manual");
    // get_by_date gives an empty optional for an unknown date, whereas get throws KeyError.
    EXPECT_EQ(store.get_by_date("2025-03-01")->run_id, first.run_id);
    EXPECT_FALSE(store.get_by_date("2025-03-02"));
    EXPECT_THROW(store.get("nope"), KeyError);
}

TEST_F(RunStoreTest, ConcurrentThreadsAndProcessesGetOneRun) {
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Each thread opens its own RunStore on the file, so the single run must come from the
        // database rather than shared in-process state. Each thread writes only its own slot of
        // ids.
        threads.emplace_back([&, i] {
            RunStore own(db_path);
            ids[i] = own.get_or_create("2025-04-01", "manual").first.run_id;
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids.front());

    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        // Each child opens its own store after fork and leaves with _exit, which skips destructors
        // and exit handlers, so the child never runs the parent's test teardown or removes the
        // TempDir. Exit code 1 reports a thrown error to the parent.
        const pid_t pid = ::fork();
        if (pid == 0) {
            try {
                RunStore own(db_path);
                own.get_or_create("2025-04-02", "manual");
                ::_exit(0);
            } catch (...) {
                ::_exit(1);
            }
        }
        children.push_back(pid);
    }
    // The parent races the children for the same date.
    const std::string mine = store.get_or_create("2025-04-02", "manual").first.run_id;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Every child must have exited normally with code 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(store.get_by_date("2025-04-02")->run_id, mine);
    // Eight thread calls and four process calls cover only two dates, so exactly two runs exist.
    EXPECT_EQ(store.list_runs(100).size(), 2u);
}

TEST_F(RunStoreTest, ListRunsNewestFirstWithInsertionOrderOnTies) {
    const std::string a = new_run("2025-03-01");
    // a and b share a created_at; b was inserted later and is listed before a. c has the earliest
    // date but the newest created_at and comes first, so report_date does not drive the order.
    const std::string b = new_run("2025-03-02");  // same created_at as a
    clock.advance_seconds(1);
    const std::string c = new_run("2025-02-27");
    const auto runs = store.list_runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].run_id, c);
    EXPECT_EQ(runs[1].run_id, b);
    EXPECT_EQ(runs[2].run_id, a);
    EXPECT_EQ(store.list_runs(1).size(), 1u);
    // A limit of 0 is refused with ValueError.
    EXPECT_THROW(store.list_runs(0), ValueError);
}

TEST_F(RunStoreTest, UpdateRunWritesCheckpointsAndClearsErrors) {
    const std::string id = new_run();
    RunUpdate failed{RunStatus::kFailed, RunStage::kWrite};
    failed.degraded = true;
    failed.degraded_reason = "folder_scan_failed";
    // 2024-02-29 is a real leap day, so this path is accepted.
    failed.local_report_path = "2024-02-29.md";
    failed.obsidian_sync_state = "failed";
    failed.error_code = "local_report_write_failed";
    failed.error_message = "本地日报写入失败";
    clock.advance_seconds(5);
    RunRecord r = store.update_run(id, failed);
    EXPECT_EQ(r.updated_at, "2025-03-01T08:00:05+00:00");
    EXPECT_EQ(r.error_code, "local_report_write_failed");

    // An update with only status and stage clears error code and message, while degraded, its
    // reason, the report path, the sync state and the trigger keep their earlier values.
    r = store.update_run(id, RunUpdate{RunStatus::kRunning, RunStage::kCommit});
    EXPECT_EQ(r.status, RunStatus::kRunning);
    EXPECT_EQ(r.stage, RunStage::kCommit);
    EXPECT_EQ(r.error_code, "");
    EXPECT_EQ(r.error_message, "");
    EXPECT_TRUE(r.degraded);
    EXPECT_EQ(r.degraded_reason, "folder_scan_failed");
    EXPECT_EQ(r.local_report_path, "2024-02-29.md");
    EXPECT_EQ(r.obsidian_sync_state, "failed");
    EXPECT_EQ(r.trigger, "manual");
}

TEST_F(RunStoreTest, UpdateRunRefusesBadValuesAndChangesNothing) {
    const std::string id = new_run();
    const RunRecord before = store.get(id);
    struct Case {
        std::function<void(RunUpdate&)> edit;
        const char* message;
    };
    // 2025-02-29 does not exist, and the path must be a bare date-named file ending in .md, with
    // no directory part.
    const Case cases[] = {
        {[](RunUpdate& u) { u.trigger = "weekly"; }, "invalid run trigger"},
        {[](RunUpdate& u) { u.local_report_path = "2025-02-29.md"; }, "local report path must use a valid ISO date"},
        {[](RunUpdate& u) { u.local_report_path = "reports/2024-02-29.md"; },
         "local report path must be a date-named Markdown filename"},
        {[](RunUpdate& u) { u.local_report_path = "2024-02-29.txt"; },
         "local report path must be a date-named Markdown filename"},
        {[](RunUpdate& u) { u.obsidian_sync_state = "pending"; }, "invalid obsidian sync state"},
        {[](RunUpdate& u) { u.degraded_reason = "slow"; }, "invalid degraded reason"},
    };
    for (const Case& c : cases) {
        // Each case starts from a valid update and breaks one field.
        RunUpdate u{RunStatus::kRunning, RunStage::kScan};
        c.edit(u);
        // Only ValueError is caught, so any other exception fails the test, and no exception at
        // all is reported by ADD_FAILURE.
        try {
            store.update_run(id, u);
            ADD_FAILURE() << c.message;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The record equals the earlier copy field for field, updated_at included, so refused updates
    // write nothing.
    EXPECT_EQ(store.get(id), before);
    EXPECT_THROW(store.update_run("missing", RunUpdate{RunStatus::kRunning, RunStage::kScan}), KeyError);
}

TEST_F(RunStoreTest, StalledActiveRunsNeedRecoveryAndKeepTheirStage) {
    const std::string running = new_run("2025-03-01");
    const std::string pending = new_run("2025-03-02");
    const std::string failed = new_run("2025-03-03");
    const std::string done = new_run("2025-03-04");
    store.update_run(running, RunUpdate{RunStatus::kRunning, RunStage::kGenerate});
    store.update_run(failed, RunUpdate{RunStatus::kFailed, RunStage::kScan});
    store.update_run(done, RunUpdate{RunStatus::kDegraded, RunStage::kComplete});
    // 600 seconds is the ten minutes named in the stall message; fresh is created after this jump.
    clock.advance_seconds(600);
    const std::string fresh = new_run("2025-03-05");

    // A cutoff without a UTC offset is refused.
    EXPECT_THROW(store.fail_stale_active_runs("2025-03-01T08:00:00"), ValueError);
    // The first four runs were last touched at exactly the cutoff and still count as stale. Only
    // the two active ones, running and pending, are marked; failed and degraded runs are left
    // alone and fresh is newer than the cutoff.
    EXPECT_EQ(store.fail_stale_active_runs("2025-03-01T08:00:00+00:00"), 2);
    const RunRecord r = store.get(running);
    EXPECT_EQ(r.status, RunStatus::kRecoveryRequired);
    // The stage is kept so a retry can resume from it.
    EXPECT_EQ(r.stage, RunStage::kGenerate);
    EXPECT_EQ(r.error_code, "run_stalled");
    EXPECT_EQ(r.error_message, "该任务超过 10 分钟没有进展，可以从当前阶段重试。");
    EXPECT_EQ(store.get(pending).status, RunStatus::kRecoveryRequired);
    EXPECT_EQ(store.get(failed).status, RunStatus::kFailed);
    EXPECT_EQ(store.get(done).status, RunStatus::kDegraded);
    EXPECT_EQ(store.get(fresh).status, RunStatus::kPending);
}

TEST_F(RunStoreTest, FolderScansAreReplacedAsAWholeSet) {
    const std::string id = new_run();
    // A run with no replace_folder_scans call yet is not scan-complete.
    EXPECT_FALSE(store.is_scan_complete(id));
    store.replace_folder_scans(id, {{"b", "B", "/x/b", "[]", "{}"}, {"a", "A", "/x/a", "[]", "{}"}});
    // The second call drops b, adds c and keeps a; a is listed before c even though c was given
    // first.
    store.replace_folder_scans(id, {{"c", "C", "/x/c", "[1]", "{\"added\": []}"}, {"a", "A", "/x/a", "[]", "{}"}});
    Json folders = store.list_folders(id);
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0]["folder_id"], "a");
    EXPECT_EQ(folders[1]["entries_json"], "[1]");
    // New folder rows start with baseline_committed 0 until mark_baseline_committed sets 1.
    EXPECT_EQ(folders[1]["baseline_committed"], 0);
    store.mark_baseline_committed(id, "c");
    EXPECT_EQ(store.list_folders(id)[1]["baseline_committed"], 1);
    EXPECT_THROW(store.mark_baseline_committed(id, "zz"), KeyError);

    const std::string empty = new_run("2025-03-02");
    // An empty set still marks the scan complete.
    store.replace_folder_scans(empty, {});
    EXPECT_TRUE(store.is_scan_complete(empty));
    EXPECT_TRUE(store.list_folders(empty).empty());
    EXPECT_THROW(store.replace_folder_scans("missing", {{"a", "A", "/a", "[]", "{}"}}), KeyError);
    EXPECT_THROW(store.is_scan_complete("missing"), KeyError);
}

TEST_F(RunStoreTest, ArtifactsRoundTripAndReplace) {
    const std::string id = new_run();
    EXPECT_THROW(store.get_report_artifact(id), KeyError);
    // The last field, the work summary, is not stored and comes back empty; everything else
    // round-trips.
    ReportResult report{"# 日报", true, 2, 3, 4, 5, true, "not stored"};
    store.save_report_artifact(id, report);
    ReportResult back = store.get_report_artifact(id);
    EXPECT_EQ(back.work_summary, "");
    back.work_summary = "not stored";
    EXPECT_EQ(back, report);
    // Saving again replaces the whole artifact row.
    store.save_report_artifact(id, ReportResult{"v2", false, 0, 1, 0, 0, false, ""});
    EXPECT_EQ(store.get_report_artifact(id).markdown, "v2");
    EXPECT_FALSE(store.get_report_artifact(id).metadata_known);
}

TEST_F(RunStoreTest, CompletedArtifactsOfAPeriodInDateOrder) {
    for (const char* date : {"2025-03-03", "2025-03-01", "2025-03-02", "2025-03-09"}) {
        const std::string id = new_run(date);
        store.save_report_artifact(id, ReportResult{std::string("md ") + date, false, 0, 1, 2, 3, true, ""});
        // 03-02 is failed and 03-09 lies past the range end, leaving 03-01 and 03-03, returned in
        // ascending date order although 03-03 was created first.
        store.update_run(id, RunUpdate{std::string(date) == "2025-03-02" ? RunStatus::kFailed : RunStatus::kSuccess,
                                       RunStage::kComplete});
    }
    const Json rows = store.list_completed_artifacts("2025-03-01", "2025-03-08");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["report_date"], "2025-03-01");
    EXPECT_EQ(rows[1]["markdown"], "md 2025-03-03");
    EXPECT_EQ(rows[1]["deleted"], 3);
}

TEST_F(RunStoreTest, NotificationDeliveriesMoveBetweenStates) {
    const std::string id = new_run();
    // No row exists before begin; "weekly" is not a delivery kind and throws, while "failure" is a
    // valid kind with no row.
    EXPECT_FALSE(store.get_notification(id, "final"));
    EXPECT_THROW(store.get_notification(id, "weekly"), ValueError);
    // finish without a prior begin raises KeyError.
    EXPECT_THROW(store.finish_notification(id, "final", true), KeyError);
    store.begin_notification(id, "final");
    // begin counts an attempt and sets "sending"; a failed finish records the error text.
    store.finish_notification(id, "final", false, "企业微信通知发送失败");
    EXPECT_EQ(*store.get_notification(id, "final"),
              (Json{{"attempts", 1}, {"state", "failed"}, {"last_error", "企业微信通知发送失败"}}));
    store.begin_notification(id, "final");
    store.finish_notification(id, "final", true);
    store.begin_notification(id, "final");
    // Three begins give three attempts; after the successful finish and a new begin the state is
    // "sending" and last_error is empty.
    EXPECT_EQ(*store.get_notification(id, "final"), (Json{{"attempts", 3}, {"state", "sending"}, {"last_error", ""}}));
    EXPECT_FALSE(store.get_notification(id, "failure"));
}

TEST_F(RunStoreTest, ReviewsUpsertByIdAndByPeriod) {
    // With no review_id one is generated; draft_json defaults to "{}" and the boolean ai_used is
    // stored as 1.
    const Json first = store.save_review({{"status", "questions"},
                                          {"kind", "weekly"},
                                          {"period_start", "2025-03-03"},
                                          {"period_end", "2025-03-09"},
                                          {"ai_used", true}});
    EXPECT_EQ(first["draft_json"], "{}");
    EXPECT_EQ(first["ai_used"], 1);
    clock.advance_seconds(60);
    // Kind and period match the existing review, so it is updated: its id wins over "other-id",
    // created_at is kept and the omitted ai_used becomes 0.
    const Json by_period = store.save_review({{"review_id", "other-id"},
                                              {"status", "preview"},
                                              {"kind", "weekly"},
                                              {"period_start", "2025-03-03"},
                                              {"period_end", "2025-03-09"}});
    EXPECT_EQ(by_period["review_id"], first["review_id"]);
    EXPECT_EQ(by_period["status"], "preview");
    EXPECT_EQ(by_period["created_at"], first["created_at"]);
    EXPECT_EQ(by_period["ai_used"], 0);

    const Json by_id = store.save_review(
        {{"review_id", first["review_id"]}, {"status", "finalized"}, {"final_markdown", "# 周复盘"}, {"kind", "monthly"}});
    EXPECT_EQ(by_id["kind"], "weekly");
    EXPECT_EQ(store.list_finalized_reviews("weekly", "2025-03-01", "2025-03-31").size(), 1u);
    EXPECT_EQ(store.list_finalized_reviews("monthly", "2025-03-01", "2025-03-31").size(), 0u);
    EXPECT_EQ(store.list_reviews().size(), 1u);
    // A limit of 101 is refused.
    EXPECT_THROW(store.list_reviews(101), ValueError);
    EXPECT_THROW(store.get_review("missing"), KeyError);
}

// The exact schema a fresh file gets: tables, columns, defaults and indexes.
TEST_F(RunStoreTest, FreshDatabaseHasTheWholeSchema) {
    // A second connection to the same file, independent of the store.
    sql::Connection db(db_path, 1000);
    std::string journal = db.prepare("PRAGMA journal_mode").first()->text("journal_mode");
    // journal_mode is stored in the file, so a new connection reads back the WAL mode the store
    // set.
    EXPECT_EQ(journal, "wal");
    // Each column is written as name:type, with "!" for NOT NULL and "=default" when a default
    // exists.
    auto columns = [&](const std::string& table) {
        std::string out;
        auto stmt = db.prepare("PRAGMA table_info(" + table + ")");
        while (stmt.step()) {
            const sql::Row r = stmt.row();
            out += r.text("name") + ":" + r.text("type") + (r.integer("notnull") ? "!" : "") +
                   (r.is_null("dflt_value") ? "" : "=" + r.text("dflt_value")) + " ";
        }
        return out;
    };
    EXPECT_EQ(columns("runs"),
              "run_id:TEXT report_date:TEXT! trigger:TEXT! status:TEXT! stage:TEXT! degraded:INTEGER!=0 "
              "degraded_reason:TEXT!='' diary_file:TEXT!='' error_code:TEXT!='' error_message:TEXT!='' "
              "created_at:TEXT! updated_at:TEXT! scan_complete:INTEGER!=0 local_report_path:TEXT!='' "
              "obsidian_sync_state:TEXT!='disabled' ");
    EXPECT_EQ(columns("artifacts"),
              "run_id:TEXT markdown:TEXT! metadata_known:INTEGER!=1 degraded:INTEGER!=0 pending_count:INTEGER!=0 "
              "added:INTEGER!=0 modified:INTEGER!=0 deleted:INTEGER!=0 ");
    EXPECT_EQ(columns("notification_deliveries"),
              "run_id:TEXT! kind:TEXT! attempts:INTEGER!=0 state:TEXT!='pending' last_error:TEXT!='' ");
    EXPECT_EQ(columns("memory_captures"),
              "run_id:TEXT! project_id:TEXT! project_name:TEXT! added:INTEGER! modified:INTEGER! deleted:INTEGER! "
              "state:TEXT!='pending' last_error:TEXT!='' created_at:TEXT! updated_at:TEXT! ");
    std::vector<std::string> names;
    // Internal sqlite_ objects are excluded, leaving only tables and indexes the store created.
    auto stmt = db.prepare(
        "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite_%' ORDER BY name");
    while (stmt.step()) names.push_back(stmt.row().text("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"artifacts", "file_analyses", "idx_file_analyses_project_created",
                                               "idx_memories_project_id", "idx_memories_report_date",
                                               "idx_memory_captures_state", "memories", "memory_captures",
                                               "notification_deliveries", "notifications", "projects", "reviews",
                                               "run_folders", "run_progress", "runs"}));
}

TEST(RunStoreMigration, OlderLayoutsAreBroughtUpToDateWithoutLosingRows) {
    TempDir dir;
    const auto path = dir / "agent.db";
    {
        sql::Connection db(path, 1000);
        // Builds an older layout: runs without the newer columns, artifacts with only markdown,
        // notifications with a sent flag instead of per-kind deliveries, and reviews that include
        // a six-day weekly period, a February period ending on the 28th and a yearly kind.
        db.exec(R"sql(
            CREATE TABLE runs (run_id TEXT PRIMARY KEY, report_date TEXT NOT NULL UNIQUE, trigger TEXT NOT NULL,
                status TEXT NOT NULL, stage TEXT NOT NULL, degraded INTEGER NOT NULL DEFAULT 0,
                diary_file TEXT NOT NULL DEFAULT '', error_code TEXT NOT NULL DEFAULT '',
                error_message TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
            CREATE TABLE artifacts (run_id TEXT PRIMARY KEY REFERENCES runs(run_id) ON DELETE CASCADE,
                markdown TEXT NOT NULL);
            CREATE TABLE notifications (run_id TEXT PRIMARY KEY REFERENCES runs(run_id) ON DELETE CASCADE,
                attempts INTEGER NOT NULL DEFAULT 0, sent INTEGER NOT NULL DEFAULT 0,
                last_error TEXT NOT NULL DEFAULT '');
            CREATE TABLE reviews (review_id TEXT PRIMARY KEY, kind TEXT NOT NULL, period_start TEXT NOT NULL,
                period_end TEXT NOT NULL, status TEXT NOT NULL, source_count INTEGER NOT NULL DEFAULT 0,
                ai_used INTEGER NOT NULL DEFAULT 0, ai_calls INTEGER NOT NULL DEFAULT 0,
                draft_json TEXT NOT NULL DEFAULT '{}', answers_json TEXT NOT NULL DEFAULT '{}',
                final_markdown TEXT NOT NULL DEFAULT '', obsidian_file TEXT NOT NULL DEFAULT '',
                error_message TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
                UNIQUE (kind, period_start, period_end));
            INSERT INTO runs VALUES ('r1', '2025-01-01', 'manual', 'success', 'complete', 0, '', '', '',
                '2025-01-01T10:00:00+00:00', '2025-01-01T10:05:00+00:00');
            INSERT INTO runs VALUES ('r2', '2025-01-02', 'scheduled', 'failed', 'notify', 1, '', 'x', 'y',
                '2025-01-02T10:00:00+00:00', '2025-01-02T10:05:00+00:00');
            INSERT INTO runs VALUES ('r3', '2025-01-03', 'manual', 'success', 'complete', 0, '', '', '',
                '2025-01-03T10:00:00+00:00', '2025-01-03T10:05:00+00:00');
            INSERT INTO artifacts VALUES ('r1', '# old report');
            INSERT INTO notifications VALUES ('r1', 1, 1, '');
            INSERT INTO notifications VALUES ('r2', 2, 0, 'boom');
            INSERT INTO notifications VALUES ('r3', 0, 0, '');
            INSERT INTO reviews (review_id, kind, period_start, period_end, status, created_at, updated_at) VALUES
                ('w1', 'weekly', '2025-03-03', '2025-03-08', 'preview', 'a', '2025-03-10'),
                ('w2', 'weekly', '2025-03-03', '2025-03-09', 'finalized', 'a', '2025-03-01'),
                ('m1', 'monthly', '2024-02-01', '2024-02-28', 'questions', 'a', 'b'),
                ('x1', 'yearly', '2024-01-01', '2024-01-01', 'questions', 'a', 'b');
        )sql");
    }
    // Opening the store migrates the file in place.
    RunStore store(path);
    const RunRecord r2 = store.get("r2");
    EXPECT_EQ(r2.status, RunStatus::kFailed);
    EXPECT_EQ(r2.error_message, "y");
    // Columns added by migration take their defaults.
    EXPECT_EQ(r2.obsidian_sync_state, "disabled");
    EXPECT_EQ(r2.local_report_path, "");
    EXPECT_FALSE(store.is_scan_complete("r1"));
    const ReportResult old = store.get_report_artifact("r1");
    EXPECT_EQ(old.markdown, "# old report");
    // Migrated artifacts report metadata_known false, while a report saved after migration keeps
    // the true it was given.
    EXPECT_FALSE(old.metadata_known);
    store.save_report_artifact("r2", ReportResult{"new", false, 0, 1, 0, 0, true, ""});
    EXPECT_TRUE(store.get_report_artifact("r2").metadata_known);

    auto delivery = [&](const char* run) { return (*store.get_notification(run, "final"))["state"]; };
    // sent 1 becomes "sent", sent 0 with an error becomes "failed" with attempts kept at 2, and no
    // attempts becomes "pending".
    EXPECT_EQ(delivery("r1"), "sent");
    EXPECT_EQ(delivery("r2"), "failed");
    EXPECT_EQ((*store.get_notification("r2", "final"))["attempts"], 2);
    EXPECT_EQ(delivery("r3"), "pending");

    const Json reviews = store.list_reviews(100);
    // Four old reviews become three: w1 is gone, w2 keeps its period, m1's end moves to
    // 2024-02-29, the last day of that leap February, and x1 is unchanged.
    ASSERT_EQ(reviews.size(), 3u);
    EXPECT_EQ(store.get_review("w2")["period_end"], "2025-03-09");
    EXPECT_THROW(store.get_review("w1"), KeyError);
    EXPECT_EQ(store.get_review("m1")["period_end"], "2024-02-29");
    EXPECT_EQ(store.get_review("x1")["period_end"], "2024-01-01");

    // Opening again changes nothing.
    store.begin_notification("r3", "final");
    RunStore again(path);
    EXPECT_EQ((*again.get_notification("r3", "final"))["state"], "sending");
    EXPECT_EQ(again.list_runs().size(), 3u);
}

TEST(RunStoreClock, NaiveNowProviderIsRefused) {
    TempDir dir;
    // The provider returns a time with no offset; the refusal comes when the store first asks for
    // the time, not at construction.
    RunStore store(dir / "agent.db", [] { return *parse_iso_datetime("2025-03-01T10:00:00"); });
    try {
        store.get_or_create("2025-03-01", "manual");
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "now_provider must return an aware datetime");
    }
}

}  // namespace
}  // namespace tallwick
