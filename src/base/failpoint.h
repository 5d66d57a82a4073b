#pragma once

// Crash seams for the tests that stop a real process at a chosen moment and check that the next
// run repairs everything. When the environment variable TALLWICK_FAILPOINT names a point
// ("name", or "name:N" for its N-th pass), the process kills itself with SIGKILL there, exactly
// as a power cut or `kill -9` would: no destructor, no flush. Unset, a failpoint costs one
// relaxed atomic read.

#include <string_view>

namespace tallwick {

void failpoint(std::string_view name);

}  // namespace tallwick
