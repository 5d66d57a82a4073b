/*
 * Tests for ReportIndexService, which takes a saved report file for a date and records it in
 * RunStore as a completed run, a report artifact, a project and one memory. The fixture builds a
 * real store, folder registry, report writer and file lock in a temporary directory and hands the
 * same shared objects to the service, so the tests can inspect every effect directly. The cases
 * cover indexing the same date twice, taking over a failed run, replacing unsafe excerpts, and
 * reconcile_legacy_reports. That last call adopts report files no daily run owns, picks their
 * project from the registry, and does nothing while the execution lock is held.
 */
#include "library/report_index.h"

#include "base/crypto.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

class ReportIndexTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<RunStore> store = std::make_shared<RunStore>(dir / "agent.db");
    std::shared_ptr<FolderRegistry> registry = std::make_shared<FolderRegistry>(dir / "folders.json");
    std::shared_ptr<LocalReportWriter> writer = std::make_shared<LocalReportWriter>(dir / "reports");
    std::shared_ptr<const FileLock> lock = std::make_shared<FileLock>(dir / "agent.lock");
    // The service receives the same store, registry, writer and lock the tests inspect and hold,
    // which is what lets the lock test block it.
    ReportIndexService index{store, registry, writer, lock};

    void save(const std::string& date, const std::string& outcome) {
        // A minimal report with the dated title and one outcome bullet; the memory title and
        // content checked below come from these lines.
        writer->write(date, "# " + date + " 工作日报\n\n## 今日成果\n\n- " + outcome + "\n");
    }
};

TEST_F(ReportIndexTest, IndexingTwiceLeavesOneMemoryAndArtifactFromTheSecondPass) {
    save("2025-03-01", "第一版成果");
    // The free-text field never reaches the memory, whose content is read from the saved file. The
    // second number shows up as the artifact's modified count.
    const ReportIndexRequest request{"2025-03-01", "p1", "项目一", "ignored text", 1, 2, 3, true, "manual"};
    index.index(request);
    save("2025-03-01", "第二版成果");
    const ReportIndexResult result = index.index(request);
    EXPECT_EQ(result.project_id, "p1");
    EXPECT_TRUE(result.report_saved);
    const Json memories = store->search_memories({});
    // Exactly one memory after two passes: its id is built from the date and the first 16 hex
    // characters of the SHA-256 of the project id, so indexing again replaces it instead of adding
    // one.
    ASSERT_EQ(memories.size(), 1u);
    EXPECT_EQ(memories[0]["id"], "report-index:2025-03-01:" + crypto::sha256_hex("p1").substr(0, 16));
    EXPECT_EQ(memories[0]["title"], "2025-03-01 工作日报");
    EXPECT_EQ(memories[0]["content"], "第二版成果");
    const ReportResult artifact = store->get_report_artifact(result.run_id);
    EXPECT_NE(artifact.markdown.find("- 第二版成果"), std::string::npos);
    EXPECT_EQ(artifact.modified, 2);
    const RunRecord run = store->get(result.run_id);
    EXPECT_EQ(run.status, RunStatus::kSuccess);
    EXPECT_EQ(run.stage, RunStage::kComplete);
    // The run stores only the report's file name, not a full path.
    EXPECT_EQ(run.local_report_path, "2025-03-01.md");
    EXPECT_EQ(store->list_projects()[0]["name"], "项目一");
}

TEST_F(ReportIndexTest, AFailedRunBecomesTheSavedReportsCompletedRun) {
    // A scheduled run for the date is first made to fail at the write stage.
    const RunRecord failed = store->get_or_create("2025-03-02", "scheduled").first;
    RunUpdate update{RunStatus::kFailed, RunStage::kWrite};
    update.error_code = "local_report_write_failed";
    store->update_run(failed.run_id, update);
    save("2025-03-02", "成果");
    // Indexing reuses that run instead of creating a second run for the date. It clears the error
    // and takes the request's trigger.
    EXPECT_EQ(index.index({"2025-03-02", "p", "P", "", 0, 0, 0, true, "manual"}).run_id, failed.run_id);
    const RunRecord run = store->get(failed.run_id);
    EXPECT_EQ(run.status, RunStatus::kSuccess);
    EXPECT_EQ(run.error_code, "");
    EXPECT_EQ(run.trigger, "manual");
}

TEST_F(ReportIndexTest, UnsafeExcerptsBecomeAPlainMemory) {
    // An outcome naming a local path and a password assignment is not copied into the memory. A
    // fixed "report saved" sentence is stored instead.
    save("2025-03-03", "更新 /home/u/notes.md 里的 password=hunter2");
    index.index({"2025-03-03", "p", "P", "", 0, 0, 0, true, "manual"});
    EXPECT_EQ(store->search_memories({})[0]["content"], "2025-03-03 工作日报已保存。");
}

// With two folders registered, no single project can be chosen, so adopted reports go to the
// unclassified project.
TEST_F(ReportIndexTest, ReconciliationChoosesTheProjectAndSkipsKnownReports) {
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    registry->add("A", dir / "a");
    registry->add("B", dir / "b");
    save("2025-03-01", "一");
    save("2025-03-02", "二");
    // A report holding only whitespace is not adopted, which is why only two results come back.
    writer->write("2025-03-03", "\n  \n");
    const auto results = index.reconcile_legacy_reports();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].project_id, kUnclassifiedProjectId);
    EXPECT_EQ(store->list_projects()[0]["name"], kUnclassifiedProjectName);
    // Adopted artifacts are marked as having unknown metadata.
    EXPECT_FALSE(store->get_report_artifact(results[0].run_id).metadata_known);
    // A second pass finds every remaining date already owned by a run and returns nothing.
    EXPECT_TRUE(index.reconcile_legacy_reports().empty());

    // A degraded run with an artifact is left alone; a successful one without is indexed again.
    const RunRecord degraded = store->get_or_create("2025-03-04", "manual").first;
    store->save_report_artifact(degraded.run_id, ReportResult{"x", true, 0, 0, 0, 0, true, ""});
    store->update_run(degraded.run_id, RunUpdate{RunStatus::kDegraded, RunStage::kComplete});
    save("2025-03-04", "四");
    const RunRecord bare = store->get_or_create("2025-03-05", "manual").first;
    store->update_run(bare.run_id, RunUpdate{RunStatus::kSuccess, RunStage::kComplete});
    save("2025-03-05", "五");
    // Only the successful run that has no artifact is indexed again. The degraded run that already
    // has an artifact keeps its state.
    const auto again = index.reconcile_legacy_reports();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].run_id, bare.run_id);
}

TEST_F(ReportIndexTest, ReconciliationLeavesEveryDateThatADailyRunOwns) {
    // Runs that wrote their report and stopped, or are still going, keep it: adopting the file
    // would mark them complete and their baselines would never be committed.
    struct Case {
        const char* date;
        RunStatus status;
        RunStage stage;
        const char* local_report_path;
    };
    // One daily run per state that must keep its report: stopped after writing, mid-notify, not
    // yet started, failed at scan, and degraded but complete.
    const Case owned[] = {
        {"2025-04-01", RunStatus::kRecoveryRequired, RunStage::kCommit, "2025-04-01.md"},
        {"2025-04-02", RunStatus::kRunning, RunStage::kNotify, "2025-04-02.md"},
        {"2025-04-03", RunStatus::kPending, RunStage::kCreated, ""},
        {"2025-04-04", RunStatus::kFailed, RunStage::kScan, ""},
        {"2025-04-05", RunStatus::kDegraded, RunStage::kComplete, "2025-04-05.md"},
    };
    for (const Case& c : owned) {
        const RunRecord run = store->get_or_create(c.date, "scheduled").first;
        RunUpdate update{c.status, c.stage};
        // The degraded flag is set only alongside the degraded status, and a report path only when
        // the case gives one.
        update.degraded = c.status == RunStatus::kDegraded;
        if (*c.local_report_path != '\0') update.local_report_path = c.local_report_path;
        store->update_run(run.run_id, update);
        save(c.date, "成果");
    }
    save("2025-04-06", "无人认领");
    // Only 04-06, which no run owns, is adopted.
    const auto results = index.reconcile_legacy_reports();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(store->get(results[0].run_id).report_date, "2025-04-06");
    for (const Case& c : owned) {
        const RunRecord run = *store->get_by_date(c.date);
        EXPECT_EQ(run.status, c.status) << c.date;
        EXPECT_EQ(run.stage, c.stage) << c.date;
    }

    // While a run holds the execution lock, nothing is indexed at all.
    save("2025-04-07", "稍后");
    // The test takes the service's own lock, so the reconciliation inside must return empty and
    // create no run for 04-07. After release the same file is adopted.
    lock->with_lock([&](bool acquired) {
        ASSERT_TRUE(acquired);
        EXPECT_TRUE(index.reconcile_legacy_reports().empty());
    });
    EXPECT_FALSE(store->get_by_date("2025-04-07"));
    EXPECT_EQ(index.reconcile_legacy_reports().size(), 1u);
}

TEST_F(ReportIndexTest, OneRegisteredFolderIsTheProjectOfReconciledReports) {
    std::filesystem::create_directories(dir / "only");
    // With exactly one registered folder, its id becomes the project of adopted reports.
    const std::string id = registry->add("唯一", dir / "only")["id"].get<std::string>();
    save("2025-03-01", "一");
    EXPECT_EQ(index.reconcile_legacy_reports().at(0).project_id, id);
}

}  // namespace
}  // namespace tallwick
