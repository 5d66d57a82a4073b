/*
 * Runs real programs through posix_process_runner and checks the ProcessResult it returns: start
 * failures, exit codes, merged stdout and stderr, the cap on captured output, and the timeout path
 * that kills a child together with processes it started. process_gone polls /proc so a killed
 * grandchild can be confirmed without waiting on it.
 */
#include "platform/process_runner.h"

#include "base/fs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace tallwick {
namespace {

using tallwick::testing::TempDir;

TEST(ProcessRunner, ReportsExitCodesOutputAndUnknownPrograms) {
    const ProcessRunner run = posix_process_runner();
    const ProcessResult ok = run({"sh", "-c", "echo out; echo err >&2"}, 10);
    EXPECT_TRUE(ok.started);
    EXPECT_FALSE(ok.timed_out);
    EXPECT_EQ(ok.exit_code, 0);
    // stdout and stderr land in one output in the order they were written.
    EXPECT_EQ(ok.output, "out\nerr\n");
    const ProcessResult failed = run({"sh", "-c", "exit 1"}, 10);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_FALSE(run({"no-such-program-of-tallwick"}, 10).started);
    // Arguments are never read by a shell.
    EXPECT_EQ(run({"printf", "%s", "$(id); rm -rf ~"}, 10).output, "$(id); rm -rf ~");
}

TEST(ProcessRunner, OutputPastTheBoundIsDroppedWithoutBlockingTheChild) {
    const ProcessResult big = posix_process_runner()({"head", "-c", "3000000", "/dev/zero"}, 30);
    EXPECT_FALSE(big.timed_out);
    EXPECT_EQ(big.exit_code, 0);
    // The child writes 3,000,000 bytes, yet only the first 1 << 20 = 1,048,576 are kept; the rest
    // is read and dropped so the child still exits 0 before the deadline.
    EXPECT_EQ(big.output.size(), 1u << 20);
}

// Polls up to 200 times at 10 ms, about 2 s; a pid whose stat file is gone, or whose state is Z (a
// zombie), counts as gone.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // rfind finds the last ')' because the command name in parentheses may itself hold one;
        // the state letter is two characters after it.
        const std::size_t close = line.rfind(')');
        if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ProcessRunner, AChildThatClosesItsOutputAndStaysIsKilledWithWhatItStarted) {
    TempDir dir;
    const std::string pid_file = (dir / "grandchild.pid").string();
    // The child starts a grandchild, closes its output and waits forever.
    const ProcessResult r = posix_process_runner()(
        {"sh", "-c", "sleep 300 & echo $! > \"$0\"; exec >/dev/null 2>&1; wait", pid_file}, 0.5);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    // A timed-out run has exit_code -1.
    EXPECT_EQ(r.exit_code, -1);
    const pid_t grandchild = static_cast<pid_t>(std::stol(fs::read_file(pid_file)));
    // The grandchild still running sleep 300 is killed along with the child.
    EXPECT_TRUE(process_gone(grandchild));
    // Without a grandchild holding the pipe, the output closes at once; the exit has the deadline.
    const ProcessResult silent = posix_process_runner()({"sh", "-c", "exec >/dev/null 2>&1; exec sleep 300"}, 0.3);
    EXPECT_TRUE(silent.timed_out);
}

}  // namespace
}  // namespace tallwick
