// The built agent program killed at fixed moments of a daily run (through its crash seams), then
// run again: every interrupted run must end exactly as the uninterrupted one, with its baselines
// committed.

#include "base/fs.h"
#include "platform/process_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

// The same id goes into every root's registry, so each copy names its folder exactly as the
// template's baseline run recorded it.
constexpr const char* kFolderId = "0a1b2c3d";

// Runs the built agent through env, so TALLWICK_FAILPOINT reaches only that child and an empty
// failpoint arms none; --config always points into root, and any extra arguments follow it.
ProcessResult agent(const std::filesystem::path& root, const std::vector<std::string>& args,
                    const std::string& failpoint = "") {
    std::vector<std::string> argv = {"env", "TALLWICK_FAILPOINT=" + failpoint, TALLWICK_AGENT_BIN, "--config",
                                     (root / "config.yaml").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // A run that does not end by itself, such as one killed at a crash seam, is read by the tests
    // below as exit code -1.
    return posix_process_runner()(argv, 300);
}

void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
    // cp -a keeps the modification times the snapshots compare.
    ASSERT_EQ(posix_process_runner()({"cp", "-a", from.string(), to.string()}, 120).exit_code, 0);
}

// Must follow every copy_tree: the copied folders.json still points at the source root's work
// directory, and this rewrites it to the copy's own.
void register_work_folder(const std::filesystem::path& root) {
    fs::atomic_write(root / ".daily-report" / "folders.json",
                     fmt::format(R"([{{"id": "{}", "name": "工作", "path": "{}"}}])", kFolderId,
                                 (root / "work").string()));
}

std::string report(const std::filesystem::path& root, const std::string& date) {
    return fs::read_file(root / ".daily-report" / "reports" / (date + ".md"));
}

class AgentCrashTest : public ::testing::Test {
protected:
    // Traced counts: 1500 blobs spread over data/00..39 and 400 documents over docs/00..19;
    // documents 0..299 are then rewritten, 30 notes added and blobs 0..19 removed, giving the
    // 30/300/20 checked below. The template and reference are built once and shared, and each test
    // works on a copy.
    static void SetUpTestSuite() {
        // A folder of 1,880 files, its first baseline, then a day of edits: 300 documents changed,
        // 30 added, 20 deleted.
        dir_ = new TempDir;
        const std::filesystem::path root = *dir_ / "template";
        dir_->write("template/config.yaml", "automation:\n  enabled: false\n");
        // {:02} pads the folder number, so i = 41 lands in data/01/blob-41.dat.
        for (int i = 0; i < 1500; ++i) dir_->write(fmt::format("template/work/data/{:02}/blob-{}.dat", i % 40, i), "d");
        for (int i = 0; i < 400; ++i) {
            dir_->write(fmt::format("template/work/docs/{:02}/方案-{}.txt", i % 20, i), fmt::format("方案 第{}版", i));
        }
        std::filesystem::create_directories(root / ".daily-report");
        register_work_folder(root);
        // This first run records the baseline inside the template, so every copy starts from the
        // same committed state.
        ASSERT_EQ(agent(root, {"run", "--date", "2025-03-01"}).exit_code, 0);
        for (int i = 0; i < 300; ++i) {
            dir_->write(fmt::format("template/work/docs/{:02}/方案-{}.txt", i % 20, i), fmt::format("方案 第{}版 修订", i));
        }
        for (int i = 0; i < 30; ++i) dir_->write(fmt::format("template/work/notes/记录-{}.md", i), "会议 纪要");
        // Same naming as the writes above, so exactly blobs 0..19 go, each from data/00..19.
        for (int i = 0; i < 20; ++i) std::filesystem::remove(root / fmt::format("work/data/{:02}/blob-{}.dat", i % 40, i));

        // The reference copy runs the same day without a failpoint; its report is what every
        // interrupted root must reproduce.
        const std::filesystem::path reference = *dir_ / "reference";
        copy_tree(root, reference);
        register_work_folder(reference);
        ASSERT_EQ(agent(reference, {"run", "--date", "2025-03-02"}).exit_code, 0);
        // Kept in a static so every test of the suite reads one report; freed in
        // TearDownTestSuite.
        expected_ = new std::string(report(reference, "2025-03-02"));
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete expected_;
    }

    static TempDir* dir_;
    static std::string* expected_;
};

TempDir* AgentCrashTest::dir_ = nullptr;
std::string* AgentCrashTest::expected_ = nullptr;

TEST_F(AgentCrashTest, ReferenceReportListsTheDaysChanges) {
    // Guards the reference itself: if the day's edits were not all seen, every crash comparison
    // would check against a wrong report.
    EXPECT_NE(expected_->find("新增 30 · 修改 300 · 删除 20"), std::string::npos);
    EXPECT_EQ(expected_->find("识别失败"), std::string::npos);
}

TEST_F(AgentCrashTest, AKilledRunEndsAsTheUninterruptedOneWhenRunAgain) {
    // Each seam is reached in its own fresh copy, so one crash never leaves state behind for the
    // next.
    const char* points[] = {"stage.scan",    "scan.saved",   "archive.batch:1", "stage.generate", "stage.write",
                            "stage.commit", "commit.rows:1", "stage.notify",    "finalize"};
    int index = 0;
    for (const char* point : points) {
        SCOPED_TRACE(point);
        const std::filesystem::path root = *dir_ / fmt::format("crash-{}", index++);
        copy_tree(*dir_ / "template", root);
        register_work_folder(root);
        // If the seam is never reached, the run completes with 0 and the -1 expectation fails with
        // its message.
        const ProcessResult killed = agent(root, {"run", "--date", "2025-03-02"}, point);
        EXPECT_TRUE(killed.started);
        EXPECT_EQ(killed.exit_code, -1) << "the crash seam was not reached";

        const ProcessResult again = agent(root, {"run", "--date", "2025-03-02"});
        EXPECT_EQ(again.exit_code, 0);
        EXPECT_EQ(again.output, "日报任务执行成功\n");
        // The rerun must match the reference byte for byte, so nothing half written before the
        // kill may survive in the report.
        EXPECT_EQ(report(root, "2025-03-02"), *expected_);

        // The baselines were committed: the next day without edits has nothing to report.
        ASSERT_EQ(agent(root, {"run", "--date", "2025-03-03"}).exit_code, 0);
        // Zero counts the day after prove the day-2 snapshot was saved; a rerun that reported but
        // left the baseline stale would list the same 350 changes again.
        EXPECT_NE(report(root, "2025-03-03").find("新增 0 · 修改 0 · 删除 0\n\n没有文件变更。"), std::string::npos);
        // Each copy holds the whole tree, so it is removed before the next seam.
        std::filesystem::remove_all(root);
    }
}

}  // namespace
}  // namespace tallwick
