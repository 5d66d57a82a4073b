/*
 * Builds, checks and restores upgrade backups. create lists the managed files and checks free
 * space. It copies each file into a hidden directory with a random name and writes a manifest of
 * sizes and SHA-256 digests. It validates that directory against its own manifest and only then
 * renames it to its timestamped name, so a directory with the final name has passed validation.
 * restore runs validate first, clears the managed items of the data root, then puts each file back
 * through a temporary name and a rename. Every failure leaves as an UpgradeError code.
 */
#include "desktop/managed_backup.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/failpoint.h"
#include "base/fs.h"
#include "base/json.h"
#include "desktop/managed_files.h"
#include "desktop/upgrade_error.h"
#include "store/database_files.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <set>

namespace tallwick {
namespace {

using namespace upgrade;

// Room needed is the summed file sizes plus this margin: files totalling 100 MiB need 116 MiB free
// on the backups volume.
constexpr std::uintmax_t kFreeSpaceMargin = 16 * 1024 * 1024;

// The relative paths to back up: the managed files that exist and every file below the managed
// directories, except the journals a database keeps beside itself while it is open (the online
// backup of the database already holds what they carry).
std::vector<std::string> files_to_back_up(const std::filesystem::path& data_root) {
    std::vector<std::string> files;
    for (const std::string& file : managed_files()) {
        const auto path = data_root / file;
        if (!exists_at(path)) continue;
        // check_below runs before the type test, so a link anywhere on the way to the file is
        // refused, not only a link at the file itself.
        check_below(data_root, path, "upgrade_backup_failed");
        if (!is_plain_file(path)) throw UpgradeError("upgrade_backup_failed");
        files.push_back(file);
    }
    for (const std::string& dir : managed_directories()) {
        const auto root = data_root / dir;
        if (!exists_at(root)) continue;
        check_below(data_root, root, "upgrade_backup_failed");
        if (!is_plain_directory(root)) throw UpgradeError("upgrade_backup_failed");
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // symlink_status makes a link inside a managed directory neither directory nor regular
            // file, so it throws instead of being followed into the copy.
            const auto status = it->symlink_status(ec);
            if (std::filesystem::is_directory(status)) continue;
            if (!std::filesystem::is_regular_file(status)) throw UpgradeError("upgrade_backup_failed");
            const std::string name = it->path().filename().string();
            // Journal files are skipped only in the db directory; a file with such a name
            // elsewhere is backed up like any other.
            if (dir == ".daily-report/db" && sql::is_database_companion(name)) continue;
            files.push_back(it->path().lexically_relative(data_root).generic_string());
        }
        // An iteration error ends the loop with ec set. It is raised here so that a partial
        // listing never becomes a backup.
        if (ec) throw UpgradeError("upgrade_backup_failed");
    }
    return files;
}

void require_room(const std::filesystem::path& data_root, const std::filesystem::path& backups_root,
                  const std::vector<std::string>& files) {
    std::uintmax_t needed = kFreeSpaceMargin;
    std::error_code ec;
    for (const std::string& file : files) needed += std::filesystem::file_size(data_root / file, ec);
    struct statvfs st {};
    if (::statvfs(backups_root.c_str(), &st) != 0) throw UpgradeError("upgrade_backup_failed");
    // f_bavail is the block count open to unprivileged users; multiplied by the fragment size it
    // gives free bytes.
    if (static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize < needed) throw UpgradeError("upgrade_backup_failed");
}

// Only these paths are candidates for the online database backup; every other file is copied byte
// for byte.
bool is_database_path(const std::string& relative) {
    return relative == ".daily-report/agent.db" ||
           (relative.starts_with(".daily-report/db/") && relative.ends_with(".db"));
}

void copy_into(const std::filesystem::path& source, const std::filesystem::path& destination,
               const std::string& relative) {
    fs::ensure_directory(destination.parent_path());
    // The header check means a file that is named like a database but lacks the SQLite header is
    // copied raw rather than opened by SQLite.
    if (is_database_path(relative) && is_sqlite_file(source)) {
        sql::backup_database(source, destination);
    } else {
        copy_new_file(source, destination);
    }
}

}  // namespace

ManagedBackup ManagedBackup::create(const std::filesystem::path& data_root, const std::filesystem::path& backups_root,
                                    const DateTime& now) {
    // A data root that exists as a link or a file is refused before anything is created.
    if (exists_at(data_root) && !is_plain_directory(data_root)) throw UpgradeError("upgrade_backup_failed");
    fs::ensure_directory(data_root);
    check_below(data_root, backups_root, "upgrade_backup_failed");
    if (exists_at(backups_root) && !is_plain_directory(backups_root)) throw UpgradeError("upgrade_backup_failed");
    fs::ensure_directory(backups_root);

    const std::vector<std::string> files = files_to_back_up(data_root);
    require_room(data_root, backups_root, files);

    // Zero-padded fields keep names sorting in time order. The microsecond field keeps two backups
    // taken within the same second apart.
    const std::string name = fmt::format("upgrade-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{:06d}", now.date.year,
                                         now.date.month, now.date.day, now.hour, now.minute, now.second,
                                         now.microsecond);
    const std::filesystem::path final_dir = backups_root / name;
    // The hidden, random name cannot be mistaken for a finished "upgrade-" backup, and it is
    // removed again on failure.
    const std::filesystem::path temp = backups_root / (".upgrade-" + crypto::hex_encode(crypto::random_bytes(6)));
    try {
        // A backup name is never reused. If the name already exists, the backup fails rather than
        // overwrite it.
        if (exists_at(final_dir)) throw UpgradeError("upgrade_backup_failed");
        std::filesystem::create_directory(temp);
        Json rows = Json::array();
        std::vector<std::string> sorted = files;
        // Sorting fixes the manifest order whatever order the directory walk produced.
        std::sort(sorted.begin(), sorted.end());
        for (const std::string& relative : sorted) {
            const auto destination = temp / relative;
            copy_into(data_root / relative, destination, relative);
            // The copy is hashed, not the source, so the manifest describes exactly the bytes that
            // validate and restore will read later.
            const CopiedFile copied = hash_file(destination);
            Json row = Json::object();
            row["path"] = relative;
            row["sha256"] = copied.sha256;
            row["size"] = copied.size;
            rows.push_back(row);
        }
        Json manifest = Json::object();
        manifest["files"] = rows;
        manifest["version"] = 1;
        // Exactly two members, matching the member count that validate demands.
        fs::atomic_write(temp / "manifest.json", dump(manifest), fs::Sync::kYes);
        // The temporary directory is validated before the rename, so a copy that does not match
        // its manifest never gets the final name.
        ManagedBackup(temp).validate();
        std::filesystem::rename(temp, final_dir);
        // Syncing the parent makes the rename itself survive a power cut.
        sync_directory(backups_root);
        return ManagedBackup(final_dir);
    } catch (...) {
        std::error_code ec;
        // Cleanup errors are ignored so that the original failure is the one reported; rethrow
        // keeps an UpgradeError or maps any other error.
        std::filesystem::remove_all(temp, ec);
        rethrow_as_upgrade_error("upgrade_backup_failed");
    }
}

void ManagedBackup::validate() const {
    const auto fail = [] { throw UpgradeError("upgrade_backup_failed"); };
    if (!is_plain_directory(directory_)) fail();
    const auto manifest_path = directory_ / "manifest.json";
    if (!is_plain_file(manifest_path)) fail();
    Json manifest;
    try {
        manifest = parse_json(fs::read_file(manifest_path));
    } catch (const Error&) {
        fail();
    }
    // Any extra member, a version other than the integer 1, or a non-array "files" rejects the
    // whole backup.
    if (!is_object(manifest) || manifest.size() != 2 || !is_integer(member(manifest, "version")) ||
        manifest["version"].get<std::int64_t>() != 1 || !is_array(member(manifest, "files"))) {
        fail();
    }
    std::set<std::string> seen;
    for (const Json& row : manifest["files"]) {
        // Each row must have exactly path, size and sha256, with nothing more.
        if (!is_object(row) || row.size() != 3 || !is_string(member(row, "path")) || !is_integer(member(row, "size")) ||
            !is_string(member(row, "sha256"))) {
            fail();
        }
        const std::string relative = row["path"].get<std::string>();
        const std::filesystem::path as_path(relative);
        // A path must be relative, use only "/", be already normal, contain no "..", be a managed
        // path, and appear once. For example, "config/./config.yaml" fails because its normal form
        // differs.
        if (relative.empty() || as_path.is_absolute() || relative.find('\\') != std::string::npos ||
            as_path.lexically_normal().generic_string() != relative ||
            std::any_of(as_path.begin(), as_path.end(), [](const auto& part) { return part == ".."; }) ||
            !is_managed_relative(relative) || !seen.insert(relative).second) {
            fail();
        }
        const auto file = directory_ / relative;
        // Checking below the backup directory keeps a link inside the backup from redirecting the
        // read to a file outside it.
        check_below(directory_, file, "upgrade_backup_failed");
        if (!is_plain_file(file)) fail();
        const std::int64_t size = row["size"].get<std::int64_t>();
        const std::string digest = row["sha256"].get<std::string>();
        if (size < 0 || !crypto::is_sha256_hex(digest)) fail();
        CopiedFile actual;
        try {
            actual = hash_file(file);
        } catch (const Error&) {
            fail();
        }
        // Both size and digest must match. A file truncated or edited after create fails here.
        if (actual.size != static_cast<std::uintmax_t>(size) || actual.sha256 != digest) fail();
    }
}

void ManagedBackup::restore(const std::filesystem::path& data_root) const {
    try {
        validate();
    } catch (const UpgradeError&) {
        throw UpgradeError("upgrade_restore_failed");
    }
    try {
        for (const std::string& file : managed_files()) {
            // The state file is not removed; it is overwritten last from the backup, as sorted
            // below.
            if (file == "upgrade-state.json") continue;
            check_below(data_root, data_root / file, "upgrade_restore_failed");
            remove_managed_item(data_root / file);
        }
        // The WAL and SHM files are removed as well, so no journal of the replaced database stays
        // beside the restored one.
        for (const std::string& file : transient_files()) remove_managed_item(data_root / file);
        for (const std::string& dir : managed_directories()) {
            check_below(data_root, data_root / dir, "upgrade_restore_failed");
            remove_managed_item(data_root / dir);
        }
        // validate has just checked the manifest, so its members can be read without further
        // tests.
        const Json manifest = parse_json(fs::read_file(directory_ / "manifest.json"));
        std::vector<std::string> paths;
        for (const Json& row : manifest["files"]) paths.push_back(row["path"].get<std::string>());
        // The state file goes back last: until then the state on disk still says "running".
        std::stable_partition(paths.begin(), paths.end(), [](const std::string& p) { return p != "upgrade-state.json"; });
        for (const std::string& relative : paths) {
            const auto destination = data_root / relative;
            fs::ensure_directory(destination.parent_path());
            check_below(data_root, destination, "upgrade_restore_failed");
            // The temporary file sits in the destination's own directory, so the rename stays on
            // one filesystem and replaces the file in one step. The random part avoids
            // copy_new_file's refusal of an existing name.
            const auto temp = destination.parent_path() /
                              ("." + destination.filename().string() + "." +
                               crypto::hex_encode(crypto::random_bytes(6)) + ".restore");
            try {
                copy_new_file(directory_ / relative, temp);
                std::filesystem::rename(temp, destination);
            } catch (...) {
                std::error_code ec;
                std::filesystem::remove(temp, ec);
                throw;
            }
            failpoint("upgrade_restore_file");
        }
        // Syncs only the data root itself; names created in subdirectories rely on the earlier
        // per-file fsync.
        sync_directory(data_root);
    } catch (...) {
        throw UpgradeError("upgrade_restore_failed");  // whatever failed, the restore did
    }
}

}  // namespace tallwick
