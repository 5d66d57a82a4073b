#include "platform/file_lock.h"

#include "base/errors.h"
#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace tallwick {
namespace {

// Paths held by this process. flock already excludes a second open of the same file, but the
// table keeps that promise even where a descriptor was inherited or duplicated (a child started
// while the lock was held shares its open file description, and with it the lock).
std::mutex& table_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<std::string>& held_paths() {
    static std::set<std::string> paths;
    return paths;
}

}  // namespace

FileLock::Holder::Holder(const std::filesystem::path& path, const std::string& initial_content) {
    if (path.has_parent_path()) fs::ensure_directory(path.parent_path());
    key_ = std::filesystem::absolute(path).lexically_normal().string();
    {
        std::lock_guard guard(table_mutex());
        if (!held_paths().insert(key_).second) {
            key_.clear();
            return;
        }
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        std::lock_guard guard(table_mutex());
        held_paths().erase(key_);
        throw IoError("cannot open the lock file");
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size == 0 && !initial_content.empty()) {
        if (::write(fd_, initial_content.data(), initial_content.size()) !=
            static_cast<ssize_t>(initial_content.size())) {
            ::close(fd_);
            std::lock_guard guard(table_mutex());
            held_paths().erase(key_);
            throw IoError("cannot write the lock file");
        }
    }
    // flock belongs to this open file description, so it also excludes other opens within this
    // process, unlike a POSIX record lock (which every descriptor of the process shares).
    acquired_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

FileLock::Holder::~Holder() {
    if (fd_ >= 0) {
        if (acquired_) ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    if (!key_.empty()) {
        std::lock_guard guard(table_mutex());
        held_paths().erase(key_);
    }
}

}  // namespace tallwick
