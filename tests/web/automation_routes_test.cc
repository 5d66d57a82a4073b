// Where reports go and when the daily run happens, over the real server: output settings with the
// writer rebuilt, and the automation routes against a fake `systemctl` on PATH and a real
// autostart directory.

#include "preferences/automation_settings.h"
#include "web/web_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace tallwick::web {
namespace {

// Fixture for the output routes: put sends a JSON body with the session cookie, and output_body
// gives a complete settings object with only local output turned on.
class OutputSettingsTest : public WebAppTest {
protected:
    httplib::Result put(const std::string& path, const Json& body) {
        return client().Put(path.c_str(), with_cookie(), dump(body), "application/json");
    }
    static Json output_body(const std::filesystem::path& dir) {
        return Json{{"local_enabled", true},
                    {"local_directory", dir.string()},
                    {"obsidian_enabled", false},
                    {"obsidian_vault", ""},
                    {"obsidian_diary_path", "Daily"}};
    }
};

// The rejected bodies cover a wrongly typed field, an unknown key and a directory that does not
// exist; none of them may write output-settings.json.
TEST_F(OutputSettingsTest, ASavedDirectoryReceivesTheNextReportAndABadOneChangesNothing) {
    const auto initial = get("/api/output/settings");
    EXPECT_EQ(initial->status, 200);
    EXPECT_EQ(json(initial)["local_directory"], (dir / "root" / ".daily-report" / "reports").string());

    Json bad = output_body(dir / "elsewhere");
    bad["local_directory"] = 5;
    EXPECT_EQ(json(put("/api/output/settings", bad))["message"], "日报保存位置设置无效");
    bad = output_body(dir / "elsewhere");
    bad["extra"] = true;
    EXPECT_EQ(put("/api/output/settings", bad)->status, 400);
    const auto missing = put("/api/output/settings", output_body(dir / "missing"));
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(json(missing)["code"], "invalid_output_settings");
    EXPECT_EQ(json(missing)["message"], "本地输出目录必须是存在的绝对目录");
    EXPECT_FALSE(std::filesystem::exists(dir / "root" / "output-settings.json"));

    std::filesystem::create_directories(dir / "elsewhere");
    const auto saved = put("/api/output/settings", output_body(dir / "elsewhere"));
    ASSERT_EQ(saved->status, 200);
    // The saved directory comes back in canonical form, so it is compared against canonical rather
    // than against the path as sent.
    EXPECT_EQ(json(saved)["local_directory"], std::filesystem::canonical(dir / "elsewhere").string());

    const std::string today = app->now().date.to_string();
    // A manual run that writes today's file into the new directory shows the writer was rebuilt
    // from the saved setting, not merely stored.
    services->agent.orchestrator->run(today, "manual");
    EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / (today + ".md")));
    EXPECT_EQ(json(get("/api/status"))["output_warning"], "");
}

// Settings naming a directory are saved and the directory is removed before services are built, so
// the fallback happens at startup.
TEST(OutputSettingsWiring, AVanishedDirectoryFallsBackToTheDefaultAndSaysSo) {
    TempDir dir;
    std::filesystem::create_directories(dir / "disk");
    std::filesystem::create_directories(dir / "root");
    OutputSettings settings;
    settings.local_directory = dir / "disk";
    OutputSettingsStore(dir / "root", dir / "root" / ".daily-report" / "reports").save(settings);
    std::filesystem::remove(dir / "disk");  // the disk was unplugged

    const auto services = build_services(dir / "root", load_config(dir / "none.yaml", Environment{}));
    EXPECT_EQ(*services->output_warning.get(), "本地输出目录必须是存在的绝对目录");
    EXPECT_EQ(services->agent.writer->directory(), dir / "root" / ".daily-report" / "reports");
    // The orchestrator holds the very writer object the agent exposes, so its runs also go to the
    // fallback directory.
    EXPECT_EQ(services->agent.orchestrator->writer(), services->agent.writer);
}

// A `systemctl` that records its calls and answers as a working user manager, or as one that
// cannot be reached ("nobus").
class AutomationTest : public OutputSettingsTest {
protected:
    std::filesystem::path bin = dir / "fakebin";
    std::filesystem::path executable = dir / "opt" / "bin" / "tallwick";

    // The fake systemctl appends its arguments to a calls file beside itself and fails with a bus
    // error while a nobus file sits there. For any command containing show it prints a fixed
    // next-elapse time, which is where next_run comes from.
    AutomationTest() {
        dir.write("fakebin/systemctl",
                  "#!/bin/sh\n"
                  "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                  "if [ -f \"$(dirname \"$0\")/nobus\" ]; then echo 'Failed to connect to bus: No medium found' >&2; "
                  "exit 1; fi\n"
                  "case \"$*\" in *show*) echo 'Wed 2026-12-16 07:30:00 CST';; esac\n"
                  "exit 0\n");
        ::chmod((bin / "systemctl").c_str(), 0755);
        // The scheduled executable only has to exist and be executable, and its path is checked
        // later in ExecStart; fakebin goes first on PATH so the scheduler's process runner finds
        // the fake systemctl.
        dir.write("opt/bin/tallwick", "#!/bin/sh\n");
        ::chmod(executable.c_str(), 0755);
        ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
        // The data root contains a percent sign and a literal $HOME so the escaping in the unit
        // and desktop files can be checked.
        services->task_scheduler = systemd_daily_task(dir / "units", posix_process_runner(), dir / "logs" / "scheduler.log",
                                                      identity_suffix("Alice"), {{"LOCALAPPDATA", (dir / "50% $HOME").string()}});
        services->login_launcher = xdg_login_launcher(dir / "autostart");
        services->scheduled_executable = executable;
        services->scheduled_data_root = dir / "50% $HOME" / "Tallwick";
    }

    // folder_id is the first listed folder's id; the defaults checked below show exactly one
    // folder.
    std::string folder_id() { return services->folders->list()[0]["id"]; }
    std::string timer_text() {
        return fs::read_file(dir / "units" / (services->task_scheduler->task_name() + ".timer"));
    }
};

// Defaults come first: 16:30, nothing registered and no last run.
TEST_F(AutomationTest, SavingRegistersTheTimerAndTheLoginEntryAndReportsThem) {
    const Json settings = json(get("/api/automation/settings"));
    EXPECT_EQ(settings["daily_time"], "16:30");
    EXPECT_EQ(settings["folders"], (Json::array({{{"id", folder_id()}, {"name", "工作"}}})));
    EXPECT_FALSE(settings["daily_registered"].get<bool>());
    EXPECT_EQ(settings["last_run"]["summary"], "");

    // Each bad body fails validation: hour 24, a one-digit hour, minute 60, no folders, an unknown
    // folder id, an extra key. The units directory still being absent afterwards shows validation
    // runs before anything is registered.
    for (const Json& bad : {Json{{"daily_time", "24:00"}, {"folder_ids", {folder_id()}}},
                            Json{{"daily_time", "7:30"}, {"folder_ids", {folder_id()}}},
                            Json{{"daily_time", "07:60"}, {"folder_ids", {folder_id()}}},
                            Json{{"daily_time", "07:30"}, {"folder_ids", Json::array()}},
                            Json{{"daily_time", "07:30"}, {"folder_ids", {"ffffffff"}}},
                            Json{{"daily_time", "07:30"}, {"folder_ids", {folder_id()}}, {"x", 1}}}) {
        const auto r = put("/api/automation/settings", bad);
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_EQ(json(r)["message"], "自动化设置无效");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "units"));

    // The same folder passed twice is accepted and stored once.
    const auto saved = put("/api/automation/settings", {{"daily_time", "07:30"}, {"folder_ids", {folder_id(), folder_id()}}});
    ASSERT_EQ(saved->status, 200) << saved->body;
    const Json payload = json(saved);
    EXPECT_EQ(payload["folder_ids"], Json::array({folder_id()}));
    EXPECT_TRUE(payload["daily_registered"].get<bool>());
    EXPECT_TRUE(payload["login_registered"].get<bool>());
    // next_run is the fake systemctl's timestamp reformatted to the date and HH:MM.
    EXPECT_EQ(payload["next_run"], "2026-12-16 07:30");
    // With Persistent=false, systemd does not start a missed run when the timer is next activated.
    EXPECT_NE(timer_text().find("OnCalendar=*-*-* 07:30:00\nPersistent=false\n"), std::string::npos);
    const std::string service = fs::read_file(dir / "units" / (services->task_scheduler->task_name() + ".service"));
    // Every ExecStart argument is quoted, the executable included.
    EXPECT_NE(service.find("ExecStart=\"" + executable.string() + "\" \"--scheduled-run\" \"daily\""), std::string::npos);
    // The run started by the timer is told the data root this program serves.
    EXPECT_NE(service.find("\nEnvironment=\"LOCALAPPDATA=" + dir.path().string() + "/50%% $HOME\"\n"), std::string::npos);
    // In the desktop entry the same variable is passed through /usr/bin/env with the percent
    // doubled and two backslashes before the dollar.
    EXPECT_NE(fs::read_file(dir / "autostart" / "TallwickLoginCatchup.desktop")
                  .find("Exec=\"/usr/bin/env\" \"LOCALAPPDATA=" + dir.path().string() + "/50%% \\\\$HOME\""),
              std::string::npos);
    // The suffix ignores case: the capitalised name and the lowercase one give the same task name.
    EXPECT_EQ(services->task_scheduler->task_name(), "TallwickDailyReport-" + identity_suffix("alice"));

    // Without the login entry there is no next run to promise.
    std::filesystem::remove(dir / "autostart" / "TallwickLoginCatchup.desktop");
    EXPECT_EQ(json(get("/api/automation/settings"))["next_run"], "");

    // The last silent run, in the person's words.
    AutomationSettingsStore(services->root).record_result("partial", "ai_report_degraded", "daily", "2026-12-15");
    // The label and summary are built from the recorded status, reason code and trigger; this
    // partial result carries no error code.
    const Json last = json(get("/api/automation/settings"))["last_run"];
    EXPECT_EQ(last["status_label"], "定时执行已完成（AI 日报已生成本地草稿）");
    EXPECT_EQ(last["summary"], "定时执行已完成（AI 日报已生成本地草稿）: 部分支持文件未能识别");
    EXPECT_EQ(last["error_code"], "");
    EXPECT_EQ(last["trigger_label"], "定时执行");

    // Turning it off removes both registrations and keeps the choice.
    const auto off = client().Delete("/api/automation/settings", with_cookie());
    ASSERT_EQ(off->status, 200);
    EXPECT_FALSE(json(off)["daily_registered"].get<bool>());
    // The timer unit file itself is gone, while the response still reports the saved time.
    EXPECT_FALSE(std::filesystem::exists(dir / "units" / (services->task_scheduler->task_name() + ".timer")));
    EXPECT_EQ(json(off)["daily_time"], "07:30");
}

TEST_F(AutomationTest, AFailedSavePutsBackWhatWasRegisteredBefore) {
    ASSERT_EQ(put("/api/automation/settings", {{"daily_time", "07:30"}, {"folder_ids", {folder_id()}}})->status, 200);

    // The login entry cannot be written: the timer goes back to 07:30, the saved settings stay.
    std::filesystem::remove_all(dir / "autostart");
    // A regular file where the autostart directory belongs makes the login entry unwritable, which
    // is how the failure is forced.
    dir.write("autostart", "a file where the directory should be");
    const auto failed = put("/api/automation/settings", {{"daily_time", "09:00"}, {"folder_ids", {folder_id()}}});
    EXPECT_EQ(failed->status, 503);
    EXPECT_EQ(json(failed)["code"], "automation_login_launcher_failed");
    EXPECT_NE(timer_text().find("07:30:00"), std::string::npos);
    EXPECT_EQ(AutomationSettingsStore(services->root).load().daily_time, "07:30");

    // With nothing registered before, a failed save leaves nothing registered.
    std::filesystem::remove(dir / "autostart");
    // With the blocking file gone, deleting clears both registrations, so the next failed save has
    // nothing to restore.
    ASSERT_EQ(client().Delete("/api/automation/settings", with_cookie())->status, 200);
    dir.write("autostart", "still a file");
    EXPECT_EQ(put("/api/automation/settings", {{"daily_time", "09:00"}, {"folder_ids", {folder_id()}}})->status, 503);
    // No timer unit may remain after this failed save.
    EXPECT_FALSE(std::filesystem::exists(dir / "units" / (services->task_scheduler->task_name() + ".timer")));
}

TEST_F(AutomationTest, AnUnreachableUserManagerIsNamedAndLoggedOnce) {
    // With the nobus marker present every systemctl call fails, so the save fails at the
    // scheduler.
    dir.write("fakebin/nobus", "");
    const auto r = put("/api/automation/settings", {{"daily_time", "07:30"}, {"folder_ids", {folder_id()}}});
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(json(r)["code"], "automation_scheduler_service_unavailable");
    const std::string log = fs::read_file(dir / "logs" / "scheduler.log");
    // Exactly one log line is written, so the failure is logged once, from the inspect step.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    const Json line = parse_json(log.substr(0, log.find('\n')));
    EXPECT_EQ(line["operation"], "inspect");
    EXPECT_EQ(line["reason"], "service_unavailable");
    EXPECT_EQ(line["output"], "Failed to connect to bus: No medium found");
    // No autostart directory means the login launcher was never reached.
    EXPECT_FALSE(std::filesystem::exists(dir / "autostart"));
}

TEST_F(AutomationTest, TheTestRunUsesTheSavedFoldersThatAreStillRegistered) {
    ASSERT_EQ(put("/api/automation/settings", {{"daily_time", "07:30"}, {"folder_ids", {folder_id()}}})->status, 200);
    // The test run is accepted with 202 and a run id; wait_for_idle lets it finish before its
    // trigger and status are read.
    const auto accepted = post("/api/automation/test");
    ASSERT_EQ(accepted->status, 202);
    wait_for_idle();
    const auto run = services->agent.store->get(json(accepted)["run_id"]);
    EXPECT_EQ(run.trigger, "scheduled");
    EXPECT_TRUE(is_completed(run.status));

    // Once the only saved folder is no longer registered, no saved folder remains and the test run
    // is refused with 409.
    services->folders->remove(folder_id());
    const auto none = post("/api/automation/test");
    EXPECT_EQ(none->status, 409);
    EXPECT_EQ(json(none)["code"], "automation_folders_required");
}

// This fixture installs no task scheduler, login launcher or scheduled executable, unlike
// AutomationTest, and each automation route answers 503.
TEST_F(OutputSettingsTest, AutomationIsUnavailableOutsideTheDesktopProgram) {
    for (const auto& r : {get("/api/automation/settings"), post("/api/automation/test"),
                          put("/api/automation/settings", {{"daily_time", "07:30"}, {"folder_ids", {"x"}}})}) {
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(json(r)["code"], "automation_settings_unavailable");
    }
}

}  // namespace
}  // namespace tallwick::web
