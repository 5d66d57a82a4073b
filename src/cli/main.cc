// tallwick-agent: the agent command line.

#include "base/errors.h"
#include "base/fs.h"
#include "cli/agent_cli.h"
#include "platform/environment.h"
#include "services/agent_wiring.h"
#include "services/legacy_tasks.h"

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

// On Linux the /proc/self/exe link gives the real program path. When it can't be read, argv[0] is
// resolved instead.
std::filesystem::path running_executable(const char* argv0) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self;
    return tallwick::fs::resolve(argv0);
}

// Wires the real implementations behind each operation the command line calls.
tallwick::AgentCliOperations default_operations(const char* argv0) {
    tallwick::AgentCliOperations ops;
    ops.executable = running_executable(argv0);
    // The installation root is the parent of the directory that holds the program.
    ops.installation_root = ops.executable.parent_path().parent_path();
    // Progress is drawn only when standard error is a terminal, so redirected output never
    // receives the "\r" lines.
    if (::isatty(STDERR_FILENO)) ops.progress_out = &std::cerr;
    // The configuration is loaded with the process environment, which supplies its secret values.
    ops.load_config = [](const std::filesystem::path& path) {
        return tallwick::load_config(path, tallwick::process_environment());
    };
    ops.build_agent = [](const std::filesystem::path& root, const tallwick::Config& config) {
        return tallwick::build_agent(root, config);
    };
    // This platform's scheduler: systemd user units.
    auto scheduler = tallwick::systemd_task_scheduler(tallwick::default_systemd_unit_dir(),
                                                      tallwick::posix_process_runner());
    ops.install_task = [scheduler](const std::string& name, const std::string& time, const std::filesystem::path& exe,
                                   const std::filesystem::path& root, const std::filesystem::path& config,
                                   const std::string& timezone) {
        tallwick::install_task(name, time, exe, root, config, timezone, *scheduler);
    };
    ops.remove_task = [scheduler](const std::string& name) { tallwick::remove_task(name, *scheduler); };
    ops.install_web_task = [scheduler](const std::string& name, const std::filesystem::path& launcher,
                                       const std::filesystem::path& root) {
        tallwick::install_web_task(name, launcher, root, *scheduler);
    };
    return ops;
}

}  // namespace

int main(int argc, char** argv) {
    // Drops argv[0], since run_agent_cli expects only the arguments.
    std::vector<std::string> args(argv + 1, argv + argc);
    const int code = tallwick::run_agent_cli(args, default_operations(argv[0]), std::cout);
    // Flushes standard output before exiting so the last printed line is not lost.
    std::cout.flush();
    return code;
}
