#pragma once

// The message of whatever `action` throws, or empty when it throws nothing.

#include <exception>
#include <functional>
#include <string>

namespace tallwick::testing {

inline std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace tallwick::testing
