#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <mutex>
#include <thread>

extern char** environ;

namespace tallwick {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxOutputBytes = 1 << 20;

long millis_left(Clock::time_point deadline) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// Reads the child's output until it closes or the deadline passes; true when it closed. Output
// past the bound is read and dropped, so a talkative child never blocks on a full pipe.
bool drain_output(int fd, Clock::time_point deadline, std::string& output) {
    char buffer[4096];
    while (true) {
        const long left = millis_left(deadline);
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min(left, 1000L)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return true;  // the pipe cannot be watched: treat it as closed and go on to the exit
        }
        if (ready == 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return true;
        if (output.size() < kMaxOutputBytes) {
            output.append(buffer, std::min(static_cast<std::size_t>(n), kMaxOutputBytes - output.size()));
        }
    }
}

// Starts argv[0] (looked up on PATH) with this process's environment; the actions and attributes
// are consumed. Nothing when it could not be started.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t& actions,
                           posix_spawnattr_t& attributes) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return std::nullopt;
    return pid;
}

// Waits for the child to exit until the deadline; true with its status when it did.
bool wait_until(pid_t pid, Clock::time_point deadline, int& status) {
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) {
            status = -1;  // nothing left to wait for (SIGCHLD ignored): the exit code is unknown
            return true;
        }
        if (millis_left(deadline) <= 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

ProcessRunner posix_process_runner() {
    return [](const std::vector<std::string>& argv, double timeout_seconds) {
        ProcessResult result;
        if (argv.empty()) return result;
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The child leads its own process group, so a time-out ends everything it started too;
        // it starts with no blocked signals and default handlers, whatever this process uses.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const std::optional<pid_t> spawned = spawn(argv, actions, attributes);
        ::close(pipe_fds[1]);
        if (!spawned) {
            ::close(pipe_fds[0]);
            return result;
        }
        const pid_t pid = *spawned;
        result.started = true;
        const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
        const bool closed = drain_output(pipe_fds[0], deadline, result.output);
        ::close(pipe_fds[0]);
        int status = 0;
        // A child can close its output and keep running: its exit has the same deadline.
        if (!closed || !wait_until(pid, deadline, status)) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return result;
        }
        if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
        return result;
    };
}

namespace {

// Launched programs that outlived their settling time; reaped whenever the next one starts.
std::mutex& lingering_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<pid_t>& lingering() {
    static std::vector<pid_t> pids;
    return pids;
}

void reap_lingering() {
    std::lock_guard lock(lingering_mutex());
    auto& pids = lingering();
    for (auto it = pids.begin(); it != pids.end();) {
        int status = 0;
        it = ::waitpid(*it, &status, WNOHANG) == 0 ? it + 1 : pids.erase(it);
    }
}

}  // namespace

Launcher posix_launcher(double settle_seconds) {
    return [settle_seconds](const std::vector<std::string>& argv) {
        LaunchResult result;
        if (argv.empty()) return result;
        reap_lingering();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
        const std::optional<pid_t> spawned = spawn(argv, actions, attributes);
        if (!spawned) return result;
        const pid_t pid = *spawned;
        result.started = true;
        int status = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(settle_seconds * 1000));
        if (wait_until(pid, deadline, status)) {
            if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
        } else {
            std::lock_guard lock(lingering_mutex());
            lingering().push_back(pid);
        }
        return result;
    };
}

}  // namespace tallwick
