// The built `tallwick` program on real data roots: the silent road from an empty root to a
// written report, a portable layout brought in, crashes at the upgrade's seams followed by a new
// start, and a second start of the program while the first one serves.

#include "base/crypto.h"
#include "base/fs.h"
#include "desktop/managed_files.h"
#include "platform/process_runner.h"
#include "preferences/automation_settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>

namespace tallwick {
namespace {

using testing::TempDir;

class DesktopProgramTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path root = dir / "local" / "Tallwick";
    std::string program = TALLWICK_BIN;

    ProcessResult tallwick(const std::vector<std::string>& args, const std::string& failpoint = "",
                           double timeout = 120) {
        std::vector<std::string> argv = {"env",
                                         "LOCALAPPDATA=" + (dir / "local").string(),
                                         "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
                                         "TALLWICK_FAILPOINT=" + failpoint,
                                         "DISPLAY=",
                                         "WAYLAND_DISPLAY=",
                                         program};
        argv.insert(argv.end(), args.begin(), args.end());
        return posix_process_runner()(argv, timeout);
    }
    ProcessResult silent(const std::string& failpoint = "") { return tallwick({"--scheduled-run", "daily"}, failpoint); }

    AutomationResult last() { return AutomationSettingsStore(root).last_result(); }

    void select_work_folder() {
        dir.write("work/计划.txt", "本周计划：完成方案评审\n");
        fs::atomic_write(root / ".daily-report" / "folders.json",
                         fmt::format(R"([{{"id":"0a1b2c3d","name":"工作","path":"{}"}}])", (dir / "work").string()));
        fs::atomic_write(root / "automation_settings.json",
                         R"({"enabled":true,"daily_time":"08:00","folder_ids":["0a1b2c3d"]})");
    }

    // The files a person would miss, by content (databases are compared by what they hold).
    std::map<std::string, std::string> person_files() {
        std::map<std::string, std::string> files;
        for (const std::string file : {"config/config.yaml", ".daily-report/folders.json", "automation_settings.json"}) {
            if (std::filesystem::exists(root / file)) files[file] = fs::read_file(root / file);
        }
        for (const auto& entry : std::filesystem::directory_iterator(root / ".daily-report" / "reports")) {
            files[entry.path().filename().string()] = fs::read_file(entry.path());
        }
        return files;
    }
};

TEST_F(DesktopProgramTest, TheSilentRoadGoesFromAnEmptyRootToTheDaysReport) {
    const ProcessResult empty = silent();
    EXPECT_EQ(empty.exit_code, 0) << empty.output;
    EXPECT_EQ(last().status, "skipped");
    EXPECT_EQ(last().error_code, "no_folders_selected");
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "config" / "config.yaml"));
    EXPECT_EQ(std::filesystem::status(root).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

    select_work_folder();
    EXPECT_EQ(silent().exit_code, 0);
    EXPECT_EQ(last().status, "success");
    const auto reports = std::distance(std::filesystem::directory_iterator(root / ".daily-report" / "reports"), {});
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(silent().exit_code, 0);
    EXPECT_EQ(last().error_code, "report_already_exists");

    // An invalid configuration: the data stays as it was and the failure is recorded.
    std::filesystem::remove(root / "upgrade-state.json");  // the whole upgrade, not the fast road
    fs::atomic_write(root / "config" / "config.yaml", "reports: [unclosed\n");
    const auto before = person_files();
    EXPECT_EQ(silent().exit_code, 1);
    EXPECT_EQ(last().status, "failed");
    EXPECT_EQ(last().error_code, "upgrade_failed");
    EXPECT_EQ(person_files(), before);
}

TEST_F(DesktopProgramTest, ACrashAnywhereInTheUpgradeEndsInAHealthyRootOnTheNextStart) {
    ASSERT_EQ(silent().exit_code, 0);
    select_work_folder();
    ASSERT_EQ(silent().exit_code, 0);
    const auto before = person_files();

    // Each round forces the whole upgrade again (no state), then kills the program at a seam.
    for (const std::string seam : {"upgrade_after_backup", "upgrade_after_copy"}) {
        std::filesystem::remove(root / "upgrade-state.json");
        const ProcessResult killed = silent(seam);
        EXPECT_EQ(killed.exit_code, -1) << seam << " was not reached: " << killed.output;
        const ProcessResult next = silent();
        EXPECT_EQ(next.exit_code, 0) << seam << next.output;
        EXPECT_EQ(person_files(), before) << seam;
        EXPECT_NE(fs::read_file(root / "upgrade-state.json").find(R"("status":"ready")"), std::string::npos) << seam;
    }

    // Killed after the copy, then killed again in the middle of the restore that follows: the
    // state still says "running", so the start after that restores once more.
    std::filesystem::remove(root / "upgrade-state.json");
    EXPECT_EQ(silent("upgrade_after_copy").exit_code, -1);  // killed at the seam
    EXPECT_EQ(silent("upgrade_restore_file:2").exit_code, -1);
    EXPECT_NE(fs::read_file(root / "upgrade-state.json").find(R"("status":"running")"), std::string::npos);
    EXPECT_EQ(silent().exit_code, 0);
    EXPECT_EQ(person_files(), before);
    EXPECT_EQ(last().error_code, "report_already_exists");
}

TEST_F(DesktopProgramTest, APortableLayoutBesideTheProgramIsBroughtIn) {
    // An installation of its own: the program, its default configuration, and old data beside it.
    const std::filesystem::path app = dir / "app";
    std::filesystem::create_directories(app / "bin");
    std::filesystem::copy_file(program, app / "bin" / "tallwick");
    std::filesystem::copy_file(std::filesystem::path(program).parent_path() / "config.default.yaml",
                               app / "bin" / "config.default.yaml");
    dir.write("app/config.yaml", "reports:\n  directory: .daily-report/reports\n");
    dir.write("app/.daily-report/folders.json", "[]");
    dir.write("app/.daily-report/reports/2026-11-30.md", "# 2026-11-30 工作日报\n");
    program = (app / "bin" / "tallwick").string();

    EXPECT_EQ(silent().exit_code, 0);
    EXPECT_EQ(fs::read_file(root / "config" / "config.yaml"), fs::read_file(app / "config.yaml"));
    EXPECT_EQ(fs::read_file(root / ".daily-report/reports/2026-11-30.md"), "# 2026-11-30 工作日报\n");
    const std::string state = fs::read_file(root / "upgrade-state.json");
    EXPECT_NE(state.find(R"("source_kind":"portable")"), std::string::npos);
    // The backup taken first holds what the root had then, verified by its manifest.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "backups"), {}), 1);
}

TEST_F(DesktopProgramTest, ASecondStartLeavesTheFirstServingAndEndsAtOnce) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t first = ::fork();
    if (first == 0) {
        ::dup2(out[1], 1);
        ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The first one is serving once it has printed its address.
    std::string printed;
    char buffer[512];
    while (printed.find("/_desktop/bootstrap/") == std::string::npos) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        ASSERT_GT(got, 0) << printed;
        printed.append(buffer, static_cast<std::size_t>(got));
    }

    const ProcessResult second = tallwick({"--scheduled-run", "weekly"});  // not a silent command line
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_NE(second.output.find("Tallwick 已在运行"), std::string::npos);

    ::kill(first, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(out[0]);

    // With the first one gone the lock is free again.
    const ProcessResult again = tallwick({"--scheduled-run", "daily", "extra"}, "", 3);
    EXPECT_TRUE(again.timed_out) << again.output;  // it serves until stopped
}

}  // namespace
}  // namespace tallwick
