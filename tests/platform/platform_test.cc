#include "platform/file_lock.h"
#include "platform/file_opener.h"
#include "platform/login_launcher.h"

#include "base/errors.h"
#include "base/fs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <future>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

TEST(FileLock, ExcludesNestedAttemptsAndOtherThreadsUntilReleased) {
    TempDir dir;
    const FileLock lock(dir / "state" / "agent.lock");
    const FileLock same_file(dir / "state" / "agent.lock");
    lock.with_lock([&](bool acquired) {
        ASSERT_TRUE(acquired);
        same_file.with_lock([](bool inner) { EXPECT_FALSE(inner); });
        auto other_thread = std::async(std::launch::async, [&] { return lock.with_lock([](bool a) { return a; }); });
        EXPECT_FALSE(other_thread.get());
    });
    EXPECT_TRUE(same_file.with_lock([](bool acquired) { return acquired; }));
    EXPECT_EQ(fs::read_file(dir / "state" / "agent.lock"), "0");
}

TEST(FileLock, ALinkInPlaceOfTheLockFileIsRefused) {
    TempDir dir;
    dir.write("target", "");
    std::filesystem::create_symlink(dir / "target", dir / "agent.lock");
    EXPECT_THROW(FileLock(dir / "agent.lock").with_lock([](bool) {}), IoError);
}

TEST(FileOpener, StartsXdgOpenWithThePathAsOneArgument) {
    std::vector<std::vector<std::string>> calls;
    LaunchResult result{true, 0};
    auto opener = xdg_file_opener([&](const std::vector<std::string>& argv) {
        calls.push_back(argv);
        return result;
    });
    opener->open("/home/me/报告 2025; rm -rf ~.md");
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"xdg-open", "/home/me/报告 2025; rm -rf ~.md"}}));
    EXPECT_THROW(opener->open("-relative"), IoError);
    result.exit_code = 3;
    EXPECT_THROW(opener->open("/tmp/x"), IoError);
    result.exit_code.reset();  // still running after its settling time: the handler itself
    EXPECT_NO_THROW(opener->open("/tmp/x"));
    result.started = false;
    EXPECT_THROW(opener->open("/tmp/x"), IoError);
    EXPECT_EQ(calls.size(), 4u);  // the relative path never reached the launcher
}

TEST(Launcher, ReportsQuickExitsAndLeavesLongRunnersAlone) {
    const Launcher launch = posix_launcher(0.5);
    EXPECT_EQ(launch({"sh", "-c", "exit 4"}).exit_code, 4);
    const LaunchResult lingering = launch({"sleep", "2"});
    EXPECT_TRUE(lingering.started);
    EXPECT_FALSE(lingering.exit_code);
    EXPECT_FALSE(launch({"no-such-program-of-tallwick"}).started);
}

TEST(LoginLauncher, WritesAnAutostartEntryAndComparesItsCommandExactly) {
    TempDir dir;
    auto launcher = xdg_login_launcher(dir / "autostart");
    const std::vector<std::string> command = {"/opt/Tall wick/bin/tallwick", "--scheduled-run", "login"};
    EXPECT_FALSE(launcher->registered("TallwickLoginCatchup"));
    launcher->install("TallwickLoginCatchup", command);
    const std::string entry = fs::read_file(dir / "autostart" / "TallwickLoginCatchup.desktop");
    EXPECT_NE(entry.find("\nExec=\"/opt/Tall wick/bin/tallwick\" \"--scheduled-run\" \"login\"\n"), std::string::npos);
    EXPECT_TRUE(launcher->registered("TallwickLoginCatchup"));
    EXPECT_TRUE(launcher->registered("TallwickLoginCatchup", command));
    EXPECT_FALSE(launcher->registered("TallwickLoginCatchup",
                                      std::vector<std::string>{"/opt/tall wick/bin/tallwick", "--scheduled-run", "login"}));
    launcher->remove("TallwickLoginCatchup");
    launcher->remove("TallwickLoginCatchup");  // a missing entry is success
    EXPECT_FALSE(launcher->registered("TallwickLoginCatchup"));

    EXPECT_THROW(launcher->install("../escape", command), ValueError);
    EXPECT_THROW(launcher->install("Name", {"relative/tallwick"}), ValueError);
    EXPECT_THROW(launcher->install("Name", {"/bin/x", "line\nbreak"}), ValueError);
    EXPECT_EQ(desktop_exec_value({"/a\"b", "$HOME", "50%", "back\\slash"}),
              R"("/a\\"b" "\\$HOME" "50%%" "back\\\\slash")");
}

}  // namespace
}  // namespace tallwick
