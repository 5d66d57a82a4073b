#pragma once

// A lock on one file, taken without waiting, that excludes every other holder: other processes,
// other threads, and other calls of the same thread. Used for the execution lock (a file holding
// the single byte "0") that makes runs, memory reconciliation, stalled-run recovery, report
// reconciliation and notification retries mutually exclusive.

#include <filesystem>
#include <string>

namespace tallwick {

class FileLock {
public:
    // `initial_content` is written into the lock file when it is empty.
    explicit FileLock(std::filesystem::path path, std::string initial_content = "0")
        : path_(std::move(path)), initial_content_(std::move(initial_content)) {}

    const std::filesystem::path& path() const { return path_; }

    // Runs `work(acquired)`; `acquired` is false when another holder has the lock. The lock is
    // released and the file closed afterwards in every case. Guarded work must never take the
    // same lock again inside itself: that attempt fails.
    template <typename Work>
    auto with_lock(Work&& work) const -> decltype(work(true)) {
        Holder holder(path_, initial_content_);
        return work(holder.acquired());
    }

    // Holds the lock for as long as the object lives (when `acquired()`).
    class Holder {
    public:
        Holder(const std::filesystem::path& path, const std::string& initial_content);
        ~Holder();
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        bool acquired() const { return acquired_; }

    private:
        int fd_ = -1;
        bool acquired_ = false;
        std::string key_;
    };

private:
    std::filesystem::path path_;
    std::string initial_content_;
};

}  // namespace tallwick
