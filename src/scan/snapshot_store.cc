#include "scan/snapshot_store.h"

#include "base/crypto.h"
#include "base/contains.h"
#include "base/errors.h"
#include "base/failpoint.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "store/sqlite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <cstdio>
#include <unordered_map>

namespace tallwick {
namespace {

constexpr std::size_t kHashChunk = 1 << 20;

// Every path has one entry per snapshot in the path index, so each commit adds an entry to nearly
// every leaf of that index, and its cost is a matter of pages read, journaled and written. Large
// pages make those pages 16 times fewer. Only a database created empty takes this size.
constexpr int kPageSize = 65536;
// A commit walks the path index in order: a few MiB of page cache keep its interior pages and
// the pages being filled, while a larger cache only costs first touches of fresh memory.
constexpr int kCommitCacheKib = 8192;
// Rows inserted per statement: one statement per row spends more time in its own set-up than in
// the insert itself.
constexpr std::size_t kRowsPerInsert = 1000;

sql::Connection open_db(const std::filesystem::path& path) {
    sql::Connection db(path, 5000);
    db.exec("PRAGMA foreign_keys = ON");
    return db;
}

// The extension as the scanner compares it: from the last dot of the name, none for a name
// whose only dot is its first character.
std::string_view extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot);
}

// The errors of an entry that is no longer there: removed, or a link to nothing.
bool is_vanished(int error) { return error == ENOENT || error == ENOTDIR; }

// Whether `name`, case-folded, is one of the (already folded) names. ASCII names, nearly all of
// them, are compared in place without building the folded text.
bool contains_folded(const std::vector<std::string>& folded_set, std::string_view name) {
    if (name.empty()) return false;
    bool ascii = true;
    for (unsigned char c : name) ascii = ascii && c < 0x80;
    if (!ascii) return contains(folded_set, text::casefold(name));
    for (const std::string& candidate : folded_set) {
        if (candidate.size() != name.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; equal && i < name.size(); ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            equal = c == candidate[i];
        }
        if (equal) return true;
    }
    return false;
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
    // Nothing when the file is gone (deleted since it was listed).
    std::optional<std::string> hash_file(const std::filesystem::path& path, const std::string& relative) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && is_vanished(errno)) return std::nullopt;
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

// The baseline's entries by path: an open-addressing table of entry indexes, built in one
// allocation instead of one node per entry.
class PathIndex {
public:
    explicit PathIndex(std::vector<const FileEntry*> entries) : entries_(std::move(entries)) {
        std::size_t size = 16;
        while (size < entries_.size() * 2) size <<= 1;
        slots_.assign(size, 0);
        mask_ = size - 1;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            std::size_t slot = std::hash<std::string_view>{}(entries_[i]->path) & mask_;
            while (slots_[slot] != 0) slot = (slot + 1) & mask_;
            slots_[slot] = static_cast<std::uint32_t>(i + 1);
        }
    }

    static PathIndex of(const std::vector<FileEntry>& entries) {
        std::vector<const FileEntry*> pointers;
        pointers.reserve(entries.size());
        for (const FileEntry& e : entries) pointers.push_back(&e);
        return PathIndex(std::move(pointers));
    }

    const FileEntry* find(std::string_view path) const {
        std::size_t slot = std::hash<std::string_view>{}(path)&mask_;
        while (slots_[slot] != 0) {
            const FileEntry* e = entries_[slots_[slot] - 1];
            if (e->path == path) return e;
            slot = (slot + 1) & mask_;
        }
        return nullptr;
    }

    const std::vector<const FileEntry*>& entries() const { return entries_; }

private:
    std::vector<const FileEntry*> entries_;
    std::vector<std::uint32_t> slots_;
    std::size_t mask_ = 0;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Hashes the files of `work` (entry index, absolute path) on a few threads, each with its own
// buffer; the first failure is rethrown once all threads have stopped.
// Hashes the listed entries; an entry whose file vanished meanwhile is dropped from `entries`.
// `hashed(bytes)` is told of each file read.
void hash_in_parallel(std::vector<FileEntry>& entries, const std::vector<std::pair<std::size_t, std::filesystem::path>>& work,
                      const std::function<void(std::int64_t bytes)>& hashed) {
    if (work.empty()) return;
    std::vector<char> vanished(entries.size(), 0);
    const unsigned threads = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 4u));
    std::atomic<std::size_t> next{0};  // files are taken in order, so large files spread over threads
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto worker = [&] {
        Hasher hasher;
        while (!failed) {
            const std::size_t i = next.fetch_add(1);
            if (i >= work.size()) return;
            try {
                auto hash = hasher.hash_file(work[i].second, entries[work[i].first].path);
                if (hash) {
                    entries[work[i].first].sha256 = std::move(*hash);
                    hashed(entries[work[i].first].size);
                } else {
                    vanished[work[i].first] = 1;
                }
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    if (threads == 1 || work.size() == 1) {
        worker();
    } else {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
        for (std::thread& t : pool) t.join();
    }
    if (error) std::rethrow_exception(error);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!vanished[i]) {
            if (kept != i) entries[kept] = std::move(entries[i]);
            ++kept;
        }
    }
    entries.resize(kept);
}

}  // namespace

struct SnapshotStore::Baseline {
    std::int64_t id = 0;
    std::optional<std::string> date;
    std::vector<FileEntry> entries;
};

void sort_entries(std::vector<FileEntry>& entries) {
    // Most paths are lower-case ASCII and fold to themselves; only the others get a folded copy.
    std::vector<std::string> folded;
    std::vector<std::pair<std::string_view, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& path = entries[i].path;
        const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x80 && !(u >= 'A' && u <= 'Z');
        });
        if (!plain) folded.push_back(text::casefold(path));
        keys.emplace_back(plain ? std::string_view(path) : std::string_view(), i);
    }
    std::size_t next_folded = 0;
    for (auto& key : keys) {
        if (key.first.data() == nullptr) key.first = folded[next_folded++];
    }
    // Paths that fold alike (a case-only difference) keep a fixed order by their exact text.
    std::sort(keys.begin(), keys.end(), [&entries](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return entries[a.second].path < entries[b.second].path;
    });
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
    db.exec("PRAGMA page_size = " + std::to_string(kPageSize));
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

std::shared_ptr<const SnapshotStore::Baseline> SnapshotStore::read_baseline() const {
    auto baseline = std::make_shared<Baseline>();
    sql::Connection db = open_db(db_path_);
    sql::Transaction tx(db);
    auto latest = db.prepare("SELECT id, date FROM snapshots ORDER BY id DESC LIMIT 1");
    if (!latest.step()) return baseline;
    const std::int64_t id = latest.column_int(0);
    // A snapshot never changes once committed (a same-date commit gets a new id), so the entries
    // read by the scan serve the compare that follows it.
    {
        std::lock_guard lock(cache_mutex_);
        if (cached_ && cached_->id == id) return cached_;
    }
    baseline->id = id;
    baseline->date = latest.column_text(1);
    auto files = db.prepare("SELECT path, size, modified, label, sha256 FROM files WHERE snapshot_id = ?");
    files.bind(1, id);
    while (files.step()) {
        baseline->entries.push_back(FileEntry{files.column_text(0), files.column_int(1), files.column_text(2),
                                              files.column_text(3), files.column_text(4)});
    }
    tx.commit();
    return baseline;
}

void SnapshotStore::remember_baseline(const std::shared_ptr<const Baseline>& baseline) const {
    std::lock_guard lock(cache_mutex_);
    cached_ = baseline->id != 0 ? baseline : nullptr;
}

bool SnapshotStore::excluded(const std::string& relative_path) const {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative_path.find('/', start);
        if (slash == std::string::npos) break;
        if (contains_folded(exclude_dirs_, std::string_view(relative_path).substr(start, slash - start))) return true;
        start = slash + 1;
    }
    if (contains_folded(exclude_extensions_, extension_of(std::string_view(relative_path).substr(start)))) return true;
    return matcher_.matches(relative_path);
}

namespace {

// Walks a folder on a few threads that share one stack of directories still to visit. Each
// worker keeps its own entries; the first failure stops every worker and is rethrown.
class ParallelWalk {
public:
    using DirFilter = std::function<bool(const std::string& name, const std::string& relative)>;
    using FileVisitor = std::function<void(int dir_fd, const std::string& name, const std::string& relative,
                                           std::vector<FileEntry>& out)>;

    ParallelWalk(std::filesystem::path root, DirFilter skip_dir, FileVisitor visit)
        : root_(std::move(root)), skip_dir_(std::move(skip_dir)), visit_(std::move(visit)) {}

    std::vector<FileEntry> run(unsigned threads) {
        pending_.push_back("");
        std::vector<std::vector<FileEntry>> parts(threads);
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back([this, &parts, t] { work(parts[t]); });
        work(parts[0]);
        for (std::thread& t : pool) t.join();
        if (error_) std::rethrow_exception(error_);
        std::size_t total = 0;
        for (const auto& part : parts) total += part.size();
        std::vector<FileEntry> entries;
        entries.reserve(total);
        for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(entries));
        return entries;
    }

private:
    void work(std::vector<FileEntry>& out) {
        while (true) {
            std::string dir;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return failed_ || !pending_.empty() || active_ == 0; });
                if (failed_ || pending_.empty()) return;
                dir = std::move(pending_.back());
                pending_.pop_back();
                ++active_;
            }
            std::vector<std::string> subdirs;
            try {
                list(dir, subdirs, out);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!error_) error_ = std::current_exception();
                failed_ = true;
            }
            {
                std::lock_guard lock(mutex_);
                for (auto& sub : subdirs) pending_.push_back(std::move(sub));
                --active_;
            }
            ready_.notify_all();
        }
    }

    void list(const std::string& dir, std::vector<std::string>& subdirs, std::vector<FileEntry>& out) {
        const std::filesystem::path full = dir.empty() ? root_ : root_ / dir;
        std::unique_ptr<DIR, DirCloser> handle(::opendir(full.c_str()));
        // A subfolder removed while the walk went on is simply no longer there.
        if (!handle && !dir.empty() && is_vanished(errno)) return;
        if (!handle) throw IoError("cannot list directory: " + dir);
        const int dir_fd = ::dirfd(handle.get());
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* d = ::readdir(handle.get())) {
            const std::string_view name(d->d_name);
            if (name == "." || name == "..") continue;
            // A name that is not UTF-8 cannot be stored as text without changing it, and a changed
            // name would never match the disk again: such entries are left out on every scan,
            // so they never show up as changes.
            if (!text::is_valid_utf8(name)) {
                errno = 0;
                continue;
            }
            unsigned char type = d->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (is_vanished(errno)) {
                        errno = 0;
                        continue;
                    }
                    throw IoError("cannot stat entry");
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
            if (type == DT_DIR) {
                const std::string relative = dir.empty() ? std::string(name) : dir + "/" + std::string(name);
                if (!skip_dir_(std::string(name), relative)) subdirs.push_back(relative);
            } else {
                names.emplace_back(name);
            }
            errno = 0;
        }
        if (errno != 0) throw IoError("cannot list directory: " + dir);
        for (const std::string& name : names) visit_(dir_fd, name, dir.empty() ? name : dir + "/" + name, out);
    }

    std::filesystem::path root_;
    DirFilter skip_dir_;
    FileVisitor visit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::string> pending_;
    unsigned active_ = 0;
    bool failed_ = false;
    std::exception_ptr error_;
};

unsigned worker_count() { return std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 4u)); }

}  // namespace

std::vector<FileEntry> SnapshotStore::scan(const std::filesystem::path& root, const std::string& label,
                                           const Progress& progress) const {
    struct stat root_stat {};
    if (::stat(root.c_str(), &root_stat) != 0 || !S_ISDIR(root_stat.st_mode)) {
        throw NotFoundError("scan directory does not exist: " + root.string());
    }
    // The baseline is read while the folder is walked; hashes are matched afterwards.
    std::future<std::shared_ptr<const Baseline>> baseline_future =
        std::async(std::launch::async, [this] { return read_baseline(); });

    // Progress is told every 256 files walked and after every file hashed; the listener decides
    // how often it records.
    std::atomic<std::int64_t> files_walked{0};
    std::atomic<std::int64_t> bytes_hashed{0};
    auto tell = [&] {
        if (progress) progress(files_walked.load(), bytes_hashed.load());
    };
    ParallelWalk walk(
        root,
        [this](const std::string& name, const std::string& relative) {
            return contains_folded(exclude_dirs_, name) || matcher_.matches(relative + "/");
        },
        [this, &label, &files_walked, &tell](int dir_fd, const std::string& name, const std::string& relative,
                                               std::vector<FileEntry>& out) {
            if (contains_folded(exclude_extensions_, extension_of(name))) return;
            if (matcher_.matches(relative)) return;
            struct stat st {};
            if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
                // A dangling link (an editor's lock link ".#name"), a link loop, or a file deleted
                // since it was listed holds nothing to report.
                if (is_vanished(errno) || errno == ELOOP) return;
                throw IoError("cannot stat file: " + relative);
            }
            // A link to a directory is not followed; pipes, sockets and devices hold no document
            // and reading one could block the scan forever.
            if (!S_ISREG(st.st_mode) || st.st_size > max_file_size_) return;
            thread_local LocalTimeFormatter times;
            out.push_back(FileEntry{relative, static_cast<std::int64_t>(st.st_size), times.format(st.st_mtim), label, ""});
            if ((files_walked.fetch_add(1) + 1) % 256 == 0) tell();
        });
    std::vector<FileEntry> entries;
    try {
        entries = walk.run(worker_count());
    } catch (...) {
        baseline_future.wait();
        throw;
    }
    const std::shared_ptr<const Baseline> baseline = baseline_future.get();

    // Unchanged files (same path, size and time as the baseline) keep their stored hash.
    const PathIndex known = PathIndex::of(baseline->entries);
    std::vector<std::pair<std::size_t, std::filesystem::path>> to_hash;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        FileEntry& entry = entries[i];
        const FileEntry* base = known.find(entry.path);
        if (base != nullptr && base->size == entry.size && base->modified == entry.modified && !base->sha256.empty()) {
            entry.sha256 = base->sha256;
        } else {
            to_hash.emplace_back(i, root / entry.path);
        }
    }
    tell();
    hash_in_parallel(entries, to_hash, [&](std::int64_t bytes) {
        bytes_hashed += bytes;
        tell();
    });
    sort_entries(entries);
    remember_baseline(baseline);
    return entries;
}

ChangeSet SnapshotStore::compare(const std::vector<FileEntry>& entries) const {
    const std::shared_ptr<const Baseline> baseline_ptr = read_baseline();
    const Baseline& baseline = *baseline_ptr;
    ChangeSet changes;
    if (!baseline.date) {
        changes.is_first_run = true;
        return changes;
    }
    changes.baseline_date = baseline.date;
    // Today's rules apply to both sides, so a new exclusion never shows up as a deletion.
    auto kept = [this](const std::vector<FileEntry>& list) {
        std::vector<const FileEntry*> out;
        out.reserve(list.size());
        for (const FileEntry& e : list) {
            if (!excluded(e.path)) out.push_back(&e);
        }
        return PathIndex(std::move(out));
    };
    const PathIndex before = kept(baseline.entries);
    const PathIndex now = kept(entries);
    for (const FileEntry* current : now.entries()) {
        const FileEntry* old = before.find(current->path);
        if (old == nullptr) {
            changes.added.push_back(*current);
        } else if (old->size != current->size || old->modified != current->modified ||
                   (!old->sha256.empty() && old->sha256 != current->sha256)) {
            changes.modified.push_back(*current);
        }
    }
    for (const FileEntry* old : before.entries()) {
        if (now.find(old->path) == nullptr) changes.deleted.push_back(*old);
    }
    sort_entries(changes.added);
    sort_entries(changes.modified);
    sort_entries(changes.deleted);
    return changes;
}

namespace {

sql::Statement prepare_file_insert(sql::Connection& db, std::size_t rows) {
    std::string sql = "INSERT INTO files (snapshot_id, path, size, modified, label, sha256) VALUES ";
    for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
    return db.prepare(sql);
}

}  // namespace

void SnapshotStore::commit(const std::string& snapshot_date, const std::vector<FileEntry>& entries) const {
    sql::Connection db = open_db(db_path_);
    db.exec("PRAGMA cache_size = -" + std::to_string(kCommitCacheKib));
    sql::Transaction tx(db);
    db.prepare("DELETE FROM snapshots WHERE date = ?").bind_all(snapshot_date).run();
    db.prepare("INSERT INTO snapshots (date, scanned_at, total_files) VALUES (?, ?, ?)")
        .bind_all(snapshot_date, local_now().isoformat(), static_cast<std::int64_t>(entries.size()))
        .run();
    const std::int64_t snapshot_id = db.last_insert_rowid();
    // Full batches share one statement; the rest goes in one last, shorter statement.
    const std::size_t full = entries.size() / kRowsPerInsert * kRowsPerInsert;
    auto insert_rows = [&](sql::Statement& insert, std::size_t first, std::size_t count) {
        insert.reset();
        for (std::size_t i = 0; i < count; ++i) {
            const FileEntry& e = entries[first + i];
            const int base = static_cast<int>(i * 6);
            insert.bind(base + 1, snapshot_id).bind_unowned(base + 2, e.path).bind(base + 3, e.size);
            insert.bind_unowned(base + 4, e.modified).bind_unowned(base + 5, e.label).bind_unowned(base + 6, e.sha256);
        }
        insert.run();
    };
    // The journal receives the original of nearly every page of the path index and is synced
    // each time the page cache fills up; writing it out as it grows overlaps that with the inserts.
    fs::WriteBehind journal(db_path_.string() + "-journal");
    if (full > 0) {
        sql::Statement batch = prepare_file_insert(db, kRowsPerInsert);
        for (std::size_t first = 0; first < full; first += kRowsPerInsert) {
            insert_rows(batch, first, kRowsPerInsert);
            journal.start_write_out();
            failpoint("commit.rows");
        }
    }
    if (full < entries.size()) {
        sql::Statement rest = prepare_file_insert(db, entries.size() - full);
        insert_rows(rest, full, entries.size() - full);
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
