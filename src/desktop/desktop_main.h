#pragma once

// The entry of the `tallwick` program: exactly `--scheduled-run daily` or `--scheduled-run login`
// takes the silent road; any other command line starts the desktop program, one per data root.

#include "desktop/desktop_paths.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tallwick {

// True for exactly the two silent command lines.
bool is_silent_command(const std::vector<std::string>& arguments);

// The silent road: prepares the data and runs the day's report for the selected folders.
int run_silent(const std::filesystem::path& executable, const DesktopPaths& paths, const std::string& trigger);

// The desktop program: single instance, data upgrade, loopback server, the browser on its
// bootstrap address, serving until interrupted.
int run_desktop(const std::filesystem::path& executable, const DesktopPaths& paths);

}  // namespace tallwick
