// tallwick-agent: the agent command line.

#include "base/errors.h"
#include "base/fs.h"
#include "cli/agent_cli.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

std::filesystem::path running_executable(const char* argv0) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self;
    return tallwick::fs::resolve(argv0);
}

tallwick::AgentCliOperations default_operations(const char* argv0) {
    tallwick::AgentCliOperations ops;
    ops.executable = running_executable(argv0);
    // The installation root is the parent of the directory that holds the program.
    ops.installation_root = ops.executable.parent_path().parent_path();
    ops.load_config = [](const std::filesystem::path& path) { return tallwick::load_config(path); };
    // The service wiring and the task installers are not part of this build yet; the command
    // line reports them as an environment failure rather than pretending to run.
    ops.build_agent = [](const std::filesystem::path&, const tallwick::Config&) -> tallwick::AgentServices {
        throw tallwick::Error("agent services are not available in this build");
    };
    ops.install_task = [](const std::string&, const std::string&, const std::filesystem::path&,
                          const std::filesystem::path&, const std::filesystem::path&, const std::string&) {
        throw tallwick::Error("task scheduling is not available in this build");
    };
    ops.remove_task = [](const std::string&) { throw tallwick::Error("task scheduling is not available in this build"); };
    ops.install_web_task = [](const std::string&, const std::filesystem::path&, const std::filesystem::path&) {
        throw tallwick::Error("task scheduling is not available in this build");
    };
    return ops;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const int code = tallwick::run_agent_cli(args, default_operations(argv[0]), std::cout);
    std::cout.flush();
    return code;
}
