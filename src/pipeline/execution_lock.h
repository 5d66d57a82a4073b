#pragma once

// The execution lock: a file holding the single byte "0", locked without waiting, that makes runs,
// memory reconciliation, stalled-run recovery and notification retries mutually exclusive across
// threads and processes. The lock belongs to one open file, so a second attempt fails even from
// the same thread; guarded work must never take it again inside itself.

#include <filesystem>
#include <functional>

namespace tallwick {

class ExecutionLock {
public:
    explicit ExecutionLock(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    // Runs `work(acquired)`; `acquired` is false when another holder has the lock. The lock is
    // released and the file closed afterwards in every case.
    template <typename Work>
    auto with_lock(Work&& work) const -> decltype(work(true)) {
        Holder holder(path_);
        return work(holder.acquired());
    }

private:
    class Holder {
    public:
        explicit Holder(const std::filesystem::path& path);
        ~Holder();
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        bool acquired() const { return acquired_; }

    private:
        int fd_ = -1;
        bool acquired_ = false;
    };

    std::filesystem::path path_;
};

}  // namespace tallwick
