#pragma once

// The agent command line: one daily run, the resumption of a stopped run, the legacy scheduled
// tasks and a test notification, without a window. Its whole surface is the lines it prints and
// its exit code; nothing it calls can make it throw, and no error text, path or secret is printed.

#include "base/time.h"
#include "config/config.h"
#include "services/agent_services.h"

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tallwick {

// Every operation the command line calls, replaceable so that each can be swapped for a fake.
struct AgentCliOperations {
    std::function<Config(const std::filesystem::path& config_path)> load_config;
    std::function<AgentServices(const std::filesystem::path& root, const Config& config)> build_agent;
    std::function<void(const std::string& task_name, const std::string& daily_time,
                       const std::filesystem::path& executable, const std::filesystem::path& project_root,
                       const std::filesystem::path& config_path, const std::string& timezone)>
        install_task;
    std::function<void(const std::string& task_name)> remove_task;
    std::function<void(const std::string& task_name, const std::filesystem::path& launcher,
                       const std::filesystem::path& project_root)>
        install_web_task;
    NowProvider now_provider;  // empty: the system clock
    // Where the scan's progress is shown while a run goes on (standard error when it is a
    // terminal); none: not shown.
    std::ostream* progress_out = nullptr;

    // The running program and the installation root above its directory.
    std::filesystem::path executable;
    std::filesystem::path installation_root;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitRunFailed = 1;
inline constexpr int kExitError = 2;

// `args` excludes the program name.
int run_agent_cli(const std::vector<std::string>& args, const AgentCliOperations& operations, std::ostream& out);

}  // namespace tallwick
