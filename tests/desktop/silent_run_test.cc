// The silent run's outcomes, each recorded for the settings screen, with an injected clock, real
// folder registry, real report center and a pipeline that answers as told.

#include "desktop/silent_run.h"
#include "desktop/upgrade_error.h"
#include "report/local_report_writer.h"
#include "scan/folder_registry.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using testing::TempDir;

// One table row: the trigger and "HH:MM" clock the run sees, which folder the settings select, a
// hook to change the default hooks, the record the pipeline returns, and the expected exit status,
// recorded status and code, and whether `run_selected` was reached. The defaults are a daily
// trigger at noon with the registered folder selected and a successful run.
struct Case {
    std::string name{};
    std::string trigger = "daily";
    std::string clock = "12:00";
    std::string selection = "registered";  // the settings select: "registered", "unregistered" or "none"
    std::function<void(SilentRunHooks&, TempDir&)> arrange = [](SilentRunHooks&, TempDir&) {};
    std::function<RunRecord()> run = [] {
        RunRecord r;
        r.status = RunStatus::kSuccess;
        return r;
    };
    int exit_status = 0;
    std::string status{};
    std::string code{};
    bool ran = false;
};

// Builds the record the fake pipeline returns, so a case can ask for any status and degraded
// reason in one expression.
RunRecord run_with(RunStatus status, bool degraded = false, const std::string& reason = "") {
    RunRecord r;
    r.status = status;
    r.degraded = degraded;
    r.degraded_reason = reason;
    return r;
}

TEST(SilentRun, EveryOutcomeIsRecordedWithItsCodeAndExitStatus) {
    // Returns an arrange step that swaps in an upgrade hook that throws the given code. The table
    // shows that "upgrade_in_progress" is recorded as itself, while "upgrade_copy_failed" is
    // recorded as the broader "upgrade_failed"; both exit with 1.
    const auto upgrade_failing = [](const std::string& code) {
        return [code](SilentRunHooks& hooks, TempDir&) {
            hooks.upgrade = [code]() -> std::optional<AutomationSettings> { throw UpgradeError(code); };
        };
    };
    const std::vector<Case> cases = {
        {.name = "another upgrade holds the lock", .arrange = upgrade_failing("upgrade_in_progress"), .exit_status = 1,
         .status = "failed", .code = "upgrade_in_progress"},
        {.name = "the upgrade failed", .arrange = upgrade_failing("upgrade_copy_failed"), .exit_status = 1,
         .status = "failed", .code = "upgrade_failed"},
        {.name = "no folder selected", .selection = "none", .status = "skipped", .code = "no_folders_selected"},
        {.name = "the upgrade brought settings with no folder",
         .arrange = [](SilentRunHooks& hooks, TempDir&) {
             // The upgrade returns settings with no folder ids. The expected skip, despite the
             // "registered" selection, shows that settings brought by the upgrade replace the ones
             // passed in.
             hooks.upgrade = [] { return std::optional<AutomationSettings>(AutomationSettings{}); };
         },
         .status = "skipped", .code = "no_folders_selected"},
        {.name = "login before the daily time", .trigger = "login", .clock = "09:00", .status = "skipped",
         .code = "before_scheduled_time"},
        {.name = "login at the daily time", .trigger = "login", .clock = "18:00", .status = "success", .ran = true},
        {.name = "the services cannot be built",
         .arrange = [](SilentRunHooks& hooks, TempDir&) {
             // A throw while building the services is recorded as "scheduled_service_unavailable"
             // with exit status 1, before the pipeline is reached.
             hooks.services = [](const auto&, const auto&) -> SilentRunServices { throw std::runtime_error("db"); };
         },
         .exit_status = 1, .status = "failed", .code = "scheduled_service_unavailable"},
        {.name = "today's report exists",
         .arrange = [](SilentRunHooks&, TempDir& dir) { dir.write("reports/2026-12-15.md", "# 日报\n"); },
         .status = "skipped", .code = "report_already_exists"},
        {.name = "the selected folders were unregistered", .selection = "unregistered", .status = "skipped",
         .code = "no_folders_selected"},
        {.name = "the run raised", .run = []() -> RunRecord { throw std::runtime_error("boom"); }, .exit_status = 1,
         .status = "failed", .code = "scheduled_run_failed", .ran = true},
        {.name = "some folders failed", .run = [] { return run_with(RunStatus::kDegraded, true, "folder_scan_failed"); },
         .status = "partial", .code = "folder_scan_failed", .ran = true},
        {.name = "degraded for another reason",
         .run = [] { return run_with(RunStatus::kDegraded, true, "ai_unavailable"); }, .status = "partial",
         .code = "ai_report_degraded", .ran = true},
        {.name = "running in another process", .run = [] { return run_with(RunStatus::kRunning); },
         .status = "skipped", .code = "already_running", .ran = true},
        {.name = "the run failed", .run = [] { return run_with(RunStatus::kFailed); }, .status = "failed",
         .code = "scheduled_run_failed", .ran = true},
        {.name = "success", .status = "success", .ran = true},
    };
    // Each case gets its own temporary directory, so the registry, the reports and the recorded
    // result never leak between rows.
    for (const Case& c : cases) {
        TempDir dir;
        bool ran = false;
        SilentRunHooks hooks;
        // Parses "HH:MM" as hour and minute, for example "09:00" gives 9 and 0. The date is fixed
        // at 2026-12-15, and both the date passed to the run and the recorded report date must
        // match it. The daily time is 18:00, so the login case at 09:00 is skipped and the one at
        // 18:00 runs, while the default daily trigger at 12:00 runs anyway.
        hooks.clock = [&] {
            return DateTime{{2026, 12, 15}, std::stoi(c.clock.substr(0, 2)), std::stoi(c.clock.substr(3)), 0, 0, {}};
        };
        hooks.services = [&](const auto&, const auto&) {
            SilentRunServices services;
            // This registry reads the same folders.json that the registration below writes to, so
            // the selected id can be looked up by the run.
            services.folders = std::make_shared<FolderRegistry>(dir / "folders.json");
            std::filesystem::create_directories(dir / "work");
            services.folders->add("work", dir / "work");
            // The writer's directory is where the "today's report exists" case puts 2026-12-15.md,
            // which makes the run skip with "report_already_exists" without calling the pipeline.
            services.writer = std::make_shared<LocalReportWriter>(dir / "reports");
            // The pipeline fake checks the date and that exactly one folder id arrives, and notes
            // that it was reached. The record it returns decides the outcome: a degraded reason of
            // "folder_scan_failed" is kept as the code and any other reason becomes
            // "ai_report_degraded", both "partial". "kRunning" is a skip with "already_running",
            // and "kFailed" is recorded as failed but exits with 0, unlike a thrown error, which
            // exits with 1.
            services.run_selected = [&](const std::string& date, const std::vector<std::string>& ids) {
                EXPECT_EQ(date, "2026-12-15");
                EXPECT_EQ(ids.size(), 1u);
                ran = true;
                return c.run();
            };
            return services;
        };
        // Runs after the defaults are set, so a case's hook overrides them.
        c.arrange(hooks, dir);
        AutomationSettings settings;
        settings.daily_time = "18:00";
        std::filesystem::create_directories(dir / "work");
        // Registers the folder before the run to learn its id. "ffffffff" is never registered, so
        // that selection leaves no folder to run.
        const std::string registered_id = FolderRegistry(dir / "folders.json").add("work", dir / "work")["id"];
        if (c.selection == "registered") settings.folder_ids = {registered_id};
        if (c.selection == "unregistered") settings.folder_ids = {"ffffffff"};

        const int exit_status = run_scheduled(dir / "root", dir / "root" / "config.yaml", settings, c.trigger, hooks);
        EXPECT_EQ(exit_status, c.exit_status) << c.name;
        EXPECT_EQ(ran, c.ran) << c.name;
        // A new store reads the result back from the root, so the check covers what was written to
        // disk, not state held in memory.
        const AutomationResult result = AutomationSettingsStore(dir / "root").last_result();
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.error_code, c.code) << c.name;
        EXPECT_EQ(result.trigger, c.trigger) << c.name;
        EXPECT_EQ(result.report_date, "2026-12-15") << c.name;
    }

    TempDir dir;
    // An unknown trigger with empty hooks fails with 1 and records no result at all.
    EXPECT_EQ(run_scheduled(dir / "root", dir / "c.yaml", {}, "weekly", {}), 1);
    EXPECT_EQ(AutomationSettingsStore(dir / "root").last_result().status, "");
}

}  // namespace
}  // namespace tallwick
