#pragma once

// A verified copy of every managed file of the data root, taken before an upgrade changes
// anything: `backups/upgrade-<local time>/` holds the copies at their relative paths and a
// manifest of each one's size and SHA-256. Databases are copied with SQLite's online backup, so a
// copy is one consistent state. Backups are never deleted.

#include "base/time.h"

#include <filesystem>
#include <string>

namespace tallwick {

class ManagedBackup {
public:
    explicit ManagedBackup(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // Copies, verifies and names the backup at `now`. Throws UpgradeError("upgrade_backup_failed")
    // (also when the copies would not fit on the disk); nothing is left behind on failure.
    static ManagedBackup create(const std::filesystem::path& data_root, const std::filesystem::path& backups_root,
                                const DateTime& now);

    const std::filesystem::path& directory() const { return directory_; }
    std::string name() const { return directory_.filename().string(); }

    // Every rule of the manifest, and every file against it. Throws UpgradeError("upgrade_backup_failed").
    void validate() const;

    // Removes the managed items of `data_root` and puts the backed-up files in their place. The
    // state file is kept until the very end, so a restore cut short is found and done again by
    // the next start. Throws UpgradeError("upgrade_restore_failed").
    void restore(const std::filesystem::path& data_root) const;

private:
    std::filesystem::path directory_;
};

}  // namespace tallwick
