// tallwick: the desktop program.
//
//   tallwick                          the application, one per data root
//   tallwick --scheduled-run daily    the daily timer's silent run
//   tallwick --scheduled-run login    the login catch-up's silent run
//
// The data root is $LOCALAPPDATA/Tallwick when set, else $XDG_DATA_HOME/Tallwick (or
// ~/.local/share/Tallwick).

#include "base/errors.h"
#include "base/fs.h"
#include "desktop/desktop_main.h"
#include "platform/environment.h"

#include <iostream>

int main(int argc, char** argv) {
    using namespace tallwick;
    try {
        std::error_code ec;
        std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) executable = fs::resolve(argv[0]);
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        DesktopPaths paths;
        try {
            paths = DesktopPaths::from_environment(process_environment());
        } catch (const ValueError& e) {
            std::cerr << e.what() << std::endl;
            return 1;
        }
        if (is_silent_command(arguments)) return run_silent(executable, paths, arguments[1]);
        return run_desktop(executable, paths);
    } catch (...) {
        // The only way out for an unexpected failure: one fixed line, never its text.
        std::cerr << "Tallwick 无法启动，请检查数据目录的权限和磁盘空间后重试。" << std::endl;
        return 1;
    }
}
