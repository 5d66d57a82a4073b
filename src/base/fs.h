#pragma once

// File-system helpers shared by every module that keeps state on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallwick::fs {

namespace stdfs = std::filesystem;

enum class Sync { kNo, kYes };

// Replaces `path` with `contents` atomically: a temporary file in the same directory is written,
// flushed (and synced to disk with Sync::kYes), then renamed over the target. The temporary file
// never outlives the call, whether it succeeds or throws IoError. Without `mode` the new file is
// created as any program creates one (0666 less the user's umask); with it, the file gets `mode`
// exactly (secrets pass 0600).
void atomic_write(const stdfs::path& path, std::string_view contents, Sync sync = Sync::kNo,
                  std::optional<unsigned> mode = std::nullopt);

// Reads a whole file; throws NotFoundError when it does not exist, IoError on any other failure.
std::string read_file(const stdfs::path& path);

// True when `path` itself is a symbolic link (it is not followed).
bool is_symbolic_link(const stdfs::path& path);

// True when `path` or any directory between `base` and it is a symbolic link. `path` must lie
// below `base`; both are taken as given, without resolving.
bool has_symbolic_link_below(const stdfs::path& base, const stdfs::path& path);

// A leading "~" or "~/..." becomes the home directory ($HOME, else the password database).
stdfs::path expand_user(const stdfs::path& path);

// Absolute, with "." and ".." and symbolic links resolved as far as the path exists; the rest is
// kept lexically normal. The path need not exist.
stdfs::path resolve(const stdfs::path& path);

// True when `child` (resolved) is `parent` (resolved) or lies inside it.
bool is_within(const stdfs::path& parent, const stdfs::path& child);

// Creates `dir` and its parents when missing.
void ensure_directory(const stdfs::path& dir);

// A UTF-8 string for a path, as stored in JSON and databases.
std::string to_utf8(const stdfs::path& path);

// Starts writing out the changed pages of a file that someone else is filling (a database's
// rollback journal) without waiting for them, so that the writer's own sync later has less left
// to wait for. Best effort: a file that does not exist yet is looked for again on the next call,
// and failures change nothing. Never use it on a file that carries POSIX locks: closing another
// descriptor of such a file releases the process's locks on it.
class WriteBehind {
public:
    explicit WriteBehind(stdfs::path path) : path_(std::move(path)) {}
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    void start_write_out();

private:
    stdfs::path path_;
    int fd_ = -1;
};

}  // namespace tallwick::fs
