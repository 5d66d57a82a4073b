#pragma once

// The files the data upgrade owns below the data root, the path-safety rule every path it touches
// must pass, and the careful copies it makes: new files only, 1 MiB at a time, synced, hashed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tallwick::upgrade {

// Relative to the data root, with "/" separators.
const std::vector<std::string>& managed_files();        // config/config.yaml ... upgrade-state.json
const std::vector<std::string>& managed_directories();  // .daily-report/db, .daily-report/reports
const std::vector<std::string>& transient_files();      // agent.db-wal, agent.db-shm
const std::vector<std::string>& other_checked_paths();  // config, logs, backups, upgrade.lock

// One of the managed files, or a path strictly below a managed directory.
bool is_managed_relative(const std::string& relative);

// `path` lies below `root`, neither the root nor any existing component from it to `path` is a
// symbolic link, and the resolved path stays below the resolved root. Throws UpgradeError(code).
void check_below(const std::filesystem::path& root, const std::filesystem::path& path, const std::string& code);

// An existing file that is not a link.
bool is_plain_file(const std::filesystem::path& path);
// An existing directory that is not a link.
bool is_plain_directory(const std::filesystem::path& path);
// Anything at the path, a dangling link included.
bool exists_at(const std::filesystem::path& path);

// A file whose first bytes are the SQLite header.
bool is_sqlite_file(const std::filesystem::path& path);

struct CopiedFile {
    std::uintmax_t size = 0;
    std::string sha256;
};

// Copies a regular file into a newly created `destination` (refused when it exists) in 1 MiB
// chunks, synced; a failure removes the partial destination. Throws IoError.
void copy_new_file(const std::filesystem::path& source, const std::filesystem::path& destination);
// Size and SHA-256 of a file, read in 1 MiB chunks. Throws IoError.
CopiedFile hash_file(const std::filesystem::path& path);
// Inside a catch block: passes an UpgradeError on, and turns any other error into one with `code`.
[[noreturn]] void rethrow_as_upgrade_error(const std::string& code);

// Syncs a directory so that the names created in it survive a power cut.
void sync_directory(const std::filesystem::path& dir);

// Removes one managed item: missing is fine; a link, or a directory with a link below it, or
// anything but a file or directory throws UpgradeError("upgrade_restore_failed").
void remove_managed_item(const std::filesystem::path& path);

}  // namespace tallwick::upgrade
