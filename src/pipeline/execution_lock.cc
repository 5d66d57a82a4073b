#include "pipeline/execution_lock.h"

#include "base/errors.h"
#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tallwick {

ExecutionLock::Holder::Holder(const std::filesystem::path& path) {
    if (path.has_parent_path()) fs::ensure_directory(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw IoError("cannot open the execution lock");
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size == 0) {
        if (::write(fd_, "0", 1) != 1) {
            ::close(fd_);
            throw IoError("cannot write the execution lock");
        }
    }
    // flock belongs to this open file description, so it also excludes other threads and other
    // opens within this process, unlike a POSIX record lock.
    acquired_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

ExecutionLock::Holder::~Holder() {
    if (acquired_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

}  // namespace tallwick
