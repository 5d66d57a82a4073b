/*
 * Exercises the platform layer against fakes and a few real programs: file locks, opening files
 * through xdg-open, the posix launcher, autostart entries, single-instance locks shared across
 * forked processes, and daily tasks for systemd and schtasks.exe. Most tests inject a launcher or
 * process-runner lambda that records each argv and returns a scripted result, so commands and
 * error handling are checked without running them. The Windows task tests go through
 * ScriptedSchtasks, which answers each schtasks verb from a map and keeps every call in order.
 */
#include "platform/file_lock.h"
#include "platform/file_opener.h"
#include "platform/daily_task.h"
#include "platform/desktop_notification.h"
#include "platform/login_launcher.h"
#include "platform/process_runner.h"
#include "platform/single_instance.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include <sys/wait.h>
#include <unistd.h>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

TEST(FileLock, ExcludesNestedAttemptsAndOtherThreadsUntilReleased) {
    TempDir dir;
    // Two FileLock objects on one path stand for two independent holders; the second plays the
    // nested attempt.
    const FileLock lock(dir / "state" / "agent.lock");
    const FileLock same_file(dir / "state" / "agent.lock");
    lock.with_lock([&](bool acquired) {
        ASSERT_TRUE(acquired);
        // A nested attempt on the held file gets false at once instead of blocking or deadlocking.
        same_file.with_lock([](bool inner) { EXPECT_FALSE(inner); });
        // std::launch::async forces a real second thread; with_lock hands back whatever its
        // callback returns, here the acquired flag.
        auto other_thread = std::async(std::launch::async, [&] { return lock.with_lock([](bool a) { return a; }); });
        EXPECT_FALSE(other_thread.get());
    });
    // Once the outer callback has returned the lock is free again for any holder.
    EXPECT_TRUE(same_file.with_lock([](bool acquired) { return acquired; }));
    // The lock file stays on disk after release, holding "0".
    EXPECT_EQ(fs::read_file(dir / "state" / "agent.lock"), "0");
}

TEST(FileLock, ALinkInPlaceOfTheLockFileIsRefused) {
    TempDir dir;
    dir.write("target", "");
    std::filesystem::create_symlink(dir / "target", dir / "agent.lock");
    // A symlink at the lock path makes with_lock throw IoError rather than lock the file it points
    // to.
    EXPECT_THROW(FileLock(dir / "agent.lock").with_lock([](bool) {}), IoError);
}

TEST(FileOpener, StartsXdgOpenWithThePathAsOneArgument) {
    std::vector<std::vector<std::string>> calls;
    // Captured by reference, so changing it below changes what the fake launcher returns on the
    // next open.
    LaunchResult result{true, 0};
    auto opener = xdg_file_opener([&](const std::vector<std::string>& argv) {
        calls.push_back(argv);
        return result;
    });
    // Spaces, non-ASCII text and a semicolon all stay inside one argv element, since nothing
    // passes through a shell.
    opener->open("/home/me/报告 2025; rm -rf ~.md");
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"xdg-open", "/home/me/报告 2025; rm -rf ~.md"}}));
    // A path not starting with '/' is refused with IoError before any launch.
    EXPECT_THROW(opener->open("-relative"), IoError);
    result.exit_code = 3;
    // A handler that exits within the settling time with a non-zero code is reported as a failure.
    EXPECT_THROW(opener->open("/tmp/x"), IoError);
    result.exit_code.reset();  // still running after its settling time: the handler itself
    EXPECT_NO_THROW(opener->open("/tmp/x"));
    result.started = false;
    EXPECT_THROW(opener->open("/tmp/x"), IoError);
    // Launches counted: the first open, the exit code 3, the still-running handler and the one
    // that never started.
    EXPECT_EQ(calls.size(), 4u);  // the relative path never reached the launcher
}

TEST(Launcher, ReportsQuickExitsAndLeavesLongRunnersAlone) {
    // The test treats 0.5 as a wait in seconds: a quick exit is reported with its code, while a
    // process that outlives it has no exit code.
    const Launcher launch = posix_launcher(0.5);
    EXPECT_EQ(launch({"sh", "-c", "exit 4"}).exit_code, 4);
    const LaunchResult lingering = launch({"sleep", "2"});
    EXPECT_TRUE(lingering.started);
    EXPECT_FALSE(lingering.exit_code);
    // A program that cannot be found gives started == false rather than an exception.
    EXPECT_FALSE(launch({"no-such-program-of-tallwick"}).started);
}

TEST(LoginLauncher, WritesAnAutostartEntryAndComparesItsCommandExactly) {
    TempDir dir;
    auto launcher = xdg_login_launcher(dir / "autostart");
    const std::vector<std::string> command = {"/opt/Tall wick/bin/tallwick", "--scheduled-run", "login"};
    // registered with only a name checks that an entry exists; with a command it also compares the
    // Exec line.
    EXPECT_FALSE(launcher->registered("TallwickLoginCatchup"));
    launcher->install("TallwickLoginCatchup", command);
    const std::string entry = fs::read_file(dir / "autostart" / "TallwickLoginCatchup.desktop");
    // Every argument is double-quoted and the quoted arguments are joined by single spaces.
    EXPECT_NE(entry.find("\nExec=\"/opt/Tall wick/bin/tallwick\" \"--scheduled-run\" \"login\"\n"), std::string::npos);
    EXPECT_TRUE(launcher->registered("TallwickLoginCatchup"));
    EXPECT_TRUE(launcher->registered("TallwickLoginCatchup", command));
    // The comparison is exact: a command differing only in letter case counts as not registered.
    EXPECT_FALSE(launcher->registered("TallwickLoginCatchup",
                                      std::vector<std::string>{"/opt/tall wick/bin/tallwick", "--scheduled-run", "login"}));
    launcher->remove("TallwickLoginCatchup");
    // Removing twice shows remove succeeds when the entry is already gone.
    launcher->remove("TallwickLoginCatchup");  // a missing entry is success
    EXPECT_FALSE(launcher->registered("TallwickLoginCatchup"));

    // The name may not leave the autostart directory, the executable must be absolute and no
    // argument may hold a newline; each is a ValueError.
    EXPECT_THROW(launcher->install("../escape", command), ValueError);
    EXPECT_THROW(launcher->install("Name", {"relative/tallwick"}), ValueError);
    EXPECT_THROW(launcher->install("Name", {"/bin/x", "line\nbreak"}), ValueError);
    // Two levels of escaping, as the expected string shows: inside quotes a quote or $ first gets
    // a backslash (" becomes \"), then every backslash is doubled for the file's string syntax,
    // giving \\"; a lone backslash ends as four, and % becomes %%.
    EXPECT_EQ(desktop_exec_value({"/a\"b", "$HOME", "50%", "back\\slash"}),
              R"("/a\\"b" "\\$HOME" "50%%" "back\\\\slash")");
}

TEST(LoginLauncher, TheAutostartEntryPassesTheDesktopEntryValidator) {
    TempDir dir;
    xdg_login_launcher(dir / "autostart")
        ->install("TallwickLoginCatchup", {"/opt/Tall wick/bin/tall$wick%", "--scheduled-run", "login"});
    // Runs the real desktop-file-validate with a 30 second limit, so the tool must be installed; $
    // and % in the path check the escaping.
    const ProcessResult check = posix_process_runner()(
        {"desktop-file-validate", (dir / "autostart" / "TallwickLoginCatchup.desktop").string()}, 30);
    EXPECT_EQ(check.exit_code, 0) << check.output;
    // Empty output means the validator printed no warnings as well as exiting 0.
    EXPECT_EQ(check.output, "");
}

TEST(SingleInstance, OneHolderAcrossProcessesAndASecondStartSignalsIt) {
    TempDir dir;
    // An empty instance name is refused with ValueError.
    EXPECT_THROW(SingleInstance("", dir.path(), dir.path()), ValueError);
    // ready tells the parent the child holds the lock; activated carries a byte each time the
    // child's activate handler runs.
    int ready[2], activated[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(activated), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        SingleInstance lock("TallwickDesktop", dir / "data", dir.path());
        // Exit code 2 marks a child that could not take the lock; it then never writes to ready,
        // so the read below returns 0 instead of 1.
        if (!lock.acquire()) ::_exit(2);
        lock.on_activate([&] { [[maybe_unused]] auto n = ::write(activated[1], "a", 1); });
        // Written only after on_activate is set, so the parent's notify_existing cannot arrive
        // before the handler exists.
        [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
        ::pause();  // until killed, holding the lock
    }
    ::close(ready[1]);  // a holder that dies early ends the reads below instead of blocking them
    ::close(activated[1]);
    // Kills and reaps the holder on every way out of the test, including an ASSERT that returns
    // early.
    struct KillOnExit {
        pid_t pid;
        ~KillOnExit() {
            // A pid of -1 comes from a failed fork or from disarming the guard once the holder is
            // already reaped.
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } guard{holder};
    char byte = 0;
    // Blocks until the child holds the lock and has its handler in place.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    SingleInstance second("TallwickDesktop", dir / "data", dir.path());
    EXPECT_FALSE(second.acquire());
    // notify_existing signals the holder, whose handler writes 'a' into activated.
    second.notify_existing();
    ASSERT_EQ(::read(activated[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'a');
    // Another data root, or another name, is another lock.
    SingleInstance other_root("TallwickDesktop", dir / "other", dir.path());
    // Same name under another data root takes a separate lock even while the holder lives.
    EXPECT_TRUE(other_root.acquire());
    SingleInstance upgrade("TallwickUpgrade", dir / "data", dir.path());
    EXPECT_TRUE(upgrade.acquire());
    EXPECT_TRUE(upgrade.acquire());  // already held: still true

    // The holder dies without cleaning up: its lock goes with it, its socket is replaced.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The holder is already reaped, so the guard must not kill or wait for that pid again.
    guard.pid = -1;
    // The lock of the killed holder went with it, so second now acquires.
    EXPECT_TRUE(second.acquire());
    SingleInstance third("TallwickDesktop", dir / "data", dir.path());
    EXPECT_FALSE(third.acquire());  // threads of one process are excluded too
    second.close();
    second.close();  // closing what is not held does nothing
    // After second closes, third in this process can take the lock.
    EXPECT_TRUE(third.acquire());
    for (int fd : {ready[0], activated[0]}) ::close(fd);
}

TEST(DailyTask, NamesArePerUserWhateverTheCaseAndExecutablesAreChecked) {
    // Leading and trailing spaces and letter case do not change the suffix; it is 12 characters
    // and differs per user.
    EXPECT_EQ(identity_suffix(" Alice "), identity_suffix("alice"));
    EXPECT_EQ(identity_suffix("alice").size(), 12u);
    EXPECT_NE(identity_suffix("alice"), identity_suffix("bob"));
    // An identity that is blank after trimming is a ValueError.
    EXPECT_THROW(identity_suffix("  "), ValueError);
    // An empty identity gives the base task name with no suffix.
    EXPECT_EQ(daily_task_name(""), "TallwickDailyReport");

    TempDir dir;
    dir.write("not-executable", "x");
    // The fake runner reports every command as started, not timed out, exit 0 and no output.
    auto task = systemd_daily_task(dir / "units", [](const auto&, double) { return ProcessResult{true, false, 0, ""}; },
                                   std::nullopt, "abc");
    // install checks the executable first: a file without execute permission is refused.
    EXPECT_THROW(task->install(dir / "not-executable", "08:00"), ValueError);
    // The time must have a two-digit hour, so 8:00 is refused while 08:00 is the accepted form.
    EXPECT_THROW(task->install("/bin/sh", "8:00"), ValueError);
    // Removing when nothing is registered succeeds.
    EXPECT_NO_THROW(task->remove());  // nothing registered: success
    EXPECT_FALSE(task->status().daily_registered);
}

TEST(DesktopNotification, TextsAreQuotedForTheBus) {
    EXPECT_EQ(gvariant_string("今日日报已生成"), "'今日日报已生成'");
    EXPECT_EQ(gvariant_string("it's a \\ test\n"), "'it\\'s a \\\\ test\\n'");
}

// schtasks.exe answering each command by its first argument after the program.
struct ScriptedSchtasks {
    std::map<std::string, ProcessResult> answers;  // "/Query", "/Create", "/Delete"
    // Every argv the runner received, in call order.
    std::vector<std::vector<std::string>> calls;
    ProcessRunner runner() {
        // The timeout argument is ignored; verbs missing from answers get a started, exit 0, empty
        // result.
        return [this](const std::vector<std::string>& argv, double) {
            calls.push_back(argv);
            // argv.at(1) throws if a command has fewer than two elements.
            const auto it = answers.find(argv.at(1));
            return it == answers.end() ? ProcessResult{true, false, 0, ""} : it->second;
        };
    }
};

TEST(WindowsDailyTask, CommandsMarkersAndNextRunAsTheSchedulerSpeaks) {
    TempDir dir;
    dir.write("Tallwick/Tallwick.exe", "MZ");
    const auto exe = dir / "Tallwick" / "Tallwick.exe";
    // USERDOMAIN\USERNAME with the user name trimmed; without a domain only the user name is used.
    EXPECT_EQ(windows_identity({{"USERNAME", " Alice "}, {"USERDOMAIN", "CORP"}}), "CORP\\Alice");
    EXPECT_EQ(windows_identity({{"USERNAME", "alice"}}), "alice");
    // A missing USERNAME is a ValueError.
    EXPECT_THROW(windows_identity({{"USERDOMAIN", "CORP"}}), ValueError);
    // Task names ignore letter case in the identity.
    EXPECT_EQ(windows_daily_task({}, std::nullopt, "CORP\\Alice")->task_name(),
              windows_daily_task({}, std::nullopt, "corp\\alice")->task_name());
    // The run value quotes the executable path and adds the login trigger arguments.
    EXPECT_EQ(windows_run_value_data("C:\\Program Files\\Tallwick\\Tallwick.exe"),
              "\"C:\\Program Files\\Tallwick\\Tallwick.exe\" --scheduled-run login");

    ScriptedSchtasks schtasks;
    // Exit 1 with "cannot find" output is read as a task that does not exist yet.
    schtasks.answers["/Query"] = {true, false, 1, "ERROR: The system cannot find the file specified."};
    auto task = windows_daily_task(schtasks.runner(), dir / "logs" / "scheduler.log", "alice");
    const std::string name = task->task_name();
    task->install(exe, "07:30");  // a missing task is created
    // Seven scheduler calls in all; only the first three are checked here.
    ASSERT_EQ(schtasks.calls.size(), 7u);
    // The existing task is queried as XML first.
    EXPECT_EQ(schtasks.calls[0], (std::vector<std::string>{"schtasks.exe", "/Query", "/TN", name, "/XML"}));
    // The task is created with /F, runs daily at the given time with limited rights, and runs the
    // quoted executable with the daily trigger.
    EXPECT_EQ(schtasks.calls[1], (std::vector<std::string>{"schtasks.exe", "/Create", "/F", "/TN", name, "/SC", "DAILY",
                                                           "/ST", "07:30", "/RL", "LIMITED", "/TR",
                                                           "\"" + exe.string() + "\" --scheduled-run daily"}));
    // Then the unsuffixed task name, the one daily_task_name("") gives, is deleted.
    EXPECT_EQ(schtasks.calls[2], (std::vector<std::string>{"schtasks.exe", "/Delete", "/F", "/TN", "TallwickDailyReport"}));
    // A directory in place of the executable is refused.
    EXPECT_THROW(task->install(dir / "Tallwick", "07:30"), ValueError);
    dir.write("tallwick.sh", "");
    EXPECT_THROW(task->install(dir / "tallwick.sh", "07:30"), ValueError);

    // failing is the verb that gets the scripted error, output its text, reason the expected
    // classification and operation the name written to the log.
    struct Case {
        std::string failing;
        std::string output;
        TaskSchedulerError::Reason reason;
        std::string operation;
    };
    // Access denied on the query is not "cannot find", so it fails the inspect step; the localized
    // service message and the numeric code both count as service unavailable; other text is
    // kUnknown.
    for (const Case& c : std::vector<Case>{
             {"/Query", "ERROR: Access is denied.", TaskSchedulerError::Reason::kAccessDenied, "inspect"},
             {"/Create", "错误: 任务计划程序服务不可用", TaskSchedulerError::Reason::kServiceUnavailable, "create_daily"},
             {"/Create", "ERROR: 0x80041315", TaskSchedulerError::Reason::kServiceUnavailable, "create_daily"},
             {"/Create", "ERROR: something else", TaskSchedulerError::Reason::kUnknown, "create_daily"}}) {
        // A fresh log directory per case so the log holds this case's failure alone.
        TempDir logs;
        ScriptedSchtasks failing;
        failing.answers[c.failing] = {true, false, 1, c.output};
        auto t = windows_daily_task(failing.runner(), logs / "scheduler.log", "alice");
        try {
            t->install(exe, "07:30");
            // install must throw TaskSchedulerError; reaching this line means it did not.
            ADD_FAILURE() << c.output;
        } catch (const TaskSchedulerError& e) {
            EXPECT_EQ(e.reason(), c.reason) << c.output;
        }
        // The scheduler log is read as one JSON object holding the operation, return code and raw
        // output.
        const Json line = parse_json(fs::read_file(logs / "scheduler.log"));
        EXPECT_EQ(line["operation"], c.operation);
        EXPECT_EQ(line["return_code"], 1);
        EXPECT_EQ(line["output"], c.output);
    }

    ScriptedSchtasks listing;
    // The next run time is taken from its labelled line in localized output with CRLF endings and
    // returned verbatim.
    listing.answers["/Query"] = {true, false, 0, "主机名:  PC\r\n任务名:  \\x\r\n下次运行时间:  2026/12/16 7:30:00\r\n"};
    EXPECT_EQ(windows_daily_task(listing.runner(), std::nullopt, "alice")->status().next_run, "2026/12/16 7:30:00");
    // The English label with LF endings is read the same way.
    listing.answers["/Query"] = {true, false, 0, "HostName: PC\nNext Run Time:  12/16/2026 7:30:00 AM\n"};
    EXPECT_EQ(windows_daily_task(listing.runner(), std::nullopt, "alice")->status().next_run, "12/16/2026 7:30:00 AM");
    listing.answers["/Query"] = {true, false, 1, "ERROR: The system cannot find the file specified."};
    // A query that cannot find the task reports daily_registered as false.
    EXPECT_FALSE(windows_daily_task(listing.runner(), std::nullopt, "alice")->status().daily_registered);
    listing.answers["/Delete"] = {true, false, 1, "ERROR: The system cannot find the file specified."};
    // Deleting a task that does not exist is not an error.
    EXPECT_NO_THROW(windows_daily_task(listing.runner(), std::nullopt, "alice")->remove());
}

}  // namespace
}  // namespace tallwick
