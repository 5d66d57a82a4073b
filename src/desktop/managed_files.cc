/*
 * Holds the upgrade error-code check and the file helpers shared by backup and migration. It
 * provides fixed lists of managed paths, existence tests that do not follow links, and the
 * check_below path rule. It also provides copy, hash, sync and removal routines built on raw
 * descriptors opened with O_NOFOLLOW. Copy and hash share one chunked read loop, and the Fd guard
 * closes each descriptor on every exit. rethrow_as_upgrade_error folds any non-upgrade failure
 * into one code chosen by the caller.
 */
#include "desktop/managed_files.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"
#include "desktop/upgrade_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>

namespace tallwick {

namespace {
const std::set<std::string> kCodes = {"upgrade_in_progress",    "upgrade_downgrade_blocked", "upgrade_source_invalid",
                                      "upgrade_backup_failed",  "upgrade_copy_failed",       "upgrade_config_invalid",
                                      "upgrade_healthcheck_failed", "upgrade_restore_failed", "upgrade_database_failed"};
}  // namespace

UpgradeError::UpgradeError(const std::string& code) : Error(code), code_(code) {
    // An unknown code throws ValueError instead, so every UpgradeError that exists carries one of
    // kCodes.
    if (!is_code(code)) throw ValueError("invalid upgrade error code");
}

bool UpgradeError::is_code(const std::string& code) { return kCodes.contains(code); }

namespace upgrade {
namespace {

constexpr std::size_t kChunk = 1024 * 1024;

// Closes on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

const std::vector<std::string>& managed_files() {
    static const std::vector<std::string> files = {
        "config/config.yaml",       ".dailyreportignore",          ".daily-report/agent.db",
        ".daily-report/folders.json", ".daily-report/provider-settings.json", "automation_settings.json",
        "automation_last_result.json", "output-settings.json",      "upgrade-state.json"};
    return files;
}

const std::vector<std::string>& managed_directories() {
    static const std::vector<std::string> dirs = {".daily-report/db", ".daily-report/reports"};
    return dirs;
}

const std::vector<std::string>& transient_files() {
    static const std::vector<std::string> files = {".daily-report/agent.db-wal", ".daily-report/agent.db-shm"};
    return files;
}

const std::vector<std::string>& other_checked_paths() {
    static const std::vector<std::string> paths = {"config", "logs", "backups", "upgrade.lock"};
    return paths;
}

bool is_managed_relative(const std::string& relative) {
    for (const std::string& file : managed_files()) {
        if (relative == file) return true;
    }
    for (const std::string& dir : managed_directories()) {
        // The length test refuses the directory itself with a trailing slash: ".daily-report/db/"
        // is 17 characters, not more than 16 + 1, while ".daily-report/db/a.db" passes.
        if (relative.size() > dir.size() + 1 && relative.starts_with(dir + "/")) return true;
    }
    return false;
}

bool exists_at(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status makes a dangling link count as present. A status error gives "not found" and
    // so false.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool is_plain_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

bool is_plain_directory(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

void check_below(const std::filesystem::path& root, const std::filesystem::path& path, const std::string& code) {
    // The lexical step catches escapes such as "/d/../x" under root "/d", which yields "../x". A
    // path equal to the root yields "." and is caught at the final check.
    const std::filesystem::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == ".." || relative.is_absolute()) throw UpgradeError(code);
    if (fs::is_symbolic_link(root)) throw UpgradeError(code);
    std::filesystem::path walk = root;
    for (const auto& part : relative) {
        if (part == ".") continue;
        walk /= part;
        // Components that do not exist yet end the walk, since they cannot be links.
        if (!exists_at(walk)) break;
        if (fs::is_symbolic_link(walk)) throw UpgradeError(code);
    }
    // Comparing resolved paths refuses a path that names the root itself, which passes the earlier
    // lexical tests as ".".
    if (!fs::is_within(root, path) || fs::resolve(path) == fs::resolve(root)) throw UpgradeError(code);
}

bool is_sqlite_file(const std::filesystem::path& path) {
    Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) return false;
    std::array<char, 16> header{};
    // A file shorter than 16 bytes, or a failed read, gives false.
    return ::read(in.fd, header.data(), header.size()) == 16 && std::string(header.data(), 16) == std::string("SQLite format 3\0", 16);
}

namespace {

// Hands the file to `consume` 1 MiB at a time; false when a read fails or `consume` refuses.
template <typename Consume>
bool for_each_chunk(int fd, Consume&& consume) {
    std::string buffer(kChunk, '\0');
    for (;;) {
        // One 1 MiB buffer is allocated per call and reused for every read.
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!consume(buffer.data(), static_cast<std::size_t>(got))) return false;
    }
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as failure, which keeps the loop from spinning forever.
        if (put <= 0) return false;
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

void copy_new_file(const std::filesystem::path& source, const std::filesystem::path& destination) {
    Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) throw IoError("cannot open the file to copy");
    // O_EXCL makes the call refuse an existing destination rather than truncate it. New files are
    // created readable only by the owner.
    Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (out.fd < 0) throw IoError("cannot create the copy");
    const bool copied =
        for_each_chunk(in.fd, [&](const char* data, std::size_t size) { return write_all(out.fd, data, size); }) &&
        ::fsync(out.fd) == 0;
    if (!copied) {
        ::unlink(destination.c_str());
        throw IoError("the copy failed");
    }
}

CopiedFile hash_file(const std::filesystem::path& path) {
    Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) throw IoError("cannot open the file to hash");
    crypto::Sha256 sha;
    CopiedFile result;
    const bool read = for_each_chunk(in.fd, [&](const char* data, std::size_t size) {
        sha.update(data, size);
        // The size is counted from the bytes actually hashed, so size and digest always describe
        // the same content.
        result.size += size;
        return true;
    });
    if (!read) throw IoError("cannot read the file to hash");
    result.sha256 = sha.hex_digest();
    return result;
}

[[noreturn]] void rethrow_as_upgrade_error(const std::string& code) {
    try {
        // Rethrows the exception currently being handled, so this must be called only inside a
        // catch block.
        throw;
    } catch (const UpgradeError&) {
        throw;
    } catch (...) {
        throw UpgradeError(code);
    }
}

void sync_directory(const std::filesystem::path& dir) {
    Fd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Best effort: a directory that cannot be opened or synced is skipped silently.
    if (fd.fd >= 0) ::fsync(fd.fd);
}

void remove_managed_item(const std::filesystem::path& path) {
    if (!exists_at(path)) return;
    if (fs::is_symbolic_link(path)) throw UpgradeError("upgrade_restore_failed");
    std::error_code ec;
    // The whole tree is scanned for links before anything is removed, so remove_all never runs
    // over a tree containing a link.
    if (is_plain_directory(path)) {
        for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_symlink(ec)) throw UpgradeError("upgrade_restore_failed");
        }
        if (ec) throw UpgradeError("upgrade_restore_failed");
        std::filesystem::remove_all(path, ec);
    } else if (is_plain_file(path)) {
        std::filesystem::remove(path, ec);
    } else {
        throw UpgradeError("upgrade_restore_failed");
    }
    if (ec) throw UpgradeError("upgrade_restore_failed");
}

}  // namespace upgrade
}  // namespace tallwick
