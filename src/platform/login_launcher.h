#pragma once

// Starts a command when this user logs in to the desktop. On Linux this is an XDG autostart entry
// (`<name>.desktop` in ~/.config/autostart), which every desktop session runs at login.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallwick {

class LoginLauncher {
public:
    virtual ~LoginLauncher() = default;
    // Registers `command` (command[0] the executable) under `name`, replacing an earlier entry.
    // Throws ValueError for a bad name or command, IoError when the entry cannot be written.
    virtual void install(const std::string& name, const std::vector<std::string>& command) = 0;
    // Removes the entry; a missing entry is success.
    virtual void remove(const std::string& name) = 0;
    // Without a command: whether any entry is registered under `name`. With one: whether the
    // registered entry starts exactly that command.
    virtual bool registered(const std::string& name,
                            const std::optional<std::vector<std::string>>& command = std::nullopt) const = 0;
};

// $XDG_CONFIG_HOME/autostart.
std::filesystem::path default_autostart_dir();

// Entries in `autostart_dir`.
std::shared_ptr<LoginLauncher> xdg_login_launcher(std::filesystem::path autostart_dir);

// The Exec value of a desktop entry for `command`: each argument quoted, with the characters the
// desktop entry rules reserve escaped (exposed for tests).
std::string desktop_exec_value(const std::vector<std::string>& command);

}  // namespace tallwick
