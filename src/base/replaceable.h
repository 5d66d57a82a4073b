#pragma once

// A collaborator that can be swapped while others use it (the report writer after the output
// settings change, the chat client after provider settings are saved): readers take the current
// one and keep it for as long as they need it.

#include <memory>
#include <mutex>

namespace tallwick {

template <typename T>
class Replaceable {
public:
    explicit Replaceable(std::shared_ptr<T> value = nullptr) : value_(std::move(value)) {}

    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace tallwick
