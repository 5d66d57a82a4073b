#include "scan/scan_coordinator.h"

#include "base/errors.h"
#include "scan/scan_codec.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

class CoordinatorTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<FolderRegistry> registry = std::make_shared<FolderRegistry>(dir / ".daily-report" / "folders.json");
    std::shared_ptr<RunStore> store = std::make_shared<RunStore>(dir / ".daily-report" / "agent.db");
    std::vector<std::string> analysed;
    bool analyzer_fails = false;
    ScanCoordinator coordinator{registry, store, dir / ".daily-report" / "db", ScanRules{},
                                [this](const std::filesystem::path& path, const std::string& rel, const std::string&,
                                       std::size_t limit) {
                                    if (analyzer_fails) throw std::runtime_error("analyser broke");
                                    EXPECT_EQ(limit, 2000u);
                                    EXPECT_TRUE(path.is_absolute());
                                    analysed.push_back(rel);
                                    return FileAnalysis{"text", "摘要", {}, "analyzed", ""};
                                }};

    std::string folder(const std::string& name) {
        std::filesystem::create_directories(dir / name);
        return registry->add(name, dir / name)["id"].get<std::string>();
    }
    std::string run(const std::string& date) { return store->get_or_create(date, "manual").first.run_id; }
};

TEST_F(CoordinatorTest, MissingFolderFailsTheScanUnlessTolerated) {
    folder("alpha");
    const std::string beta = folder("beta");
    std::filesystem::remove_all(dir / "beta");
    const std::string id = run("2025-03-01");
    EXPECT_THROW(coordinator.scan_all(id, "2025-03-01"), NotFoundError);
    EXPECT_FALSE(store->is_scan_complete(id));
    const ScanSummary tolerated = coordinator.scan_all(id, "2025-03-01", std::nullopt, true);
    EXPECT_EQ(tolerated, (ScanSummary{1, 0, 0, 0, 1, 1}));
    EXPECT_EQ(store->list_folders(id).size(), 1u);
    EXPECT_TRUE(store->is_scan_complete(id));
    // Only chosen folders are scanned.
    const ScanSummary only_beta = coordinator.scan_all(id, "2025-03-01", std::set<std::string>{beta}, true);
    EXPECT_EQ(only_beta.folder_count, 0);
    EXPECT_EQ(only_beta.failed_folder_count, 1);
}

TEST_F(CoordinatorTest, FirstRunCountsAsBootstrapAndArchivesNothing) {
    const std::string f = folder("alpha");
    dir.write("alpha/plan.txt", "plan");
    const std::string first = run("2025-03-01");
    EXPECT_EQ(coordinator.scan_all(first, "2025-03-01"), (ScanSummary{1, 0, 0, 0, 1, 0}));
    EXPECT_TRUE(analysed.empty());
    coordinator.commit_pending(first, "2025-03-01");

    dir.write("alpha/notes.md", "notes");
    dir.write("alpha/drawing.dwg", "dwg");
    dir.write("alpha/photo.png", "png");
    dir.write("alpha/plan.txt", "plan v2");
    const std::string second = run("2025-03-02");
    EXPECT_EQ(coordinator.scan_all(second, "2025-03-02"), (ScanSummary{1, 3, 1, 0, 0, 0}));
    EXPECT_EQ(analysed, (std::vector<std::string>{"drawing.dwg", "notes.md", "plan.txt"}));
    EXPECT_EQ(store->list_file_analyses(f).size(), 3u);
    EXPECT_EQ(store->list_projects()[0]["name"], "alpha");
    EXPECT_EQ(coordinator.summary_from_store(second), (ScanSummary{1, 3, 1, 0, 0, 0}));

    // A rescan of the same changes analyses nothing again; a failing analyser is recorded as such.
    analysed.clear();
    coordinator.scan_all(second, "2025-03-02");
    EXPECT_TRUE(analysed.empty());
    dir.write("alpha/other.pdf", "%PDF");
    analyzer_fails = true;
    coordinator.scan_all(second, "2025-03-02");
    const Json stored = store->list_file_analyses(f);
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0]["error_code"], "analysis_failed");
    EXPECT_EQ(stored[0]["summary"], "File was not analyzed.");
}

TEST_F(CoordinatorTest, CommitPendingNeverReplacesANewerBaselineAndCommitsOnce) {
    const std::string a = folder("a");
    const std::string b = folder("b");
    dir.write("a/x.txt", "x");
    dir.write("b/y.txt", "y");
    // Folder b already has a baseline from a later day.
    coordinator.snapshot_store(b).commit("2025-03-02", {});
    const std::string id = run("2025-03-01");
    coordinator.scan_all(id, "2025-03-01");
    coordinator.commit_pending(id, "2025-03-01");
    coordinator.commit_pending(id, "2025-03-01");
    EXPECT_EQ(coordinator.snapshot_store(a).latest_snapshot_date(), "2025-03-01");
    EXPECT_EQ(coordinator.snapshot_store(b).latest_snapshot_date(), "2025-03-02");
    for (const Json& row : store->list_folders(id)) EXPECT_EQ(row["baseline_committed"], 1);
    EXPECT_THROW(coordinator.commit_pending(id, "03/01/2025"), ValueError);
}

TEST_F(CoordinatorTest, ProjectSummariesFollowTheRegistryAndItsSafeNames) {
    const std::string keep = folder("keep");
    const std::string leaked = folder("leak");
    const std::string gone = folder("gone");
    const std::string id = run("2025-03-01");
    coordinator.scan_all(id, "2025-03-01");
    registry->remove(gone);
    // A name holding an absolute path never becomes a project name.
    Json folders = registry->list();
    for (Json& f : folders) {
        if (f["id"] == leaked) f["name"] = "see /home/me/secret";
    }
    dir.write(".daily-report/folders.json", dump(folders));
    const auto summaries = coordinator.completed_folder_summaries(id);
    ASSERT_EQ(summaries.size(), 2u);
    for (const auto& s : summaries) {
        EXPECT_NE(s.project_id, gone);
        if (s.project_id == leaked) {
            EXPECT_EQ(s.project_name, "Project " + leaked);
        }
        if (s.project_id == keep) {
            EXPECT_EQ(s.project_name, "keep");
        }
        EXPECT_EQ(s.added + s.modified + s.deleted, 0);
    }
    coordinator.reconcile_projects();
    const Json projects = store->list_projects();
    ASSERT_EQ(projects.size(), 2u);
    for (const Json& p : projects) {
        if (p["project_id"] == leaked) {
            EXPECT_EQ(p["name"], "Project " + leaked);
        }
    }
}

}  // namespace
}  // namespace tallwick
