#pragma once

// Starting a program directly (never through a shell), with a time limit.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallwick {

struct ProcessResult {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
    std::string output;  // standard output and error together, at most its first MiB
};

// Runs argv[0] (looked up on PATH) with the rest as its arguments, standard input from /dev/null.
// Everything ends by the deadline: a child that is still running then (even one that has closed
// its output) is killed together with every process it started, and `timed_out` is set.
using ProcessRunner = std::function<ProcessResult(const std::vector<std::string>& argv, double timeout_seconds)>;

ProcessRunner posix_process_runner();

// Starting a program that may keep running after the caller is done with it (a browser, an
// editor): it gets a session of its own and no terminal, and is never killed by us.
struct LaunchResult {
    bool started = false;
    std::optional<int> exit_code;  // when it ended within the settling time
};

// argv[0] is looked up on PATH; never through a shell.
using Launcher = std::function<LaunchResult(const std::vector<std::string>& argv)>;

// Waits up to `settle_seconds` for the program: a launcher such as xdg-open hands over and exits
// at once, and its exit code tells whether it could; one still running then is left alone and
// reaped later.
Launcher posix_launcher(double settle_seconds = 3);

}  // namespace tallwick
