/*
 * Keeps state on disk through whole-file replacement, reads and path checks. atomic_write drives a
 * TemporaryFile through create, write, optional fsync, close and rename, then syncs the directory
 * so the rename survives a crash; if a step throws, the destructor unlinks the temporary. The
 * other functions are independent helpers for reading, expanding and resolving paths and testing
 * containment, plus WriteBehind, which keeps one descriptor open across calls.
 */
#include "base/fs.h"

#include "base/crypto.h"
#include "base/errors.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tallwick::fs {
namespace {

// Closes the descriptor and removes the temporary file unless the write was committed.
class TemporaryFile {
public:
    TemporaryFile(const stdfs::path& target, std::optional<unsigned> mode) {
        const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
        // The temporary sits in the target's own directory so the rename stays on one file system;
        // the random suffix and O_EXCL keep concurrent writers from sharing a temporary.
        path_ = dir / ("." + target.filename().string() + "." + crypto::hex_encode(crypto::random_bytes(16)) + ".tmp");
        // With an exact mode the file starts private and is opened up only as far as asked; without
        // one, the kernel applies the umask to 0666.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
        if (fd_ < 0) throw IoError("cannot create temporary file");
        // fchmod sets the mode exactly, with no umask applied.
        if (mode && ::fchmod(fd_, static_cast<mode_t>(*mode)) != 0) {
            ::close(fd_);
            ::unlink(path_.c_str());
            throw IoError("cannot set file mode");
        }
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Loops because write may accept only part of the data or be interrupted by a signal.
    void write_all(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw IoError("cannot write temporary file");
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void sync() {
        if (::fsync(fd_) != 0) throw IoError("cannot sync temporary file");
    }
    // fd_ is cleared before close so the destructor never closes it a second time, even when close
    // fails.
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw IoError("cannot close temporary file");
    }
    void commit_to(const stdfs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) throw IoError("cannot replace file");
        // Set only after a successful rename; from then on the temporary name is gone and the
        // destructor must not unlink anything.
        committed_ = true;
    }

private:
    stdfs::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

void sync_directory(const stdfs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void atomic_write(const stdfs::path& path, std::string_view contents, Sync sync, std::optional<unsigned> mode) {
    TemporaryFile temp(path, mode);
    temp.write_all(contents);
    // Syncing before the rename means a crash cannot expose the new name with unwritten contents.
    if (sync == Sync::kYes) temp.sync();
    temp.close();
    temp.commit_to(path);
    // parent_path is empty for a bare file name, and sync_directory then syncs ".".
    if (sync == Sync::kYes) sync_directory(path.parent_path());
}

std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // An open failure is split into a missing file and any other error; the error_code form of
        // exists never throws.
        if (!stdfs::exists(path, ec)) throw NotFoundError("file not found");
        throw IoError("cannot read file");
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw IoError("cannot read file");
    return buffer.str();
}

bool is_symbolic_link(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool has_symbolic_link_below(const stdfs::path& base, const stdfs::path& path) {
    const stdfs::path relative = path.lexically_relative(base);
    stdfs::path current = base;
    // Only components below base are checked, never base itself: base /a and path /a/b/c test
    // /a/b, then /a/b/c.
    for (const auto& part : relative) {
        if (part == "." || part.empty()) continue;
        current /= part;
        if (is_symbolic_link(current)) return true;
    }
    return false;
}

stdfs::path expand_user(const stdfs::path& path) {
    const std::string text = path.string();
    if (text.empty() || text[0] != '~') return path;
    const std::size_t slash = text.find('/');
    // "~alice/x" gives user "alice", while "~" and "~/x" give an empty user, meaning the current
    // one.
    const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
            home = env;
        } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr) {
            home = pw->pw_dir;
        }
    } else if (const passwd* pw = ::getpwnam(user.c_str()); pw != nullptr) {
        home = pw->pw_dir;
    }
    // An unknown user or an empty home directory leaves the path unchanged.
    if (home.empty()) return path;
    return slash == std::string::npos ? stdfs::path(home) : stdfs::path(home) / text.substr(slash + 1);
}

stdfs::path resolve(const stdfs::path& path) {
    std::error_code ec;
    stdfs::path absolute = stdfs::absolute(path, ec);
    if (ec) absolute = path;
    stdfs::path resolved = stdfs::weakly_canonical(absolute, ec);
    if (ec) return absolute.lexically_normal();
    return resolved;
}

bool is_within(const stdfs::path& parent, const stdfs::path& child) {
    const stdfs::path p = resolve(parent);
    const stdfs::path c = resolve(child);
    auto pi = p.begin();
    auto ci = c.begin();
    // Compares component by component, so /a/bc is not within /a/b even though its text starts
    // with it.
    for (; pi != p.end(); ++pi, ++ci) {
        if (pi->empty()) continue;  // trailing separator
        if (ci == c.end() || *pi != *ci) return false;
    }
    return true;
}

void ensure_directory(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    // create_directories reports no error for an existing path, so the is_directory check catches
    // a plain file standing there.
    if (ec || !stdfs::is_directory(dir)) throw IoError("cannot create directory");
}

std::string to_utf8(const stdfs::path& path) { return path.string(); }

WriteBehind::~WriteBehind() {
    if (fd_ >= 0) ::close(fd_);
}

void WriteBehind::start_write_out() {
    // Opens once and keeps the descriptor for later calls. On Linux, sync_file_range with offset
    // and length 0 covers the whole file, and SYNC_FILE_RANGE_WRITE only starts the write-out
    // without waiting; elsewhere nothing more happens.
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
#ifdef __linux__
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

}  // namespace tallwick::fs
