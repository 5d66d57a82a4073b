/*
 * Kills the process with SIGKILL on a chosen pass of one named point. The target is read from the
 * environment once, and every later call compares names; on a match, the passes are counted in one
 * shared atomic counter.
 */
#include "base/failpoint.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tallwick {
namespace {

struct Target {
    std::string name;
    long pass = 1;
};

const Target* target() {
    // Read once: the seam names one point for the whole life of the process.
    static const Target* parsed = []() -> const Target* {
        const char* value = std::getenv("TALLWICK_FAILPOINT");
        if (value == nullptr || *value == '\0') return nullptr;
        auto* t = new Target{value, 1};
        // The last colon splits off the pass, so "db:commit:3" gives name "db:commit" and pass 3.
        // A missing or unparsable count, or one below 1, becomes 1.
        if (const std::size_t colon = t->name.rfind(':'); colon != std::string::npos) {
            t->pass = std::strtol(t->name.c_str() + colon + 1, nullptr, 10);
            t->name.erase(colon);
            if (t->pass < 1) t->pass = 1;
        }
        return t;
    }();
    return parsed;
}

std::atomic<long> passes{0};

}  // namespace

void failpoint(std::string_view name) {
    const Target* t = target();
    if (t == nullptr || name != t->name) return;
    if (passes.fetch_add(1) + 1 == t->pass) ::kill(::getpid(), SIGKILL);
}

}  // namespace tallwick
