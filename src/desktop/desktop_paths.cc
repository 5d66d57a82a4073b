/*
 * Resolves the desktop data root from the environment, creates it with its config, logs and
 * backups folders, and seeds the configuration file from a template only once.
 */
#include "desktop/desktop_paths.h"

#include "base/errors.h"
#include "base/fs.h"
#include "base/text.h"

#include <sys/stat.h>

namespace tallwick {
namespace {

// A missing variable gives empty text, and surrounding whitespace is stripped, so a blank value
// counts as unset.
std::string value_of(const std::map<std::string, std::string>& environment, const char* key) {
    const auto it = environment.find(key);
    return it == environment.end() ? "" : text::strip(it->second);
}

}  // namespace

DesktopPaths DesktopPaths::from_environment(const std::map<std::string, std::string>& environment) {
    if (const std::string local = value_of(environment, "LOCALAPPDATA"); !local.empty()) {
        return {fs::expand_user(local) / "Tallwick"};
    }
    // An empty or relative XDG_DATA_HOME fails is_absolute and falls through to HOME, whereas a
    // non-empty LOCALAPPDATA above is taken without that check.
    if (const std::string xdg = value_of(environment, "XDG_DATA_HOME"); std::filesystem::path(xdg).is_absolute()) {
        return {std::filesystem::path(xdg) / "Tallwick"};
    }
    if (const std::string home = value_of(environment, "HOME"); std::filesystem::path(home).is_absolute()) {
        return {std::filesystem::path(home) / ".local" / "share" / "Tallwick"};
    }
    throw ValueError("LOCALAPPDATA is required for Tallwick desktop data");
}

void DesktopPaths::ensure() const {
    const bool existed = std::filesystem::exists(data_root);
    fs::ensure_directory(data_root);
    // The mode is narrowed only for a root created here, so an existing root keeps its
    // permissions.
    if (!existed) ::chmod(data_root.c_str(), 0700);
    for (const auto& dir : {config_path().parent_path(), logs_root(), backups_root()}) fs::ensure_directory(dir);
}

bool DesktopPaths::seed_config(const std::filesystem::path& source) const {
    ensure();
    std::error_code ec;
    // symlink_status counts even a dangling link as present, so an existing file or link is never
    // overwritten and false is returned.
    if (std::filesystem::exists(std::filesystem::symlink_status(config_path(), ec))) return false;
    fs::atomic_write(config_path(), fs::read_file(source), fs::Sync::kYes);
    return true;
}

}  // namespace tallwick
