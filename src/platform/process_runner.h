#pragma once

// Starting a program directly (never through a shell), with a time limit.

#include <functional>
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

}  // namespace tallwick
