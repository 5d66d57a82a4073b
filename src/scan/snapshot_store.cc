#include "scan/snapshot_store.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "store/sqlite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

namespace tallwick {
namespace {

constexpr std::size_t kHashChunk = 1 << 20;

sql::Connection open_db(const std::filesystem::path& path) {
    sql::Connection db(path, 5000);
    db.exec("PRAGMA foreign_keys = ON");
    return db;
}

// The extension as the scanner compares it: from the last dot of the name, none for a name
// whose only dot is its first character.
std::string extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "";
    return text::casefold(name.substr(dot));
}

bool contains(const std::vector<std::string>& set, const std::string& value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Local wall-clock text of a modification time, microseconds rounded and written only when
// non-zero. Offsets are cached per quarter hour, the finest step any zone changes at.
class LocalTimeFormatter {
public:
    std::string format(const struct timespec& ts) {
        std::int64_t seconds = ts.tv_sec;
        std::int64_t micros = (ts.tv_nsec + 500) / 1000;
        if (micros >= 1'000'000) {
            micros -= 1'000'000;
            ++seconds;
        }
        const std::int64_t bucket = seconds >= 0 ? seconds / 900 : (seconds - 899) / 900;
        auto it = offsets_.find(bucket);
        if (it == offsets_.end()) it = offsets_.emplace(bucket, local_utc_offset_seconds(seconds)).first;
        DateTime dt = DateTime::from_epoch_microseconds(seconds * 1'000'000 + micros, it->second);
        dt.utc_offset_seconds.reset();
        return dt.isoformat();
    }

private:
    std::unordered_map<std::int64_t, int> offsets_;
};

class Hasher {
public:
    Hasher() : buffer_(kHashChunk) {}

    // Reads the file in 1 MiB pieces through one reused buffer.
    std::string hash_file(int dir_fd, const char* name, const std::string& relative) {
        const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw IoError("cannot open file: " + relative);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        crypto::Sha256 sha;
        while (true) {
            const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                ::close(fd);
                throw IoError("cannot read file: " + relative);
            }
            if (n == 0) break;
            sha.update(buffer_.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        return sha.hex_digest();
    }

private:
    std::vector<char> buffer_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

struct SnapshotStore::Baseline {
    std::optional<std::string> date;
    std::vector<FileEntry> entries;
};

void sort_entries(std::vector<FileEntry>& entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(text::casefold(entries[i].path), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FileEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
    entries = std::move(sorted);
}

SnapshotStore::SnapshotStore(std::filesystem::path db_path, const ScanRules& rules)
    : db_path_(std::move(db_path)), matcher_(rules.matcher), max_file_size_(rules.max_file_size) {
    for (const std::string& dir : rules.exclude_dirs) exclude_dirs_.push_back(text::casefold(dir));
    if (!contains(exclude_dirs_, ".pytest_cache")) exclude_dirs_.push_back(".pytest_cache");
    for (const std::string& ext : rules.exclude_extensions) exclude_extensions_.push_back(text::casefold(ext));
    if (db_path_.has_parent_path()) fs::ensure_directory(db_path_.parent_path());

    sql::Connection db = open_db(db_path_);
    sql::Transaction tx(db);
    db.exec(R"sql(
        CREATE TABLE IF NOT EXISTS snapshots (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            date TEXT NOT NULL UNIQUE,
            scanned_at TEXT NOT NULL,
            total_files INTEGER NOT NULL
        );
        CREATE TABLE IF NOT EXISTS files (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            snapshot_id INTEGER NOT NULL REFERENCES snapshots(id) ON DELETE CASCADE,
            path TEXT NOT NULL,
            size INTEGER NOT NULL,
            modified TEXT NOT NULL,
            label TEXT NOT NULL,
            sha256 TEXT NOT NULL DEFAULT ''
        );
        CREATE INDEX IF NOT EXISTS idx_files_snapshot ON files(snapshot_id);
        CREATE INDEX IF NOT EXISTS idx_files_path ON files(path);
    )sql");
    bool has_hash = false;
    auto columns = db.prepare("PRAGMA table_info(files)");
    while (columns.step()) has_hash = has_hash || columns.column_text(1) == "sha256";
    if (!has_hash) db.exec("ALTER TABLE files ADD COLUMN sha256 TEXT NOT NULL DEFAULT ''");
    tx.commit();
}

SnapshotStore::Baseline SnapshotStore::read_baseline() const {
    Baseline baseline;
    sql::Connection db = open_db(db_path_);
    sql::Transaction tx(db);
    auto latest = db.prepare("SELECT id, date FROM snapshots ORDER BY id DESC LIMIT 1");
    if (!latest.step()) return baseline;
    const std::int64_t id = latest.column_int(0);
    baseline.date = latest.column_text(1);
    auto files = db.prepare("SELECT path, size, modified, label, sha256 FROM files WHERE snapshot_id = ?");
    files.bind(1, id);
    while (files.step()) {
        baseline.entries.push_back(FileEntry{files.column_text(0), files.column_int(1), files.column_text(2),
                                             files.column_text(3), files.column_text(4)});
    }
    tx.commit();
    return baseline;
}

bool SnapshotStore::excluded(const std::string& relative_path) const {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative_path.find('/', start);
        if (slash == std::string::npos) break;
        if (contains(exclude_dirs_, text::casefold(std::string_view(relative_path).substr(start, slash - start)))) {
            return true;
        }
        start = slash + 1;
    }
    const std::string ext = extension_of(std::string_view(relative_path).substr(start));
    if (!ext.empty() && contains(exclude_extensions_, ext)) return true;
    return matcher_.matches(relative_path);
}

std::vector<FileEntry> SnapshotStore::scan(const std::filesystem::path& root, const std::string& label) const {
    struct stat root_stat {};
    if (::stat(root.c_str(), &root_stat) != 0 || !S_ISDIR(root_stat.st_mode)) {
        throw NotFoundError("scan directory does not exist: " + root.string());
    }
    const Baseline baseline = read_baseline();
    std::unordered_map<std::string_view, const FileEntry*> known;
    known.reserve(baseline.entries.size());
    for (const FileEntry& e : baseline.entries) known.emplace(e.path, &e);

    LocalTimeFormatter times;
    Hasher hasher;
    std::vector<FileEntry> entries;
    std::vector<std::string> pending{""};  // relative directory paths still to visit
    std::vector<std::string> names;
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        const std::filesystem::path full = dir.empty() ? root : root / dir;
        std::unique_ptr<DIR, DirCloser> handle(::opendir(full.c_str()));
        if (!handle) throw IoError("cannot list directory: " + dir);
        const int dir_fd = ::dirfd(handle.get());
        names.clear();
        std::vector<std::string> subdirs;
        errno = 0;
        while (const dirent* d = ::readdir(handle.get())) {
            const std::string_view name(d->d_name);
            if (name == "." || name == "..") continue;
            unsigned char type = d->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw IoError("cannot stat entry");
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
            if (type == DT_DIR) {
                subdirs.emplace_back(name);
            } else {
                names.emplace_back(name);
            }
        }
        if (errno != 0) throw IoError("cannot list directory: " + dir);
        std::sort(subdirs.begin(), subdirs.end());
        std::sort(names.begin(), names.end());

        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
            const std::string relative = dir.empty() ? *it : dir + "/" + *it;
            if (contains(exclude_dirs_, text::casefold(*it))) continue;
            if (matcher_.matches(relative + "/")) continue;
            pending.push_back(relative);
        }
        for (const std::string& name : names) {
            const std::string ext = extension_of(name);
            if (!ext.empty() && contains(exclude_extensions_, ext)) continue;
            const std::string relative = dir.empty() ? name : dir + "/" + name;
            if (matcher_.matches(relative)) continue;
            struct stat st {};
            if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) throw IoError("cannot stat file: " + relative);
            // A link to a directory is not followed; pipes, sockets and devices hold no document
            // and reading one could block the scan forever.
            if (!S_ISREG(st.st_mode)) continue;
            if (st.st_size > max_file_size_) continue;
            FileEntry entry{relative, static_cast<std::int64_t>(st.st_size), times.format(st.st_mtim), label, ""};
            const auto base = known.find(entry.path);
            if (base != known.end() && base->second->size == entry.size && base->second->modified == entry.modified &&
                !base->second->sha256.empty()) {
                entry.sha256 = base->second->sha256;
            } else {
                entry.sha256 = hasher.hash_file(dir_fd, name.c_str(), relative);
            }
            entries.push_back(std::move(entry));
        }
    }
    sort_entries(entries);
    return entries;
}

ChangeSet SnapshotStore::compare(const std::vector<FileEntry>& entries) const {
    const Baseline baseline = read_baseline();
    ChangeSet changes;
    if (!baseline.date) {
        changes.is_first_run = true;
        return changes;
    }
    changes.baseline_date = baseline.date;
    std::unordered_map<std::string_view, const FileEntry*> before;
    before.reserve(baseline.entries.size());
    for (const FileEntry& e : baseline.entries) {
        if (!excluded(e.path)) before[e.path] = &e;
    }
    std::unordered_map<std::string_view, const FileEntry*> now;
    now.reserve(entries.size());
    for (const FileEntry& e : entries) {
        if (!excluded(e.path)) now[e.path] = &e;
    }
    for (const auto& [path, current] : now) {
        const auto old = before.find(path);
        if (old == before.end()) {
            changes.added.push_back(*current);
        } else if (old->second->size != current->size || old->second->modified != current->modified ||
                   (!old->second->sha256.empty() && old->second->sha256 != current->sha256)) {
            changes.modified.push_back(*current);
        }
    }
    for (const auto& [path, old] : before) {
        if (now.find(path) == now.end()) changes.deleted.push_back(*old);
    }
    // Hash-map order is arbitrary; path order (then original order) makes the result stable.
    auto by_path = [](std::vector<FileEntry>& v) {
        std::sort(v.begin(), v.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
        sort_entries(v);
    };
    by_path(changes.added);
    by_path(changes.modified);
    by_path(changes.deleted);
    return changes;
}

void SnapshotStore::commit(const std::string& snapshot_date, const std::vector<FileEntry>& entries) const {
    sql::Connection db = open_db(db_path_);
    // A large page cache keeps the path index in memory while tens of thousands of rows go in.
    db.exec("PRAGMA cache_size = -65536");
    sql::Transaction tx(db);
    db.prepare("DELETE FROM snapshots WHERE date = ?").bind_all(snapshot_date).run();
    db.prepare("INSERT INTO snapshots (date, scanned_at, total_files) VALUES (?, ?, ?)")
        .bind_all(snapshot_date, local_now().isoformat(), static_cast<std::int64_t>(entries.size()))
        .run();
    const std::int64_t snapshot_id = db.last_insert_rowid();
    auto insert = db.prepare("INSERT INTO files (snapshot_id, path, size, modified, label, sha256) VALUES (?, ?, ?, ?, ?, ?)");
    for (const FileEntry& e : entries) {
        insert.reset();
        insert.bind_all(snapshot_id, e.path, e.size, e.modified, e.label, e.sha256);
        insert.run();
    }
    tx.commit();
}

std::optional<std::string> SnapshotStore::latest_snapshot_date() const {
    sql::Connection db = open_db(db_path_);
    auto row = db.prepare("SELECT date FROM snapshots ORDER BY id DESC LIMIT 1");
    if (!row.step()) return std::nullopt;
    return row.column_text(0);
}

}  // namespace tallwick
