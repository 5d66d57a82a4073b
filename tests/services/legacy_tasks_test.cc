#include "services/legacy_tasks.h"

#include "base/fs.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallwick {
namespace {

using tallwick::testing::RecordingRunner;
using tallwick::testing::TempDir;

class LegacyTasksTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path root = dir / "my install";
    std::filesystem::path exe = root / "bin" / "tallwick-agent";
    std::filesystem::path config = root / "config.yaml";
    RecordingRunner fake;
    LegacyTasksTest() { dir.write("my install/bin/tallwick-agent", "#!"); }
    std::shared_ptr<TaskScheduler> systemd = systemd_task_scheduler(dir / "units", fake.runner());
    std::shared_ptr<TaskScheduler> windows = windows_task_scheduler(fake.runner());
    TaskScheduler& linux_env() { return *systemd; }
    TaskScheduler& windows_env() { return *windows; }
};

TEST_F(LegacyTasksTest, ValuesAreCheckedBeforeAnyProcessRuns) {
    for (const std::string& name : {std::string("bad\"name"), std::string(101, 'n'), std::string("  "), std::string("a\nb")}) {
        EXPECT_THROW(validate_task_name(name), ValueError) << name;
    }
    EXPECT_NO_THROW(validate_task_name(std::string(100, 'n')));
    EXPECT_THROW(validate_daily_time("7:30"), ValueError);
    EXPECT_THROW(validate_daily_time("24:00"), ValueError);
    EXPECT_NO_THROW(validate_daily_time("07:30"));
    EXPECT_THROW(install_task("Daily", "7:30", exe, root, config, "Asia/Shanghai", linux_env()), ValueError);
    EXPECT_THROW(install_task("Daily", "07:30", "relative/exe", root, config, "Asia/Shanghai", linux_env()), ValueError);
    EXPECT_THROW(install_task("Daily", "07:30", exe, root / "missing", config, "Asia/Shanghai", linux_env()), ValueError);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(LegacyTasksTest, WindowsCommandsQuotePathsWithBlanks) {
    const auto create = build_create_command(
        "Daily", "07:30", {exe.string(), "--config", fs::resolve(config).string(), "run", "--trigger", "scheduled"});
    const std::vector<std::string> expected_head = {"schtasks.exe", "/Create", "/F", "/SC", "DAILY", "/ST", "07:30",
                                                    "/TN", "Daily", "/TR"};
    EXPECT_EQ(std::vector<std::string>(create.begin(), create.begin() + 10), expected_head);
    const std::string canonical_root = fs::resolve(root).string();
    EXPECT_EQ(create[10], "\"" + canonical_root + "/bin/tallwick-agent\" --config \"" + canonical_root +
                              "/config.yaml\" run --trigger scheduled");
    EXPECT_EQ(std::vector<std::string>(create.end() - 2, create.end()), (std::vector<std::string>{"/RL", "LIMITED"}));
    EXPECT_EQ(build_delete_command("Daily"), (std::vector<std::string>{"schtasks.exe", "/Delete", "/F", "/TN", "Daily"}));
    EXPECT_THROW(build_create_command("Daily", "07:30", {(root / "missing-program").string()}), ValueError);
    EXPECT_EQ(build_web_create_command("Web", {exe.string()})[4], "ONLOGON");
}

TEST_F(LegacyTasksTest, WindowsInstallChecksTheHostTimeZoneFirst) {
    fake.result.output = "China Standard Time\r\n";
    install_task("Daily", "07:30", exe, root, config, "Asia/Shanghai", windows_env());
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"tzutil.exe", "/g"}));
    EXPECT_EQ(fake.calls[1][0], "schtasks.exe");

    fake.result.output = "Pacific Standard Time";
    try {
        install_task("Daily", "07:30", exe, root, config, "Asia/Shanghai", windows_env());
        FAIL();
    } catch (const SchedulerError& e) {
        EXPECT_STREQ(e.what(), kTimezoneError);
    }
    EXPECT_THROW(validate_host_timezone(fake.runner()), TaskSchedulerError);
    fake.result = ProcessResult{true, false, 1, ""};
    try {
        remove_task("Daily", windows_env());
        FAIL();
    } catch (const SchedulerError& e) {
        EXPECT_STREQ(e.what(), kRemovalError);
    }
}

TEST_F(LegacyTasksTest, LinuxInstallWritesATimerThatFiresOnlyAtItsTimeAndEnablesIt) {
    install_task("Tallwick Agent", "18:05", exe, root, config, "Asia/Shanghai", linux_env());
    const std::string unit = "Tallwick\\x20Agent";
    const std::string timer = fs::read_file(dir / "units" / (unit + ".timer"));
    EXPECT_NE(timer.find("OnCalendar=*-*-* 18:05:00 Asia/Shanghai\nPersistent=false\n"), std::string::npos);
    const std::string service = fs::read_file(dir / "units" / (unit + ".service"));
    EXPECT_NE(service.find("ExecStart=\"" + fs::resolve(exe).string() + "\" \"--config\" \"" + fs::resolve(config).string() +
                           "\" \"run\" \"--trigger\" \"scheduled\""),
              std::string::npos);
    EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"systemctl", "--user", "daemon-reload"},
                                                                 {"systemctl", "--user", "enable", "--now", unit + ".timer"}}));
    fake.calls.clear();
    remove_task("Tallwick Agent", linux_env());
    EXPECT_FALSE(std::filesystem::exists(dir / "units" / (unit + ".timer")));
    EXPECT_EQ(fake.calls.front(), (std::vector<std::string>{"systemctl", "--user", "disable", "--now", unit + ".timer"}));
    EXPECT_THROW(remove_task("Tallwick Agent", linux_env()), SchedulerError);  // nothing left to remove
}

TEST_F(LegacyTasksTest, LinuxFailuresBecomeTheFixedMessages) {
    fake.result = ProcessResult{false, false, -1, ""};  // no systemd user instance to talk to
    try {
        install_task("Daily", "18:00", exe, root, config, "Asia/Shanghai", linux_env());
        FAIL();
    } catch (const SchedulerError& e) {
        EXPECT_STREQ(e.what(), kDailyInstallError);
    }
    try {
        install_web_task("Web", exe, root, linux_env());
        FAIL();
    } catch (const SchedulerError& e) {
        EXPECT_STREQ(e.what(), kWebInstallError);
    }
    // A task that could not be enabled leaves no unit files behind.
    EXPECT_TRUE(!std::filesystem::exists(dir / "units") || std::filesystem::is_empty(dir / "units"));
    EXPECT_EQ(systemd_exec_line({"/a b/x", "100%", "$HOME", "q\"uote"}), R"("/a b/x" "100%%" "$$HOME" "q\"uote")");
}

}  // namespace
}  // namespace tallwick
