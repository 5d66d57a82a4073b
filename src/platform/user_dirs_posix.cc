#include "platform/user_dirs.h"

#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tallwick {
namespace {

std::filesystem::path from_environment(const char* name, const char* fallback) {
    // A relative value is invalid by the base-directory rules and is ignored.
    if (const char* value = std::getenv(name); value != nullptr && *value == '/') return value;
    return fs::expand_user(fallback);
}

}  // namespace

std::filesystem::path user_config_dir() { return from_environment("XDG_CONFIG_HOME", "~/.config"); }

std::filesystem::path user_data_dir() { return from_environment("XDG_DATA_HOME", "~/.local/share"); }

std::optional<std::filesystem::path> private_runtime_dir() {
    std::filesystem::path dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        dir = std::filesystem::path(runtime) / "tallwick";
    } else {
        dir = "/tmp/tallwick-" + std::to_string(::getuid());
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // Opened without following links, then checked on the descriptor: a directory planted by
    // someone else in a shared /tmp is never used.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return dir;
}


}  // namespace tallwick
