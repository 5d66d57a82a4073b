#include "platform/user_dirs.h"

#include "base/fs.h"

#include <cstdlib>

namespace tallwick {
namespace {

std::filesystem::path from_environment(const char* name, const char* fallback) {
    // A relative value is invalid by the base-directory rules and is ignored.
    if (const char* value = std::getenv(name); value != nullptr && *value == '/') return value;
    return fs::expand_user(fallback);
}

}  // namespace

std::filesystem::path user_config_dir() { return from_environment("XDG_CONFIG_HOME", "~/.config"); }

std::filesystem::path user_data_dir() { return from_environment("XDG_DATA_HOME", "~/.local/share"); }

}  // namespace tallwick
