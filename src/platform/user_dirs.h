#pragma once

// The per-user base directories of the XDG base-directory rules, where this user's settings,
// units, autostart entries and keys live.

#include <filesystem>

namespace tallwick {

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path user_config_dir();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path user_data_dir();

}  // namespace tallwick
