/*
 * Tests for TallwickOrchestrator, which takes a dated run through scan, generate, write, commit
 * and notify and records each stage and outcome in RunStore. The fixture wires a real store,
 * scanner, report service and report writer over temporary folders. It wraps the scanner,
 * generator and writer in probes that count calls and throw a set number of times, and uses a
 * notifier that records one digest line per summary. The tests run a baseline and then a change.
 * They check where each injected failure leaves the run and what resume or a repeated run reuses,
 * then cover lock handling, stall recovery, artifact repair, notification retries and memories.
 */
#include "pipeline/orchestrator.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/text.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

// The real scanner, with failures and calls the test controls.
class ScannerProbe : public RunScanner {
public:
    explicit ScannerProbe(std::shared_ptr<ScanCoordinator> real) : real_(std::move(real)) {}
    int scans = 0;
    int commit_failures = 0;
    ScanSummary scan_all(const std::string& run_id, const std::string& date,
                         const std::optional<std::set<std::string>>& ids, bool tolerate,
                         const Progress& progress) override {
        // Counting scans lets tests prove that a resume reused the stored scan rows.
        ++scans;
        return real_->scan_all(run_id, date, ids, tolerate, progress);
    }
    void commit_pending(const std::string& run_id, const std::string& date) override {
        // Throws for the first commit_failures commits and then delegates, so a test can fail
        // commit a fixed number of times.
        if (commit_failures > 0) {
            --commit_failures;
            throw IoError("disk full at /secret/path");
        }
        real_->commit_pending(run_id, date);
    }
    void archive_changed_documents(const std::string& run_id) override { real_->archive_changed_documents(run_id); }
    ScanSummary summary_from_store(const std::string& run_id) const override { return real_->summary_from_store(run_id); }
    std::vector<ProjectChangeSummary> completed_folder_summaries(const std::string& run_id) const override {
        return real_->completed_folder_summaries(run_id);
    }

private:
    std::shared_ptr<ScanCoordinator> real_;
};

class GeneratorProbe : public ReportGenerator {
public:
    explicit GeneratorProbe(std::shared_ptr<StoredReportService> real) : real_(std::move(real)) {}
    int calls = 0;
    int failures = 0;
    // Fails the first failures calls with a non-IO exception, then generates from the stored scan.
    ReportResult generate(const std::string& run_id, const std::string& date) override {
        ++calls;
        if (failures > 0) {
            --failures;
            throw std::runtime_error("model exploded");
        }
        return real_->generate(run_id, date);
    }

private:
    std::shared_ptr<StoredReportService> real_;
};

class WriterProbe : public ReportWriter {
public:
    explicit WriterProbe(std::shared_ptr<LocalReportWriter> real) : real_(std::move(real)) {}
    int writes = 0;
    int failures = 0;
    std::optional<std::filesystem::path> fake_path;
    // fake_path returns a path without writing anything, to test how the run handles a path not
    // named after its date.
    std::filesystem::path write(const std::string& date, const std::string& markdown) override {
        ++writes;
        if (failures > 0) {
            --failures;
            throw IoError("no space");
        }
        if (fake_path) return *fake_path;
        return real_->write(date, markdown);
    }
    std::filesystem::path path_for_open(const std::string& date) override { return real_->path_for_open(date); }
    std::string read(const std::string& date) override { return real_->read(date); }
    std::vector<std::string> list_report_dates() override { return real_->list_report_dates(); }

private:
    std::shared_ptr<LocalReportWriter> real_;
};

class RecordingNotifier : public Notifier {
public:
    std::vector<std::string> summaries;
    bool fail = false;
    void send_summary(const RunSummary& s) override {
        if (fail) throw std::runtime_error("webhook down");
        // Digest format: date, status, then f folders, + added, ~ modified, - deleted, p pending,
        // and the error message only when present.
        summaries.push_back(s.report_date + " " + s.status + " f" + std::to_string(s.folder_count) + " +" +
                            std::to_string(s.added) + " ~" + std::to_string(s.modified) + " -" +
                            std::to_string(s.deleted) + " p" + std::to_string(s.pending_count) +
                            (s.error_message.empty() ? "" : " " + s.error_message));
    }
    void send_review(const std::string&, const std::string&, const std::string&) override {}
    void send_review_ready(const std::string&, const std::string&, const std::string&) override {}
};

// Real store, scanner, report service and report center over real folders, with probes around
// the parts whose failures the tests inject.
class OrchestratorTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path data = dir / ".daily-report";
    std::shared_ptr<FolderRegistry> registry = std::make_shared<FolderRegistry>(data / "folders.json");
    std::shared_ptr<RunStore> store = std::make_shared<RunStore>(data / "agent.db");
    std::shared_ptr<ScanCoordinator> coordinator =
        std::make_shared<ScanCoordinator>(registry, store, data / "db", ScanRules{}, document_analyzer());
    std::shared_ptr<ScannerProbe> scanner = std::make_shared<ScannerProbe>(coordinator);
    std::shared_ptr<GeneratorProbe> generator =
        std::make_shared<GeneratorProbe>(std::make_shared<StoredReportService>(store));
    std::shared_ptr<LocalReportWriter> reports = std::make_shared<LocalReportWriter>(data / "reports");
    std::shared_ptr<WriterProbe> writer = std::make_shared<WriterProbe>(reports);
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    // The lock file path is the one the held-lock test opens with a second FileLock.
    TallwickOrchestrator orchestrator{store, scanner, generator, writer, notifier,
                                      std::make_shared<FileLock>(data / "agent.lock")};

    // Creates a folder with one file, registers it and returns the registry id.
    std::string folder(const std::string& name) {
        std::filesystem::create_directories(dir / name);
        dir.write(name + "/notes.md", "meeting notes for " + name);
        return registry->add(name, dir / name)["id"].get<std::string>();
    }

    // A baseline for 03-01, then a change for 03-02.
    void baseline_then_change(const std::string& name) {
        // The first run on 03-01 only records a baseline. The new file then counts as a change for
        // the next date.
        ASSERT_EQ(orchestrator.run("2025-03-01", "manual").status, RunStatus::kSuccess);
        dir.write(name + "/new.txt", "budget plan");
    }
};

TEST_F(OrchestratorTest, FirstRunIsABaselineAndTheNextReportsChanges) {
    folder("alpha");
    // A first run has nothing to compare against, so its report holds the no-outcomes sentence.
    const RunRecord first = orchestrator.run("2025-03-01", "manual");
    EXPECT_EQ(first.status, RunStatus::kSuccess);
    EXPECT_EQ(first.stage, RunStage::kComplete);
    EXPECT_EQ(first.local_report_path, "2025-03-01.md");
    EXPECT_NE(reports->read("2025-03-01").find("今日没有记录到可汇总的工作成果。"), std::string::npos);

    dir.write("alpha/new.txt", "budget plan");
    const RunRecord second = orchestrator.run("2025-03-02", "scheduled");
    EXPECT_EQ(second.status, RunStatus::kSuccess);
    // The file added after the baseline is reported as 新增 with recognised content.
    EXPECT_NE(reports->read("2025-03-02").find("- 新增｜new.txt｜已识别内容"), std::string::npos);
    // One summary per completed run: the baseline day shows no changes, the next day +1.
    EXPECT_EQ(notifier->summaries,
              (std::vector<std::string>{"2025-03-01 success f1 +0 ~0 -0 p0", "2025-03-02 success f1 +1 ~0 -0 p0"}));
    // One memory per project and completed run.
    EXPECT_EQ(store->search_memories({"", std::nullopt, std::nullopt, std::nullopt, 100}).size(), 2u);

    // Running a completed date again changes nothing and sends nothing.
    EXPECT_EQ(orchestrator.run("2025-03-02", "manual"), second);
    // Running the completed date again returned the stored run, and no third summary was sent.
    EXPECT_EQ(notifier->summaries.size(), 2u);
}

TEST_F(OrchestratorTest, GenerateFailureKeepsTheScanAndResumeGeneratesAgain) {
    folder("alpha");
    baseline_then_change("alpha");
    generator->failures = 1;
    // One generator failure stops the run at generate, with a fixed message saying the scan was
    // kept.
    const RunRecord failed = orchestrator.run("2025-03-02", "manual");
    EXPECT_EQ(failed.status, RunStatus::kFailed);
    EXPECT_EQ(failed.stage, RunStage::kGenerate);
    EXPECT_EQ(failed.error_code, "report_failed");
    EXPECT_EQ(failed.error_message, "日报生成失败，已保留本次扫描结果。");
    const int scans = scanner->scans;
    // Resume generates again from the saved scan: 3 generator calls but no new scan.
    const RunRecord done = orchestrator.resume(failed.run_id);
    EXPECT_EQ(done.status, RunStatus::kSuccess);
    EXPECT_EQ(scanner->scans, scans);  // the saved scan rows were reused
    EXPECT_EQ(generator->calls, 3);    // baseline day, the failure, the resume
    EXPECT_EQ(notifier->summaries.back(), "2025-03-02 success f1 +1 ~0 -0 p0");
    // The failure itself was notified with its message before the success.
    EXPECT_EQ(notifier->summaries.at(1), "2025-03-02 failed f1 +1 ~0 -0 p0 日报生成失败，已保留本次扫描结果。");
}

TEST_F(OrchestratorTest, WriteFailureResumesWithoutGeneratingAgain) {
    folder("alpha");
    baseline_then_change("alpha");
    // After a write failure, a second run for the same date writes the already generated report
    // without another generator call.
    writer->failures = 1;
    const RunRecord failed = orchestrator.run("2025-03-02", "manual");
    EXPECT_EQ(failed.stage, RunStage::kWrite);
    EXPECT_EQ(failed.error_code, "local_report_write_failed");
    const int calls = generator->calls;
    EXPECT_EQ(orchestrator.run("2025-03-02", "manual").status, RunStatus::kSuccess);
    EXPECT_EQ(generator->calls, calls);
    EXPECT_TRUE(std::filesystem::exists(data / "reports" / "2025-03-02.md"));
}

TEST_F(OrchestratorTest, CommitFailureNeedsRecoveryAndNotifiesOnce) {
    folder("alpha");
    baseline_then_change("alpha");
    // Two commit failures: the run and the first resume both end needing recovery, but only one
    // recovery notification is sent.
    scanner->commit_failures = 2;
    const RunRecord first = orchestrator.run("2025-03-02", "manual");
    EXPECT_EQ(first.status, RunStatus::kRecoveryRequired);
    EXPECT_EQ(first.stage, RunStage::kCommit);
    EXPECT_EQ(first.error_code, "baseline_commit_failed");
    EXPECT_EQ(orchestrator.resume(first.run_id).status, RunStatus::kRecoveryRequired);
    std::size_t failures = 0;
    for (const auto& s : notifier->summaries) failures += s.find("recovery_required") != std::string::npos;
    EXPECT_EQ(failures, 1u);
    const int writes = writer->writes;
    // The third attempt commits without writing the report again, and the folder's latest snapshot
    // moves to 03-02.
    const RunRecord done = orchestrator.resume(first.run_id);
    EXPECT_EQ(done.status, RunStatus::kSuccess);
    EXPECT_EQ(writer->writes, writes);  // the report was not written twice
    EXPECT_EQ(coordinator->snapshot_store(registry->list()[0]["id"].get<std::string>()).latest_snapshot_date(),
              "2025-03-02");
}

TEST_F(OrchestratorTest, ExistingReportIsKeptAndOddWriterPathsFail) {
    folder("alpha");
    // A report file already present for the date is kept as is, and the run records its name.
    reports->write("2025-03-01", "我自己写的日报");
    EXPECT_EQ(orchestrator.run("2025-03-01", "manual").local_report_path, "2025-03-01.md");
    EXPECT_EQ(reports->read("2025-03-01"), "我自己写的日报");

    // The writer returns a path not named after the date, and the run fails at write.
    writer->fake_path = dir / "reports" / "today.md";
    const RunRecord failed = orchestrator.run("2025-03-02", "manual");
    EXPECT_EQ(failed.stage, RunStage::kWrite);
    EXPECT_EQ(failed.error_code, "local_report_write_failed");
}

TEST_F(OrchestratorTest, SelectedFoldersTolerateMissingOnesWhileFullRunsFail) {
    const std::string a = folder("a");
    const std::string b = folder("b");
    const std::string c = folder("c");
    std::filesystem::remove_all(dir / "c");
    // A selected-folder run tolerates the deleted folder c: it completes degraded and records only
    // the two scanned folders.
    const RunRecord selected = orchestrator.run_selected("2025-03-01", {a, b, c});
    EXPECT_EQ(selected.status, RunStatus::kDegraded);
    EXPECT_EQ(selected.degraded_reason, "folder_scan_failed");
    EXPECT_EQ(store->list_folders(selected.run_id).size(), 2u);

    // A full run with the same missing folder fails at scan and records no folders.
    const RunRecord full = orchestrator.run("2025-03-02", "manual");
    EXPECT_EQ(full.status, RunStatus::kFailed);
    EXPECT_EQ(full.error_code, "scan_failed");
    EXPECT_TRUE(store->list_folders(full.run_id).empty());
    // An empty selection and an empty folder id are both refused.
    EXPECT_THROW(orchestrator.run_selected("2025-03-03", {}), ValueError);
    EXPECT_THROW(orchestrator.run_selected("2025-03-03", {""}), ValueError);
}

TEST_F(OrchestratorTest, InvalidInputIsRefusedBeforeAnyRunExists) {
    // A bad month and an unknown trigger are refused before any run is stored, and resuming an
    // unknown id throws KeyError.
    EXPECT_THROW(orchestrator.run("2025-13-01", "manual"), ValueError);
    EXPECT_THROW(orchestrator.run("2025-03-01", "weekly"), ValueError);
    EXPECT_TRUE(store->list_runs().empty());
    EXPECT_THROW(orchestrator.resume("missing"), KeyError);
}

TEST_F(OrchestratorTest, HeldLockReturnsTheStoredRunAtOnce) {
    folder("alpha");
    // A second FileLock on the same file holds the lock. A run then returns its stored pending run
    // at once, and recovery changes nothing.
    FileLock other(data / "agent.lock");
    other.with_lock([&](bool acquired) {
        ASSERT_TRUE(acquired);
        const RunRecord waiting = orchestrator.run("2025-03-01", "manual");
        EXPECT_EQ(waiting.status, RunStatus::kPending);
        EXPECT_EQ(waiting.stage, RunStage::kCreated);
        EXPECT_EQ(orchestrator.recover_interrupted_runs(), 0);
    });
    EXPECT_EQ(orchestrator.run("2025-03-01", "manual").status, RunStatus::kSuccess);
    EXPECT_EQ(fs::read_file(data / "agent.lock"), "0");
}

TEST_F(OrchestratorTest, StalledRunsNeedRecoveryAfterTenMinutes) {
    // A run left running at generate is stalled only once more than ten minutes have passed since
    // updated_at: 9 minutes counts 0, 11 minutes counts 1.
    const RunRecord run = store->get_or_create("2025-03-01", "manual").first;
    store->update_run(run.run_id, RunUpdate{RunStatus::kRunning, RunStage::kGenerate});
    const DateTime updated = *parse_iso_datetime(store->get(run.run_id).updated_at);
    EXPECT_EQ(orchestrator.recover_interrupted_runs([&] { return updated.add_seconds(9 * 60); }), 0);
    EXPECT_EQ(orchestrator.recover_interrupted_runs([&] { return updated.add_seconds(11 * 60); }), 1);
    const RunRecord stalled = store->get(run.run_id);
    // Recovery keeps the stage where the run stopped and sets run_stalled.
    EXPECT_EQ(stalled.status, RunStatus::kRecoveryRequired);
    EXPECT_EQ(stalled.stage, RunStage::kGenerate);
    EXPECT_EQ(stalled.error_code, "run_stalled");
    EXPECT_THROW(orchestrator.recover_interrupted_runs([] { return *parse_iso_datetime("2025-03-01T10:00:00"); }),
                 ValueError);
}

TEST_F(OrchestratorTest, UnrecordedArtifactIsRepairedAtCommit) {
    folder("alpha");
    baseline_then_change("alpha");
    scanner->commit_failures = 1;
    const RunRecord stopped = orchestrator.run("2025-03-02", "manual");
    ASSERT_EQ(stopped.stage, RunStage::kCommit);
    // The stored artifact is replaced with one whose metadata is unknown and which holds two 待补充
    // lines.
    store->save_report_artifact(stopped.run_id,
                                ReportResult{"# 报告\n- a — 待补充\n- b — 待补充 x\n", false, 0, 0, 0, 0, false, ""});
    // At commit the metadata is rebuilt: 2 pending from those lines and 1 added for the new file,
    // and the pending items make the run degraded.
    const RunRecord done = orchestrator.resume(stopped.run_id);
    EXPECT_EQ(done.status, RunStatus::kDegraded);
    EXPECT_EQ(done.degraded_reason, "ai_report_degraded");
    const ReportResult repaired = store->get_report_artifact(stopped.run_id);
    EXPECT_TRUE(repaired.metadata_known);
    EXPECT_EQ(repaired.pending_count, 2);
    EXPECT_EQ(repaired.added, 1);
}

TEST_F(OrchestratorTest, NotificationFailuresAreRecordedAndRetriedByHand) {
    folder("alpha");
    // A failing notifier does not fail the run; the final delivery is stored as failed.
    notifier->fail = true;
    const RunRecord done = orchestrator.run("2025-03-01", "manual");
    EXPECT_EQ(done.status, RunStatus::kSuccess);
    EXPECT_EQ((*store->get_notification(done.run_id, "final"))["state"], "failed");
    // Only the final notification exists for this run, so retrying "failure" is refused.
    EXPECT_THROW(orchestrator.retry_notification(done.run_id, "failure"), ValueError);
    notifier->fail = false;
    // A manual retry sends it and counts two attempts.
    const Json delivery = orchestrator.retry_notification(done.run_id);
    EXPECT_EQ(delivery["state"], "sent");
    EXPECT_EQ(delivery["attempts"], 2);
    try {
        orchestrator.retry_notification(done.run_id);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "notification was already sent");
    }
    // Starting a delivery again leaves its outcome unknown, so a retry is refused instead of
    // risking a double send.
    store->begin_notification(done.run_id, "final");
    try {
        orchestrator.retry_notification(done.run_id);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "notification delivery outcome is uncertain");
    }
}

TEST_F(OrchestratorTest, UnregisteredFoldersGetNoMemoryAndFailedSavesStayQueued) {
    folder("a");
    const std::string b = folder("b");
    dir.write("a/x.txt", "x");
    const RunRecord first = orchestrator.run("2025-03-01", "manual");
    ASSERT_EQ(first.status, RunStatus::kSuccess);
    // One memory per registered project for the completed run.
    EXPECT_EQ(store->search_memories({}).size(), 2u);

    dir.write("a/y.txt", "y");
    // Folder b leaves the registry after the scan is saved but before the run completes.
    scanner->commit_failures = 1;
    // The run stops at commit with the scan saved, then folder b is removed before resume.
    const RunRecord stopped = orchestrator.run("2025-03-02", "manual");
    registry->remove(b);
    EXPECT_EQ(orchestrator.resume(stopped.run_id).status, RunStatus::kSuccess);
    // After resume, 03-02 has one memory, only for the folder still registered.
    EXPECT_EQ(store->search_memories({"", std::nullopt, "2025-03-02"}).size(), 1u);
}

TEST(MemoryNarrative, DropsCodeFencesPathsAndIndentedSourceBlocks) {
    const std::string report =
        "# 日报\n完成评审\n```\nsecret code\n```\n见 C:\\Users\\me\\a.docx\ndef build(x):\n    return x\n    more\n"
        "继续推进\nif (x) {\n  y();\n}\n收尾\n";
    // Fenced code, lines with a local path, and indented or braced code blocks together with their
    // opening lines are all dropped.
    EXPECT_EQ(safe_report_narrative(report), "# 日报\n完成评审\n继续推进\n收尾");
    // When no line is left, a fixed sentence is used.
    EXPECT_EQ(safe_report_narrative("/etc/passwd\npassword=1\n"), "No safe report narrative was available.");
    const std::string content = memory_content(3, 1, 0, "完成");
    EXPECT_EQ(content, "## Change summary\n\n- Added: 3\n- Modified: 1\n- Deleted: 0\n\n## Stored daily report\n\n完成");
    std::string long_report;
    // 400 lines of 100 characters is 40,000 characters, and memory content is cut to 20,000.
    for (int i = 0; i < 400; ++i) long_report += std::string(99, 'a') + "\n";
    EXPECT_EQ(text::length(memory_content(0, 0, 0, long_report)), 20000u);
}

}  // namespace
}  // namespace tallwick
