#pragma once

// The per-user base directories of the XDG base-directory rules, where this user's settings,
// units, autostart entries and keys live.

#include <filesystem>
#include <optional>

namespace tallwick {

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path user_config_dir();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path user_data_dir();

// A directory only this user can use, for locks, sockets and pages that carry a token:
// $XDG_RUNTIME_DIR/tallwick, else /tmp/tallwick-<uid>, created 0700; one that exists with another
// owner or other modes, or as a link, is refused (nullopt).
std::optional<std::filesystem::path> private_runtime_dir();

}  // namespace tallwick
