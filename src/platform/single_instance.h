#pragma once

// A named lock that one process of this user holds at a time, for one data root: the window
// program holds "TallwickDesktop", the data upgrade "TallwickUpgrade". On Linux it is `flock` on
// `<name>-<hash of the data root>.lock` in this user's runtime directory (a FileLock, whose
// in-process table also excludes other threads of this process). While it is held, a Unix socket beside it
// accepts activations: a second start of the window program signals the first and exits.

#include "platform/file_lock.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tallwick {

// private_runtime_dir(); throws IoError when there is none.
std::filesystem::path default_instance_lock_dir();

class SingleInstance {
public:
    // Throws ValueError "single-instance name is required" for an empty name.
    SingleInstance(std::string name, const std::filesystem::path& scope,
                   std::filesystem::path lock_dir = default_instance_lock_dir());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::string& name() const { return name_; }

    // True when this object now holds the lock (also when it already did); false when another
    // holder exists, in this process or another.
    bool acquire();
    // Signals the holder's activation handler; nothing happens when no holder listens.
    void notify_existing() const;
    // Releases what acquire took; may be acquired again afterwards.
    void close();
    bool held() const { return lock_ != nullptr; }

    // While the lock is held, runs `handler` on a thread of its own for every activation.
    void on_activate(std::function<void()> handler);

private:
    void stop_listener();

    std::string name_;
    std::filesystem::path lock_path_;
    std::filesystem::path socket_path_;
    std::unique_ptr<FileLock::Holder> lock_;
    int socket_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::thread listener_;
};

}  // namespace tallwick
