/*
 * Implements SingleInstance on POSIX. The constructor derives the lock and socket paths from the
 * name and a hash of the data root. acquire takes the FileLock and then opens a listening Unix
 * socket, and on_activate runs a listener thread on that socket. notify_existing is the other
 * side: a second process connects and sends one byte. close tears things down in reverse order:
 * listener thread, then socket, then lock.
 */
#include "platform/single_instance.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"
#include "platform/file_lock.h"
#include "platform/user_dirs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tallwick {
namespace {

// Fails when the path plus its terminating NUL does not fit in sun_path; the socket is then
// neither created nor contacted.
bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

std::filesystem::path default_instance_lock_dir() {
    const auto dir = private_runtime_dir();
    if (!dir) throw IoError("no private directory for the single-instance lock");
    return *dir;
}

SingleInstance::SingleInstance(std::string name, const std::filesystem::path& scope, std::filesystem::path lock_dir)
    : name_(std::move(name)) {
    if (name_.empty()) throw ValueError("single-instance name is required");
    // The data root is made absolute and lexically normalised before hashing, so "data/./x" and
    // "data/x" share one lock; symlinks are not resolved. Only 16 hex characters of the SHA-256
    // are kept.
    const std::string stem =
        name_ + "-" + crypto::sha256_hex(fs::to_utf8(std::filesystem::absolute(scope).lexically_normal())).substr(0, 16);
    lock_path_ = lock_dir / (stem + ".lock");
    socket_path_ = lock_dir / (stem + ".sock");
}

SingleInstance::~SingleInstance() { close(); }

bool SingleInstance::acquire() {
    if (held()) return true;
    // The file lock excludes other processes and, through its table, other holders in this one.
    auto lock = std::make_unique<FileLock::Holder>(lock_path_, "");
    if (!lock->acquired()) return false;
    lock_ = std::move(lock);
    // Whoever held the lock before us is gone, so a socket left at the name is stale.
    sockaddr_un address;
    if (socket_address(socket_path_, address)) {
        ::unlink(socket_path_.c_str());
        socket_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket_fd_ >= 0 && (::bind(socket_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                                ::listen(socket_fd_, 4) != 0)) {
            ::close(socket_fd_);
            socket_fd_ = -1;  // the lock holds; only activation is unavailable
        }
    }
    return true;
}

void SingleInstance::notify_existing() const {
    sockaddr_un address;
    if (!socket_address(socket_path_, address)) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The holder may close its end first; that must not raise SIGPIPE here.
        const char byte = '!';
        [[maybe_unused]] const auto sent = ::send(fd, &byte, 1, MSG_NOSIGNAL);
    }
    ::close(fd);
}

void SingleInstance::on_activate(std::function<void()> handler) {
    // Does nothing without a socket or while a listener already runs, so a second handler is
    // ignored.
    if (socket_fd_ < 0 || listener_.joinable()) return;
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return;
    listener_ = std::thread([this, handler = std::move(handler)] {
        for (;;) {
            pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake pipe turning readable means stop_listener has asked the thread to end.
            if (fds[1].revents != 0) return;
            // Each connection is accepted and closed at once without reading its byte; the
            // connection itself is the activation.
            const int peer = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            ::close(peer);
            try {
                handler();
            } catch (...) {
                // An activation that cannot be answered changes nothing for the holder.
            }
        }
    });
}

void SingleInstance::stop_listener() {
    if (listener_.joinable()) {
        const char byte = 'x';
        // One byte wakes the thread's poll so the join can finish; the pipe ends are closed only
        // after the thread has exited.
        [[maybe_unused]] const auto written = ::write(wake_pipe_[1], &byte, 1);
        listener_.join();
    }
    for (int& fd : wake_pipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void SingleInstance::close() {
    if (!held()) return;
    // The listener stops before the socket is closed, so the thread never polls a closed or reused
    // descriptor.
    stop_listener();
    if (socket_fd_ >= 0) {
        ::close(socket_fd_);
        socket_fd_ = -1;
        ::unlink(socket_path_.c_str());  // removed while the lock still excludes a new holder
    }
    lock_.reset();
}

}  // namespace tallwick
