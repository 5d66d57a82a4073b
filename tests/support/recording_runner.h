#pragma once

// A process runner that starts nothing: it records every command and answers with `result`.

#include "platform/process_runner.h"

#include <string>
#include <vector>

namespace tallwick::testing {

struct RecordingRunner {
    std::vector<std::vector<std::string>> calls;
    ProcessResult result{true, false, 0, ""};

    ProcessRunner runner() {
        return [this](const std::vector<std::string>& argv, double) {
            calls.push_back(argv);
            return result;
        };
    }
};

}  // namespace tallwick::testing
