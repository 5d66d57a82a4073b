#include "platform/file_lock.h"
#include "platform/file_opener.h"
#include "platform/login_launcher.h"

#include "base/errors.h"
#include "base/fs.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <future>

namespace tallwick {
namespace {

using tallwick::testing::RecordingRunner;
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
    RecordingRunner recorder;
    auto opener = xdg_file_opener(recorder.runner());
    opener->open("/home/me/报告 2025; rm -rf ~.md");
    EXPECT_EQ(recorder.calls,
              (std::vector<std::vector<std::string>>{{"xdg-open", "/home/me/报告 2025; rm -rf ~.md"}}));
    EXPECT_THROW(opener->open("-relative"), IoError);
    recorder.result.exit_code = 3;
    EXPECT_THROW(opener->open("/tmp/x"), IoError);
    EXPECT_EQ(recorder.calls.size(), 2u);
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
